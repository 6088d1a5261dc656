// The shell: the window it shows for the controller, the launch record and
// the resume each time the application comes to the front.
#include "tests/app/ScreenDriver.h"
#include "tests/controller/PhoneFixture.h"
#include "platform/ApplicationService.h"
#include "PrivateBus.h"

#include <QCloseEvent>
#include <QDir>
#include <QJsonArray>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>

// Runs the application shell against a panel that answers with queued replies, and checks window
// properties, the stored launch trace, resuming, and the two ways of quitting. Apart from the
// first test, which uses the shared controller, each test builds its own PhoneFixture, queues the
// "session" reply, starts the phone and waits for the phase it needs before acting. Tests that
// count panel requests first let the start-up traffic settle and then clear the log. The question
// and quit hooks of the shell are replaced by lambdas where needed, so that no dialog waits for a
// person and the test process is not ended.
Q_IMPORT_QML_PLUGIN(KaviraControllerPlugin)
Q_IMPORT_QML_PLUGIN(KaviraAppPlugin)

using namespace kavira;
using namespace kavira::test;

namespace {

// A signed-in session with a single extension. Its id "7" is the value that later has to turn up
// in phone.start("7") and in the extension_id field of a credentials request.
TestPanel::Reply signedIn()
{
    return TestPanel::json({{"success", true}, {"authenticated", true}, {"company_id", 3}, {"company_name", "Acme"},
                            {"extensions", QJsonArray{QJsonObject{{"id", "7"}, {"extension_number", "201"}}}}});
}

// Reduces the stored trace to its stage names, in stored order. An entry that is not a map yields
// an empty string instead of being skipped, so a foreign entry left in the list makes a comparison
// fail.
QStringList stages(Settings &settings)
{
    QStringList names;
    for (const QVariant &entry : settings.list("macPushTrace"))
        names.append(entry.toMap().value("stage").toString());
    return names;
}

} // namespace

class AppShellTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QmlWarnings::install(); }

    void cleanup()
    {
        // Runs after every test and every data row, so a QML warning fails the row that caused it.
        const QStringList warnings = QmlWarnings::take();
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    // As a user starts it: the shared controller over the production layers,
    // its panel unreachable.
    void sharedControllerShowsTheSignInScreen()
    {
        // Port 0 lets the system pick a free port. Closing the server again leaves an address
        // where nobody listens, so the connection is refused at once instead of timing out, which
        // the last comparison relies on.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        qputenv("KAVIRA_PANEL_HOST", QStringLiteral("127.0.0.1:%1").arg(closed.serverPort()).toUtf8());
        closed.close();
        // No secret service here: the jar stays in memory.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kavira-bus");

        // Both environment variables have to be set before this point and before Phone::shared()
        // is first asked for here; otherwise the production layers could start with the real panel
        // or the real secret service.
        setUpApplication();
        // The logo drawn for Kavira is the window's icon.
        QVERIFY(!QGuiApplication::windowIcon().pixmap(64).isNull());

        ScreenDriver ui(Phone::shared());
        QVERIFY(ui.shown());
        QCOMPARE(ui.window()->title(), QString("Kavira"));
        QCOMPARE(ui.window()->minimumSize(), QSize(360, 560));
        QCOMPARE(ui.window()->maximumSize(), QSize(600, 1000));
        QTRY_VERIFY(ui.shows("Santral girişi"));
        QTRY_COMPARE(ui.named("message")->property("text").toString(), QString("Sunucu bağlantıyı reddetti."));
    }

    void pushTraceKeepsTheNewestThirty()
    {
        PhoneFixture f;
        f.panel.enqueue("session", TestPanel::json({{"success", true}, {"authenticated", false}}));
        Phone &phone = f.start();

        // Something foreign under the key is replaced, not appended to.
        f.settings.setValue("macPushTrace", QVariantList{QVariantMap{{"stage", "a"}}, QString("b")});
        // The list holds one well-formed entry and one plain string. The expected result has
        // neither, so a partly foreign list is dropped whole: "a" is not rescued. The second round
        // does the same with a value that is no list.
        phone.recordPushTrace("application_launched");
        QCOMPARE(stages(f.settings), QStringList{"application_launched"});
        f.settings.setValue("macPushTrace", QString("kayıt"));
        phone.recordPushTrace("application_launched");
        QCOMPARE(stages(f.settings), QStringList{"application_launched"});

        const double before = QDateTime::currentMSecsSinceEpoch() / 1000.0;
        // One entry is already stored, so thirty more make 31. The oldest, "application_launched",
        // has to fall out, which leaves "stage1" first and "stage30" last.
        for (int i = 1; i <= 30; ++i)
            phone.recordPushTrace(QString("stage%1").arg(i));
        const QVariantList trace = f.settings.list("macPushTrace");
        QCOMPARE(trace.size(), 30);
        QCOMPARE(trace.first().toMap().value("stage").toString(), QString("stage1"));
        QCOMPARE(trace.last().toMap().value("stage").toString(), QString("stage30"));
        const QVariantMap last = trace.last().toMap();
        // QVariantMap keeps its keys sorted, so this order does not depend on how the entry was
        // filled in. The comparison also shows that nothing else is recorded.
        QCOMPARE(last.keys(), QStringList({"at", "stage"}));
        // Times are in seconds since the epoch. One second of slack on either side allows for
        // rounding.
        QVERIFY(last.value("at").toDouble() >= before - 1);
        QVERIFY(last.value("at").toDouble() <= QDateTime::currentMSecsSinceEpoch() / 1000.0 + 1);
    }

    // Every activation starts a resume of its own; leaving the front starts none.
    void activationResumes()
    {
        PhoneFixture f;
        f.panel.enqueue("session", signedIn());
        Phone &phone = f.start();
        QTRY_COMPARE(phone.phaseName(), QString("select"));
        // A signed-in start asks for the usage by itself. That request has to be seen and logged
        // before the log is cleared, or it would be counted as a resume below.
        QTRY_VERIFY(f.panel.actions().contains("operator_usage"));
        QTest::qWait(100);
        f.panel.clearRequests();

        ScreenDriver ui(phone);
        QVERIFY(ui.shown());
        // The slot is called directly, so the result does not hang on the window system. Two
        // states away from the front and two activations in a row give exactly two requests: the
        // second activation counts although nothing lay between it and the first.
        ui.shell().applicationStateChanged(Qt::ApplicationInactive);
        ui.shell().applicationStateChanged(Qt::ApplicationHidden);
        ui.shell().applicationStateChanged(Qt::ApplicationActive);
        ui.shell().applicationStateChanged(Qt::ApplicationActive);
        QTRY_COMPARE(f.panel.requests("operator_usage").size(), 2);
        // Time for a surplus request to arrive; without the wait the next check could pass too
        // early.
        QTest::qWait(200);
        QCOMPARE(f.panel.actions(), QStringList({"operator_usage", "operator_usage"}));
    }

    // Quitting from the tray during a call asks first; a yes ends the call
    // before the application goes, a no changes nothing.
    void quitFromTheTray_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<bool>("quits");
        const QString callGoesOn = QStringLiteral("Görüşme sürüyor. Çıkılsın mı?");
        // An empty "asked" means that no question may be put. The answer is then never used, which
        // is why this row quits although its answer is no.
        QTest::newRow("no call") << "ready" << false << QString() << true;
        QTest::newRow("in a call, stays") << "active" << false << callGoesOn << false;
        QTest::newRow("in a call, quits") << "active" << true << callGoesOn << true;
        QTest::newRow("ringing, quits") << "ringing" << true << callGoesOn << true;
    }

    void quitFromTheTray()
    {
        QFETCH(QString, phase);
        QFETCH(bool, answer);
        QFETCH(QString, asked);
        QFETCH(bool, quits);
        PhoneFixture f;
        f.panel.enqueue("session", signedIn());
        Phone &phone = f.start();
        QTRY_COMPARE(phone.phaseName(), QString("select"));
        ScreenDriver ui(phone);
        QStringList questions;
        bool quit = false;
        // Stands in for the dialog: it notes each question and gives the row's answer at once.
        ui.shell().setAsk([&](const QString &question) {
            questions << question;
            return answer;
        });
        ui.shell().setQuit([&] { quit = true; });
        // Set by hand after the session has settled, so no real call is needed. The result of
        // phaseNamed is dereferenced, so a row has to use a phase name it knows.
        phone.setPhase(*Phone::phaseNamed(phase));

        ui.shell().requestQuit();
        // An empty list is needed for "not asked": a list holding one empty string would count as
        // one question.
        QCOMPARE(questions, asked.isEmpty() ? QStringList() : QStringList{asked});
        // The flag stands for the end of the application, so the state of the phone can still be
        // looked at afterwards.
        QCOMPARE(quit, quits);
        // A quit ends the call first; staying leaves it as it was.
        QCOMPARE(phone.inCall(), !quits && phone.isCallPhase(*Phone::phaseNamed(phase)));
    }

    // Without a tray, closing the window quits: during a call, or while an
    // extension takes calls, it asks first.
    void closingTheWindow_data()
    {
        QTest::addColumn<bool>("tray");
        QTest::addColumn<bool>("receiving");
        QTest::addColumn<QString>("phase");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<bool>("closes");
        const QString callGoesOn = QStringLiteral("Görüşme sürüyor. Çıkılsın mı?");
        const QString callsStop = QStringLiteral("Kavira kapanınca bu dahiliye gelen çağrılar alınamaz. Çıkılsın mı?");
        // "closes" tells whether the close event is accepted, not whether the application ends. In
        // the tray row the window goes, yet the call continues and nothing is asked. A running
        // call comes before the receiving extension: with both true, only the question about the
        // call is put.
        QTest::newRow("no tray, no extension") << false << false << "select" << false << QString() << true;
        QTest::newRow("no tray, receiving, stays") << false << true << "ready" << false << callsStop << false;
        QTest::newRow("no tray, receiving, quits") << false << true << "ready" << true << callsStop << true;
        QTest::newRow("no tray, in a call, stays") << false << true << "active" << false << callGoesOn << false;
        QTest::newRow("no tray, in a call, quits") << false << true << "active" << true << callGoesOn << true;
        QTest::newRow("tray, in a call: only hidden") << true << true << "active" << false << QString() << true;
    }

    void closingTheWindow()
    {
        QFETCH(bool, tray);
        QFETCH(bool, receiving);
        QFETCH(QString, phase);
        QFETCH(bool, answer);
        QFETCH(QString, asked);
        QFETCH(bool, closes);
        PhoneFixture f;
        f.panel.enqueue("session", signedIn());
        Phone &phone = f.start();
        QTRY_COMPARE(phone.phaseName(), QString("select"));
        if (receiving) {
            // An agent with no address to reach: made, never connected.
            f.panel.enqueue("credentials", TestPanel::json({{"success", true}, {"sip_username", "201"},
                                                            {"sip_domain", "127.0.0.1"}, {"sip_password", "pw"}}));
            // Blocks until the coroutine is done, with the event loop running, so the credentials
            // reply queued above can be delivered. It has to be queued first.
            QCoro::waitFor(phone.start("7"));
            QVERIFY(phone.receivingCalls());
        }
        ScreenDriver ui(phone);
        QStringList questions;
        ui.shell().setAsk([&](const QString &question) {
            questions << question;
            return answer;
        });
        // Comes after the start, so that the row's phase holds whatever phase the start left
        // behind.
        phone.setPhase(*Phone::phaseNamed(phase));
        // This setting is global and tells the shell here whether a tray keeps the application
        // alive. It is put back right after the event, before any comparison, because a failing
        // QCOMPARE leaves the function at once.
        const bool quitOnClose = QGuiApplication::quitOnLastWindowClosed();
        QGuiApplication::setQuitOnLastWindowClosed(!tray);

        // A close event starts out accepted, so a refusal shows only if the handler ignores it.
        // sendEvent delivers it before returning, and no waiting is needed.
        QCloseEvent close;
        QCoreApplication::sendEvent(ui.window(), &close);
        QGuiApplication::setQuitOnLastWindowClosed(quitOnClose);
        QCOMPARE(questions, asked.isEmpty() ? QStringList() : QStringList{asked});
        QCOMPARE(close.isAccepted(), closes);
        // The call goes on unless the application goes with the window.
        QCOMPARE(phone.inCall(), phase == QLatin1String("active") && !(closes && !tray));
    }

    // Started at login with the extension active: the window stays hidden
    // while the phone loads, registers or waits for the network, and comes up
    // only when the user must sign in or pick an extension.
    void startsHiddenUntilTheUserIsNeeded()
    {
        PhoneFixture f;
        f.panel.enqueue("session", TestPanel::json({{"success", true}, {"authenticated", false}}));
        Phone &phone = f.start();
        QTRY_COMPARE(phone.phaseName(), QString("login"));
        phone.setPhase(Phone::Phase::Registering);
        AppShell shell(phone);
        shell.setStartHidden(true);
        QVERIFY(shell.load());
        QQuickWindow *window = shell.window();
        // The desktop side is installed all the same: the size limits are set.
        QCOMPARE(window->minimumSize(), QSize(360, 560));
        for (const auto phase : {Phone::Phase::Ready, Phone::Phase::Offline, Phone::Phase::Ready}) {
            phone.setPhase(phase);
            QTest::qWait(50);
            QVERIFY2(!window->isVisible(), qPrintable(phone.phaseName()));
        }
        phone.setPhase(Phone::Phase::Login);
        QTRY_VERIFY(window->isVisible());
    }

    // A second start (a tel: link clicked in a browser, the menu entry again)
    // hands its links to the running Kavira over the session bus and leaves
    // without a controller of its own; a running one that does not answer
    // makes it fail rather than run beside it.
    void secondStartHandsOver()
    {
        PrivateBus bus;
        QVERIFY(bus.isRunning());
        const QString appID = QStringLiteral(KAVIRA_APP_ID);
        QDBusConnection firstBus = bus.connect(QStringLiteral("first"));
        ApplicationService first(firstBus, appID);
        QVERIFY(first.exportObject());
        QVERIFY(first.claimName());
        QSignalSpy opened(&first, &ApplicationService::opened);
        QSignalSpy activated(&first, &ApplicationService::activated);

        QTemporaryDir home;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("KAVIRA_PANEL_HOST"), QStringLiteral("127.0.0.1:9"));
        environment.insert(QStringLiteral("XDG_ACTIVATION_TOKEN"), QStringLiteral("token-1"));
        const auto second = [&](const QStringList &arguments) {
            QProcess process;
            process.setProcessEnvironment(environment);
            process.start(QStringLiteral(KAVIRA_BINARY), arguments);
            // The first answers from this very event loop.
            if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 30000)) {
                process.kill();
                process.waitForFinished();
                return -1;
            }
            return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        };

        const QString link = QStringLiteral("tel:+90 532 123 45 67");
        QCOMPARE(second({link}), 0);
        QTRY_COMPARE(opened.count(), 1);
        QCOMPARE(opened.first().at(0).toStringList(), QStringList{link});
        QCOMPARE(opened.first().at(1).toMap().value("activation-token").toString(), QString("token-1"));
        QCOMPARE(second({}), 0);
        QTRY_COMPARE(activated.count(), 1);
        // No controller ran: nothing of it reached the user's defaults.
        QVERIFY(!QDir(home.filePath(QStringLiteral("config"))).exists(QStringLiteral("Kavira")));

        // The name is held by something that does not answer for Kavira.
        QVERIFY(firstBus.unregisterService(appID));
        QDBusConnection mute = bus.connect(QStringLiteral("mute"));
        QVERIFY(mute.registerService(appID));
        QCOMPARE(second({link}), 1);
        QCOMPARE(opened.count(), 1);
    }

    // A signed-in resume refreshes the usage in every row. Credentials follow only if the user
    // wants calls and the phase is "offline" or "ready"; a running call or an open choice of
    // extension is left alone. Signed out, nothing is sent.
    void resumeOnActive_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("phase");
        QTest::addColumn<bool>("wantsCalls");
        QTest::addColumn<QStringList>("sent");

        QTest::newRow("signed out, login") << false << "login" << true << QStringList{};
        QTest::newRow("offline, wants calls") << true << "offline" << true << QStringList{"operator_usage", "credentials"};
        QTest::newRow("ready, agent gone") << true << "ready" << true << QStringList{"operator_usage", "credentials"};
        QTest::newRow("offline, stopped by the user") << true << "offline" << false << QStringList{"operator_usage"};
        QTest::newRow("during a call") << true << "active" << true << QStringList{"operator_usage"};
        QTest::newRow("choosing an extension") << true << "select" << true << QStringList{"operator_usage"};
    }

    void resumeOnActive()
    {
        QFETCH(bool, signedIn);
        QFETCH(QString, phase);
        QFETCH(bool, wantsCalls);
        QFETCH(QStringList, sent);

        PhoneFixture f;
        // The leading :: is needed because the fetched bool of the same name hides the function.
        f.panel.enqueue("session", signedIn ? ::signedIn() : TestPanel::json({{"success", true}, {"authenticated", false}}));
        Phone &phone = f.start();
        QTRY_VERIFY(phone.phaseName() != "loading");
        // Waits for the usage request of the start itself, so that it is gone from the log before
        // the resume is measured.
        if (signedIn)
            QTRY_VERIFY(f.panel.actions().contains("operator_usage"));
        QTest::qWait(100);
        // Written only after the start has settled, so they are there for the resume and not for
        // the start. The "7" is what the credentials request has to carry.
        f.settings.setValue("ready", wantsCalls);
        f.settings.setValue("extension", "7");
        f.panel.clearRequests();
        // The credentials are refused: only the request itself matters here.
        f.panel.enqueue("credentials", TestPanel::json({{"success", false}, {"message", "Dahili bulunamadı."}}));
        phone.setPhase(*Phone::phaseNamed(phase));

        QCoro::waitFor(phone.resumeOnActive());
        QCOMPARE(f.panel.actions(), sent);
        if (sent.contains("credentials"))
            QCOMPARE(f.panel.requests("credentials").first().field("extension_id"), QString("7"));
    }
};

QTEST_MAIN(AppShellTest)
#include "tst_app_shell.moc"
