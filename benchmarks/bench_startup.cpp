// Time from constructing the controller over a stored, still valid panel
// session (the user was receiving calls at the last run) to the phase
// "ready", with the test panel and the lab Kamailio on loopback; and the
// process's peak memory afterwards. The panel client and the agents share
// one NetworkConfig, as in the product; the first round reads the system's
// authorities and is printed on its own, the medians are of the rounds after.
// Usage: bench_startup [rounds] (default 20). Prints figures only.
#include "benchmarks/Figures.h"
#include "controller/Phone.h"
#include "platform/Settings.h"
#include "tests/support/lab/Kamailio.h"
#include "tests/support/panel/MemorySecretStore.h"
#include "tests/support/panel/TestPanel.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace kavira;
using namespace kavira::bench;
using kavira::test::MemorySecretStore;
using kavira::test::TestPanel;
using kavira::testlab::Kamailio;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::clamp(QByteArray(argv[1]).toInt(), 1, 500) : 20;
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtInfoMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });

    Kamailio kamailio;
    if (!kamailio.start(QMap<QString, QString>{{QStringLiteral("201"), QStringLiteral("gizli-201")}})) {
        std::fprintf(stderr, "lab Kamailio did not start: %s\n", qPrintable(kamailio.errorText()));
        return 1;
    }
    const QString ca = QStringLiteral(KAVIRA_BENCH_CERTS_DIR "/ca.pem");
    TestPanel panel(QStringLiteral(KAVIRA_BENCH_CERTS_DIR));
    panel.setDefault(QStringLiteral("session"),
                     TestPanel::json({{"success", true}, {"authenticated", true}, {"company_id", 3},
                                      {"company_name", "Acme"}, {"extensions", QJsonArray{QJsonObject{{"id", "7"}}}}}));
    QJsonObject credentials = kamailio.credentials(QStringLiteral("201"));
    credentials.insert(QStringLiteral("success"), true);
    panel.setDefault(QStringLiteral("credentials"), TestPanel::json(credentials));

    QTemporaryDir dir;
    Settings settings(dir.path() + QStringLiteral("/defaults.ini"));
    MemorySecretStore secrets;
    const NetworkConfig network{panel.host(), ca};

    auto makeAgent = [network](const QJsonObject &record, SIP::EventCallback event) {
        SIPOptions options;
        options.network = network;
        return std::make_unique<SIP>(record, std::move(event), std::move(options));
    };

    std::vector<double> times, toSelect, selectToRegistering, registeringToReady;
    double first = -1;
    int failed = 0;
    for (int round = 0; round < rounds; ++round) {
        settings.setValue(QStringLiteral("ready"), true);
        settings.setValue(QStringLiteral("extension"), QStringLiteral("7"));
        API api(settings, secrets, network);
        QElapsedTimer clock;
        clock.start();
        Phone phone(PhoneDependencies{api, settings, nullptr, nullptr, nullptr, makeAgent, [] { return true; }});
        double selectAt = 0, registeringAt = 0;
        QObject::connect(&phone, &Phone::phaseChanged, &phone, [&] {
            if (phone.phaseName() == QLatin1String("select"))
                selectAt = clock.nsecsElapsed() / 1e6;
            else if (phone.phaseName() == QLatin1String("registering"))
                registeringAt = clock.nsecsElapsed() / 1e6;
        });
        // An event loop that ends at "ready": a polling wait would add its
        // own sleeps to every network round trip.
        QEventLoop untilReady;
        QObject::connect(&phone, &Phone::phaseChanged, &untilReady, [&] {
            if (phone.phaseName() == QLatin1String("ready"))
                untilReady.quit();
        });
        QTimer::singleShot(15000, &untilReady, &QEventLoop::quit);
        untilReady.exec();
        if (phone.phaseName() == QLatin1String("ready") && round == 0) {
            first = clock.nsecsElapsed() / 1e6;
        } else if (phone.phaseName() == QLatin1String("ready")) {
            times.push_back(clock.nsecsElapsed() / 1e6);
            toSelect.push_back(selectAt);
            selectToRegistering.push_back(registeringAt - selectAt);
            registeringToReady.push_back(times.back() - registeringAt);
        } else {
            ++failed;
        }
        // Unregister and release outside the measurement.
        QCoro::waitFor(phone.stop(false));
        QTest::qWait(50);
    }

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    if (times.empty() && first < 0) {
        std::printf("no round reached \"ready\" (%d failed)\n", failed);
        return 1;
    }
    if (first >= 0)
        std::printf("%-36s %8.2f ms (reads the system's authorities)\n", "first start-up in the process", first);
    print("construction to \"ready\"", times);
    print("  construction to \"select\"", toSelect);
    print("  \"select\" to \"registering\"", selectToRegistering);
    print("  \"registering\" to \"ready\"", registeringToReady);
    if (failed)
        std::printf("rounds that did not reach \"ready\": %d\n", failed);
    std::printf("peak resident memory       %ld KiB\n", usage.ru_maxrss);
    return 0;
}
