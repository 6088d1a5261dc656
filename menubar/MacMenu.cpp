/*
 * Puts the tray item and its menu on screen and draws attention to the main window during an
 * incoming call. It reaches the application only through the callback map given to install():
 * opening the menu asks "state" to refresh the entries, and a chosen entry calls its own key. The
 * window is found by its title among the top-level windows. For a call, presentIncomingCall()
 * raises it and keeps it on top, with timed retries, until endIncomingCallAttention() restores its
 * earlier flag.
 */
#include "MacMenu.h"

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTimer>

namespace {

const QString mainTitle = QStringLiteral("Kavira");

// The first top-level window titled "Kavira", in the application's order.
QWindow *mainWindow()
{
    const auto windows = QGuiApplication::topLevelWindows();
    for (QWindow *window : windows)
        if (window->title() == mainTitle)
            return window;
    return nullptr;
}

// A light handset with a dark rim, so that it reads on dark and light panels
// alike, drawn at each of the tray's sizes.
QIcon handsetIcon()
{
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // Everything below is drawn on a 64-unit grid; at 16 pixels the factor is 0.25.
        painter.scale(size / 64.0, size / 64.0);
        QPainterPath handset;
        handset.moveTo(14, 8);
        handset.cubicTo(4, 14, 6, 34, 22, 46);
        handset.cubicTo(34, 56, 50, 62, 56, 50);
        const QColor rim(0x33, 0x3a, 0x40);
        const QColor body(0xf2, 0xf2, 0xf2);
        // The rim stroke is 15 wide and the body stroke drawn over it later is 11, which leaves a
        // dark edge of 2 units on each side.
        painter.setPen(QPen(rim, 15, Qt::SolidLine, Qt::RoundCap));
        painter.drawPath(handset);
        painter.setBrush(body);
        painter.setPen(QPen(rim, 4));
        painter.drawRoundedRect(QRectF(8, 2, 18, 13), 4, 4);
        painter.drawRoundedRect(QRectF(49, 38, 13, 18), 4, 4);
        painter.setPen(QPen(body, 11, Qt::SolidLine, Qt::RoundCap));
        painter.drawPath(handset);
        painter.setPen(QPen(QColor(0x1f, 0x8a, 0x70), 3, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(15, 14), QPointF(20, 9));
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

MacMenu::MacMenu() = default;

MacMenu::~MacMenu() = default;

// Calls the object stored under a key and returns its reply. A missing key, a value that is not a
// QObject pointer or a failed call all give an invalid QVariant, so callers check the type of what
// comes back. The direct connection is what lets the return value be collected.
QVariant MacMenu::callback(const QString &key) const
{
    const QVariant value = m_callbacks.value(key);
    if (value.typeId() != QMetaType::QObjectStar)
        return {};
    QObject *target = value.value<QObject *>();
    QVariant result;
    if (!target || !QMetaObject::invokeMethod(target, "call", Qt::DirectConnection, Q_RETURN_ARG(QVariant, result)))
        return {};
    return result;
}

void MacMenu::install(const QVariantMap &callbacks)
{
    // A repeated install only swaps the callbacks; the menu, the tray item and the window sizing
    // are not set up a second time.
    m_callbacks = callbacks;
    if (m_installed)
        return;
    m_installed = true;

    // Menus and tray items are widgets: an application without them still
    // gets the window sizing and the call attention.
    if (qobject_cast<QApplication *>(QCoreApplication::instance())) {
        m_menu = std::make_unique<QMenu>();
        m_statusLine = m_menu->addAction(mainTitle);
        // Disabled because it is only text; menuWillOpen() fills it in.
        m_statusLine->setEnabled(false);
        connect(m_menu->addAction(QStringLiteral("Kavira’yı aç")), &QAction::triggered, this, &MacMenu::showMain);
        m_menu->addSeparator();
        // Shown once the application says whether the entry is on.
        m_autostartItem = m_menu->addAction(QStringLiteral("Oturum açılınca başlat"));
        m_autostartItem->setCheckable(true);
        m_autostartItem->setVisible(false);
        connect(m_autostartItem, &QAction::triggered, this, &MacMenu::toggleAutostart);
        m_logoutItem = m_menu->addAction(QStringLiteral("Hesaptan çıkış yap"));
        connect(m_logoutItem, &QAction::triggered, this, &MacMenu::logout);
        connect(m_menu->addAction(QStringLiteral("Uygulamadan çık")), &QAction::triggered, this, &MacMenu::quit);
        connect(m_menu.get(), &QMenu::aboutToShow, this, &MacMenu::menuWillOpen);

        m_item = std::make_unique<QSystemTrayIcon>(handsetIcon());
        m_item->setToolTip(mainTitle);
        m_item->setContextMenu(m_menu.get());
        // A left click opens the window, as the menu's second entry does.
        connect(m_item.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger)
                showMain();
        });
        m_item->show();
        // Widgets go before the application does.
        connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
            // The item goes first, since it refers to the menu without owning it.
            m_item.reset();
            m_menu.reset();
        });
        // With the item in the tray, closing the window leaves Kavira
        // running to take calls; the menu's last entry quits.
        if (QSystemTrayIcon::isSystemTrayAvailable())
            QGuiApplication::setQuitOnLastWindowClosed(false);
    }

    sizeMainWindow();
    // The second pass catches a window that is created or gets its title only after the plug-in is
    // installed.
    QTimer::singleShot(800, this, &MacMenu::sizeMainWindow);
}

void MacMenu::sizeMainWindow()
{
    QWindow *window = mainWindow();
    if (!window)
        return;
    // The same limits as in MacIntegration, repeated because the two binaries share no code; a
    // change belongs in both places.
    window->setMinimumSize({360, 560});
    window->setMaximumSize({600, 1000});
    window->resize(420, 690);
    if (QScreen *screen = window->screen()) {
        // The frame size may not be known yet, so at least the window's own size is used. A
        // 420x690 frame on a free area of 1920x1040 at the origin goes to 959 - 209 = 750 and 519
        // - 344 = 175.
        const QRect frame(QPoint(), window->frameGeometry().size().expandedTo(window->size()));
        window->setFramePosition(screen->availableGeometry().center() - frame.center());
    }
}

// Runs just before the menu appears, so its entries show the application's state at that moment.
// Each value is used only if it has the expected type: without a label the title stands in, and
// without a true canLogout signing out is disabled.
void MacMenu::menuWillOpen()
{
    if (!m_callbacks.contains(QStringLiteral("state")))
        return;
    const QVariant reply = callback(QStringLiteral("state"));
    const QVariantMap state = reply.typeId() == QMetaType::QVariantMap ? reply.toMap() : QVariantMap();
    const QVariant label = state.value(QStringLiteral("label"));
    const QVariant canLogout = state.value(QStringLiteral("canLogout"));
    if (m_statusLine)
        m_statusLine->setText(label.typeId() == QMetaType::QString ? label.toString() : mainTitle);
    if (m_logoutItem)
        m_logoutItem->setEnabled(canLogout.typeId() == QMetaType::Bool && canLogout.toBool());
    const QVariant autostart = state.value(QStringLiteral("autostart"));
    if (m_autostartItem) {
        // Needs both a known state and a way to change it; otherwise the entry stays hidden.
        const bool known = autostart.typeId() == QMetaType::Bool && m_callbacks.contains(QStringLiteral("toggleAutostart"));
        m_autostartItem->setVisible(known);
        m_autostartItem->setChecked(known && autostart.toBool());
    }
}

void MacMenu::toggleAutostart()
{
    // The entry shows what is on disk, whatever the click hoped for.
    const QVariant now = callback(QStringLiteral("toggleAutostart"));
    // Qt has already flipped the check mark on the click, so the reply overwrites it, and anything
    // but true clears it. setChecked() does not emit triggered, so this does not call itself
    // again.
    if (m_autostartItem)
        m_autostartItem->setChecked(now.typeId() == QMetaType::Bool && now.toBool());
}

void MacMenu::showMain() { callback(QStringLiteral("open")); }

void MacMenu::logout() { callback(QStringLiteral("logout")); }

void MacMenu::quit()
{
    // The application may have a call to end, or a question to ask, first.
    if (m_callbacks.contains(QStringLiteral("quit")))
        callback(QStringLiteral("quit"));
    else
        QCoreApplication::quit();
}

void MacMenu::presentIncomingCall()
{
    m_incomingAttention = true;
    attend(0);
}

// Brings the window forward for a call. A window found at once gets a second pass after 350 ms.
// With none, the application is asked once to open it and the search repeats every 300 ms;
// attempts 0 to 3 schedule another, so it gives up after the fifth look, at about 1.2 s. A window
// found on a retry gets one pass.
void MacMenu::attend(int attempt)
{
    // Ends the chain of timers once the call no longer needs attention.
    if (!m_incomingAttention)
        return;
    QWindow *window = mainWindow();
    if (!window) {
        if (attempt == 0)
            callback(QStringLiteral("open"));
        if (attempt > 3)
            return;
        QTimer::singleShot(300, this, [this, attempt] { attend(attempt + 1); });
        return;
    }
    // Recorded on the first pass only; the second would read the on-top flag set below and take it
    // for the original.
    if (!m_incomingWindow) {
        m_incomingWindow = window;
        m_previousOnTop = window->flags().testFlag(Qt::WindowStaysOnTopHint);
    }
    window->setFlag(Qt::WindowStaysOnTopHint, true);
    // Removes only the minimised bit, so a maximised window stays maximised.
    if (window->windowStates().testFlag(Qt::WindowMinimized))
        window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
    if (!window->isVisible())
        window->show();
    window->raise();
    window->requestActivate();
    // The urgency hint stays until the window is activated.
    window->alert(0);
    writeWindowState(*window);
    if (attempt == 0)
        QTimer::singleShot(350, this, [this] { attend(1); });
}

void MacMenu::endIncomingCallAttention()
{
    m_incomingAttention = false;
    // A window that was on top before the call stays there. If attend() never found a window,
    // nothing was recorded and no flag is touched.
    if (m_incomingWindow && m_previousOnTop)
        m_incomingWindow->setFlag(Qt::WindowStaysOnTopHint, *m_previousOnTop);
    // Forgetting both lets the next call record its window and flag afresh.
    m_incomingWindow.clear();
    m_previousOnTop.reset();
}

void MacMenu::writeWindowState(QWindow &window)
{
    // The application's own defaults file: the plug-in shares no code with it.
    QSettings defaults(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Kavira"), QStringLiteral("Kavira"));
    // Stored as one map under one key, so each pass of attend() replaces the whole snapshot. The
    // time is in seconds with a fraction: 1500 ms becomes 1.5.
    defaults.setValue(QStringLiteral("macCallWindowState"),
                      QVariantMap{
                          {QStringLiteral("floating"), window.flags().testFlag(Qt::WindowStaysOnTopHint)},
                          {QStringLiteral("visible"), window.isVisible()},
                          {QStringLiteral("key"), window.isActive()},
                          {QStringLiteral("active"), QGuiApplication::applicationState() == Qt::ApplicationActive},
                          {QStringLiteral("at"), QDateTime::currentMSecsSinceEpoch() / 1000.0},
                      });
}
