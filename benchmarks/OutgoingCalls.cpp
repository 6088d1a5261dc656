/*
 * Times outgoing calls from dial() to the first received audio, using a lab Kamailio, a test panel
 * and a test callee. The set-up is made once; each round then dials, answers, waits for both the
 * active phase and audio, and hangs up. The times come from the phone's phaseChanged signal and
 * from a callback wrapped around each agent that makeAgent creates. Both read one clock, restarted
 * right before dial().
 */
#include "benchmarks/OutgoingCalls.h"

#include "benchmarks/Figures.h"
#include "controller/Phone.h"
#include "platform/Settings.h"
#include "tests/support/call/TestCallee.h"
#include "tests/support/lab/Kamailio.h"
#include "tests/support/panel/MemorySecretStore.h"
#include "tests/support/panel/TestPanel.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <vector>

namespace kavira::bench {

namespace {

// Runs the event loop until the condition holds or the time is up; an idle
// wait, so the figures are not padded by polling sleeps.
bool runUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs) {
        QEventLoop loop;
        QTimer::singleShot(1, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // Tested once more after the loop, so a condition that came true in the last pass still counts
    // after the time is up.
    return done();
}

} // namespace

bool benchOutgoingCalls(int rounds)
{
    const QString certs = QStringLiteral(KAVIRA_BENCH_CERTS_DIR);
    testlab::Kamailio lab;
    if (!lab.start(QMap<QString, QString>{{QStringLiteral("dis-hat"), QStringLiteral("pw-dis")},
                                          {QStringLiteral("2002"), QStringLiteral("pw2002")}})) {
        std::fprintf(stderr, "lab Kamailio for outgoing calls did not start: %s\n", qPrintable(lab.errorText()));
        return false;
    }
    test::TestPanel panel(certs);
    panel.setDefault(QStringLiteral("session"),
                     test::TestPanel::json({{"success", true}, {"authenticated", true}, {"company_id", 3},
                                            {"company_name", "Acme"}, {"extensions", QJsonArray{}}}));
    // The lab's own credentials for the calling user become the panel's answer, so what the panel
    // hands out matches what Kamailio accepts.
    QJsonObject outbound = lab.credentials(QStringLiteral("dis-hat"));
    outbound.insert(QStringLiteral("success"), true);
    panel.setDefault(QStringLiteral("outbound_credentials"), test::TestPanel::json(outbound));

    testcall::TestCallee callee;
    if (!callee.start(lab.wssUrl(), QStringLiteral("2002"), testlab::Kamailio::domain(), QStringLiteral("pw2002"))) {
        std::fprintf(stderr, "the callee did not register\n");
        return false;
    }

    QTemporaryDir dir;
    Settings settings(dir.path() + QStringLiteral("/defaults.ini"));
    test::MemorySecretStore secrets;
    API api(settings, secrets, NetworkConfig{panel.host(), certs + QStringLiteral("/ca.pem")});

    // These locals are captured by reference in the agents' callbacks, so they are declared before
    // the controller and outlive it.
    QElapsedTimer clock;
    double agentDialing = 0, firstAudio = 0;
    // makeAgent needs the controller, which is built only after it; this pointer is null until
    // then, hence the test in the callback.
    QPointer<Phone> phone;
    // Becomes null when its session is destroyed, so a later session at the same address is still
    // seen as new and gets its own connection.
    QPointer<MediaSession> watched;
    auto makeAgent = [&](const QJsonObject &record, SIP::EventCallback event) {
        SIPOptions options;
        // The panel's trust, as the product's agents take it.
        options.network = api.networkConfig();
        options.media.audio = AudioDevices::Mode::TestTone;
        options.media.loopbackOnly = true;
        // event is copied because it is a parameter of makeAgent, gone once that returns; the rest
        // lives in the enclosing function.
        return std::make_unique<SIP>(record, [&, event](const QString &name, const QString &detail) {
            // Read before any other work, so that work is not in the figure. 2,500,000 ns become
            // 2.5 ms.
            const double at = clock.nsecsElapsed() / 1e6;
            if (name == QLatin1String("dialing"))
                agentDialing = at;
            // The media exists from "dialing" on; its first packet comes after the answer.
            SIP *agent = phone ? phone->outgoingAgent() : nullptr;
            if (agent && agent->media() && agent->media() != watched) {
                watched = agent->media();
                QObject::connect(watched, &MediaSession::audioReceived, watched, [&] {
                    // 0 stands for "no packet yet"; later packets of the round leave the first
                    // time alone.
                    if (firstAudio == 0)
                        firstAudio = clock.nsecsElapsed() / 1e6;
                });
            }
            // Hands the event on; this callback stands in for the one given to makeAgent, which
            // would otherwise hear nothing.
            event(name, detail);
        }, std::move(options));
    };
    Phone controller(PhoneDependencies{api, settings, nullptr, nullptr, nullptr, makeAgent, [] { return true; }});
    phone = &controller;
    if (!runUntil([&] { return controller.phaseName() == QLatin1String("select"); }, 15000)) {
        std::fprintf(stderr, "the controller did not sign in\n");
        return false;
    }

    std::vector<double> toPhase, toAgentDialing, dialingToAudio, toActive;
    int failed = 0;
    // The callee's registration lasts 300 s; hundreds of rounds take longer.
    QElapsedTimer registered;
    registered.start();
    for (int round = 0; round < rounds; ++round) {
        // Renewed after 200 s, between rounds and so outside the timing. That leaves 100 s, while
        // the waits given in a round add up to 40 s at most.
        if (registered.elapsed() > 200000) {
            if (!callee.client().registerUser(QStringLiteral("2002"), testlab::Kamailio::domain(), QStringLiteral("pw2002")))
                std::fprintf(stderr, "round %d: the callee could not register again\n", round);
            registered.restart();
        }
        // Receiving is beside the point here: dialling needs only "ready".
        controller.setPhase(Phone::Phase::Ready);
        double phaseDialing = 0, active = 0;
        agentDialing = firstAudio = 0;
        // The handler refers to locals of this round while the controller lives on, so it must be
        // disconnected before the round ends.
        const QMetaObject::Connection watch = QObject::connect(&controller, &Phone::phaseChanged, &controller, [&] {
            const double at = clock.nsecsElapsed() / 1e6;
            if (controller.phase() == Phone::Phase::Dialing && phaseDialing == 0)
                phaseDialing = at;
            else if (controller.phase() == Phone::Phase::Active)
                active = at;
        });
        clock.start();
        controller.dial(QStringLiteral("2002"));
        const bool invited = !callee.nextInvite(15000).start.isEmpty();
        // The comma runs ring() first and takes answer()'s result; without an INVITE neither is
        // called.
        const bool answered = invited && (callee.ring(), callee.answer());
        // The active phase and the first audio may come in either order; the round needs both.
        const bool ok = answered && runUntil([&] { return active > 0 && firstAudio > 0; }, 15000);
        if (!ok)
            std::fprintf(stderr, "round %d: invited %d answered %d active %d audio %d phase %s\n", round, invited,
                         answered, active > 0, firstAudio > 0, qPrintable(controller.phaseName()));
        QObject::disconnect(watch);
        if (ok) {
            // All four lists grow together, so they describe the same rounds. With "dialing" at 12
            // ms and audio at 90 ms, the third gets 78.
            toPhase.push_back(phaseDialing);
            toAgentDialing.push_back(agentDialing);
            dialingToAudio.push_back(firstAudio - agentDialing);
            toActive.push_back(active);
        } else {
            ++failed;
        }
        // Done after a failed round as well, so that the next one does not start with a call still
        // up.
        controller.hangUp();
        (void)callee.expectBye(5000);
        // The agent has to be gone before the next round clears firstAudio; a packet of the old
        // call could otherwise be taken for the new one's.
        runUntil([&] { return !controller.outgoingAgent(); }, 5000);
    }

    std::printf("outgoing calls: %d rounds, %d failed\n", rounds, failed);
    print("dial() to phase \"dialing\"", toPhase);
    print("dial() to the agent's \"dialing\"", toAgentDialing);
    print("agent's \"dialing\" to first audio", dialingToAudio);
    print("dial() to \"active\"", toActive);
    return failed == 0;
}

} // namespace kavira::bench
