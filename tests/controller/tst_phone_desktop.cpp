// A ringing call on the desktop: the controller against the lab Kamailio,
// its call interface on a notification server of the test's own (a private
// session bus), the ringtone on the null output.
#include "tests/controller/DesktopFixture.h"

using namespace kavira;
using namespace kavira::test;
using kavira::testlab::Kamailio;

// Kamailio and the private bus are started once and shared, while each test builds a Desktop of
// its own. The order inside a test matters: receiving() has the phone registered, rings() brings
// the call, and after that the notifications, phase, call events and history are compared.
class PhoneDesktopTest : public QObject
{
    Q_OBJECT

    Kamailio m_lab;
    // Null until initTestCase() has run. Every test dereferences it, which holds because QtTest
    // runs no test function when initTestCase() fails.
    std::unique_ptr<PrivateBus> m_bus;
    // Raised before each Desktop is built, so the first test gets 1 and no two tests of a run
    // share a number.
    int m_id = 0;

private slots:
    void initTestCase()
    {
        m_bus = std::make_unique<PrivateBus>();
        QVERIFY2(m_bus->isRunning(), "dbus-daemon did not start");
        QVERIFY2(m_lab.start(QMap<QString, QString>{{"201", "gizli-201"}, {"202", "gizli-202"}}),
                 qPrintable(m_lab.errorText()));
    }

    void cleanup()
    {
        // cleanup() runs after every test function, so this prints the last 3000 characters of the
        // log just for the test that failed.
        if (QTest::currentTestFailed())
            qInfo().noquote() << "Kamailio log (end):\n" << m_lab.log().right(3000);
    }

    void answeredFromTheNotification()
    {
        Desktop f(*m_bus, true, ++m_id);
        QVERIFY(f.receiving(m_lab));
        // Queued before the call comes, because the lookup can go out as soon as the call arrives.
        f.panel.enqueue("customer_lookup",
                        TestPanel::json({{"success", true}, {"found", true},
                                         {"customer", QJsonObject{{"full_name", "Ayşe Yılmaz"}}},
                                         {"ivr_trace", QJsonObject{{"display_path", "Satış > Kurumsal"}}}}));
        QVERIFY(f.rings());
        QTRY_VERIFY_WITH_TIMEOUT(f.phone->ringing(), 5000);
        QCOMPARE(f.ringtoneState(), QStringLiteral("playing"));
        // first() is still the announcement with the bare number, even if the lookup's update has
        // already been appended behind it.
        QCOMPARE(f.server->notified.first().summary, callerNumber);
        // The list alternates key and label: "answer" is what invoke() sends back below, "Cevapla"
        // is the text on the button.
        QCOMPARE(f.server->notified.first().actions, (QStringList{"answer", "Cevapla", "decline", "Reddet"}));
        // The lookup names the caller in the same notification.
        QTRY_COMPARE_WITH_TIMEOUT(f.server->notified.size(), 2, 5000);
        const uint id = f.server->notified.first().id;
        // Two entries with one id mean that the second replaced the first on screen, so open()
        // below holds a single notification.
        QCOMPARE(f.server->notified.last().id, id);
        QCOMPARE(f.server->notified.last().summary, QStringLiteral("Ayşe Yılmaz"));
        QCOMPARE(f.server->notified.last().body, QStringLiteral("Satış > Kurumsal"));
        QCOMPARE(f.server->open(), QList<uint>{id});

        f.server->invoke(id, QStringLiteral("answer"));
        f.server->invoke(id, QStringLiteral("answer")); // a second click answers nothing more
        const SIPMessage ok = f.caller.response(200, 15000);
        QCOMPARE(ok.statusCode(), 200);
        QVERIFY(f.caller.acknowledge(ok));
        QVERIFY(f.reaches("active"));
        QVERIFY(!f.phone->ringing());
        QCOMPARE(f.ringtoneState(), QStringLiteral("stopped"));
        QVERIFY(f.server->open().isEmpty());
        QVERIFY(QTest::qWaitFor([&] { return f.caller.heardAudio(); }, 10000));

        f.caller.bye();
        QVERIFY(f.reaches("ready"));
        // Compared whole and in order, so a second "answered" from the double click would make the
        // list differ.
        QTRY_COMPARE_WITH_TIMEOUT(f.callEvents(), (QStringList{"ringing", "answered", "ended"}), 3000);
        // That something does not appear cannot be waited for, so a late missed-call notice gets
        // 200 ms to show itself.
        QTest::qWait(200);
        QVERIFY(!f.missedShown());
        // Kept with the name the lookup found.
        QCOMPARE(f.phone->history()->rowCount(), 1);
        const CallRecord record = f.phone->history()->records().first();
        QCOMPARE(record.number, callerNumber);
        QCOMPARE(record.customer, QStringLiteral("Ayşe Yılmaz"));
        QCOMPARE(record.ending, CallRecord::Ending::Answered);
        QCOMPARE(f.phone->history()->unseenMissed(), 0);
    }

    void refusedFromTheNotification()
    {
        Desktop f(*m_bus, true, ++m_id);
        QVERIFY(f.receiving(m_lab));
        QVERIFY(f.rings());
        QTRY_COMPARE_WITH_TIMEOUT(f.server->notified.size(), 2, 5000); // shown, then named by the lookup
        f.server->invoke(f.server->notified.first().id, QStringLiteral("decline"));
        const SIPMessage refusal = f.caller.response(300, 10000);
        // Any status from 400 up counts as a refusal, so 486 and 603 would both pass.
        QVERIFY2(refusal.statusCode() >= 400, qPrintable(refusal.start));
        // SIP wants an ACK for a failure response too; without it the response would be sent
        // again.
        f.caller.acknowledgeFailure(refusal);
        QVERIFY(f.reaches("ready"));
        QVERIFY(!f.phone->ringing());
        QTRY_VERIFY_WITH_TIMEOUT(f.server->open().isEmpty(), 3000);
        // Waiting for the size lets the second event arrive; the next line then checks which one
        // it is.
        QTRY_COMPARE_WITH_TIMEOUT(f.callEvents().size(), 2, 3000);
        QCOMPARE(f.callEvents(), (QStringList{"ringing", "rejected"}));
        QTest::qWait(200);
        QVERIFY(!f.missedShown()); // a refused call is not a missed one
        QCOMPARE(f.phone->history()->rowCount(), 1);
        QCOMPARE(f.phone->history()->records().first().ending, CallRecord::Ending::Declined);
        QCOMPARE(f.phone->history()->unseenMissed(), 0);
    }

    void callerGivesUpLeavingAMissedCall()
    {
        Desktop f(*m_bus, true, ++m_id);
        QVERIFY(f.receiving(m_lab));
        QVERIFY(f.rings());
        QTRY_COMPARE_WITH_TIMEOUT(f.server->notified.size(), 2, 5000);
        const uint id = f.server->notified.first().id;
        f.caller.cancel();
        // A cancelled INVITE still gets a final response of its own, and the caller has to
        // acknowledge that one as well.
        f.caller.acknowledgeFailure(f.caller.response(300));
        QVERIFY(f.reaches("ready"));
        QVERIFY(!f.phone->ringing());
        QTRY_VERIFY_WITH_TIMEOUT(f.server->closed.contains(id), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(f.missedShown(), 3000);
        QCOMPARE(f.server->notified.last().summary, QStringLiteral("Cevapsız çağrı"));
        QCOMPARE(f.server->notified.last().body, callerNumber);
        // The ringing notification is closed and the missed-call notice stays open in its place,
        // as the single one left.
        QCOMPARE(f.server->open(), QList<uint>{f.server->notified.last().id});
        QTRY_COMPARE_WITH_TIMEOUT(f.callEvents().size(), 2, 3000);
        QCOMPARE(f.callEvents().last(), QStringLiteral("missed"));
        QCOMPARE(f.phone->history()->rowCount(), 1);
        QCOMPARE(f.phone->history()->records().first().ending, CallRecord::Ending::Missed);
        QCOMPARE(f.phone->history()->records().first().number, callerNumber);
        // This is the one ending that raises the unseen count; the answered and the declined call
        // both leave it at 0.
        QCOMPARE(f.phone->history()->unseenMissed(), 1);
    }

    // The ringtone gives up after its time while the call still rings.
    void ringingStopsByItself()
    {
        Desktop f(*m_bus, true, ++m_id);
        // Set before receiving(), so the short limit is in place before the call comes.
        f.ringTimeout = std::chrono::milliseconds(1500);
        QVERIFY(f.receiving(m_lab));
        QVERIFY(f.rings());
        QTRY_VERIFY_WITH_TIMEOUT(f.phone->ringing(), 5000);
        const RingtonePlayer *player = f.phone->ringer().player();
        QVERIFY(player);
        // More than 300 ms of the 1500 ms must have been played first, so the stop below is that
        // of a tone that really ran.
        QTRY_VERIFY_WITH_TIMEOUT(player->playedMs() > 300, 3000);
        QTRY_VERIFY_WITH_TIMEOUT(!f.phone->ringing(), 5000);
        QCOMPARE(f.ringtoneState(), QStringLiteral("stopped"));
        // The sound and the call are separate states: ringing() is false by now while the phase is
        // still "ringing".
        QCOMPARE(f.phone->phaseName(), QStringLiteral("ringing"));
        QCOMPARE(f.server->open().size(), 1); // the call itself still shows
        // Answered from the window all the same.
        f.phone->answer();
        const SIPMessage ok = f.caller.response(200, 15000);
        QCOMPARE(ok.statusCode(), 200);
        QVERIFY(f.caller.acknowledge(ok));
        QVERIFY(f.reaches("active"));
        f.caller.bye();
        QVERIFY(f.reaches("ready"));
    }

    // Without a notification server the call still reaches the window.
    void noNotificationServer()
    {
        // No server is started here, so this test reads the phone's message and phase and leaves
        // f.server alone.
        Desktop f(*m_bus, false, ++m_id);
        QVERIFY(f.receiving(m_lab));
        QVERIFY(f.rings());
        QTRY_COMPARE_WITH_TIMEOUT(f.phone->message(), QStringLiteral("Çağrı ekranı: Bildirim hizmeti çalışmıyor."), 8000);
        QCOMPARE(f.phone->phaseName(), QStringLiteral("ringing"));
        f.phone->answer();
        const SIPMessage ok = f.caller.response(200, 15000);
        QCOMPARE(ok.statusCode(), 200);
        QVERIFY(f.caller.acknowledge(ok));
        QVERIFY(f.reaches("active"));
        QVERIFY(QTest::qWaitFor([&] { return f.caller.heardAudio(); }, 10000));
        // This time the phone ends the call, so the BYE has to reach the caller instead of coming
        // from it.
        f.phone->hangUp();
        QVERIFY(f.caller.expectBye());
        QVERIFY(f.reaches("ready"));
    }
};

QTEST_GUILESS_MAIN(PhoneDesktopTest)
#include "tst_phone_desktop.moc"
