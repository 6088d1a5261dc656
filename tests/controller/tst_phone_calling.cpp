// Calls through the controller end to end: the lab Kamailio, real WebRTC
// peers on 127.0.0.1 at the other end, and the test panel for the lookups,
// call events and outbound credentials.
#include "tests/controller/Layers.h"
#include "tests/controller/PhoneFixture.h"
#include "tests/support/call/MediaEnergy.h"
#include "tests/support/call/TestCallee.h"
#include "tests/support/call/TestCaller.h"
#include "tests/support/lab/Kamailio.h"

#include <QJsonArray>
#include <QTest>

using namespace kavira;
using namespace kavira::test;
using kavira::testcall::TestCallee;
using kavira::testcall::TestCaller;
using kavira::testlab::Kamailio;

namespace {

// The lab server is started with these accounts and the test peers log in from the same map, so
// both ends agree on the passwords. "dis-hat" is the account handed to the controller for outgoing
// calls.
const QMap<QString, QString> kUsers{{"201", "gizli-201"}, {"202", "gizli-202"}, {"203", "gizli-203"},
                                    {"dis-hat", "gizli-dis"}};

// One extension with id "7". Tests pass that id to phone->start(), and the panel sees it again as
// extension_id in the call events.
TestPanel::Reply signedIn()
{
    return TestPanel::json({{"success", true}, {"authenticated", true}, {"company_id", 3}, {"company_name", "Acme"},
                            {"extensions", QJsonArray{QJsonObject{{"id", "7"}, {"extension_number", "201"}}}}});
}

// The agent may be gone while a test polls, since the outgoing one is dropped at the end of its
// call; null is passed on instead of being dereferenced.
double energy(SIP *agent)
{
    return testcall::receivedEnergy(agent ? agent->media() : nullptr);
}

// A controller receiving on 201 with a call interface that accepts at once.
struct Calling : PhoneFixture {
    ScriptedPermissions grants;
    CountingActivity activities;
    RecordingCallProvider provider;

    // The pointers and the agent factory must be set here, before start() copies them into the
    // controller's dependencies.
    Calling()
    {
        permissions = &grants;
        activity = &activities;
        callProvider = &provider;
        makeAgent = [this](const QJsonObject &credentials, SIP::EventCallback event) {
            SIPOptions options;
            options.network = NetworkConfig{QString(), QStringLiteral(KAVIRA_TEST_CERTS_DIR "/ca.pem")};
            options.settings = &settings;
            // A generated tone gives both ends something to hear, so the tests can wait for
            // received energy above zero without a microphone.
            options.media.audio = AudioDevices::Mode::TestTone;
            options.media.loopbackOnly = true;
            return std::make_unique<SIP>(credentials, std::move(event), std::move(options));
        };
        // Answers the lookups a test has not scripted. A reply queued with enqueue() is used ahead
        // of it, as the incoming call test relies on.
        panel.setDefault("customer_lookup", TestPanel::json({{"success", true}, {"found", false}}));
    }
    // The controller goes before the call interface it is the delegate of.
    ~Calling() { phone.reset(); }

    bool reaches(const QString &phase, int timeoutMs = 15000)
    {
        return QTest::qWaitFor([&] { return phone->phaseName() == phase; }, timeoutMs);
    }

    // Takes the controller from sign-in to "ready" on extension 201. The replies are queued just
    // ahead of the steps that ask for them: the session before start(), the credentials before
    // phone->start("7").
    bool receiving(const Kamailio &kamailio)
    {
        panel.enqueue("session", signedIn());
        start();
        if (!reaches("select"))
            return false;
        QJsonObject reply = kamailio.credentials("201");
        reply.insert("success", true);
        reply.insert("extension_number", "201");
        reply.insert("extension_label", "Satış");
        panel.enqueue("credentials", TestPanel::json(reply));
        QCoro::waitFor(phone->start("7"));
        // Waits for the panel requests to finish before clearing the lists. A late start-up
        // request or phase would otherwise turn up in the exact comparisons, such as the phases
        // "ringing", "connecting", "active".
        const bool ready = reaches("ready") && QTest::qWaitFor([&] { return !api->lock().busy(); }, 10000);
        panel.clearRequests();
        phases.clear();
        return ready;
    }

    // The call events the panel received once there are `count`.
    QList<TestPanel::Request> callEvents(int count)
    {
        // The count is a lower limit, and a timeout only warns. The list comes back as it is, so
        // the caller's comparison shows what was received, be it too few events or too many.
        if (!QTest::qWaitFor([&] { return panel.requests("call_event").size() >= count; }, 10000))
            qWarning("the panel did not receive %d call events", count);
        return panel.requests("call_event");
    }
};

QStringList names(const QList<TestPanel::Request> &events)
{
    QStringList result;
    for (const auto &e : events)
        result.append(e.field("event"));
    return result;
}

} // namespace

// Runs the controller against one lab server shared by the test functions. A test builds its own
// Calling fixture and its own peers, so phases, panel requests and provider records start empty,
// while the server process carries over.
class PhoneCallingTest : public QObject
{
    Q_OBJECT

    Kamailio kamailio;

    // An incoming call from 202, answered from the view.
    bool answered(Calling &f, TestCaller &caller)
    {
        // Registers the caller, rings 201 and answers, stopping at the first step that fails. The
        // 200 is kept because acknowledge() needs it, and "active" is checked last. The caller
        // belongs to the test, which still needs it to end the call or to see the BYE.
        if (!caller.start(kamailio.wssUrl(), "202", Kamailio::domain(), kUsers["202"]) || !caller.invite("201"))
            return false;
        if (!f.reaches("ringing"))
            return false;
        f.phone->answer();
        const SIPMessage ok = caller.response(200, 15000);
        return ok.start.startsWith(QLatin1String("SIP/2.0 200")) && caller.acknowledge(ok) && f.reaches("active");
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(kamailio.start(kUsers), qPrintable(kamailio.errorText()));
    }

    void init()
    {
        // A server that died in one test is brought back, so the following tests do not fail for
        // the same reason.
        if (!kamailio.isRunning())
            QVERIFY2(kamailio.restart(), qPrintable(kamailio.errorText()));
    }

    void cleanup()
    {
        // The last 4000 characters of the server log are printed after a failure, which keeps
        // passing runs short.
        if (QTest::currentTestFailed())
            qInfo().noquote() << "Kamailio log (end):\n" << kamailio.log().right(4000);
    }

    void incomingCallAnsweredAndEndedByTheCaller()
    {
        Calling f;
        QVERIFY(f.receiving(kamailio));
        Phone &phone = *f.phone;
        // Queued before the call, because ringing triggers the lookup. The full name is the text
        // "null", which counts as no name, so "ad" and "soyad" are joined into "Can Öztürk".
        f.panel.enqueue("customer_lookup",
                        TestPanel::json({{"success", true}, {"found", true},
                                         {"customer", QJsonObject{{"full_name", "null"}, {"ad", "Can"}, {"soyad", "Öztürk"}}},
                                         {"ivr_trace", QJsonObject{{"display_path", "Karşılama › Destek"}}}}));

        TestCaller caller;
        QVERIFY(caller.start(kamailio.wssUrl(), "202", Kamailio::domain(), kUsers["202"]));
        QVERIFY(caller.invite("201"));
        QVERIFY(f.reaches("ringing"));
        QCOMPARE(phone.caller(), QString("202"));
        QVERIFY(phone.ringing());
        QCOMPARE(f.provider.incoming.size(), 1);
        QCOMPARE(f.provider.incoming.first().second, QString("202"));
        QTRY_COMPARE_WITH_TIMEOUT(phone.customer(), QString("Can Öztürk"), 10000);
        QCOMPARE(phone.trace(), QString("Karşılama › Destek"));
        QCOMPARE(f.panel.requests("customer_lookup").first().field("extension_number"), QString("201"));

        phone.answer();
        // The answer goes by way of the call interface: the recorder notes "answer" and at once
        // calls performAnswerCall() on the controller.
        QCOMPARE(f.provider.requests, QStringList{"answer"});
        const SIPMessage ok = caller.response(200, 15000);
        QVERIFY2(ok.start.startsWith("SIP/2.0 200"), qPrintable(ok.start));
        QVERIFY(caller.acknowledge(ok));
        QVERIFY(f.reaches("active"));
        QCOMPARE(f.phases, (QStringList{"ringing", "connecting", "active"}));
        QVERIFY(!phone.ringing());
        // Energy at both ends shows that audio flows in both directions, which the phase "active"
        // alone would not prove.
        QVERIFY(QTest::qWaitFor([&] { return caller.receivedEnergy() > 0 && energy(phone.incomingAgent()) > 0; }, 10000));

        caller.bye();
        QVERIFY(f.reaches("ready"));
        QVERIFY(phone.callID().isNull());
        QCOMPARE(f.provider.ended.size(), 1);
        QCOMPARE(f.provider.ended.first().second, CallProvider::EndedReason::RemoteEnded);

        // The call is over by now, yet phone.reference() still returns its reference, so the three
        // events can be compared with it.
        const auto events = f.callEvents(3);
        QCOMPARE(names(events), (QStringList{"ringing", "answered", "ended"}));
        for (const auto &e : events) {
            QCOMPARE(e.field("call_reference"), phone.reference());
            QCOMPARE(e.field("extension_id"), QString("7"));
            QCOMPARE(e.field("caller_number"), QString("202"));
            QCOMPARE(e.field("called_number"), QString());
            QCOMPARE(e.field("direction"), QString("incoming"));
        }
        // Still registered for the next call.
        QVERIFY(phone.incomingAgent()->isRegistered());
    }

    void incomingCallEndedFromTheView()
    {
        Calling f;
        QVERIFY(f.receiving(kamailio));
        Phone &phone = *f.phone;
        TestCaller caller;
        QVERIFY(answered(f, caller));

        // Takes the path view, call interface, performEndCall(), agent; the far end sees it as a
        // BYE.
        phone.hangUp();
        QVERIFY(caller.expectBye());
        QVERIFY(f.reaches("ready"));
        QCOMPARE(f.provider.requests, (QStringList{"answer", "end"}));
        // The interface ended it itself: no second end report.
        QVERIFY(f.provider.ended.isEmpty());
        QCOMPARE(names(f.callEvents(3)), (QStringList{"ringing", "answered", "ended"}));
    }

    void outgoingCallWhileAnotherCallerIsTurnedAway()
    {
        Calling f;
        QVERIFY(f.receiving(kamailio));
        Phone &phone = *f.phone;
        TestCallee callee;
        QVERIFY(callee.start(kamailio.wssUrl(), "202", Kamailio::domain(), kUsers["202"]));
        // The outgoing call uses an account of its own. The From header checked below shows that
        // the INVITE came from "dis-hat" and not from the receiving extension 201.
        QJsonObject outbound = kamailio.credentials("dis-hat");
        outbound.insert("success", true);
        f.panel.enqueue("outbound_credentials", TestPanel::json(outbound));

        // failure() runs the dial to its end, so both phases are recorded when it returns. No
        // value means that no PhoneError was thrown.
        QCOMPARE(failure(phone.dial("202")), std::nullopt);
        QCOMPARE(f.phases, (QStringList{"preparing", "dialing"}));
        QVERIFY(phone.outgoingAgent());
        const SIPMessage invite = callee.nextInvite(15000);
        QVERIFY(!invite.start.isEmpty());
        QVERIFY(invite.header("From").contains("sip:dis-hat@"));
        // No customer with that number: the lookup puts the number in place of "Aranıyor".
        QTRY_COMPARE_WITH_TIMEOUT(phone.customer(), QString("202"), 10000);
        QCOMPARE(f.panel.requests("customer_lookup").first().field("phone"), QString("202"));
        callee.ring();

        // Meanwhile a caller reaches the receiving extension: busy.
        TestCaller other;
        QVERIFY(other.start(kamailio.wssUrl(), "203", Kamailio::domain(), kUsers["203"]));
        QVERIFY(other.invite("201"));
        // The number is the lowest status wanted: 300 skips provisional answers and returns the
        // final refusal, here 486.
        const SIPMessage busy = other.response(300, 15000);
        QVERIFY2(busy.start.startsWith("SIP/2.0 486"), qPrintable(busy.start));
        other.acknowledgeFailure(busy);
        // The refused caller must leave the call in progress alone: the phase stays "dialing" and
        // the number shown stays 202, not 203.
        QCOMPARE(phone.phaseName(), QString("dialing"));
        QCOMPARE(phone.caller(), QString("202"));

        QVERIFY(callee.answer());
        QVERIFY(!callee.nextAck().start.isEmpty());
        QVERIFY(f.reaches("active"));
        QCOMPARE(f.phases, (QStringList{"preparing", "dialing", "active"}));
        // The controller's end is measured on the outgoing agent, since this call's media runs
        // there and not on the receiving one.
        QVERIFY(QTest::qWaitFor([&] { return callee.receivedEnergy() > 0 && energy(phone.outgoingAgent()) > 0; }, 10000));

        QVERIFY(callee.bye());
        QVERIFY(f.reaches("ready"));
        // The outgoing agent lives for one call, whereas the receiving agent keeps its
        // registration throughout.
        QCOMPARE(phone.outgoingAgent(), nullptr);
        QVERIFY(!phone.macNativeOutgoing());
        QVERIFY(phone.incomingAgent()->isRegistered());

        // The call interface heard nothing of our own call; the caller turned
        // away shows as a missed call with the number.
        QCOMPARE(f.provider.incoming.size(), 1);
        QCOMPARE(f.provider.incoming.first().second, QString("203"));
        QCOMPARE(f.provider.ended.size(), 1);
        QCOMPARE(f.provider.ended.first().second, CallProvider::EndedReason::Unanswered);
        QVERIFY(f.provider.connected.isEmpty());

        // Exactly three events, all of the dialled call: the caller turned away caused none. For
        // an outgoing call the dialled number is in called_number and caller_number stays empty,
        // the reverse of an incoming one.
        const auto events = f.callEvents(3);
        QCOMPARE(names(events), (QStringList{"ringing", "answered", "ended"}));
        for (const auto &e : events) {
            QCOMPARE(e.field("direction"), QString("outgoing"));
            QCOMPARE(e.field("called_number"), QString("202"));
            QCOMPARE(e.field("caller_number"), QString());
        }

        // The next incoming call rings again.
        TestCaller later;
        QVERIFY(later.start(kamailio.wssUrl(), "203", Kamailio::domain(), kUsers["203"]));
        QVERIFY(later.invite("201"));
        QVERIFY(f.reaches("ringing"));
        QCOMPARE(phone.caller(), QString("203"));
        // Hanging up a call that still rings refuses it, so the caller gets 486 and no BYE is
        // involved.
        phone.hangUp();
        QVERIFY(later.response(300, 15000).start.startsWith("SIP/2.0 486"));
        QVERIFY(f.reaches("ready"));
    }

    void outgoingCallEndedFromTheView()
    {
        Calling f;
        QVERIFY(f.receiving(kamailio));
        Phone &phone = *f.phone;
        TestCallee callee;
        QVERIFY(callee.start(kamailio.wssUrl(), "202", Kamailio::domain(), kUsers["202"]));
        QJsonObject outbound = kamailio.credentials("dis-hat");
        outbound.insert("success", true);
        f.panel.enqueue("outbound_credentials", TestPanel::json(outbound));
        QCOMPARE(failure(phone.dial("202")), std::nullopt);
        QVERIFY(!callee.nextInvite(15000).start.isEmpty());
        QVERIFY(callee.answer());
        QVERIFY(f.reaches("active"));

        phone.hangUp();
        // The phase changes inside hangUp(), hence no waiting here. The BYE and the removal of the
        // agent follow later and are waited for.
        QCOMPARE(phone.phaseName(), QString("ready"));
        QVERIFY(!callee.expectBye().start.isEmpty());
        QTRY_COMPARE(phone.outgoingAgent(), nullptr);
        QCOMPARE(names(f.callEvents(3)), (QStringList{"ringing", "answered", "ended"}));
        // An outgoing call is ended without asking the call interface, unlike the incoming one
        // above, which records "end".
        QVERIFY(f.provider.requests.isEmpty());
    }
};

// Needs no display: this main creates a QCoreApplication.
QTEST_GUILESS_MAIN(PhoneCallingTest)
#include "tst_phone_calling.moc"
