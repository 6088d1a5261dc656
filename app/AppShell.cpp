/*
 * Builds the main QML window for one controller and turns desktop events (activation, links,
 * close, quit, application state) into calls on the window and the phone. load() comes first:
 * until it has found a window, activate() does nothing. The application can end through the
 * window's close, checked in eventFilter, or through requestQuit; both shut the phone down
 * themselves, and aboutToQuit does so too, so shutDown may be called more than once during one
 * exit.
 */
#include "AppShell.h"

#include "CallLink.h"
#include "DesktopIntegration.h"
#include "PhoneViewModel.h"
#include "controller/Phone.h"
#include "mac/MacIntegration.h"
#include "platform/ApplicationService.h"

#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QQuickStyle>
#include <QQuickWindow>

namespace kavira {

namespace {

const QString callGoesOn = QStringLiteral("Görüşme sürüyor. Çıkılsın mı?");
const QString noNumberInLink = QStringLiteral("Bağlantıda aranacak bir numara yok.");
const QString callsStop = QStringLiteral("Kavira kapanınca bu dahiliye gelen çağrılar alınamaz. Çıkılsın mı?");
constexpr std::chrono::milliseconds quitBound{2000};

} // namespace

// The phone is held by reference and must outlive the shell.
AppShell::AppShell(Phone &phone, QObject *parent) : QObject(parent), m_phone(phone)
{
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &AppShell::applicationStateChanged);
    // Whatever quits the application, the call ends properly first.
    connect(qGuiApp, &QCoreApplication::aboutToQuit, this, [this] { m_phone.shutDown(quitBound); });
    MacIntegration::shared().setQuitHandler([this] { requestQuit(); });
}

// A "no" returns before shutDown, so the running call is left untouched. Without an ask function
// the quit goes ahead unasked. Unlike closeAllowed, this never asks about missed incoming calls.
void AppShell::requestQuit()
{
    if (m_phone.inCall() && m_ask && !m_ask(callGoesOn))
        return;
    // m_quit can be any function, so the phone is shut down here rather than left to aboutToQuit.
    m_phone.shutDown(quitBound);
    if (m_quit)
        m_quit();
    else
        QCoreApplication::quit();
}

bool AppShell::closeAllowed()
{
    // With the tray, the window's close only hides it: calls go on arriving.
    if (!QGuiApplication::quitOnLastWindowClosed())
        return true;
    // A running call takes precedence: when the phone is both in a call and receiving calls, only
    // the call question is asked. With neither, the question stays empty and the close goes
    // through.
    const QString question = m_phone.inCall() ? callGoesOn : m_phone.receivingCalls() ? callsStop : QString();
    if (question.isEmpty() || !m_ask)
        return true;
    return m_ask(question);
}

bool AppShell::eventFilter(QObject *watched, QEvent *event)
{
    // The type first, and the window compared as a plain object: a window
    // being destroyed still has events, and is no QQuickWindow by then.
    if (event->type() != QEvent::Close || watched != m_filtered.data())
        return false;
    // A close event starts out accepted, so both steps count: ignore() keeps the window open, and
    // returning true keeps the event from reaching the window.
    if (!closeAllowed()) {
        event->ignore();
        return true;
    }
    // When the close only hides the window, the phone must keep running, so it is shut down only
    // if the last window's close quits.
    if (QGuiApplication::quitOnLastWindowClosed())
        m_phone.shutDown(quitBound);
    return false;
}

AppShell::~AppShell()
{
    // The engine, and with it the window, outlives our members.
    if (m_filtered)
        m_filtered->removeEventFilter(this);
}

bool AppShell::load()
{
    m_engine.addImportPath(QStringLiteral(":/qt/qml"));
    // Initial properties are applied while the root object is created, so they must be set before
    // load(). A hidden start passes visible as false and leads to the else branch below.
    m_engine.setInitialProperties(
        {{QStringLiteral("phone"), QVariant::fromValue(&m_phone)}, {QStringLiteral("visible"), !m_startHidden}});
    m_engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Kavira/Main.qml")));
    // load() returns nothing; an empty root list is the sign that the QML failed.
    if (m_engine.rootObjects().isEmpty())
        return false;
    m_window = qobject_cast<QQuickWindow *>(m_engine.rootObjects().constFirst());
    if (!m_window)
        return false;
    connect(m_window, &QWindow::visibleChanged, this, &AppShell::windowVisibilityChanged);
    m_window->installEventFilter(this);
    m_filtered = m_window.data();
    // The signal was connected after the window was created, so a window that is already visible
    // has to be handled by a direct call.
    if (m_window->isVisible()) {
        windowVisibilityChanged(true);
    } else {
        // The tray item and the call attention work with the window hidden.
        installDesktopIntegration(m_phone, *m_window);
        connect(&m_phone, &Phone::phaseChanged, this, &AppShell::showWhenNeeded);
        // The phase may already need the user, and then no change would announce it. The
        // connection is made first because showWhenNeeded removes it; the other way round it would
        // outlive the first showing.
        showWhenNeeded();
    }
    return true;
}

void AppShell::showWhenNeeded()
{
    using Phase = Phone::Phase;
    const Phase phase = m_phone.phase();
    if (phase == Phase::Login || phase == Phase::Password || phase == Phase::Select) {
        // This works once: after the first showing, later phase changes no longer bring the window
        // forward.
        disconnect(&m_phone, &Phone::phaseChanged, this, &AppShell::showWhenNeeded);
        activate();
    }
}

void AppShell::activate(const QVariantMap &platformData)
{
    if (!m_window)
        return;
    // Wayland hands focus only to a launch the compositor vouched for.
    if (const QString token = platformData.value(QStringLiteral("activation-token")).toString(); !token.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
    // Only the minimized flag is removed, so a window that was maximized before comes back
    // maximized.
    if (m_window->windowStates().testFlag(Qt::WindowMinimized))
        m_window->setWindowStates(m_window->windowStates() & ~Qt::WindowMinimized);
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
}

void AppShell::serve(ApplicationService &service)
{
    connect(&service, &ApplicationService::activated, this, [this](const QVariantMap &data) { activate(data); });
    connect(&service, &ApplicationService::opened, this,
            [this](const QStringList &links, const QVariantMap &data) { openLinks(links, data); });
}

void AppShell::openLinks(const QStringList &links, const QVariantMap &platformData)
{
    // The window comes forward even when no link is usable, so that the message below can be seen.
    activate(platformData);
    // Later links overwrite earlier ones and unusable ones are passed over: "tel:112", "mailto:x",
    // "sip:200@pbx" give 200.
    std::optional<QString> number;
    for (const QString &link : links)
        if (auto found = numberInCallLink(link))
            number = std::move(found);
    if (!number) {
        m_phone.showMessage(noNumberInLink);
        return;
    }
    // The view model is looked up in the window's object tree. It keeps the number until the phone
    // is ready, so a link may arrive before sign-in.
    if (auto *view = m_window ? m_window->findChild<PhoneViewModel *>() : nullptr)
        view->offerNumber(*number);
}

void AppShell::windowVisibilityChanged(bool visible)
{
    if (visible && m_window)
        installDesktopIntegration(m_phone, *m_window);
}

void AppShell::applicationStateChanged(Qt::ApplicationState state)
{
    if (state != Qt::ApplicationActive)
        return;
    // The pointer is a parameter, not a capture: parameters are copied into the coroutine's frame,
    // while captures would die with this temporary lambda at the first suspension. Nobody awaits
    // the task, so exceptions are caught inside.
    [](QPointer<Phone> phone) -> QCoro::Task<> {
        try {
            co_await phone->resumeOnActive();
        } catch (const std::exception &) {
            // resumeOnActive reports through the controller's phase and message.
        }
    }(&m_phone);
}

// The Quick Controls style can only be chosen before QML that imports the controls is loaded, so
// this must run before AppShell::load().
void setUpApplication()
{
    QGuiApplication::setApplicationName(QStringLiteral("Kavira"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Kavira"));
    QGuiApplication::setApplicationVersion(QStringLiteral(KAVIRA_VERSION));
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/qt/qml/Kavira/icons/kavira.svg")));
    // One look on every desktop: the screens are drawn for it.
    QQuickStyle::setStyle(QStringLiteral("Basic"));
}

} // namespace kavira
