// Pushes from end to end: the controller with the real push connector and a
// distributor of the test's own on a private session bus, its call interface
// on a notification server there, the lab Kamailio and a caller. The test
// stands for the exchange's panel: it posts the push to the endpoint itself.
// Last, the session bus starts the built kavira for a push.
#include "NotificationServer.h"
#include "PrivateBus.h"
#include "TestDistributor.h"

#include "mac/MacIntegration.h"
#include "platform/NotificationCallProvider.h"
#include "platform/Settings.h"
#include "platform/UnifiedPushRegistry.h"
#include "tests/controller/Layers.h"
#include "tests/controller/PhoneFixture.h"
#include "tests/support/call/TestCaller.h"
#include "tests/support/lab/Kamailio.h"

#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/types.h>

using namespace kavira;
using namespace kavira::test;
using kavira::testcall::TestCaller;
using kavira::testlab::Kamailio;
using kavira::test::TestDistributor;

namespace {

// The registry, the service file and the bus name looked up by the watcher all use this one id.
// They have to agree, or the bus could not start the program for a push.
const QString appId = QStringLiteral(KAVIRA_APP_ID);
const QString callerNumber = QStringLiteral("202");
// Sent as text in the payload. It is compared as text in the panel's fields and as a QUuid on the
// phone.
const QString callUUID = QStringLiteral("5f0c1e7a-3b2d-4c6e-9a81-2d4f6b8c0e13");

// The session reply of a signed-in user with one extension. Its id "7" is what start() takes,
// while its number "201" is the account at the lab Kamailio.
TestPanel::Reply signedIn()
{
    return TestPanel::json({{"success", true}, {"authenticated", true}, {"company_id", 3}, {"company_name", "Acme"},
                            {"extensions", QJsonArray{QJsonObject{{"id", "7"}, {"extension_number", "201"}}}}});
}

// Puts the real push registry and notification calls under the controller, each on its own
// connection to the same private bus. The constructor only hands over pointers and hooks, so they
// are in place before a test calls start(). Members are built in the order declared, which means
// the distributor exists before the registry that looks for one.
struct Pushes : PhoneFixture {
    CountingActivity activities;
    NotificationServer server;
    NotificationCallProvider provider;
    TestDistributor distributor;
    UnifiedPushRegistry registry;
    MacIntegration bridge{{}, settings}; // no tray plug-in
    TestCaller caller;

    // The id goes into each connection name, giving server-1 in one test and server-2 in the next,
    // so that names do not repeat within this process.
    Pushes(PrivateBus &bus, int id)
        : server(bus.connect(QStringLiteral("server-%1").arg(id))),
          provider(bus.connect(QStringLiteral("kavira-calls-%1").arg(id))),
          distributor(bus.connect(QStringLiteral("distributor-%1").arg(id)), QStringLiteral("test")),
          registry(bus.connect(QStringLiteral("kavira-%1").arg(id)), settings, appId)
    {
        activity = &activities;
        mac = &bridge;
        callProvider = &provider;
        pushRegistry = &registry;
        // Shorter than the usual 2 s, so a poll shows up well within the 5 s the test waits for
        // it.
        wakePollInterval = std::chrono::milliseconds(300);
        // The agent is the real SIP class. It is given the test CA, which it needs to accept the
        // lab's certificate on the secure WebSocket.
        makeAgent = [](const QJsonObject &credentials, SIP::EventCallback event) {
            SIPOptions options;
            options.network = NetworkConfig{QString(), QStringLiteral(KAVIRA_TEST_CERTS_DIR "/ca.pem")};
            return std::make_unique<SIP>(credentials, std::move(event), std::move(options));
        };
    }
    // The controller goes before the layers it is the delegate of.
    ~Pushes() { phone.reset(); }

    // Runs the event loop until the phase is the wanted one and returns false on timeout. The
    // caller wraps it in QVERIFY, because a QVERIFY in here would leave only this helper and let
    // the test go on. It looks at the current phase, so a phase that is entered and left between
    // two looks can be missed.
    bool reaches(const QString &phase, int timeoutMs = 10000)
    {
        return QTest::qWaitFor([&] { return phone->phaseName() == phase; }, timeoutMs);
    }

    [[nodiscard]] QString endpoint() const { return registry.endpoint(); }
};

} // namespace

class PhoneUnifiedPushTest : public QObject
{
    Q_OBJECT

    Kamailio m_lab;
    // Replaced by init() before each test. A Pushes object is a local of its test, so it is gone
    // before the bus it is connected to.
    std::unique_ptr<PrivateBus> m_bus;
    // Counts on across the tests and is not reset, which keeps the connection names apart.
    int m_id = 0;

private slots:
    void initTestCase()
    {
        // Started once for all tests: 201 is the extension kavira signs in with, 202 the caller.
        // If this fails, Qt Test skips the test functions.
        QVERIFY2(m_lab.start(QMap<QString, QString>{{"201", "gizli-201"}, {"202", "gizli-202"}}),
                 qPrintable(m_lab.errorText()));
    }

    void init()
    {
        // A bus per test: the connector's name is claimed once per bus.
        m_bus = std::make_unique<PrivateBus>();
        QVERIFY2(m_bus->isRunning(), "dbus-daemon did not start");
    }

    void cleanup()
    {
        if (QTest::currentTestFailed())
            qInfo().noquote() << "Kamailio log (end):\n" << m_lab.log().right(3000);
    }

    // The endpoint reaches the panel once the extension is ready; a push before
    // the INVITE shows the call at once and wakes the telephony up; the INVITE
    // then rings as the same call and is answered.
    void pushedCallBeforeItsInvite()
    {
        Pushes f(*m_bus, ++m_id);
        QVERIFY(f.server.start());
        QVERIFY(f.distributor.isRunning());
        // Queued for one request, the one at startup. The wake-up further down asks for the
        // session again and gets its answer from a default set there.
        f.panel.enqueue("session", signedIn());
        // A default, because the number and time of the lookups do not matter here. Not found
        // means there is no name to show, so the caller stays the bare number compared below.
        f.panel.setDefault("customer_lookup", TestPanel::json({{"success", true}, {"found", false}}));
        Phone &phone = f.start();
        QVERIFY(f.reaches("select"));

        // The token comes while no extension is active: nothing is sent yet.
        QVERIFY(QTest::qWaitFor([&] { return !phone.pushToken().isEmpty(); }, 5000));
        const QString endpoint = f.endpoint();
        QVERIFY(endpoint.startsWith(QStringLiteral("http://127.0.0.1:")));
        // The token is the hex form of the endpoint's UTF-8 bytes: "http" at its start becomes
        // 68747470.
        QCOMPARE(phone.pushToken(), QString::fromLatin1(endpoint.toUtf8().toHex()));
        // Keeps the event loop running for a while, so that a registration sent too early would
        // have time to reach the panel. Checked at once, the empty list would prove nothing.
        QTest::qWait(200);
        QVERIFY(f.panel.requests("voip_register").isEmpty());

        // The lab supplies the account data and the lines below add what the panel would. The
        // extension number is a JSON number here, although the session reply gave it as text.
        QJsonObject credentials = m_lab.credentials("201");
        credentials.insert("success", true);
        credentials.insert("extension_number", 201);
        credentials.insert("extension_label", "Satış");
        f.panel.enqueue("credentials", TestPanel::json(credentials));
        // Runs the event loop until the coroutine ends. The phase and the push registration are
        // then waited for separately.
        QCoro::waitFor(phone.start("7"));
        QVERIFY(f.reaches("ready"));
        QVERIFY(QTest::qWaitFor([&] { return !f.panel.requests("voip_register").isEmpty(); }, 5000));
        const auto registration = f.panel.requests("voip_register").first();
        QCOMPARE(registration.field("device_token"), phone.pushToken());
        QCOMPARE(registration.field("extension_id"), QString("7"));
        QVERIFY(f.panel.actions().indexOf("credentials") < f.panel.actions().indexOf("voip_register"));

        // The panel pushes before the caller's INVITE.
        QVERIFY(f.caller.start(m_lab.wssUrl(), callerNumber, Kamailio::domain(), QStringLiteral("gizli-202")));
        f.panel.setDefault("session", signedIn());
        const QJsonObject payload{{"call_uuid", callUUID}, {"caller", callerNumber}, {"extension_id", "7"}};
        // The returned value is the HTTP status; 201 means that the distributor took the message.
        // The phone gets it over the bus afterwards, hence the wait for ringing.
        QCOMPARE(postToEndpoint(endpoint, QJsonDocument(payload).toJson(QJsonDocument::Compact)), 201);
        QVERIFY(f.reaches("ringing", 5000));
        QCOMPARE(phone.callID(), QUuid::fromString(callUUID));
        QCOMPARE(phone.caller(), callerNumber);
        QTRY_COMPARE_WITH_TIMEOUT(f.server.notified.size(), 1, 5000);
        QCOMPARE(f.server.notified.first().summary, callerNumber);
        // Kept for two uses: to press the answer button of this very notification, and to check
        // that later updates carry the same id.
        const uint shown = f.server.notified.first().id;

        // The wake-up: session, readiness for this call, then the poll.
        QVERIFY(QTest::qWaitFor([&] { return !f.panel.requests("voip_ready").isEmpty(); }, 5000));
        QCOMPARE(f.panel.requests("voip_ready").first().field("call_uuid"), callUUID);
        QVERIFY(QTest::qWaitFor([&] { return !f.panel.requests("voip_state").isEmpty(); }, 5000));
        QCOMPARE(f.panel.requests("voip_state").first().field("call_uuid"), callUUID);
        QCOMPARE(phone.phaseName(), QString("ringing"));

        // The INVITE rings as the call already shown, and is answered.
        QVERIFY(f.caller.invite(QStringLiteral("201")));
        QCOMPARE(f.caller.response(180, 10000).statusCode(), 180);
        QCOMPARE(phone.phaseName(), QString("ringing"));
        QCOMPARE(phone.callID(), QUuid::fromString(callUUID));
        // Answers from the notification instead of calling the phone directly, so the way back
        // from the bus through the call provider is covered too.
        f.server.invoke(shown, QStringLiteral("answer"));
        const SIPMessage ok = f.caller.response(200, 15000);
        QCOMPARE(ok.statusCode(), 200);
        // A SIP call is set up only once the 200 has been acknowledged, so the ACK goes out before
        // the active phase is expected.
        QVERIFY(f.caller.acknowledge(ok));
        QVERIFY(f.reaches("active"));
        QCOMPARE(f.server.notified.first().id, shown);
        for (const auto &n : f.server.notified)
            QCOMPARE(n.id, shown); // never announced a second time

        f.caller.bye();
        QVERIFY(f.reaches("ready"));
        // With the call over, no wake-up may be left behind for it.
        QVERIFY(phone.wakeUUID().isEmpty());
    }

    // The distributor goes away: the token is withdrawn from the panel; a new
    // distributor's endpoint is registered again.
    void distributorGoesAndComes()
    {
        Pushes f(*m_bus, ++m_id);
        QVERIFY(f.server.start());
        f.panel.enqueue("session", signedIn());
        Phone &phone = f.start();
        QVERIFY(f.reaches("select"));
        QJsonObject credentials = m_lab.credentials("201");
        credentials.insert("success", true);
        f.panel.enqueue("credentials", TestPanel::json(credentials));
        QCoro::waitFor(phone.start("7"));
        QVERIFY(f.reaches("ready"));
        QVERIFY(QTest::qWaitFor([&] { return !f.panel.requests("voip_register").isEmpty(); }, 5000));

        f.distributor.release();
        QVERIFY(QTest::qWaitFor([&] { return !f.panel.requests("voip_unregister").isEmpty(); }, 5000));
        QVERIFY(phone.pushToken().isEmpty());
        // Losing the distributor costs the push token only; the extension stays signed in.
        QCOMPARE(phone.phaseName(), QString("ready"));

        // A distributor with a port of its own, which lets the check below tell its endpoint from
        // that of the released one.
        TestDistributor next(m_bus->connect(QStringLiteral("next-%1").arg(m_id)), QStringLiteral("next"));
        // Exactly two: one registration for each distributor, with no repeats in between.
        QVERIFY(QTest::qWaitFor([&] { return f.panel.requests("voip_register").size() == 2; }, 5000));
        QCOMPARE(f.panel.requests("voip_register").last().field("device_token"),
                 QString::fromLatin1(f.endpoint().toUtf8().toHex()));
        QVERIFY(f.endpoint().contains(QStringLiteral(":%1/").arg(next.port())));
        // The new distributor is declared after the fixture and so is destroyed before it; the
        // phone is stopped while both still exist.
        QCoro::waitFor(phone.stop(false));
    }

    // Kavira is not running: the session bus starts the built program from our
    // service file for the push, and the push reaches its controller.
    void busStartsKaviraForAPush()
    {
        // Holds the settings, data and cache of the started program, so the test does not touch
        // those of the user running it.
        QTemporaryDir home;
        const QString services = home.filePath(QStringLiteral("services"));
        QVERIFY(QDir().mkpath(services));
        QFile in(QStringLiteral(KAVIRA_SOURCE_DIR "/packaging/kavira.service.in"));
        QVERIFY(in.open(QIODevice::ReadOnly));
        QFile service(services + QLatin1Char('/') + appId + QStringLiteral(".service"));
        QVERIFY(service.open(QIODevice::WriteOnly));
        // Fills in the packaged template as an installation would, but with the path of the built
        // binary.
        service.write(QString::fromUtf8(in.readAll())
                          .replace(QStringLiteral("@KAVIRA_APP_ID@"), appId)
                          .replace(QStringLiteral("@KAVIRA_EXEC@"), QStringLiteral(KAVIRA_BINARY))
                          .toUtf8());
        // Writes the buffered text out before the bus daemon reads the directory.
        service.close();

        // The user's defaults as the last run left them: the connection token.
        const QString config = home.filePath(QStringLiteral("config"));
        // The started program finds this same file through XDG_CONFIG_HOME. The test seeds it here
        // and reads the push trace from it later.
        const QString defaults = config + QStringLiteral("/Kavira/Kavira.ini");
        {
            // Lives in a block of its own, so the token is on disk and the object gone before
            // another process opens the file.
            Settings before(defaults);
            before.setValue(QStringLiteral("pushConnectorToken"), QStringLiteral("woken"));
            before.sync();
        }
        TestPanel panel(QStringLiteral(KAVIRA_TEST_CERTS_DIR));
        QVERIFY(panel.isListening());
        // Being signed out is enough, since the trace of the push does not depend on a login.
        panel.setDefault("session", TestPanel::json({{"success", true}, {"authenticated", false}}));

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The program must not inherit the address of the desktop's own session bus.
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("KAVIRA_PANEL_HOST"), panel.host());
        environment.insert(QStringLiteral("KAVIRA_EXTRA_CA"), QStringLiteral(KAVIRA_TEST_CERTS_DIR "/ca.pem"));
        environment.insert(QStringLiteral("KAVIRA_AUDIO"), QStringLiteral("test"));
        environment.insert(QStringLiteral("KAVIRA_ICE"), QStringLiteral("loopback"));
        // Replaces the bus from init(). Programs the daemon starts take their environment from it,
        // so services and environment have to be given when it is launched.
        m_bus = std::make_unique<PrivateBus>(services, environment);
        QVERIFY(m_bus->isRunning());
        QDBusConnection watcher = m_bus->connect(QStringLiteral("watcher"));
        // The name must be free, or the push would go to a running program and say nothing about
        // starting one.
        QVERIFY(!watcher.interface()->isServiceRegistered(appId));

        TestDistributor distributor(m_bus->connect(QStringLiteral("distributor")), QStringLiteral("test"));
        QVERIFY(distributor.isRunning());
        const QJsonObject payload{{"call_uuid", callUUID}, {"caller", callerNumber}, {"extension_id", "7"}};
        // A call to a name without an owner makes the daemon start its service. The first argument
        // is the connection token and has to match the one seeded in the settings.
        distributor.sendToConnector(appId, QStringLiteral("Message"),
                                    {QStringLiteral("woken"), QJsonDocument(payload).toJson(), QStringLiteral("m1")});

        // Opens the settings anew on each call, because another process is writing them; an object
        // kept open could go on showing old entries.
        const auto stages = [&] {
            QStringList found;
            for (const QVariant &entry : Settings(defaults).list(QStringLiteral("macPushTrace")))
                found << entry.toMap().value(QStringLiteral("stage")).toString();
            return found;
        };
        // Stored, not verified at once: a failed QVERIFY returns from the test, and the guard that
        // stops the program must be in place first. The long limit covers a whole program start.
        const bool pushed = QTest::qWaitFor([&] { return stages().contains(QStringLiteral("payload_parsed")); }, 60000);
        const uint pid = watcher.interface()->servicePid(appId);
        const auto stop = qScopeGuard([&] {
            // Pid 0 stands for no process found. It must not reach kill(), where 0 addresses the
            // process group of the test itself.
            if (pid == 0)
                return;
            ::kill(pid_t(pid), SIGTERM);
            // The name leaves the bus when the program ends. If it is still there after 10 s, the
            // program is killed outright.
            if (!QTest::qWaitFor([&] { return !watcher.interface()->isServiceRegistered(appId); }, 10000))
                ::kill(pid_t(pid), SIGKILL);
        });
        QVERIFY2(pushed, qPrintable(stages().join(QLatin1Char(' '))));
        QVERIFY(pid != 0);
        const QStringList trace = stages();
        QVERIFY2(trace.indexOf(QStringLiteral("application_launched")) < trace.indexOf(QStringLiteral("received_modern")),
                 qPrintable(trace.join(QLatin1Char(' '))));
        // It registers with the distributor with the token it was woken with.
        QVERIFY(QTest::qWaitFor([&] { return !distributor.registrations().isEmpty(); }, 10000));
        QCOMPARE(distributor.registrations().first().token, QStringLiteral("woken"));
        QCOMPARE(distributor.registrations().first().service, appId);
    }
};

QTEST_MAIN(PhoneUnifiedPushTest)
#include "tst_phone_unifiedpush.moc"
