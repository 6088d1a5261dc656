// Calls placed by the agent (2001) through the lab Kamailio to a real WebRTC
// callee (2002), audio on 127.0.0.1 only.
#include "tests/support/call/MediaEnergy.h"
#include "platform/Settings.h"
#include "sip/SIP.h"
#include "tests/support/call/TestCallee.h"
#include "tests/support/lab/Kamailio.h"
#include "tests/support/lab/RecordingAgent.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace kavira;
using namespace kavira::testcall;

namespace {

using Event = QPair<QString, QString>;

// The error text the agent is expected to emit, compared word for word, so a change of wording
// there has to be repeated here. Code 486 gives "Arama kurulamadı (486).".
QString failureText(int code)
{
    return QStringLiteral("Arama kurulamadı (%1).").arg(code);
}

// One server, one agent and one callee per test. The order of the members matters: they are
// destroyed from the last to the first, so the agent goes before the settings it holds a raw
// pointer to, and the lab outlives both call parties.
struct OutgoingFixture
{
    testlab::Kamailio lab;
    QTemporaryDir folder;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<testlab::RecordingAgent> agent;
    TestCallee callee;

    // Brings the parts up in order of dependence and returns false at the first that fails. With
    // challengeInvites the lab is configured to challenge INVITEs as well.
    [[nodiscard]] bool start(bool challengeInvites = false)
    {
        const QMap<QString, QString> users{{QStringLiteral("2001"), QStringLiteral("s3cret-1")},
                                           {QStringLiteral("2002"), QStringLiteral("s3cret-2")}};
        if (!lab.start(testlab::Kamailio::Config{users, challengeInvites}))
            return false;
        // The file lies in this fixture's own temporary folder, so lastResponseCode() cannot read
        // a code left by another test.
        settings = std::make_unique<Settings>(folder.filePath(QStringLiteral("defaults.ini")));
        SIP::Options options;
        options.media.audio = AudioDevices::Mode::TestTone;
        options.media.loopbackOnly = true;
        options.settings = settings.get();
        agent = std::make_unique<testlab::RecordingAgent>(lab.credentials(QStringLiteral("2001")), options);
        agent->sip->connect();
        // The && keeps the callee from starting until the agent has reported "ready".
        return agent->waitFor(QStringLiteral("ready"))
            && callee.start(lab.wssUrl(), QStringLiteral("2002"), testlab::Kamailio::domain(), QStringLiteral("s3cret-2"));
    }

    SIP &sip() { return *agent->sip; }

    // Filters a copy, so agent->events keeps its registration entries. Without them a test can
    // compare the whole list from "dialing" on, which also catches surplus events.
    [[nodiscard]] QList<Event> callEvents() const
    {
        QList<Event> list = agent->events;
        list.removeIf([](const Event &e) { return e.first == QLatin1String("registering") || e.first == QLatin1String("ready"); });
        return list;
    }

    // Dials 2002 and returns once the callee has the INVITE and rings.
    [[nodiscard]] bool ringing()
    {
        sip().call(QStringLiteral("2002"));
        // An empty start line means that no INVITE came within 15 s; the callee then does not
        // ring. The comma operator drops the result of ring(), so the agent's "progress" decides.
        return !callee.nextInvite(15000).start.isEmpty() && (callee.ring(), agent->waitFor(QStringLiteral("progress")));
    }

    // Goes through INVITE, ringing, answer and ACK before it looks for "active". A failing step
    // stops the chain, so later steps don't wait for messages that cannot come.
    [[nodiscard]] bool establish()
    {
        return ringing() && callee.answer() && !callee.nextAck().start.isEmpty()
            && agent->waitFor(QStringLiteral("active"));
    }

    // Reads the code from the stored record rather than from an event. A record without a code
    // gives 0, which matches none of the expected codes.
    [[nodiscard]] int lastResponseCode() const
    {
        return settings->record(QStringLiteral("macOutgoingSIPResponse")).value(QStringLiteral("code")).toInt();
    }

    [[nodiscard]] double agentReceivedEnergy() const
    { return testcall::receivedEnergy(agent->sip->media()); }
};

} // namespace

// Each test that places a call builds its own OutgoingFixture, so event lists and CSeq numbers
// start afresh and the tests don't depend on their order.
class TestOutgoingCall : public QObject
{
    Q_OBJECT

private slots:
    void answeredCallCarriesAudioBothWays()
    {
        OutgoingFixture f;
        QVERIFY2(f.start(), qPrintable(f.lab.errorText()));
        QVERIFY(f.establish());
        // The parentheses round the list are needed: the preprocessor would otherwise split
        // QCOMPARE's arguments at the commas inside the braces.
        QCOMPARE(f.callEvents(), (QList<Event>{{"dialing", "2002"}, {"progress", "2002"}, {"active", "2002"}}));
        QCOMPARE(f.lastResponseCode(), 200);
        const SIPMessage invite = f.callee.currentInvite();
        // Candidates already stand in the INVITE's body, so the callee needs no later message to
        // learn them.
        QVERIFY(invite.body.contains(QLatin1String("a=candidate:")));
        // Signalling is done before media flows, so both directions are polled for up to 10 s
        // instead of being read once.
        QVERIFY(QTest::qWaitFor([&] { return f.callee.receivedEnergy() > 0 && f.agentReceivedEnergy() > 0; }, 10000));
        QVERIFY(f.callee.heardAudio());

        QVERIFY(f.callee.bye());
        QVERIFY(f.agent->waitFor(QStringLiteral("ended")));
        QCOMPARE(f.callEvents().last(), (Event{"ended", "2002"}));
        QVERIFY(!f.sip().hasPeer());
    }

    void hangingUpSendsBye()
    {
        OutgoingFixture f;
        QVERIFY2(f.start(), qPrintable(f.lab.errorText()));
        QVERIFY(f.establish());
        f.sip().hangUp();
        QVERIFY(!f.callee.expectBye().start.isEmpty());
        // Nothing waits for "ended" here: the agent has to have recorded it by the time the callee
        // sees the BYE.
        QCOMPARE(f.callEvents(), (QList<Event>{{"dialing", "2002"}, {"progress", "2002"}, {"active", "2002"}, {"ended", "2002"}}));
        QVERIFY(!f.sip().hasPeer());
    }

    void cancelWhileRinging()
    {
        OutgoingFixture f;
        QVERIFY2(f.start(), qPrintable(f.lab.errorText()));
        QVERIFY(f.ringing());
        f.sip().hangUp();
        QVERIFY(!f.callee.expectCancel().start.isEmpty());
        // The user's own cancel is no failure to report.
        QVERIFY(f.agent->waitFor(QStringLiteral("ended")));
        QCOMPARE(f.callEvents(), (QList<Event>{{"dialing", "2002"}, {"progress", "2002"}, {"ended", "2002"}}));
        // 487 is the final response to an INVITE ended by CANCEL. It is recorded, yet the event
        // list above holds neither "error" nor "failed".
        QCOMPARE(f.lastResponseCode(), 487);
        QVERIFY(!f.sip().hasPeer());
        // The callee is not rung again and no second end follows.
        QVERIFY(f.callee.nextInvite(3500).start.isEmpty());
        QCOMPARE(f.callEvents().size(), 3);
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("number");
        QTest::addColumn<int>("code");
        QTest::newRow("busy") << "2002" << 486;
        QTest::newRow("declined") << "2002" << 603;
        QTest::newRow("refused as unknown by the callee") << "2002" << 404;
        // 2999 is not among the lab's users, so this 404 arises without the callee; the row above
        // gets the same code from the callee itself.
        QTest::newRow("nobody registered") << "2999" << 404;
    }

    void refusals()
    {
        QFETCH(QString, number);
        QFETCH(int, code);
        OutgoingFixture f;
        QVERIFY2(f.start(), qPrintable(f.lab.errorText()));
        f.sip().call(number);
        if (number == QLatin1String("2002")) {
            QVERIFY(!f.callee.nextInvite(15000).start.isEmpty());
            f.callee.refuse(code, QStringLiteral("No"));
            // The server acknowledged it: our ACK was taken as part of the transaction.
            QVERIFY(!f.callee.nextAck().start.isEmpty());
        }
        QVERIFY(f.agent->waitFor(QStringLiteral("failed"), 1, 15000));
        // No "progress" is expected, as the callee refuses without ringing, and "error" has to
        // come before "failed".
        QCOMPARE(f.callEvents(), (QList<Event>{{"dialing", number}, {"error", failureText(code)}, {"failed", number}}));
        QCOMPARE(f.lastResponseCode(), code);
        QVERIFY(!f.sip().hasPeer());
    }

    void serverChallengeIsAnswered()
    {
        OutgoingFixture f;
        QVERIFY2(f.start(true), qPrintable(f.lab.errorText()));
        QVERIFY(f.establish());
        // REGISTER took 1 and 2, the challenged INVITE 3: only the authorised one reached the callee.
        QCOMPARE(f.callee.currentInvite().header(QStringLiteral("CSeq")), QStringLiteral("4 INVITE"));
        QCOMPARE(f.callEvents(), (QList<Event>{{"dialing", "2002"}, {"progress", "2002"}, {"active", "2002"}}));
        f.sip().hangUp();
        QVERIFY(!f.callee.expectBye().start.isEmpty());
    }

    // The lab does not challenge INVITEs here; both 401s come from the callee. The first is
    // answered with credentials, the second ends the call.
    void secondChallengeIsRefused()
    {
        OutgoingFixture f;
        QVERIFY2(f.start(), qPrintable(f.lab.errorText()));
        f.sip().call(QStringLiteral("2002"));
        QVERIFY(!f.callee.nextInvite(15000).start.isEmpty());
        f.callee.refuse(401, QStringLiteral("Unauthorized"));
        const SIPMessage again = f.callee.nextInvite(15000);
        QVERIFY(again.header(QStringLiteral("Authorization")).startsWith(QLatin1String("Digest username=\"2001\"")));
        f.callee.refuse(401, QStringLiteral("Unauthorized"));
        QVERIFY(f.agent->waitFor(QStringLiteral("failed")));
        // The first 401 leaves no trace in the events; one error with 401 stands for the whole
        // attempt.
        QCOMPARE(f.callEvents(), (QList<Event>{{"dialing", "2002"}, {"error", failureText(401)}, {"failed", "2002"}}));
        QVERIFY(f.callee.nextInvite(1000).start.isEmpty());
    }

    void holdWorksOnAnOutgoingCall()
    {
        OutgoingFixture f;
        QVERIFY2(f.start(), qPrintable(f.lab.errorText()));
        QVERIFY(f.establish());
        f.sip().hold(true);
        const SIPMessage hold = f.callee.answerReInvite();
        QVERIFY(hold.body.contains(QLatin1String("a=sendonly")));
        QVERIFY(!f.callee.nextAck().start.isEmpty());
        QVERIFY(f.agent->waitFor(QStringLiteral("held")));
        QCOMPARE(f.callEvents().last(), (Event{"held", "true"}));
        QVERIFY(f.sip().isHeld());
        QVERIFY(!f.sip().media()->microphoneEnabled());

        f.sip().hold(false);
        const SIPMessage resume = f.callee.answerReInvite();
        QVERIFY(resume.body.contains(QLatin1String("a=sendrecv")));
        // Hold and resume both report as "held", told apart by "true" and "false", so the resume
        // is awaited as the second such event.
        QVERIFY(f.agent->waitFor(QStringLiteral("held"), 2));
        QCOMPARE(f.callEvents().last(), (Event{"held", "false"}));
        QVERIFY(f.sip().media()->microphoneEnabled());

        // The call goes on after both re-INVITEs and ends normally.
        QVERIFY(f.callee.bye());
        QVERIFY(f.agent->waitFor(QStringLiteral("ended")));
    }
};

// A main without GUI classes still gives the event loop that the waits need. The moc file is
// included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestOutgoingCall)
#include "tst_outgoing_call.moc"
