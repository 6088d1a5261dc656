#pragma once

#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <QWindow>

#include <memory>
#include <optional>

class QAction;
class QMenu;
class QSystemTrayIcon;

// The tray item of Kavira and the call window's attention while a call rings.
// The application loads this plug-in at run time and talks to it only by
// message name ("install", "presentIncomingCall", "endIncomingCallAttention");
// the plug-in reaches the application only through the callbacks "open",
// "logout" and "state" it is given: objects with a "call" method.
class MacMenu : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Kavira.MacMenu/1" FILE "KaviraMenu.json")

public:
    MacMenu();
    ~MacMenu() override;

    Q_INVOKABLE void install(const QVariantMap &callbacks);
    Q_INVOKABLE void presentIncomingCall();
    Q_INVOKABLE void endIncomingCallAttention();

    // The menu's own actions.
    Q_INVOKABLE void showMain();
    Q_INVOKABLE void logout();
    Q_INVOKABLE void quit();
    Q_INVOKABLE void toggleAutostart();
    Q_INVOKABLE void menuWillOpen();

private:
    QVariant callback(const QString &key) const;
    void sizeMainWindow();
    void attend(int attempt);
    void writeWindowState(QWindow &window);

    QVariantMap m_callbacks;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_item;
    QPointer<QAction> m_statusLine;
    QPointer<QAction> m_logoutItem;
    QPointer<QAction> m_autostartItem;
    bool m_installed = false;
    bool m_incomingAttention = false;
    QPointer<QWindow> m_incomingWindow;
    // Whether the window kept itself above others before the first raise.
    std::optional<bool> m_previousOnTop;
};
