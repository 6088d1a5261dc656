#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>

#include <QQuickWindow>

#include <functional>

namespace kavira {

class ApplicationService;
class Phone;

// The thin layer between the desktop and the screens: shows the main window
// for one controller, installs the desktop integration each time the window
// is shown, and asks the controller to resume when the application comes to
// the front.
class AppShell : public QObject
{
    Q_OBJECT
public:
    explicit AppShell(Phone &phone, QObject *parent = nullptr);
    ~AppShell() override;

    // Loads the main window; false when it could not be built.
    [[nodiscard]] bool load();
    [[nodiscard]] QQuickWindow *window() const { return m_window; }
    [[nodiscard]] QQmlApplicationEngine &engine() { return m_engine; }

    // Before load: the window stays hidden (Kavira in the tray) until the
    // phone needs the user, to sign in or pick an extension; a call shows
    // it as always.
    void setStartHidden(bool hidden) { m_startHidden = hidden; }
    // The desktop's activation: the window comes to the front.
    void activate(const QVariantMap &platformData = {});
    // Links handed to Kavira: the window comes to the front and the call
    // sheet opens with the last call link's number once the phone is ready.
    // Nothing is dialled.
    void openLinks(const QStringList &links, const QVariantMap &platformData = {});

    // What the desktop and a second start ask through the bus.
    void serve(ApplicationService &service);

    // Each activation starts its own resume; nothing is awaited or kept.
    void applicationStateChanged(Qt::ApplicationState state);

    // A question to the user, true for yes; none: nothing is asked.
    using Ask = std::function<bool(const QString &question)>;
    void setAsk(Ask ask) { m_ask = std::move(ask); }
    // What quits the application; none: the application's own quit.
    void setQuit(std::function<void()> quit) { m_quit = std::move(quit); }
    // The tray's quit: asks first during a call, then ends the call and quits.
    void requestQuit();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void windowVisibilityChanged(bool visible);
    void showWhenNeeded();
    // Whether the user, asked if needed, lets the window's close end the
    // call or stop the phone from receiving calls.
    [[nodiscard]] bool closeAllowed();

    Phone &m_phone;
    Ask m_ask;
    std::function<void()> m_quit;
    QQmlApplicationEngine m_engine;
    QPointer<QQuickWindow> m_window;
    QPointer<QObject> m_filtered; // the window whose close we watch
    bool m_startHidden = false;
};

// Style, names and icon that every window of the application shares; before
// the first window.
void setUpApplication();

} // namespace kavira
