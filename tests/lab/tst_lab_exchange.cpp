// The local exchange as a user meets it: kavira-lab started as a process,
// Kavira's controller signed in with the printed credentials, a demo call
// rung from another command, the echo extension dialled, and a clean stop.
#include "tests/support/call/MediaEnergy.h"
#include "controller/Phone.h"
#include "panel/PhoneError.h"
#include "platform/Settings.h"
#include "platform/UnifiedPushRegistry.h"
#include "lab/LabExchange.h"
#include "tests/support/notifications/PrivateBus.h"
#include "tests/support/panel/MemorySecretStore.h"

#include <QDBusConnectionInterface>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace kavira;

namespace {

constexpr double kHeard = 0.001; // total received energy of a tone within a second is far above

// Turns a PhoneError into a value that a test can compare: its message, or nullopt when the work
// succeeded. Other exceptions pass through and are not taken for a refusal. The task is a
// parameter by value, so it lives in this coroutine's frame until it has been awaited.
QCoro::Task<std::optional<QString>> failureOf(QCoro::Task<> work)
{
    try {
        co_await std::move(work);
    } catch (const PhoneError &error) {
        co_return error.message();
    }
    co_return std::nullopt;
}

// Waits in a nested event loop, so timers, sockets and the lab's output are still served while the
// controller works.
std::optional<QString> failure(QCoro::Task<> work)
{
    return QCoro::waitFor(failureOf(std::move(work)));
}

// The counterpart for panel requests, which return an object. Success gives an empty string, so a
// request that was wrongly accepted differs from every expected refusal text.
QCoro::Task<QString> refusalOf(QCoro::Task<QJsonObject> work)
{
    try {
        co_await std::move(work);
    } catch (const PhoneError &error) {
        co_return error.message();
    }
    co_return QString();
}

// A push endpoint as the panel's "device_token" carries it.
QString deviceToken(const QString &endpoint) { return QString::fromLatin1(endpoint.toUtf8().toHex()); }

double receivedEnergy(SIP *agent)
{
    return kavira::testcall::receivedEnergy(agent ? agent->media() : nullptr);
}

// Processes whose command line mentions the text (a run folder).
QList<qint64> processesMentioning(const QString &text)
{
    // The arguments in a cmdline file are separated by zero bytes, but a path lies within one
    // argument, so a plain search finds it. The run folders lie in temporary directories with
    // names of their own, which keeps other programs from matching.
    QList<qint64> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        // Besides one numbered folder for each process, /proc holds folders such as "sys" and
        // "net".
        if (!numeric)
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        // A process may end between the listing and this line; the file then does not open and the
        // process is rightly left out.
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(text.toUtf8()))
            found << pid;
    }
    return found;
}

// A port counts as open when a connection succeeds within a second. On the loopback interface a
// closed port refuses at once, so the negative checks do not use up the timeout. abort() drops the
// connection without waiting for the other end.
bool listening(quint16 port)
{
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    const bool up = probe.waitForConnected(1000);
    probe.abort();
    return up;
}

// One kavira-lab process with its own runtime and cache folders.
struct Lab {
    // Declared before the process, so that the folder is removed only after the process object is
    // gone.
    QTemporaryDir home;
    QProcess process;
    QString out;
    // Where printed() starts looking: each test sees only its own lines (the
    // same line printed by an earlier test would pass at once).
    qsizetype seen = 0;

    // Follows from XDG_RUNTIME_DIR as environment() sets it; the two have to change together.
    QString runDir() const { return home.filePath(QStringLiteral("runtime/kavira-lab")); }

    QProcessEnvironment environment() const
    {
        // Starts from the caller's environment, so that PATH and the like still work, and replaces
        // only what would lead to the user's own folders. command() uses the same values, which is
        // how a second process finds the exchange started by the first.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
        // No session bus unless a test gives one: the lab would offer its
        // push distributor on the desktop's.
        for (const char *name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(QString::fromLatin1(name));
        return env;
    }

    Lab()
    {
        // A runtime folder others may read is not taken as one.
        QDir().mkpath(home.filePath(QStringLiteral("runtime")));
        // mkpath() follows the umask, so the mode is set explicitly to the owner alone.
        QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    ~Lab()
    {
        // A test may have stopped the process already. Otherwise SIGTERM comes first, because it
        // gives the lab the chance to stop what it started, which SIGKILL does not; the last wait
        // collects the process after a kill.
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(20000))
                process.kill();
            process.waitForFinished(5000);
        }
    }

    void start(const QStringList &arguments = {}, const QProcessEnvironment &env = {})
    {
        // An empty environment stands for the default one, so only tests that need something
        // special pass their own.
        process.setProcessEnvironment(env.isEmpty() ? environment() : env);
        // The text grows only while the event loop runs, which is why printed() waits with
        // QTest::qWaitFor() and does not sleep. Standard error is not collected here; tests read
        // it from the process themselves.
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                         [this] { out += QString::fromUtf8(process.readAllStandardOutput()); });
        process.start(QStringLiteral(KAVIRA_LAB_BINARY), arguments);
    }

    void mark() { seen = out.size(); }

    bool printed(const QString &text, int timeoutMs = 30000)
    {
        // The search begins at the last mark() and does not move on after a hit, so the lines of
        // one test may be checked in any order, and one that came early is still found.
        const auto found = [&] { return out.indexOf(text, seen) >= 0; };
        // The end of the process also ends the wait, so a lab that dies fails the test at once and
        // not after the full timeout. The last found() tells the two endings apart.
        return QTest::qWaitFor([&] { return found() || process.state() == QProcess::NotRunning; }, timeoutMs) && found();
    }

    // The value after "label" on a line of the banner.
    QString value(const QString &pattern) const
    {
        // Takes the first match in all the output, regardless of mark(), since the banner is
        // printed once at the start. The multiline option lets ^ and $ match at each line. Without
        // a match the result is empty, which initTestCase() checks for most values.
        const auto match = QRegularExpression(pattern, QRegularExpression::MultilineOption).match(out);
        return match.hasMatch() ? match.captured(1).trimmed() : QString();
    }

    // kavira-lab call ... from another "terminal": exit status and output.
    std::pair<int, QString> command(const QStringList &arguments)
    {
        // waitForFinished() does not run this thread's event loop, so handlers here react to what
        // the command set off only after it has returned.
        QProcess other;
        other.setProcessEnvironment(environment());
        other.start(QStringLiteral(KAVIRA_LAB_BINARY), arguments);
        if (!other.waitForFinished(20000)) {
            other.kill();
            other.waitForFinished();
            // Minus one differs from 0, so a command that hangs fails the tests' status check like
            // any other error.
            return {-1, QString()};
        }
        return {other.exitCode(), QString::fromUtf8(other.readAllStandardOutput() + other.readAllStandardError())};
    }
};

// A controller signed in at the lab's panel the way the sign-in screens do it.
struct Kavira {
    // The order of the members matters: the API is built from the settings, the secrets and the
    // network, and the phone from the API. Destruction runs the other way, so the phone goes first
    // and what it was built from is still there.
    QTemporaryDir dir;
    Settings settings{dir.path() + QStringLiteral("/defaults.ini")};
    test::MemorySecretStore secrets;
    NetworkConfig network;
    std::unique_ptr<API> api;
    std::unique_ptr<Phone> phone;

    Kavira(const QString &host, const QString &ca, PushRegistry *pushes = nullptr) : network{host, ca}
    {
        api = std::make_unique<API>(settings, secrets, network);
        PhoneDependencies dependencies{
            *api, settings, nullptr, nullptr, nullptr,
            [ca](const QJsonObject &credentials, SIP::EventCallback event) {
                // Each agent gets the lab's certificate file, since it would not otherwise know
                // the authority that the lab made for itself. The path is captured by value
                // because this function is called long after the constructor has returned.
                SIPOptions options;
                options.network = NetworkConfig{QString(), ca};
                return std::make_unique<SIP>(credentials, std::move(event), std::move(options));
            }};
        dependencies.pushRegistry = pushes;
        phone = std::make_unique<Phone>(std::move(dependencies));
    }

    QStringList pushTrace() const
    {
        QStringList stages;
        for (const QVariant &entry : settings.list(QStringLiteral("macPushTrace")))
            stages << entry.toMap().value(QStringLiteral("stage")).toString();
        return stages;
    }

    // Polls the present phase and keeps no history, so it suits phases that last until the test or
    // the other side acts.
    bool reaches(const QString &phase, int timeoutMs = 15000)
    {
        return QTest::qWaitFor([&] { return phone->phaseName() == phase; }, timeoutMs);
    }
};

} // namespace

// The tests share one running exchange and the credentials read from its banner. Qt Test runs the
// slots in the order they are declared, and stopLeavesNothingBehind() has to remain the last
// because it ends that exchange. Each test signs in with a controller of its own, so no sign-in
// carries over.
class LabExchangeTest : public QObject
{
    Q_OBJECT

    Lab lab;
    QString host, ca, companyNumber, userName, password;

private slots:
    void initTestCase()
    {
        // A run folder left by a run that died is cleaned, not refused.
        QVERIFY(QDir().mkpath(lab.runDir()));
        // The leftover lab.pid has to name a process that is no longer there; the number of a live
        // one could pass for a running exchange.
        QProcess gone;
        gone.start(QStringLiteral("true"));
        QVERIFY(gone.waitForFinished(5000));
        QFile pid(lab.runDir() + QStringLiteral("/lab.pid"));
        QVERIFY(pid.open(QIODevice::WriteOnly));
        // If QProcess no longer tells the number of the ended process, 999999 takes its place.
        pid.write(QByteArray::number(gone.processId() ? gone.processId() : 999999) + '\n');
        pid.close();

        lab.start();
        // The first start gets a long limit. The values below are read only after this line has
        // appeared, and a failure shows standard error as well, where refusals to start are
        // written.
        QVERIFY2(lab.printed(QStringLiteral("KAVIRA_EXTRA_CA="), 90000),
                 qPrintable(lab.out + QString::fromUtf8(lab.process.readAllStandardError())));
        QVERIFY(lab.out.contains(QStringLiteral("eski çalışma klasörü temizlendi")));
        host = lab.value(QStringLiteral("^KAVIRA_PANEL_HOST=(.*)$"));
        ca = lab.value(QStringLiteral("^KAVIRA_EXTRA_CA=(.*)$"));
        companyNumber = lab.value(QStringLiteral("Santral numarası:(.*)$"));
        // The user name shares its line with more text after a bar, so the capture ends at the bar
        // and value() trims the blanks around the name.
        userName = lab.value(QStringLiteral("Kullanıcı:(.*)\\|"));
        password = lab.value(QStringLiteral("Şifre:(.*)$"));
        QVERIFY(host.startsWith(QStringLiteral("127.0.0.1:")));
        QVERIFY(QFile::exists(ca));
        QVERIFY(!companyNumber.isEmpty() && !userName.isEmpty() && !password.isEmpty());
    }

    void init() { lab.mark(); }

    void cleanup()
    {
        if (QTest::currentTestFailed())
            qInfo().noquote() << "kavira-lab printed:\n" << lab.out.right(3000);
    }

    // Sign-in with what the lab printed, an extension, a demo call rung from
    // another command, answered, with audio in both directions.
    void demoCallRingsAndIsAnsweredWithAudio()
    {
        // The settings folder and the secret store are new, so the controller begins at "login".
        // The test then follows the phases in order: "password" once the company is found,
        // "select" after the sign-in, "ready" with an extension, "ringing", "active" and "ready"
        // again.
        Kavira kavira(host, ca);
        Phone &phone = *kavira.phone;
        QVERIFY(kavira.reaches(QStringLiteral("login")));
        QCOMPARE(failure(phone.lookup(companyNumber)), std::nullopt);
        QCOMPARE(phone.phaseName(), QString("password"));
        QString userID;
        // The banner prints a name while login() takes an id, so the id is looked up the way a
        // person would pick the name from the list.
        for (const QVariant &user : phone.users())
            if (user.toMap().value("name").toString() == userName)
                userID = user.toMap().value("id").toString();
        QVERIFY(!userID.isEmpty());
        QCOMPARE(failure(phone.login(userID, password)), std::nullopt);
        QCOMPARE(phone.phaseName(), QString("select"));
        QString extensionID;
        // Extensions too are chosen by number and started by id; 201 has the id 11, which the
        // later tests use directly.
        for (const QVariant &extension : phone.extensions())
            if (extension.toMap().value("extension_number").toString() == QLatin1String("201"))
                extensionID = extension.toMap().value("id").toString();
        QVERIFY(!extensionID.isEmpty());

        QCoro::waitFor(phone.start(extensionID));
        QVERIFY2(kavira.reaches(QStringLiteral("ready")), qPrintable(phone.message()));
        QCOMPARE(phone.extensionLabel(), QString("201 · Satış"));

        const auto [status, answer] = lab.command({"call", "201", "--from", "05321234567"});
        QVERIFY2(status == 0, qPrintable(answer));
        // The call rings from the number asked for; the panel's customer list names it.
        QVERIFY(kavira.reaches(QStringLiteral("ringing")));
        QCOMPARE(phone.caller(), QString("05321234567"));
        // The number comes with the call itself, but the name takes a request to the panel, so it
        // is waited for.
        QVERIFY(QTest::qWaitFor([&] { return phone.customer() == QLatin1String("Zeynep Arslan"); }, 10000));
        // Needs no wait of its own, because the panel's customer_lookup reply carries the name and
        // the path together.
        QCOMPARE(phone.trace(), QString("Karşılama › Satış › Kurumsal müşteriler"));
        QVERIFY(lab.printed(QStringLiteral("Çağrı olayı: ringing (gelen, 05321234567)")));

        // A second demo call while one runs is refused with a reason.
        const auto [busyStatus, busyAnswer] = lab.command({"call", "202"});
        QVERIFY(busyStatus != 0);
        QVERIFY2(busyAnswer.contains(QStringLiteral("kavira-lab: ")), qPrintable(busyAnswer));

        phone.answer();
        QVERIFY(lab.printed(QStringLiteral("Demo çağrı 201: cevaplandı")));
        QVERIFY(kavira.reaches(QStringLiteral("active")));
        QVERIFY(lab.printed(QStringLiteral("Çağrı olayı: answered (gelen, 05321234567)")));
        // Each direction needs its own witness. Kavira's statistics show what it received; what it
        // sent is known only to the demo caller, which reports it in a printed line.
        QVERIFY2(QTest::qWaitFor([&] { return receivedEnergy(phone.incomingAgent()) > kHeard; }, 15000),
                 "Kavira heard nothing of the demo call");
        QVERIFY2(lab.printed(QStringLiteral("Demo çağrı 201: karşı taraftan ses alınıyor"), 20000),
                 "the demo caller heard nothing of Kavira");

        // The demo caller tells the keys it hears and follows hold and resume.
        phone.sendDTMF(QStringLiteral("5"));
        QVERIFY(lab.printed(QStringLiteral("Demo çağrı 201: tuş 5")));
        // (Without a desktop call interface here, hold is asked of the agent.)
        phone.incomingAgent()->hold(true);
        QVERIFY(lab.printed(QStringLiteral("Demo çağrı 201: beklemeye alındı")));
        // The printed line is the demo caller's view of the hold and this is the agent's own. They
        // need not change at the same moment, so each is waited for.
        QVERIFY(QTest::qWaitFor([&] { return phone.incomingAgent()->isHeld(); }, 10000));
        phone.incomingAgent()->hold(false);
        QVERIFY(lab.printed(QStringLiteral("Demo çağrı 201: beklemeden çıkarıldı")));
        QVERIFY(kavira.reaches(QStringLiteral("active")));

        phone.hangUp();
        // Compared without waiting: the controller has to be "ready" as soon as hangUp() returns,
        // even though the SIP side is still finishing.
        QCOMPARE(phone.phaseName(), QString("ready"));
        QVERIFY(lab.printed(QStringLiteral("Demo çağrı 201: bitti (dahili kapattı)")));
        QVERIFY(lab.printed(QStringLiteral("Çağrı olayı: ended (gelen, 05321234567)")));
        // Another demo call may follow once this one is over.
        QVERIFY(QTest::qWaitFor([&] { return !phone.incomingAgent()->hasPeer(); }, 10000));
        QCoro::waitFor(phone.stop(true));
    }

    // With a push endpoint registered, a demo call first POSTs its push there,
    // and only then does the demo caller ring; "voip_state" follows the call.
    void demoCallPushesFirst()
    {
        Kavira kavira(host, ca);
        Phone &phone = *kavira.phone;
        QVERIFY(kavira.reaches(QStringLiteral("login")));
        QCOMPARE(failure(phone.lookup(companyNumber)), std::nullopt);
        QCOMPARE(failure(phone.login(QStringLiteral("1"), password)), std::nullopt);
        QCoro::waitFor(phone.start(QStringLiteral("11")));
        QVERIFY2(kavira.reaches(QStringLiteral("ready")), qPrintable(phone.message()));

        // The test stands where the push service would.
        QHttpServer pushService;
        QList<QByteArray> pushes;
        // Noted inside the handler, because by the time the test looks at the push the call may
        // already be ringing.
        QStringList phaseAtPush;
        pushService.route(QStringLiteral("/push/<arg>"), QHttpServerRequest::Method::Post,
                          [&](const QString &, const QHttpServerRequest &request) {
                              pushes << request.body();
                              phaseAtPush << phone.phaseName();
                              return QHttpServerResponse(QHttpServerResponse::StatusCode::Created);
                          });
        // Port 0 lets the system choose a free one. It is known only once the server listens, so
        // the endpoint is put together afterwards.
        const quint16 port = pushService.listen(QHostAddress::LocalHost, 0);
        QVERIFY(port != 0);
        const QString endpoint = QStringLiteral("http://127.0.0.1:%1/push/t1").arg(port);
        // Registered by hand, since this controller was built without a push registry and would
        // not do it on its own.
        QCoro::waitFor(phone.panel(QStringLiteral("voip_register"),
                                   {{"extension_id", "11"}, {"client_token", "lab-test"},
                                    {"device_token", deviceToken(endpoint)}, {"environment", "production"}},
                                   QStringLiteral("native-phone.php")));
        QVERIFY(lab.printed(QStringLiteral("Dahili 201 anlık bildirim için kaydoldu")));
        const QJsonObject pending = QCoro::waitFor(phone.panel(QStringLiteral("voip_pending"),
                                                               {{"client_token", "lab-test"}},
                                                               QStringLiteral("native-phone.php")));
        // The starting point: with no call on its way, the panel has nothing pending for this
        // client.
        QVERIFY(!pending.contains(QStringLiteral("pending")));

        const auto [status, answer] = lab.command({"call", "201", "--from", "05329876543"});
        QVERIFY2(status == 0, qPrintable(answer));
        QVERIFY(QTest::qWaitFor([&] { return !pushes.isEmpty(); }, 10000));
        // The comparison with a list of one also shows that a single push was sent up to here.
        QCOMPARE(phaseAtPush, QStringList{QStringLiteral("ready")}); // before the INVITE
        const QJsonObject payload = QJsonDocument::fromJson(pushes.first()).object();
        QCOMPARE(payload.value("caller").toString(), QString("05329876543"));
        QCOMPARE(payload.value("extension_id").toString(), QString("11"));
        // The identifier from the push is the key to "voip_state", so the panel can be asked about
        // this very call.
        const QString call = payload.value("call_uuid").toString();
        QVERIFY(!QUuid::fromString(call).isNull());
        // Asks the panel anew at each use; the answers have to go from "ringing" through "active"
        // to "ended".
        const auto state = [&] {
            return QCoro::waitFor(phone.panel(QStringLiteral("voip_state"), {{"client_token", "lab-test"}, {"call_uuid", call}},
                                              QStringLiteral("native-phone.php")))
                .value("status").toString();
        };
        QCOMPARE(state(), QString("ringing"));

        QVERIFY(kavira.reaches(QStringLiteral("ringing")));
        QCOMPARE(phone.caller(), QString("05329876543"));
        phone.answer();
        QVERIFY(kavira.reaches(QStringLiteral("active")));
        // Kavira being active does not yet mean that the lab has noted the answer. Its own line
        // does, so the state is asked after it; the same holds for "ended" below.
        QVERIFY(lab.printed(QStringLiteral("Demo çağrı 201: cevaplandı")));
        QCOMPARE(state(), QString("active"));
        phone.hangUp();
        QVERIFY(lab.printed(QStringLiteral("Demo çağrı 201: bitti (dahili kapattı)")));
        QCOMPARE(state(), QString("ended"));
        QCOMPARE(pushes.size(), 1);

        // Withdrawn: the next demo call goes straight to SIP.
        QVERIFY(QTest::qWaitFor([&] { return !phone.incomingAgent()->hasPeer(); }, 10000));
        QCoro::waitFor(phone.panel(QStringLiteral("voip_unregister"), {{"client_token", "lab-test"}},
                                   QStringLiteral("native-phone.php")));
        const auto [again, againAnswer] = lab.command({"call", "201"});
        QVERIFY2(again == 0, qPrintable(againAnswer));
        QVERIFY(kavira.reaches(QStringLiteral("ringing")));
        // The count is read once the phone is ringing. A push would have come before that, so a
        // count still at one shows that none was sent.
        QCOMPARE(pushes.size(), 1);
        phone.hangUp();
        // Declined while ringing: the demo caller says how it was refused.
        QVERIFY(lab.printed(QStringLiteral("Demo çağrı 201: bitti (486 Busy Here)")));
        QVERIFY(QTest::qWaitFor([&] { return !phone.incomingAgent()->hasPeer(); }, 10000));
        QCoro::waitFor(phone.stop(true));
    }

    // Started on a session bus without a distributor, the lab offers its own:
    // a phone with the real connector gets the demo call's push through it
    // before the INVITE, and the name goes with the lab.
    void offersItsPushDistributorOnTheSessionBus()
    {
        PrivateBus bus;
        QVERIFY(bus.isRunning());
        // A second exchange is needed because the shared one runs without a session bus. It is
        // declared after the bus, so it is stopped before the bus goes away.
        Lab other;
        QProcessEnvironment env = other.environment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        other.start({}, env);
        QVERIFY2(other.printed(QStringLiteral("KAVIRA_EXTRA_CA="), 90000), qPrintable(other.out));
        const QString distributor = QStringLiteral("org.unifiedpush.Distributor.KaviraLab");
        QVERIFY2(other.out.contains(QStringLiteral("Çağrı bildirimi:   ") + distributor), qPrintable(other.out));

        Settings connectorSettings(other.home.filePath(QStringLiteral("connector.ini")));
        UnifiedPushRegistry registry(bus.connect(QStringLiteral("kavira")), connectorSettings,
                                     QStringLiteral("tr.com.santral.Kavira"));
        // Host and certificate come from this exchange's banner; the values kept in the class
        // belong to the shared one.
        Kavira kavira(other.value(QStringLiteral("^KAVIRA_PANEL_HOST=(.*)$")),
                      other.value(QStringLiteral("^KAVIRA_EXTRA_CA=(.*)$")), &registry);
        Phone &phone = *kavira.phone;
        QVERIFY(kavira.reaches(QStringLiteral("login")));
        QCOMPARE(failure(phone.lookup(other.value(QStringLiteral("Santral numarası:(.*)$")))), std::nullopt);
        QCOMPARE(failure(phone.login(QStringLiteral("1"), other.value(QStringLiteral("Şifre:(.*)$")))), std::nullopt);
        QCoro::waitFor(phone.start(QStringLiteral("11")));
        QVERIFY2(kavira.reaches(QStringLiteral("ready")), qPrintable(phone.message()));
        // No request is made by hand here: the registration follows from starting the extension
        // with a push registry in place.
        QVERIFY(other.printed(QStringLiteral("Dahili 201 anlık bildirim için kaydoldu")));

        const auto [status, answer] = other.command({"call", "201"});
        QVERIFY2(status == 0, qPrintable(answer));
        QVERIFY(kavira.reaches(QStringLiteral("ringing")));
        // Ringing alone could also come from the INVITE; this stage in the trace is what shows
        // that the push itself arrived.
        QVERIFY2(kavira.pushTrace().contains(QStringLiteral("received_modern")), qPrintable(kavira.pushTrace().join(u' ')));
        // The command was given no "--from", so the lab's default number has to appear.
        QCOMPARE(phone.caller(), lab::LabExchange::defaultCaller());
        // Rung by the push; answered once the INVITE is there (with no call
        // window, nothing remembers an earlier answer).
        QVERIFY(QTest::qWaitFor([&] { return phone.incomingAgent()->hasInvite(); }, 15000));
        phone.answer();
        QVERIFY2(kavira.reaches(QStringLiteral("active")), qPrintable(phone.message() + u'\n' + other.out));
        phone.hangUp();
        QVERIFY(other.printed(QStringLiteral("Demo çağrı 201: bitti (dahili kapattı)")));
        QCoro::waitFor(phone.stop(true));

        other.process.terminate();
        QVERIFY(other.process.waitForFinished(20000));
        // The bus outlives the lab, so a missing name means that the lab no longer holds it and
        // not that there is nobody to ask.
        QDBusConnection watcher = bus.connect(QStringLiteral("watcher"));
        QVERIFY(!watcher.interface()->isServiceRegistered(distributor).value());
    }

    // The echo extension sends back what it receives: the tone comes back,
    // and stops coming back once the microphone is muted.
    void echoExtensionReturnsWhatWasSent()
    {
        Kavira kavira(host, ca);
        Phone &phone = *kavira.phone;
        QVERIFY(kavira.reaches(QStringLiteral("login")));
        QCOMPARE(failure(phone.lookup(companyNumber)), std::nullopt);
        // Any user and extension will do here, since the call goes out; the first of each list is
        // taken and not a fixed id.
        QCOMPARE(failure(phone.login(phone.users().first().toMap().value("id").toString(), password)), std::nullopt);
        QCoro::waitFor(phone.start(phone.extensions().first().toMap().value("id").toString()));
        QVERIFY2(kavira.reaches(QStringLiteral("ready")), qPrintable(phone.message()));

        // The call goes out on the panel's outbound line.
        QCOMPARE(failure(phone.dial(QStringLiteral("600"))), std::nullopt);
        QVERIFY(phone.outgoingAgent());
        QVERIFY2(kavira.reaches(QStringLiteral("active"), 20000), qPrintable(phone.message()));
        QVERIFY(lab.printed(QStringLiteral("Çağrı olayı: answered (giden, 600)")));
        // The bar of 0.01 is the same amount that the muted check below allows as growth: a
        // working echo has to exceed what silence must stay under.
        QVERIFY2(QTest::qWaitFor([&] { return receivedEnergy(phone.outgoingAgent()) > 10 * kHeard; }, 15000),
                 "nothing came back from the echo extension");

        phone.toggleMute();
        QVERIFY(phone.muted());
        QTest::qWait(1500); // what was on the way still arrives
        // The energy is a running total and does not fall when the sound stops, so silence shows
        // only as a small difference. A total of 0.050 that reaches 0.052 has grown by 0.002 and
        // passes; one that reaches 0.080 fails.
        const double before = receivedEnergy(phone.outgoingAgent());
        QTest::qWait(2000);
        const double grown = receivedEnergy(phone.outgoingAgent()) - before;
        // Two seconds of a tone add a few hundredths; silence next to nothing.
        QVERIFY2(grown < 0.01, qPrintable(QString::number(grown)));

        phone.hangUp();
        QCOMPARE(phone.phaseName(), QString("ready"));
        // The mute belongs to the call and must not carry over to the next one.
        QVERIFY(!phone.muted());
        // The agent is released later than the phase changes, so this is waited for while the
        // phase was compared at once.
        QVERIFY(QTest::qWaitFor([&] { return !phone.outgoingAgent(); }, 10000));
        QVERIFY(lab.printed(QStringLiteral("Çağrı olayı: ended (giden, 600)")));
        QCoro::waitFor(phone.stop(true));
    }

    // The customer list finds callers by their last ten digits, however written.
    void customerLookupNamesCallers_data()
    {
        QTest::addColumn<QString>("number");
        QTest::addColumn<bool>("found");
        // Holds a field of the customer and its value joined by "=", because some customers are
        // stored with a full name and others with separate names.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("path");
        QTest::newRow("as stored") << "05321234567" << true << "full_name=Zeynep Arslan" << "Karşılama › Satış › Kurumsal müşteriler";
        // The last ten digits are 5321234567, the same as those of the stored number in the row
        // above, so both have to give the same customer and path.
        QTest::newRow("international form") << "+90 532 123 45 67" << true << "full_name=Zeynep Arslan"
                                            << "Karşılama › Satış › Kurumsal müşteriler";
        QTest::newRow("first and last name") << "0216 555 01 23" << true << "first_name=Can" << "Karşılama › Destek";
        QTest::newRow("unknown") << "05550000000" << false << "" << "";
    }

    void customerLookupNamesCallers()
    {
        QFETCH(QString, number);
        QFETCH(bool, found);
        QFETCH(QString, name);
        QFETCH(QString, path);
        Kavira kavira(host, ca);
        Phone &phone = *kavira.phone;
        QVERIFY(kavira.reaches(QStringLiteral("login")));
        QCOMPARE(failure(phone.lookup(companyNumber)), std::nullopt);
        QCOMPARE(failure(phone.login(QStringLiteral("1"), password)), std::nullopt);
        // Asks the panel directly, without a call, so the forms of a number can be compared
        // without ringing for each.
        const QJsonObject reply =
            QCoro::waitFor(phone.panel("customer_lookup", {{"phone", number}, {"extension_number", "201"}}, "call-console-actions.php"));
        QCOMPARE(reply.value("found").toBool(), found);
        // The column is split at "=": "first_name=Can" compares the field "first_name" with "Can".
        // For an unknown number there is no customer to compare.
        if (found)
            QCOMPARE(reply.value("customer").toObject().value(name.section(u'=', 0, 0)).toString(), name.section(u'=', 1));
        // A missing object or field reads as an empty string, which is what the row for the
        // unknown number expects.
        QCOMPARE(reply.value("ivr_trace").toObject().value("display_path").toString(), path);
    }

    // What the panel refuses, with its own text, and what it still answers.
    void panelRefusesBadInput_data()
    {
        QTest::addColumn<int>("stage"); // 0 nothing, 1 company found, 2 signed in
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QStringList>("fields"); // name, value, name, value ...
        QTest::addColumn<QString>("refusal");

        const QString native = QStringLiteral("native-phone.php");
        const QString console = QStringLiteral("call-console-actions.php");
        const QString sms = QStringLiteral("desktop-operator-actions.php");
        QTest::newRow("unknown action") << 0 << "frobnicate" << native << QStringList{} << "Bilinmeyen işlem.";
        // "login" is a known action but not at this endpoint, and it gets the same answer as a
        // name that does not exist.
        QTest::newRow("action at another endpoint") << 0 << "login" << console << QStringList{} << "Bilinmeyen işlem.";
        QTest::newRow("lookup without phone") << 0 << "lookup" << native << QStringList{} << "Eksik veya hatalı alan: phone";
        QTest::newRow("unknown company") << 0 << "lookup" << native << QStringList{"phone", "02120000000"}
                                         << "Bu numaraya kayıtlı santral bulunamadı.";
        QTest::newRow("login before lookup") << 0 << "login" << native << QStringList{"user_id", "1", "password", "x"}
                                             << "Önce santral numarasını girin.";
        QTest::newRow("wrong password") << 1 << "login" << native << QStringList{"user_id", "1", "password", "yanlış"}
                                        << "Kullanıcı adı veya şifre hatalı.";
        // Expects the same text as a wrong password, so the answer does not tell whether the user
        // exists.
        QTest::newRow("unknown user") << 1 << "login" << native << QStringList{"user_id", "99", "password", "demo-1234"}
                                      << "Kullanıcı adı veya şifre hatalı.";
        QTest::newRow("user id not a number") << 1 << "login" << native << QStringList{"user_id", "bir", "password", "x"}
                                              << "Eksik veya hatalı alan: user_id";
        QTest::newRow("credentials signed out") << 1 << "credentials" << console << QStringList{"extension_id", "11"}
                                                << "Oturum açmanız gerekiyor.";
        // Needs stage 2: without a sign-in the panel would ask for one first, as the row before
        // shows, and the check of the extension would not be reached.
        QTest::newRow("credentials of another extension") << 2 << "credentials" << console
                                                          << QStringList{"extension_id", "99"} << "Bu dahili için yetkiniz yok.";
        QTest::newRow("credentials without extension") << 2 << "credentials" << console << QStringList{}
                                                       << "Eksik veya hatalı alan: extension_id";
        QTest::newRow("call event of no kind") << 2 << "call_event" << console
                                               << QStringList{"call_reference", "r", "event", "x", "direction", "incoming"}
                                               << "Eksik veya hatalı alan: event";
        QTest::newRow("sms to a short number") << 2 << "sms_send" << sms
                                               << QStringList{"recipient", "+90532", "sender", "ORNEKLOJ", "message", "a"}
                                               << "Eksik veya hatalı alan: recipient";
        QTest::newRow("sms under an unknown sender") << 2 << "sms_send" << sms
                                                     << QStringList{"recipient", "+905321234567", "sender", "BASKA", "message", "a"}
                                                     << "Gönderici başlığı tanımlı değil.";
        // "zz" has no hexadecimal digits, so it fails as a field before any address can be read
        // from it.
        QTest::newRow("push token not hex") << 2 << "voip_register" << native
                                            << QStringList{"extension_id", "11", "client_token", "c", "device_token", "zz"}
                                            << "Eksik veya hatalı alan: device_token";
        const QString local = QStringLiteral("Yerel santral yalnızca bu bilgisayardaki bir adrese bildirim gönderir.");
        // Each value misses being a local endpoint in its own way: a host elsewhere, two host
        // names that merely begin like the local one, the second of them after a user part, a
        // local address under another scheme, and a word that is no address at all.
        for (const char *elsewhere : {"https://push.example.net/up/1", "http://127.0.0.1.example.net/push/1",
                                      "http://user@localhost.example.net/push/1", "ftp://127.0.0.1/push/1", "push"})
            QTest::newRow(qPrintable(QStringLiteral("push to %1").arg(QLatin1String(elsewhere))))
                << 2 << "voip_register" << native
                << QStringList{"extension_id", "11", "client_token", "c", "device_token", deviceToken(QLatin1String(elsewhere))}
                << local;
        // The endpoint is local and well formed, so the extension is the only thing left to
        // refuse.
        QTest::newRow("push for another's extension")
            << 2 << "voip_register" << native
            << QStringList{"extension_id", "99", "client_token", "c", "device_token", deviceToken("http://127.0.0.1:9/p")}
            << "Bu dahili için yetkiniz yok.";
        // Blanks and a line break alone count as no message.
        QTest::newRow("blank sms") << 2 << "sms_send" << sms
                                   << QStringList{"recipient", "+905321234567", "sender", "ORNEKLOJ", "message", " \n "}
                                   << "Eksik veya hatalı alan: message";
    }

    void panelRefusesBadInput()
    {
        QFETCH(int, stage);
        QFETCH(QString, action);
        QFETCH(QString, endpoint);
        QFETCH(QStringList, fields);
        QFETCH(QString, refusal);

        Kavira kavira(host, ca);
        Phone &phone = *kavira.phone;
        QVERIFY(kavira.reaches(QStringLiteral("login")));
        // The stages build on each other: stage 2 looks up the company and then signs in, stage 0
        // does neither.
        if (stage >= 1)
            QCOMPARE(failure(phone.lookup(companyNumber)), std::nullopt);
        if (stage >= 2)
            QCOMPARE(failure(phone.login(QStringLiteral("1"), password)), std::nullopt);
        API::Parameters parameters;
        // Walks the list in pairs and needs both halves, so an empty list sends no fields and a
        // name without a value at the end would be left out.
        for (int i = 0; i + 1 < fields.size(); i += 2)
            parameters.insert(fields[i], fields[i + 1]);
        QCOMPARE(QCoro::waitFor(refusalOf(phone.panel(action, parameters, endpoint))), refusal);
        // The refusal changed nothing: the panel still answers.
        const QJsonObject session = QCoro::waitFor(phone.panel("session", {}, "native-phone.php"));
        // A refused login at stage 1 must not leave a session behind, and a refusal at stage 2
        // must not end the one there is.
        QCOMPARE(session.value("authenticated").toBool(), stage >= 2);
        QVERIFY(lab.process.state() == QProcess::Running);
    }

    // Refusals to start: one line on stderr, a non-zero exit, nothing left.
    void refusesToStart_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("line");
        QTest::newRow("already running") << "same" << "yerel santral zaten çalışıyor";
        QTest::newRow("panel port in use") << "port" << "kullanımda";
        QTest::newRow("no kamailio") << "nokamailio" << "kamailio bulunamadı";
    }

    void refusesToStart()
    {
        QFETCH(QString, kind);
        QFETCH(QString, line);

        Lab other;
        QTcpServer taken;
        QStringList arguments;
        QProcessEnvironment env = other.environment();
        if (kind == QLatin1String("same")) {
            // Points the second process at the shared exchange's folders, so it meets the one that
            // is running there.
            env = lab.environment();
        } else if (kind == QLatin1String("port")) {
            // The server stays open until the test ends, so the port is still taken when the lab
            // tries it.
            QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
            arguments << "--port" << QString::number(taken.serverPort());
        } else {
            // Names a file that does not exist in the new temporary folder, which works whether or
            // not Kamailio is installed.
            env.insert(QStringLiteral("KAVIRA_KAMAILIO"), other.home.filePath(QStringLiteral("none")));
        }
        other.start(arguments, env);
        QVERIFY(other.process.waitForFinished(60000));
        QVERIFY(other.process.exitCode() != 0);
        const QString errors = QString::fromUtf8(other.process.readAllStandardError()).trimmed();
        // The text was trimmed before, so the line's own ending does not count and any line break
        // left means a second line.
        QVERIFY2(errors.startsWith(QStringLiteral("kavira-lab: ")) && errors.contains(line) && !errors.contains(u'\n'),
                 qPrintable(errors));
        QVERIFY(processesMentioning(other.runDir()).isEmpty());
        // In the "same" case the process worked with the shared exchange's folder, which has to
        // stay, so the check applies to the other two.
        if (kind != QLatin1String("same"))
            QVERIFY(!QDir(other.runDir()).exists());
        QVERIFY(lab.process.state() == QProcess::Running); // the refused one did not touch the running one
    }

    // SIGTERM stops everything the exchange started.
    void stopLeavesNothingBehind()
    {
        QFile pidFile(lab.runDir() + QStringLiteral("/kamailio/kamailio.pid"));
        QVERIFY(pidFile.open(QIODevice::ReadOnly));
        // The process number and the ports are read while the exchange runs, because the run
        // folder that holds them is gone afterwards.
        const qint64 kamailio = pidFile.readAll().trimmed().toLongLong();
        // Signal 0 sends nothing and only tells whether the process is there. Without this check a
        // wrong number would make the later one pass for nothing.
        QVERIFY(kamailio > 0 && ::kill(pid_t(kamailio), 0) == 0);
        const quint16 panelPort = host.section(u':', 1).toUShort();
        // Shows that the probe can see the open port, so that the same probe failing after the
        // stop means something.
        QVERIFY(listening(panelPort));
        QList<quint16> sipPorts;
        {
            QFile config(lab.runDir() + QStringLiteral("/kamailio/kamailio.cfg"));
            QVERIFY(config.open(QIODevice::ReadOnly));
            // Captures the port at the end of a listen line on the loopback address, whatever the
            // transport: a line ending in ":5070" gives 5070.
            static const QRegularExpression listen(QStringLiteral("^listen=\\w+:127\\.0\\.0\\.1:(\\d+)"),
                                                   QRegularExpression::MultilineOption);
            for (auto it = listen.globalMatch(QString::fromUtf8(config.readAll())); it.hasNext();)
                sipPorts << it.next().captured(1).toUShort();
        }
        // With an empty list the loop at the end would check nothing and still pass.
        QCOMPARE(sipPorts.size(), 2);

        ::kill(pid_t(lab.process.processId()), SIGTERM);
        QVERIFY(lab.process.waitForFinished(30000));
        // The lab has to catch SIGTERM and leave by itself; a process ended by the signal would be
        // reported as a crash.
        QCOMPARE(lab.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(lab.process.exitCode(), 0);
        // Kamailio is not a child of this test, so it cannot be waited for like the lab. It is
        // polled until the signal can no longer be delivered.
        QVERIFY(QTest::qWaitFor([&] { return ::kill(pid_t(kamailio), 0) != 0; }, 10000));
        QVERIFY(processesMentioning(lab.runDir()).isEmpty());
        QVERIFY(!listening(panelPort));
        for (quint16 port : sipPorts)
            QVERIFY(!listening(port));
        QVERIFY(!QDir(lab.runDir()).exists());
    }
};

// Runs with a core application only: the tests need an event loop but no display.
QTEST_GUILESS_MAIN(LabExchangeTest)
#include "tst_lab_exchange.moc"
