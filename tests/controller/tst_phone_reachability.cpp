// The phone stays reachable: the receiving agent talks to the lab Kamailio
// through a relay that can kill the path silently, while logind's sleep and
// NetworkManager's state come from stand-ins on a private bus.
#include "platform/SystemEvents.h"
#include "tests/controller/Layers.h"
#include "tests/controller/PhoneFixture.h"
#include "tests/support/call/TestCaller.h"
#include "tests/support/lab/FaultRelay.h"
#include "tests/support/lab/Kamailio.h"
#include "tests/support/notifications/PrivateBus.h"
#include "FakeLogin.h"
#include "FakeNetworkManager.h"

#include <QJsonArray>
#include <QTest>
#include <QUrl>

using namespace kavira;
using namespace kavira::test;
using kavira::testcall::TestCaller;
using kavira::testlab::FaultRelay;
using kavira::testlab::Kamailio;

namespace {

const QString kCall = QStringLiteral("5b2c8e41-7d3a-4f60-9e15-2a8c6d4b1f73");

struct Reachable : PhoneFixture {
    PrivateBus bus;
    FakeLogin login{bus.connect(QStringLiteral("logind"))};
    FakeNetworkManager network{bus.connect(QStringLiteral("networkmanager"))};
    std::unique_ptr<SystemEvents> events;
    FaultRelay relay;
    RecordingPushRegistry registry;
    RecordingCallProvider provider;
    ScriptedPermissions grants;
    CountingActivity activities;
    TestCaller caller;
    int keepAliveMs = 600000; // by default only the signals find a dead path

    Kamailio &lab;

    explicit Reachable(Kamailio &exchange)
        : relay(exchange.wssUrl().port())
        , lab(exchange)
    {
        permissions = &grants;
        activity = &activities;
        callProvider = &provider;
        pushRegistry = &registry;
        connectionCheck = std::chrono::milliseconds(500);
        makeAgent = [this](const QJsonObject &credentials, SIP::EventCallback event) {
            SIPOptions options;
            options.network = NetworkConfig{QString(), QStringLiteral(KAVIRA_TEST_CERTS_DIR "/ca.pem")};
            options.reconnectMs = 300;
            options.reconnectMaxMs = 1000;
            options.keepAliveMs = keepAliveMs;
            options.registerTimeoutMs = 1000;
            return std::make_unique<SIP>(credentials, std::move(event), std::move(options));
        };
        panel.setDefault("session", TestPanel::json({{"success", true}, {"authenticated", true}, {"company_id", 3},
                                                     {"company_name", "Acme"},
                                                     {"extensions", QJsonArray{QJsonObject{{"id", "7"}}}}}));
        panel.setDefault("customer_lookup", TestPanel::json({{"success", true}, {"found", false}}));
        // The user was receiving calls on extension 7 at the last run.
        settings.setValue("ready", true);
        settings.setValue("extension", "7");
    }
    ~Reachable() { phone.reset(); }

    bool ready()
    {
        if (!bus.isRunning() || !login.start() || !network.start() || !relay.start())
            return false;
        // The panel hands out the exchange's address behind the relay.
        QJsonObject credentials = lab.credentials("201");
        QUrl url(credentials.value("websocket_url").toString());
        url.setPort(relay.port());
        credentials.insert("websocket_url", url.toString());
        credentials.insert("success", true);
        credentials.insert("extension_number", 201);
        panel.setDefault("credentials", TestPanel::json(credentials));
        events = std::make_unique<SystemEvents>(bus.connect(QStringLiteral("kavira")));
        systemEvents = events.get();
        start();
        return reaches("ready");
    }

    bool reaches(const QString &phase, int timeoutMs = 10000)
    {
        return QTest::qWaitFor([&] { return phone->phaseName() == phase; }, timeoutMs);
    }

    QStringList callEvents() const
    {
        QStringList names;
        for (const auto &request : panel.requests("call_event"))
            names << request.field("event");
        return names;
    }
};

} // namespace

class PhoneReachabilityTest : public QObject
{
    Q_OBJECT

    Kamailio m_lab;

private slots:
    void initTestCase()
    {
        QVERIFY2(m_lab.start(QMap<QString, QString>{{"201", "gizli-201"}, {"202", "gizli-202"}}),
                 qPrintable(m_lab.errorText()));
    }

    void cleanup()
    {
        if (QTest::currentTestFailed())
            qInfo().noquote() << "Kamailio log (end):\n" << m_lab.log().right(3000);
        QTRY_VERIFY(!m_lab.hasBinding("201"));
    }

    // Sleep waits for the unregistration, so the exchange stops sending calls
    // to a phone that cannot take them; waking makes a new connection at once.
    void sleepAndWake()
    {
        Reachable f(m_lab);
        QVERIFY(f.ready());
        QTRY_VERIFY(f.login.lockHeld());
        QCOMPARE(f.login.inhibitCalls(), 1);
        QCOMPARE(f.login.inhibitions().first().mode, QString("delay"));
        QVERIFY(m_lab.hasBinding("201"));

        f.login.prepareForSleep(true);
        QTRY_VERIFY(!f.login.lockHeld());
        QVERIFY(!m_lab.hasBinding("201"));
        QCOMPARE(f.phone->phaseName(), QString("offline"));
        QTest::qWait(700); // more than the reconnect delay: nothing tries while asleep
        QCOMPARE(f.relay.accepted(), 1);

        f.login.prepareForSleep(false);
        QVERIFY(f.reaches("ready", 5000));
        QVERIFY(m_lab.hasBinding("201"));
        QTRY_VERIFY(f.login.lockHeld());
        QCOMPARE(f.relay.accepted(), 2);

        QCoro::waitFor(f.phone->stop(false));
        QTRY_VERIFY(!f.login.lockHeld());
    }

    // The network went away or changed under a connection that nothing
    // closed: the old path is dropped at once and a new one registers.
    void networkChanges_data()
    {
        QTest::addColumn<bool>("throughDown");
        QTest::newRow("down, then up") << true;
        QTest::newRow("another connection while connected") << false;
    }

    void networkChanges()
    {
        QFETCH(bool, throughDown);
        Reachable f(m_lab);
        QVERIFY(f.ready());
        // The old path is dead for good; a new one works.
        f.relay.setMode(FaultRelay::Mode::Blackhole);
        if (throughDown) {
            f.network.setState(FakeNetworkManager::Disconnected);
            QVERIFY(f.reaches("offline", 3000));
            f.relay.setMode(FaultRelay::Mode::Pass);
            f.network.setState(FakeNetworkManager::ConnectedGlobal);
        } else {
            f.relay.setMode(FaultRelay::Mode::Pass);
            f.network.setPrimaryConnection(FakeNetworkManager::activeConnection(2));
        }
        QTRY_VERIFY_WITH_TIMEOUT(f.relay.accepted() >= 2, 5000);
        QVERIFY(f.reaches("ready", 5000));
        QVERIFY(f.phases.contains("offline"));
        QVERIFY(m_lab.hasBinding("201"));
        QCoro::waitFor(f.phone->stop(false));
    }

    // A call in progress when the path dies ends as failed, with its end
    // event, and the phone is back on "ready" by itself once the path returns.
    void callOnADeadPath()
    {
        Reachable f(m_lab);
        f.keepAliveMs = 500;
        QVERIFY(f.ready());
        QVERIFY(f.caller.start(m_lab.wssUrl(), QStringLiteral("202"), Kamailio::domain(), QStringLiteral("gizli-202")));
        QVERIFY(f.caller.invite(QStringLiteral("201")));
        QVERIFY(f.reaches("ringing"));
        f.phone->answer();
        const SIPMessage ok = f.caller.response(200, 15000);
        QCOMPARE(ok.statusCode(), 200);
        QVERIFY(f.caller.acknowledge(ok));
        QVERIFY(f.reaches("active"));

        f.relay.setMode(FaultRelay::Mode::Blackhole);
        QTRY_VERIFY_WITH_TIMEOUT(f.callEvents().contains("failed"), 5000);
        QCOMPARE(f.callEvents(), (QStringList{"ringing", "answered", "failed"}));
        QVERIFY(!f.phone->inCall());
        QVERIFY(f.reaches("offline", 3000));
        QCOMPARE(f.provider.ended.size(), 1);

        f.relay.setMode(FaultRelay::Mode::Pass);
        QVERIFY(f.reaches("ready", 10000));
        f.caller.bye();
        QCoro::waitFor(f.phone->stop(false));
    }

    // The wake-up of a push does not trust a registered flag: over a path
    // that died silently, the panel hears "voip_ready" only once a new
    // connection has registered, and the caller's INVITE then rings.
    void wakeUpProvesTheConnection()
    {
        Reachable f(m_lab);
        QVERIFY(f.ready());
        f.relay.setMode(FaultRelay::Mode::Blackhole);
        f.relay.setMode(FaultRelay::Mode::Pass); // the old path stays dead, a new one works
        QVERIFY(f.phone->phaseName() == "ready");

        int acceptedAtReady = -1;
        QObject::connect(&f.panel, &TestPanel::requestReceived, &f.panel, [&](const QString &action) {
            if (action == QLatin1String("voip_ready") && acceptedAtReady < 0)
                acceptedAtReady = f.relay.accepted();
        });
        f.registry.push({{"call_uuid", kCall}, {"extension_id", "7"}, {"caller", "Destek"}});
        QCOMPARE(f.phone->phaseName(), QString("ringing"));
        QTRY_VERIFY_WITH_TIMEOUT(f.panel.actions().contains("voip_ready"), 10000);
        QCOMPARE(acceptedAtReady, 2);

        QVERIFY(f.caller.start(m_lab.wssUrl(), QStringLiteral("202"), Kamailio::domain(), QStringLiteral("gizli-202")));
        QVERIFY(f.caller.invite(QStringLiteral("201")));
        QCOMPARE(f.caller.response(180, 10000).statusCode(), 180);
        f.phone->hangUp();
        QCOMPARE(f.caller.response(400, 10000).statusCode(), 486);
        QCoro::waitFor(f.phone->stop(false));
    }
};

QTEST_MAIN(PhoneReachabilityTest)
#include "tst_phone_reachability.moc"
