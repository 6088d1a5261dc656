// The tray plug-in loaded for real from the build tree, through the
// application's bridge, on the offscreen platform.
#include "FakePhone.h"

#include "mac/MacIntegration.h"
#include "platform/Autostart.h"
#include "platform/Settings.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

using namespace kavira;

namespace {

// Finds the plug-in's menu among the application's top-level widgets, since the plug-in hands out
// no pointer to it. The result is null for no menu and for more than one, so QVERIFY(trayMenu())
// checks that there is exactly one.
QMenu *trayMenu()
{
    QMenu *found = nullptr;
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *menu = qobject_cast<QMenu *>(widget)) {
            if (found)
                return nullptr; // more than one: a second install built another
            found = menu;
        }
    return found;
}

// Lists what a user would see, in order, with a dash for a separator. Hidden entries are skipped,
// so a hidden entry and an absent one look the same here.
QStringList texts(QMenu *menu)
{
    QStringList out;
    for (QAction *action : menu->actions())
        if (action->isVisible())
            out << (action->isSeparator() ? QStringLiteral("—") : action->text());
    return out;
}

// Looks through hidden entries as well and compares the whole text, including the typographic
// apostrophe; null when nothing matches.
QAction *entry(QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

// Stands in for a click on the tray icon. The menu is brought up to date when it is about to show,
// so tests emit this before they read labels or enabled states.
void openMenu(QMenu *menu) { emit menu->aboutToShow(); }

bool onTop(QWindow &window) { return window.flags().testFlag(Qt::WindowStaysOnTopHint); }

// Reads through a Settings object of its own, synced first, so that the result is what the plug-in
// stored and not something the test's m_settings already held.
QVariantMap windowRecord()
{
    Settings defaults;
    defaults.sync();
    return defaults.record(QStringLiteral("macCallWindowState"));
}

// A callbacks dictionary of the test's own, counting the calls.
struct Callbacks
{
    // Parent of the callbacks made in map(), which are deleted with it. They also capture this, so
    // the struct has to stay alive while a menu may call them.
    QObject owner;
    int opens = 0;
    int logouts = 0;
    // Read when the callback runs, not when map() is called, so a test may set it before or after.
    QVariant state;

    // Makes new callback objects on each call. Without withState the "state" key is missing
    // altogether, which is a different case from a state callback that returns an empty value.
    QVariantMap map(bool withState = true)
    {
        // The explicit QObject * fixes the type stored in the QVariant. With the deduced
        // MenuCallback * the variant would hold another type than the plain object pointer.
        QVariantMap out{
            {QStringLiteral("open"), QVariant::fromValue<QObject *>(new MenuCallback([this] { ++opens; return QVariant(); }, &owner))},
            {QStringLiteral("logout"), QVariant::fromValue<QObject *>(new MenuCallback([this] { ++logouts; return QVariant(); }, &owner))},
        };
        if (withState)
            out.insert(QStringLiteral("state"), QVariant::fromValue<QObject *>(new MenuCallback([this] { return state; }, &owner)));
        return out;
    }
};

} // namespace

// The tests depend on their order, which is the order of declaration. The unusable plug-ins come
// first, installsOnceAndLimitsTheWindowEveryTime then creates m_bridge, and the tests after it go
// on with the plug-in loaded there. A plug-in stays in the process, so its menu and its callbacks
// carry over from one test to the next, while the window is new each time.
class TestMenubar : public QObject
{
    Q_OBJECT

    Settings m_settings;
    FakePhone m_phone;
    std::unique_ptr<QWindow> m_window;
    // Declared after the settings, the phone and the window it works with, so it is destroyed
    // before them. Empty until the first test that loads the real plug-in.
    std::unique_ptr<MacIntegration> m_bridge;
    QTemporaryDir m_home;

    // Needs m_bridge to be set; cleanup() also runs after tests that come before that and checks
    // it first.
    QObject *plugin() { return m_bridge->plugin(); }

private slots:
    // Runs before each data row as well, so a row starts with a fresh window and an idle phone.
    // The extension label is not reset because no test changes it.
    void init()
    {
        m_window = std::make_unique<QWindow>();
        m_window->setTitle(QStringLiteral("Kavira"));
        // Larger than the 600 × 1000 limit and different from 420 × 690, so that the sizes checked
        // later can only come from install().
        m_window->resize(800, 1200);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        m_phone.phaseName = QStringLiteral("ready");
        m_phone.inCall = false;
        m_phone.stops.clear();
    }

    void cleanup()
    {
        // Ends an alert that a test left running, failed ones included, while its window still
        // exists. Otherwise the raise or the remembered on-top state could reach into the next
        // test.
        if (m_bridge && plugin())
            QMetaObject::invokeMethod(plugin(), "endIncomingCallAttention");
        m_window.reset();
    }

    // First, before anything loads the real plug-in into this process.
    void unusablePluginIsSilent_data()
    {
        QTest::addColumn<QString>("copyFrom"); // empty: no file at all
        // The rows get further step by step: no file, a file that is no library, a library without
        // plug-in data, and a genuine Qt plug-in with a different interface identifier.
        QTest::newRow("no plug-in") << QString();
        QTest::newRow("not a library") << QStringLiteral(":text");
        QTest::newRow("a library, not a plug-in")
            << QLibraryInfo::path(QLibraryInfo::LibrariesPath) + QStringLiteral("/libQt6Core.so.6");
        QTest::newRow("another kind of plug-in")
            << QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms/libqoffscreen.so");
    }

    void unusablePluginIsSilent()
    {
        QFETCH(QString, copyFrom);
        QTemporaryDir folder;
        const QString file = folder.filePath(QStringLiteral("KaviraMenu.so"));
        // ":text" is a marker for this test and not a path, so it has to be sorted out before the
        // copy. The empty string falls through both branches and leaves the folder empty.
        if (copyFrom == QLatin1String(":text")) {
            QFile text(file);
            QVERIFY(text.open(QIODevice::WriteOnly));
            text.write("not a plug-in\n");
        } else if (!copyFrom.isEmpty()) {
            QVERIFY2(QFile::copy(copyFrom, file), qPrintable(copyFrom));
        }
        // An earlier run may have stored the flag; without this the check below could not tell
        // whether this install() wrote it.
        m_settings.remove(QStringLiteral("macMenuInstalled"));
        MacIntegration bridge({folder.path()}, m_settings);
        bridge.install(m_phone, m_window.get());
        QCOMPARE(bridge.plugin(), nullptr);
        // The size limits come from the bridge itself and hold without a plug-in.
        QCOMPARE(m_window->minimumSize(), QSize(360, 560));
        QCOMPARE(m_window->maximumSize(), QSize(600, 1000));
        QVERIFY(!m_settings.contains(QStringLiteral("macMenuInstalled")));
        bridge.presentIncomingCall(); // nothing to tell: no crash, no attention
        QVERIFY(!onTop(*m_window));
    }

    void installsOnceAndLimitsTheWindowEveryTime()
    {
        // The first folder does not exist, so the plug-in is found only if the search goes on to
        // the next one.
        m_bridge = std::make_unique<MacIntegration>(QStringList{QStringLiteral("/nonexistent"), QStringLiteral(KAVIRA_MENU_DIR)},
                                                    m_settings);
        m_bridge->install(m_phone, m_window.get());
        QVERIFY(plugin());
        QVERIFY(m_settings.boolean(QStringLiteral("macMenuInstalled")));
        QCOMPARE(m_window->size(), QSize(420, 690));
        QCOMPARE(m_window->minimumSize(), QSize(360, 560));
        QCOMPARE(m_window->maximumSize(), QSize(600, 1000));
        QVERIFY(trayMenu());
        // The menu has not been opened yet, so its first entry is still the plain name instead of
        // the controller's state.
        QCOMPARE(texts(trayMenu()), (QStringList{QStringLiteral("Kavira"), QStringLiteral("Kavira’yı aç"), QStringLiteral("—"),
                                                QStringLiteral("Hesaptan çıkış yap"), QStringLiteral("Uygulamadan çık")}));

        QObject *first = plugin();
        // Spoils one limit on purpose: the second install() must put it back even though it keeps
        // the same plug-in object.
        m_window->setMinimumSize({10, 10});
        m_bridge->install(m_phone, m_window.get());
        QCOMPARE(plugin(), first);
        QCOMPARE(m_window->minimumSize(), QSize(360, 560));
        QVERIFY(trayMenu()); // still exactly one menu
    }

    // "ready" has a text of its own with the extension's label; the other phases show their bare
    // name after "Kavira · ". Signing out is possible in the first three rows and barred in the
    // three call phases.
    void menuFollowsTheController_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("canLogout");
        QTest::newRow("ready") << "ready" << "Çağrı bekleniyor · 101 · Ayşe" << true;
        QTest::newRow("registering") << "registering" << "Kavira · registering" << true;
        QTest::newRow("select") << "select" << "Kavira · select" << true;
        QTest::newRow("ringing") << "ringing" << "Kavira · ringing" << false;
        QTest::newRow("active") << "active" << "Kavira · active" << false;
        QTest::newRow("dialing") << "dialing" << "Kavira · dialing" << false;
    }

    void menuFollowsTheController()
    {
        QFETCH(QString, phase);
        QFETCH(QString, label);
        QFETCH(bool, canLogout);
        QVERIFY(plugin());
        m_bridge->install(m_phone, m_window.get()); // callbacks for this phone again
        m_phone.phaseName = phase;
        // In a call by the controller's word: no sign-out then.
        m_phone.inCall = !canLogout;
        QMenu *menu = trayMenu();
        openMenu(menu);
        QCOMPARE(menu->actions().at(0)->text(), label);
        QCOMPARE(entry(menu, QStringLiteral("Hesaptan çıkış yap"))->isEnabled(), canLogout);

        // The sign-out entry asks the controller only outside a call.
        entry(menu, QStringLiteral("Hesaptan çıkış yap"))->trigger();
        // Gives a queued callback time to arrive, and in the barred rows an unwanted one time to
        // show itself.
        QTest::qWait(20);
        // The single true is the logout argument of stopReceiving(), so it proves both that the
        // entry asked once and that it asked for a full sign-out.
        QCOMPARE(m_phone.stops, canLogout ? QList<bool>{true} : QList<bool>{});
    }

    // The menu's login entry shows what is on disk and turns it over.
    void autostartFromTheMenu()
    {
        // The bridge the later tests use: the plug-in keeps the callbacks of
        // the bridge that loaded it last.
        const QString folder = m_home.filePath(QStringLiteral("autostart"));
        // The entry file goes to a temporary folder, so the test leaves the user's own autostart
        // entries alone. The folder does not exist yet; the first tick has to create it.
        m_bridge = std::make_unique<MacIntegration>(
            QStringList{QStringLiteral(KAVIRA_MENU_DIR)}, m_settings,
            Autostart(folder, QStringLiteral("tr.com.santral.Kavira"), QStringLiteral("/usr/bin/kavira")));
        m_bridge->install(m_phone, m_window.get());
        QMenu *menu = trayMenu();
        openMenu(menu);
        QCOMPARE(texts(menu), (QStringList{QStringLiteral("Çağrı bekleniyor · 101 · Ayşe"), QStringLiteral("Kavira’yı aç"),
                                          QStringLiteral("—"), QStringLiteral("Oturum açılınca başlat"),
                                          QStringLiteral("Hesaptan çıkış yap"), QStringLiteral("Uygulamadan çık")}));
        QAction *login = entry(menu, QStringLiteral("Oturum açılınca başlat"));
        QVERIFY(login->isCheckable());
        QVERIFY(!login->isChecked());
        const QString file = folder + QStringLiteral("/tr.com.santral.Kavira.desktop");

        // Triggering a checkable action turns its tick over by itself, so the file is checked as
        // well: tick and disk must agree.
        login->trigger();
        QVERIFY(QFile::exists(file));
        QVERIFY(login->isChecked());
        // Opening the menu reads the state again; the tick must survive that.
        openMenu(menu);
        QVERIFY(login->isChecked());
        login->trigger();
        QVERIFY(!QFile::exists(file));
        QVERIFY(!login->isChecked());

        // The folder cannot be made: the entry stays unticked.
        QFile blocker(folder);
        // The folder is replaced by a plain file of the same name, so it cannot be created again.
        // The tick that the trigger sets must then be taken back.
        QVERIFY(QDir(folder).removeRecursively());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        login->trigger();
        QVERIFY(!login->isChecked());
        // Removes the blocking file, so that the path is free again for the bridge that later
        // tests keep using.
        QVERIFY(QFile::remove(folder));
    }

    void openShowsTheWindow()
    {
        QVERIFY(plugin());
        m_bridge->install(m_phone, m_window.get());
        m_window->hide();
        entry(trayMenu(), QStringLiteral("Kavira’yı aç"))->trigger();
        // The request may pass through the event loop, so the window gets up to two seconds to
        // appear.
        QTRY_VERIFY_WITH_TIMEOUT(m_window->isVisible(), 2000);
    }

    // What the plug-in makes of a "state" reply of the wrong shape.
    void oddStateReplies_data()
    {
        QTest::addColumn<QVariant>("reply");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("canLogout");
        QTest::newRow("no label") << QVariant(QVariantMap{{"canLogout", true}}) << "Kavira" << true;
        // The number 1 does not count as true: permission to sign out needs a real boolean.
        // Likewise a label that is not text gives way to "Kavira", while a valid field beside it
        // is still used.
        QTest::newRow("canLogout as a number")
            << QVariant(QVariantMap{{"label", "Kavira · select"}, {"canLogout", 1}}) << "Kavira · select" << false;
        QTest::newRow("label as a number") << QVariant(QVariantMap{{"label", 5}, {"canLogout", true}}) << "Kavira" << true;
        QTest::newRow("not a record") << QVariant(QStringLiteral("ready")) << "Kavira" << false;
    }

    void oddStateReplies()
    {
        QFETCH(QVariant, reply);
        QFETCH(QString, label);
        QFETCH(bool, canLogout);
        QVERIFY(plugin());
        Callbacks callbacks;
        callbacks.state = reply;
        // Goes straight to the plug-in, past the bridge, to replace the bridge's callbacks with
        // the test's own. Tests that need the bridge's again call m_bridge->install() first.
        QMetaObject::invokeMethod(plugin(), "install", Q_ARG(QVariantMap, callbacks.map()));
        QMenu *menu = trayMenu();
        QVERIFY(menu);
        openMenu(menu);
        QCOMPARE(menu->actions().at(0)->text(), label);
        QCOMPARE(entry(menu, QStringLiteral("Hesaptan çıkış yap"))->isEnabled(), canLogout);
    }

    void missingStateChangesNothing()
    {
        QVERIFY(plugin());
        Callbacks callbacks;
        callbacks.state = QVariantMap{{"label", "Kavira · select"}, {"canLogout", true}};
        QMetaObject::invokeMethod(plugin(), "install", Q_ARG(QVariantMap, callbacks.map()));
        openMenu(trayMenu());
        // The new dictionary has no "state" to ask, so the menu keeps the label it showed last
        // instead of going back to "Kavira".
        QMetaObject::invokeMethod(plugin(), "install", Q_ARG(QVariantMap, callbacks.map(false)));
        openMenu(trayMenu());
        QCOMPARE(trayMenu()->actions().at(0)->text(), QStringLiteral("Kavira · select"));
        // The replaced dictionary is the one the menu calls now.
        Callbacks other;
        QMetaObject::invokeMethod(plugin(), "install", Q_ARG(QVariantMap, other.map()));
        entry(trayMenu(), QStringLiteral("Hesaptan çıkış yap"))->trigger();
        QCOMPARE(other.logouts, 1);
        QCOMPARE(callbacks.logouts, 0);
    }

    void ringingRaisesAndRestores_data()
    {
        QTest::addColumn<bool>("minimised");
        QTest::addColumn<bool>("onTopBefore");
        QTest::newRow("normal window") << false << false;
        QTest::newRow("minimised window") << true << false;
        QTest::newRow("already on top") << false << true;
    }

    void ringingRaisesAndRestores()
    {
        QFETCH(bool, minimised);
        QFETCH(bool, onTopBefore);
        QVERIFY(plugin());
        m_bridge->install(m_phone, m_window.get());
        // Set after install() and before the call: this is the state that the end of the alert has
        // to bring back.
        m_window->setFlag(Qt::WindowStaysOnTopHint, onTopBefore);
        if (minimised)
            m_window->setWindowStates(Qt::WindowMinimized);
        // In seconds, like the record's "at", and one second early to leave room for rounding.
        const double before = QDateTime::currentMSecsSinceEpoch() / 1000.0 - 1;

        m_bridge->presentIncomingCall();
        // Checked without running the event loop: the first raise happens inside
        // presentIncomingCall().
        QVERIFY(onTop(*m_window));
        QVERIFY(!m_window->windowStates().testFlag(Qt::WindowMinimized));
        const QVariantMap record = windowRecord();
        QCOMPARE(record.value("floating").toBool(), true);
        QCOMPARE(record.value("visible").toBool(), true);
        QVERIFY(record.value("at").toDouble() >= before);

        // The user takes the window off the top meanwhile; the end restores
        // what it was before the first raise.
        m_window->setFlag(Qt::WindowStaysOnTopHint, !onTopBefore);
        m_bridge->endIncomingCallAttention();
        // With onTopBefore true the flag is off by now and must come back on; with false it is on
        // and must go off. Leaving it as found would fail in both cases.
        QCOMPARE(onTop(*m_window), onTopBefore);
    }

    void endRightAfterPresentStopsTheSecondRaise()
    {
        QVERIFY(plugin());
        m_bridge->install(m_phone, m_window.get());
        m_bridge->presentIncomingCall();
        m_bridge->endIncomingCallAttention();
        QVERIFY(!onTop(*m_window));
        const QVariantMap record = windowRecord();
        // Long enough for the second raise to show itself if it were still pending. The record
        // carries a time, so a late raise would change it even if the window looked the same.
        QTest::qWait(600);
        QVERIFY(!onTop(*m_window));
        QCOMPARE(windowRecord(), record);
    }

    void missingWindowIsOpenedOnceAndRaisedWhenItAppears()
    {
        QVERIFY(plugin());
        Callbacks callbacks;
        QMetaObject::invokeMethod(plugin(), "install", Q_ARG(QVariantMap, callbacks.map()));
        // The plug-in knows the window by its title, so renaming it makes it impossible to find
        // without destroying it.
        m_window->setTitle(QStringLiteral("Başka"));
        QMetaObject::invokeMethod(plugin(), "presentIncomingCall");
        QCOMPARE(callbacks.opens, 1);
        // The search goes on during this time, but a window with another title must not be raised
        // in its place.
        QTest::qWait(400);
        QVERIFY(!onTop(*m_window));
        m_window->setTitle(QStringLiteral("Kavira"));
        QTRY_VERIFY_WITH_TIMEOUT(onTop(*m_window), 1500);
        // Still one: the repeated search does not ask for the window again.
        QCOMPARE(callbacks.opens, 1);
    }

    void neverFoundWindowGivesUp()
    {
        QVERIFY(plugin());
        Callbacks callbacks;
        QMetaObject::invokeMethod(plugin(), "install", Q_ARG(QVariantMap, callbacks.map()));
        m_window->setTitle(QStringLiteral("Başka"));
        QMetaObject::invokeMethod(plugin(), "presentIncomingCall");
        // Outlasts the search. Giving the title back afterwards must have no effect, where the
        // test above still gets its raise after 400 ms.
        QTest::qWait(1600);
        m_window->setTitle(QStringLiteral("Kavira"));
        QTest::qWait(400);
        QVERIFY(!onTop(*m_window));
        QCOMPARE(callbacks.opens, 1);
    }

    // Launched for a call that already rings: the plug-in hears of it at once.
    void installWhileRingingPresents()
    {
        QVERIFY(plugin());
        m_phone.phaseName = QStringLiteral("ringing");
        m_phone.inCall = true;
        // A second bridge for the plug-in that is already loaded. Its install() finds the phone
        // ringing and raises the window without a call to presentIncomingCall(). The plug-in's
        // callbacks belong to this local bridge from here on, so a test added below has to install
        // its own before using the menu.
        MacIntegration second({QStringLiteral(KAVIRA_MENU_DIR)}, m_settings);
        second.install(m_phone, m_window.get());
        QVERIFY(onTop(*m_window));
        second.endIncomingCallAttention();
        QVERIFY(!onTop(*m_window));
    }
};

// The full QTEST_MAIN, because the tray menu is a widget and needs a QApplication.
QTEST_MAIN(TestMenubar)
#include "tst_menubar.moc"
