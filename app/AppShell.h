#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>

#include <QQuickWindow>

namespace kavira {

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

    // Each activation starts its own resume; nothing is awaited or kept.
    void applicationStateChanged(Qt::ApplicationState state);

private:
    void windowVisibilityChanged(bool visible);

    Phone &m_phone;
    QQmlApplicationEngine m_engine;
    QPointer<QQuickWindow> m_window;
};

// Style, names and icon that every window of the application shares; before
// the first window.
void setUpApplication();

} // namespace kavira
