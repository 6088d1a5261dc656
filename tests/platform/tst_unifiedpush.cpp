// The push connector against a distributor of the test's own, over a private
// session bus; pushes come in as HTTP POSTs to the endpoint on 127.0.0.1.
#include "PrivateBus.h"
#include "TestDistributor.h"

#include "platform/Settings.h"
#include "platform/UnifiedPushRegistry.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace kavira;
using kavira::test::TestDistributor;
using kavira::test::postToEndpoint;

namespace {

// Runs UnifiedPushRegistry against test distributors and checks what reaches its delegate. A test
// adds distributors, calls startConnector(), waits for the endpoint to arrive as a token, then
// posts to it or sends bus calls straight to the connector. Posts travel from HTTP through the
// distributor and the bus to the delegate, which records them. The settings file carries the
// connection token and the chosen distributor from one connector to the next, so calling
// startConnector() again plays a restart. Where nothing should happen, a short fixed wait or a
// later genuine push gives a wrong reaction time to show.
const QString appId = QStringLiteral(KAVIRA_APP_ID);

// The controller's side: records what the connector told it.
struct Delegate : PushRegistryDelegate
{
    QList<QByteArray> tokens;
    int invalidations = 0;
    QList<QVariantMap> pushes;

    void pushRegistryDidUpdateCredentials(const QByteArray &token) override { tokens << token; }
    void pushRegistryDidInvalidateToken() override { ++invalidations; }
    // Records the payload before completing, so anything that done() sets off already finds it in
    // the list.
    void pushRegistryDidReceiveIncomingPush(const QVariantMap &payload, Completion done) override
    {
        pushes << payload;
        done();
    }
};

} // namespace

// Qt Test calls init() and cleanup() around each test function and each data row, so a row starts
// with a new bus, an empty settings file and no distributors.
class TestUnifiedPush : public QObject
{
    Q_OBJECT

    std::unique_ptr<PrivateBus> m_bus;
    // Stays until the next init() replaces it, after cleanup() has closed the settings file inside
    // it.
    std::unique_ptr<QTemporaryDir> m_folder;
    std::unique_ptr<Settings> m_settings;
    std::unique_ptr<UnifiedPushRegistry> m_registry;
    // Held by pointer so that the references from addDistributor() survive the vector growing, as
    // when a test adds a stranger beside its first distributor.
    std::vector<std::unique_ptr<TestDistributor>> m_distributors;
    // The registry is given this object's address, so it has to outlive the registry; cleanup()
    // sees to that by resetting m_registry first.
    Delegate m_delegate;
    // Not reset between tests, although the bus is: Qt's connection names last for the process,
    // and a reused one could lead back to an earlier bus.
    int m_connection = 0;

    QDBusConnection connection(const QString &who)
    {
        return m_bus->connect(QStringLiteral("%1-%2").arg(who).arg(++m_connection));
    }

    TestDistributor &addDistributor(const QString &name)
    {
        m_distributors.push_back(std::make_unique<TestDistributor>(connection(QStringLiteral("distributor")), name));
        return *m_distributors.back();
    }

    // A connector as a fresh start of Kavira makes it, on the same defaults.
    void startConnector()
    {
        // The old registry goes before the delegate is cleared, so it cannot report into the new
        // run, and before the next one is built, so the two do not both want the application's bus
        // name.
        m_registry.reset();
        m_delegate = {};
        m_registry = std::make_unique<UnifiedPushRegistry>(connection(QStringLiteral("kavira")), *m_settings, appId);
        // The delegate is in place before registration is asked for, or an early token would find
        // no receiver.
        m_registry->setDelegate(&m_delegate);
        m_registry->requestCallPushes();
    }

    // This is the connection token that identifies us to the distributor. The tokens in m_delegate
    // are something else: the endpoint URLs handed to the controller. Empty until a connector has
    // stored one.
    [[nodiscard]] QString token() const { return m_settings->string(QStringLiteral("pushConnectorToken")).value_or(QString()); }

    // Waits for the delegate's n-th token and returns it.
    QString waitForToken(int n = 1)
    {
        // n counts from 1 since the last startConnector(), which clears the list. On a timeout the
        // text returned matches no endpoint, so the caller's comparison fails; QVERIFY cannot be
        // used here, as it returns without a value.
        if (!QTest::qWaitFor([&] { return m_delegate.tokens.size() >= n; }, 5000))
            return QStringLiteral("no token");
        return QString::fromUtf8(m_delegate.tokens.at(n - 1));
    }

private slots:
    void init()
    {
        m_bus = std::make_unique<PrivateBus>();
        QVERIFY(m_bus->isRunning());
        m_folder = std::make_unique<QTemporaryDir>();
        m_settings = std::make_unique<Settings>(m_folder->filePath(QStringLiteral("defaults.ini")));
    }

    void cleanup()
    {
        // The registry refers to the settings and speaks over the bus, so it goes first, and the
        // bus goes last, after everything connected to it.
        m_registry.reset();
        m_distributors.clear();
        m_settings.reset();
        m_bus.reset();
    }

    // The endpoint is the token; the connection token stays for the next start.
    void registersAndHandsTheEndpointOver()
    {
        TestDistributor &distributor = addDistributor(QStringLiteral("one"));
        QVERIFY(distributor.isRunning());
        startConnector();
        QVERIFY(m_registry->isServing());

        QCOMPARE(waitForToken(), distributor.endpointFor(token()));
        QCOMPARE(distributor.registrations().size(), 1);
        QCOMPARE(distributor.registrations().first().service, appId);
        QVERIFY(!distributor.registrations().first().description.isEmpty());
        // The choice is stored by the time the token arrives, ready for the next start.
        QCOMPARE(m_settings->string(QStringLiteral("pushDistributor")), distributor.busName());
        const QString first = token();
        QVERIFY(!first.isEmpty());

        // A restart on the same settings: the stored token is reused, so the endpoint is the same
        // and the distributor still has one registration, not two.
        startConnector();
        QCOMPARE(waitForToken(), distributor.endpointFor(first));
        QCOMPARE(token(), first);
        QCOMPARE(distributor.registrations().size(), 1);
        // Counts from the restart on, because startConnector() cleared the delegate.
        QCOMPARE(m_delegate.invalidations, 0);
    }

    void postsBecomePayloads_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QVariantMap>("payload");
        const QVariantMap call{{QStringLiteral("call_uuid"), QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7")},
                               {QStringLiteral("caller"), QStringLiteral("05321234567")},
                               {QStringLiteral("extension_id"), QStringLiteral("12")}};
        QTest::newRow("call") << QJsonDocument(QJsonObject::fromVariantMap(call)).toJson() << call;
        // Unknown keys and values that are not text pass through unfiltered; judging them is left
        // to the receiver.
        QTest::newRow("other kinds kept") << QByteArrayLiteral("{\"caller\":5,\"x\":[1]}")
                                          << QVariantMap{{QStringLiteral("caller"), 5.0},
                                                         {QStringLiteral("x"), QVariantList{1.0}}};
        // From here on the body is not a JSON object. Such a push is still delivered, once, with
        // an empty payload, rather than dropped.
        QTest::newRow("not JSON") << QByteArrayLiteral("call 12 from 0532") << QVariantMap{};
        QTest::newRow("JSON array") << QByteArrayLiteral("[{\"call_uuid\":\"x\"}]") << QVariantMap{};
        QTest::newRow("JSON text") << QByteArrayLiteral("\"call\"") << QVariantMap{};
        QTest::newRow("cut short") << QByteArrayLiteral("{\"call_uuid\":\"7c9e") << QVariantMap{};
        // The length is given because the first byte is zero and would otherwise end the string at
        // once.
        QTest::newRow("binary") << QByteArray("\x00\xff\xfe{", 4) << QVariantMap{};
    }

    void postsBecomePayloads()
    {
        QFETCH(QByteArray, body);
        QFETCH(QVariantMap, payload);
        TestDistributor &distributor = addDistributor(QStringLiteral("one"));
        startConnector();
        const QString endpoint = waitForToken();

        // 201 says the distributor took the post. The way over the bus to the delegate comes after
        // that, hence the wait.
        QCOMPARE(postToEndpoint(endpoint, body), 201);
        QVERIFY(QTest::qWaitFor([&] { return !m_delegate.pushes.isEmpty(); }, 5000));
        QCOMPARE(m_delegate.pushes.size(), 1);
        QCOMPARE(m_delegate.pushes.first(), payload);
        // Shows that the body reached the distributor unchanged, so an empty payload comes from
        // parsing in the connector and not from the post.
        QCOMPARE(distributor.posts(), QList<QByteArray>{body});
    }

    // The interface's first published form carried the body as text.
    void takesTheBodyAsText()
    {
        TestDistributor &distributor = addDistributor(QStringLiteral("one"));
        startConnector();
        // The connection token has to exist before the next call reads it from the settings.
        waitForToken();
        // The body goes as a D-Bus string where the other tests send bytes; the letter outside
        // ASCII would show a wrong conversion.
        distributor.sendToConnector(appId, QStringLiteral("Message"),
                                    {token(), QStringLiteral("{\"caller\":\"Ayşe\"}"), QString()});
        QVERIFY(QTest::qWaitFor([&] { return !m_delegate.pushes.isEmpty(); }, 5000));
        QCOMPARE(m_delegate.pushes.first(), (QVariantMap{{QStringLiteral("caller"), QStringLiteral("Ayşe")}}));
    }

    // Calls for another registration, or that break the interface's rules,
    // change nothing; a message of ours afterwards still arrives.
    void ignoresWhatIsNotOurs_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariantList>("arguments"); // "T" stands for our token
        // The real token is made when the connector starts, after this table is built, so a
        // placeholder goes in and the test swaps it.
        const QString t = QStringLiteral("T");
        const QByteArray body = QByteArrayLiteral("{\"caller\":\"1\"}");
        QTest::newRow("message, other token") << "Message" << QVariantList{QStringLiteral("other"), body, QString()};
        QTest::newRow("message, empty token") << "Message" << QVariantList{QString(), body, QString()};
        QTest::newRow("endpoint, other token")
            << "NewEndpoint" << QVariantList{QStringLiteral("other"), QStringLiteral("http://127.0.0.1:1/push/x")};
        // This row and the next two carry our own token, so the address itself is what has to be
        // turned down.
        QTest::newRow("endpoint, not a URL") << "NewEndpoint" << QVariantList{t, QStringLiteral("not_an_url")};
        QTest::newRow("endpoint, not the web") << "NewEndpoint" << QVariantList{t, QStringLiteral("ftp://127.0.0.1/x")};
        QTest::newRow("endpoint, no host") << "NewEndpoint" << QVariantList{t, QStringLiteral("https:///push")};
        QTest::newRow("unregistered, other token") << "Unregistered" << QVariantList{QStringLiteral("other")};
        QTest::newRow("unregistered, empty") << "Unregistered" << QVariantList{QString()};
        // Numbers where the method takes a token and a body: a call with the wrong argument types
        // must not reach the delegate.
        QTest::newRow("message, wrong kinds") << "Message" << QVariantList{42, 43};
        QTest::newRow("unknown method") << "Ping" << QVariantList{t};
    }

    void ignoresWhatIsNotOurs()
    {
        QFETCH(QString, method);
        QFETCH(QVariantList, arguments);
        TestDistributor &distributor = addDistributor(QStringLiteral("one"));
        startConnector();
        const QString endpoint = waitForToken();
        for (QVariant &argument : arguments)
            if (argument == QStringLiteral("T"))
                argument = token();

        // Joins after the connector has registered with the first distributor, so its calls come
        // from another sender, and its arrival must not change the chosen distributor either.
        TestDistributor &stranger = addDistributor(QStringLiteral("stranger"));
        stranger.sendToConnector(appId, method, arguments);
        // The genuine push goes last and marks the end: had the stray call been taken as a
        // message, the list of pushes would hold more than this one.
        QCOMPARE(postToEndpoint(endpoint, QByteArrayLiteral("{\"caller\":\"after\"}")), 201);
        QVERIFY(QTest::qWaitFor([&] { return !m_delegate.pushes.isEmpty(); }, 5000));
        QCOMPARE(m_delegate.pushes, QList<QVariantMap>{(QVariantMap{{QStringLiteral("caller"), QStringLiteral("after")}})});
        // Still the single endpoint from registration, so a refused NewEndpoint left no trace.
        QCOMPARE(m_delegate.tokens, QList<QByteArray>{endpoint.toUtf8()});
        QCOMPARE(m_delegate.invalidations, 0);
        QCOMPARE(m_registry->distributor(), distributor.busName());
    }

    // A new endpoint for our registration replaces the token; the same one again
    // is no news.
    void followsEndpointChanges()
    {
        TestDistributor &distributor = addDistributor(QStringLiteral("one"));
        startConnector();
        const QString endpoint = waitForToken();
        const QString moved = QStringLiteral("https://127.0.0.1:9/push/moved");
        // The known endpoint is repeated before the new one. If the repeat were reported, it would
        // be token 2 and the comparison with `moved` would fail.
        distributor.sendToConnector(appId, QStringLiteral("NewEndpoint"), {token(), endpoint});
        distributor.sendToConnector(appId, QStringLiteral("NewEndpoint"), {token(), moved});
        QCOMPARE(waitForToken(2), moved);
        // Leaves time for a surplus third token to show up.
        QTest::qWait(100);
        QCOMPARE(m_delegate.tokens.size(), 2);
    }

    // The distributor (or its user) drops us: the token is gone, and we do not
    // push ourselves back in.
    void unaskedUnregistrationInvalidates()
    {
        TestDistributor &distributor = addDistributor(QStringLiteral("one"));
        startConnector();
        waitForToken();
        distributor.dropRegistration(token());
        QVERIFY(QTest::qWaitFor([&] { return m_delegate.invalidations == 1; }, 5000));
        // Time in which a connector that registers again by itself would be noticed: the
        // registration list would fill up or a second token arrive.
        QTest::qWait(200);
        QCOMPARE(m_delegate.invalidations, 1);
        QVERIFY(distributor.registrations().isEmpty());
        QCOMPARE(m_delegate.tokens.size(), 1);
        QVERIFY(m_registry->endpoint().isEmpty());
    }

    // No distributor: nothing happens until one appears on the bus.
    void registersWhenADistributorAppears()
    {
        startConnector();
        // Serving means holding our own bus name, which does not depend on a distributor being
        // there.
        QVERIFY(m_registry->isServing());
        QTest::qWait(200);
        QVERIFY(m_delegate.tokens.isEmpty());
        QVERIFY(m_registry->distributor().isEmpty());

        TestDistributor &distributor = addDistributor(QStringLiteral("late"));
        // No second startConnector(): the running connector has to notice the new name on the bus
        // by itself.
        QCOMPARE(waitForToken(), distributor.endpointFor(token()));
        QCOMPARE(m_registry->distributor(), distributor.busName());
    }

    // The distributor goes: the token is invalid; the next one to come is used.
    void distributorVanishes()
    {
        TestDistributor &first = addDistributor(QStringLiteral("first"));
        startConnector();
        waitForToken();
        // Gives up the bus name while the object lives on, so the connector has to learn of the
        // loss from the bus and not from an Unregistered call.
        first.release();
        QVERIFY(QTest::qWaitFor([&] { return m_delegate.invalidations == 1; }, 5000));
        QVERIFY(m_registry->distributor().isEmpty());
        QVERIFY(m_registry->endpoint().isEmpty());

        TestDistributor &second = addDistributor(QStringLiteral("second"));
        // The connector was not restarted, so the count goes on and the second distributor's
        // endpoint is token 2.
        QCOMPARE(waitForToken(2), second.endpointFor(token()));
        // Moving to the new distributor must not invalidate a second time.
        QCOMPARE(m_delegate.invalidations, 1);
    }

    void choosesADistributor_data()
    {
        // `remembered` is a whole bus name as the settings store it, while `refusing` and `chosen`
        // hold the short last part. The gamma of the third row is never started.
        QTest::addColumn<QString>("remembered");
        QTest::addColumn<QStringList>("refusing");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("first found") << QString() << QStringList{} << QStringLiteral("alpha");
        QTest::newRow("the one from last time") << QStringLiteral("org.unifiedpush.Distributor.beta") << QStringList{}
                                                << QStringLiteral("beta");
        QTest::newRow("last time's is gone") << QStringLiteral("org.unifiedpush.Distributor.gamma") << QStringList{}
                                             << QStringLiteral("alpha");
        QTest::newRow("one refuses") << QString() << QStringList{QStringLiteral("alpha")} << QStringLiteral("beta");
        QTest::newRow("all refuse") << QString() << QStringList{QStringLiteral("alpha"), QStringLiteral("beta")}
                                    << QString();
    }

    void choosesADistributor()
    {
        QFETCH(QString, remembered);
        QFETCH(QStringList, refusing);
        QFETCH(QString, chosen);
        // Written before the connector starts, as if an earlier run had left it.
        if (!remembered.isEmpty())
            m_settings->setValue(QStringLiteral("pushDistributor"), remembered);
        // beta comes up before alpha, yet the table expects alpha when nothing is remembered, so
        // the order of appearance must not decide.
        for (const QString &name : {QStringLiteral("beta"), QStringLiteral("alpha")})
            addDistributor(name).setRefusing(refusing.contains(name));
        startConnector();
        if (chosen.isEmpty()) {
            // With every distributor refusing there is no event to wait for, so a fixed time
            // passes before checking that neither a token nor a distributor was kept.
            QTest::qWait(300);
            QVERIFY(m_delegate.tokens.isEmpty());
            QVERIFY(m_registry->distributor().isEmpty());
            return;
        }
        const QString endpoint = waitForToken();
        // Finds the expected distributor by the end of its bus name. The search always succeeds
        // here, because a non-empty `chosen` is alpha or beta and both were added above.
        const auto &used = *std::find_if(m_distributors.begin(), m_distributors.end(),
                                         [&](const auto &d) { return d->busName().endsWith(chosen); });
        QCOMPARE(endpoint, used->endpointFor(token()));
        QCOMPARE(m_registry->distributor(), used->busName());
        // The choice replaces what was remembered: in the gamma row the settings now name alpha.
        QCOMPARE(m_settings->string(QStringLiteral("pushDistributor")), used->busName());
    }

    // Nobody owns the name: the bus starts the program of our service file,
    // which claims the name and takes the message that woke it.
    void busStartsTheConnectorForAPush()
    {
        QTemporaryDir services;
        QFile in(QStringLiteral(KAVIRA_SOURCE_DIR "/packaging/kavira.service.in"));
        QVERIFY(in.open(QIODevice::ReadOnly));
        // Named after the application id, the bus name that this file lets the daemon start.
        QFile service(services.filePath(appId + QStringLiteral(".service")));
        QVERIFY(service.open(QIODevice::WriteOnly));
        // Fills in the packaged template, so the file that ships is what gets tested, with the
        // probe program in place of the application.
        service.write(QString::fromUtf8(in.readAll())
                          .replace(QStringLiteral("@KAVIRA_APP_ID@"), appId)
                          .replace(QStringLiteral("@KAVIRA_EXEC@"), QStringLiteral(KAVIRA_PUSH_PROBE))
                          .toUtf8());
        // Puts the contents on disk before the daemon below starts reading the folder.
        service.close();

        const QString out = m_folder->filePath(QStringLiteral("payload.json"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The started program gets its environment by way of the daemon; without this it could
        // inherit the address of the session the test runs in.
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        environment.insert(QStringLiteral("KAVIRA_PROBE_SETTINGS"), m_settings->fileName());
        environment.insert(QStringLiteral("KAVIRA_PROBE_OUT"), out);
        // Replaces the bus from init() with one that knows the service folder. This has to come
        // before any connection is made, as those would stay on the old bus.
        m_bus = std::make_unique<PrivateBus>(services.path(), environment);
        QVERIFY(m_bus->isRunning());
        // The probe shares this settings file, so a token stored in advance makes the message
        // below count as its own.
        m_settings->setValue(QStringLiteral("pushConnectorToken"), QStringLiteral("woken"));
        // Another process reads the file, so the value has to be on disk before the message wakes
        // it.
        m_settings->sync();

        TestDistributor &distributor = addDistributor(QStringLiteral("one"));
        // startConnector() is not called in this test: the name has no owner, and sending to it is
        // what makes the daemon start the probe.
        distributor.sendToConnector(appId, QStringLiteral("Message"),
                                    {QStringLiteral("woken"), QByteArrayLiteral("{\"caller\":\"0212\"}"), QStringLiteral("m1")});
        // Waits for content and not just for the file, which may exist while still empty. The long
        // limit allows for starting a process.
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo(out).size() > 0; }, 15000));
        QFile payload(out);
        QVERIFY(payload.open(QIODevice::ReadOnly));
        QCOMPARE(payload.readAll(), QByteArrayLiteral("{\"caller\":\"0212\"}"));
    }

    // A second Kavira finds the name taken and leaves the pushes to the first.
    void nameTakenLeavesPushesAlone()
    {
        TestDistributor &distributor = addDistributor(QStringLiteral("one"));
        QDBusConnection other = connection(QStringLiteral("first-kavira"));
        // Taken before our connector starts, as by an instance already running.
        QVERIFY(other.registerService(appId));
        startConnector();
        QVERIFY(!m_registry->isServing());
        QTest::qWait(200);
        // A willing distributor is present, so the empty list shows that the connector held back
        // because it does not own the name.
        QVERIFY(distributor.registrations().isEmpty());
        QVERIFY(m_delegate.tokens.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestUnifiedPush)
#include "tst_unifiedpush.moc"
