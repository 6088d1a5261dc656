#include "AppShell.h"

#include "DesktopIntegration.h"
#include "controller/Phone.h"

#include <QGuiApplication>
#include <QIcon>
#include <QQuickStyle>
#include <QQuickWindow>

namespace kavira {

AppShell::AppShell(Phone &phone, QObject *parent) : QObject(parent), m_phone(phone)
{
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &AppShell::applicationStateChanged);
}

AppShell::~AppShell() = default;

bool AppShell::load()
{
    m_engine.addImportPath(QStringLiteral(":/qt/qml"));
    m_engine.setInitialProperties({{QStringLiteral("phone"), QVariant::fromValue(&m_phone)}});
    m_engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Kavira/Main.qml")));
    if (m_engine.rootObjects().isEmpty())
        return false;
    m_window = qobject_cast<QQuickWindow *>(m_engine.rootObjects().constFirst());
    if (!m_window)
        return false;
    connect(m_window, &QWindow::visibleChanged, this, &AppShell::windowVisibilityChanged);
    if (m_window->isVisible())
        windowVisibilityChanged(true);
    return true;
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
    [](QPointer<Phone> phone) -> QCoro::Task<> {
        try {
            co_await phone->resumeOnActive();
        } catch (const std::exception &) {
            // resumeOnActive reports through the controller's phase and message.
        }
    }(&m_phone);
}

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
