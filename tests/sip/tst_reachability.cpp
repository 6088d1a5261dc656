#include "sip/SIP.h"
#include "tests/support/lab/FaultRelay.h"
#include "tests/support/lab/Kamailio.h"
#include "tests/support/lab/RecordingAgent.h"
#include "tests/support/lab/SipClient.h"

#include <QTest>
#include <QUrl>

using namespace kavira;
using namespace kavira::testlab;

namespace {

// The agent reaches the exchange only through the relay.
QJsonObject throughRelay(QJsonObject credentials, const FaultRelay &relay)
{
    QUrl url(credentials.value(QLatin1String("websocket_url")).toString());
    url.setPort(relay.port());
    credentials.insert(QStringLiteral("websocket_url"), url.toString());
    return credentials;
}

// Quick liveness so that a dead path shows within a test's patience.
SIPOptions quickOptions()
{
    SIPOptions options;
    options.reconnectMs = 200;
    options.reconnectMaxMs = 1000;
    options.keepAliveMs = 500;
    options.registerTimeoutMs = 1000;
    return options;
}

QString invite(const SipClient &from, const QString &to)
{
    return QStringLiteral(
               "INVITE sip:%1@%2 SIP/2.0\r\n"
               "Via: SIP/2.0/WSS %3.invalid;branch=z9hG4bK%4\r\n"
               "Max-Forwards: 70\r\n"
               "From: <sip:%5@%2>;tag=%6\r\n"
               "To: <sip:%1@%2>\r\n"
               "Call-ID: %7\r\n"
               "CSeq: 1 INVITE\r\n"
               "Contact: %8\r\n"
               "Content-Type: application/sdp\r\n"
               "Content-Length: 4\r\n\r\nv=0\n")
        .arg(to, from.domain(), newToken(), newToken(), from.user(), newToken(), newToken(), from.contact());
}

} // namespace

class TestReachability : public QObject {
    Q_OBJECT

    Kamailio kamailio;
    const QMap<QString, QString> users{{"2001", "pw2001"}, {"2002", "pw2002"}};

private slots:
    void initTestCase()
    {
        QVERIFY2(kamailio.start(users), qPrintable(kamailio.errorText()));
    }

    void cleanup()
    {
        if (QTest::currentTestFailed())
            qInfo().noquote() << "Kamailio log (end):\n" << kamailio.log().right(6000);
    }

    // A path that goes silent without closing is found by the keep-alive or
    // by an unanswered refresh, reported offline, and registered again over a
    // new connection once the path works.
    void silentDropIsFoundAndMended_data()
    {
        QTest::addColumn<int>("keepAliveMs");
        QTest::addColumn<int>("refreshMs");
        QTest::newRow("by the keep-alive") << 500 << 240000;
        QTest::newRow("by an unanswered refresh") << 600000 << 1000;
    }

    void silentDropIsFoundAndMended()
    {
        QFETCH(int, keepAliveMs);
        QFETCH(int, refreshMs);
        FaultRelay relay(kamailio.wssUrl().port());
        QVERIFY(relay.start());
        SIPOptions options = quickOptions();
        options.keepAliveMs = keepAliveMs;
        options.refreshMs = refreshMs;
        RecordingAgent agent(throughRelay(kamailio.credentials(QStringLiteral("2001")), relay), options);
        agent.sip->connect();
        QVERIFY(agent.waitFor(QStringLiteral("ready")));
        // Some refreshes and pings pass while the path is sound.
        QTest::qWait(1500);
        QCOMPARE(agent.names().count(QStringLiteral("offline")), 0);

        relay.setMode(FaultRelay::Mode::Blackhole);
        QVERIFY2(agent.waitFor(QStringLiteral("offline"), 1, 8000), qPrintable(agent.names().join(u' ')));
        QVERIFY(!agent.sip->isRegistered());
        // Attempts go on while the path stays dead, each found by its time-out.
        QVERIFY2(agent.waitFor(QStringLiteral("offline"), 2, 8000), qPrintable(agent.names().join(u' ')));
        QVERIFY(relay.accepted() >= 2);

        const int readyBefore = int(agent.names().count(QStringLiteral("ready")));
        relay.setMode(FaultRelay::Mode::Pass);
        QVERIFY2(agent.waitFor(QStringLiteral("ready"), readyBefore + 1, 10000), qPrintable(agent.names().join(u' ')));
        QVERIFY(agent.sip->isRegistered());
        QVERIFY(kamailio.hasBinding(QStringLiteral("2001")));
        agent.sip->close();
        QTRY_VERIFY(!kamailio.hasBinding(QStringLiteral("2001")));
    }

    // A slow path is not a dead one: answers that come late but within the
    // time-outs keep the registration.
    void slowPathStays()
    {
        FaultRelay relay(kamailio.wssUrl().port());
        QVERIFY(relay.start());
        SIPOptions options = quickOptions();
        options.keepAliveMs = 800;
        options.registerTimeoutMs = 2000;
        options.refreshMs = 1000;
        relay.setMode(FaultRelay::Mode::Delay, 300);
        RecordingAgent agent(throughRelay(kamailio.credentials(QStringLiteral("2002")), relay), options);
        agent.sip->connect();
        QVERIFY(agent.waitFor(QStringLiteral("ready")));
        QVERIFY(agent.waitFor(QStringLiteral("ready"), 4, 10000));
        QCOMPARE(agent.names().count(QStringLiteral("offline")), 0);
        QCOMPARE(relay.accepted(), 1);
        agent.sip->close();
    }

    // A call ringing when the path dies ends as failed, the agent reports
    // offline and is back without anybody doing anything.
    void ringingCallOnADeadPathFails()
    {
        FaultRelay relay(kamailio.wssUrl().port());
        QVERIFY(relay.start());
        RecordingAgent agent(throughRelay(kamailio.credentials(QStringLiteral("2001")), relay), quickOptions());
        agent.sip->connect();
        QVERIFY(agent.waitFor(QStringLiteral("ready")));
        SipClient caller;
        QVERIFY(caller.open(kamailio.wssUrl()));
        QVERIFY(caller.registerUser(QStringLiteral("2002"), Kamailio::domain(), users.value("2002")));
        caller.send(invite(caller, QStringLiteral("2001")));
        QVERIFY(agent.waitFor(QStringLiteral("ringing")));

        relay.setMode(FaultRelay::Mode::Blackhole);
        QVERIFY(agent.waitFor(QStringLiteral("offline"), 1, 8000));
        const QStringList names = agent.names();
        QCOMPARE(names.mid(names.indexOf(QStringLiteral("ringing"))).mid(0, 3),
                 (QStringList{"ringing", "failed", "offline"}));
        QVERIFY(!agent.sip->hasInvite());
        relay.setMode(FaultRelay::Mode::Pass);
        QVERIFY(agent.waitFor(QStringLiteral("ready"), 2, 10000));
        agent.sip->close();
        QTRY_VERIFY(!kamailio.hasBinding(QStringLiteral("2001")));
    }

    // The wake-up of a push proves the connection rather than trusting the
    // flag: a sound one answers a fresh REGISTER, a dead one is made again at once.
    void verifyingTheConnection()
    {
        FaultRelay relay(kamailio.wssUrl().port());
        QVERIFY(relay.start());
        SIPOptions options = quickOptions();
        options.keepAliveMs = 600000; // only the check may find the dead path
        options.reconnectMs = 60000;  // nor may a scheduled attempt mend it
        RecordingAgent agent(throughRelay(kamailio.credentials(QStringLiteral("2002")), relay), options);
        agent.sip->connect();
        QVERIFY(agent.waitFor(QStringLiteral("ready")));

        agent.sip->verifyConnection(500);
        QVERIFY(agent.waitFor(QStringLiteral("ready"), 2));
        QCOMPARE(relay.accepted(), 1);

        relay.setMode(FaultRelay::Mode::Blackhole);
        QVERIFY(agent.sip->isRegistered()); // the stale flag the check must not trust
        agent.sip->verifyConnection(500);
        QVERIFY(agent.waitFor(QStringLiteral("offline"), 1, 3000));
        relay.setMode(FaultRelay::Mode::Pass);
        // Not after the 60 s delay: the first attempt after a dead path goes at once.
        QVERIFY2(agent.waitFor(QStringLiteral("ready"), 3, 5000), qPrintable(agent.names().join(u' ')));
        QCOMPARE(relay.accepted(), 2);
        agent.sip->close();
    }

    // Going to sleep unregisters and stays away until told to reconnect.
    void pauseAndReconnect()
    {
        RecordingAgent agent(kamailio.credentials(QStringLiteral("2001")), quickOptions());
        agent.sip->connect();
        QVERIFY(agent.waitFor(QStringLiteral("ready")));
        QVERIFY(kamailio.hasBinding(QStringLiteral("2001")));
        bool done = false;
        agent.sip->pause(1000, [&done] { done = true; });
        QTRY_VERIFY(done);
        QVERIFY(!kamailio.hasBinding(QStringLiteral("2001")));
        QVERIFY(!agent.sip->hasSocket());
        QCOMPARE(agent.names(), (QStringList{"registering", "ready", "offline"}));
        QTest::qWait(800); // several reconnect delays
        QCOMPARE(agent.names().size(), 3);

        agent.sip->reconnect();
        QVERIFY(agent.waitFor(QStringLiteral("ready"), 2));
        QVERIFY(kamailio.hasBinding(QStringLiteral("2001")));

        // A pause without a connection is over at once.
        done = false;
        agent.sip->pause(1000, [&done] { done = true; });
        QTRY_VERIFY(done);
        done = false;
        agent.sip->pause(1000, [&done] { done = true; });
        QVERIFY(done);
        agent.sip->close();
    }
};

QTEST_GUILESS_MAIN(TestReachability)
#include "tst_reachability.moc"
