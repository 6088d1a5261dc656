#pragma once

#include <QDBusConnection>
#include <QList>
#include <QString>
#include <QThread>

#include <memory>

// logind's Manager for tests, on a private bus: hands out sleep locks,
// records who asked for them and announces sleep. It answers on a thread of
// its own, so a caller blocking on Inhibit in the test's thread is answered.
class FakeLogin
{
public:
    struct Inhibition
    {
        QString what;
        QString who;
        QString why;
        QString mode;
    };

    explicit FakeLogin(QDBusConnection bus);
    ~FakeLogin();
    FakeLogin(const FakeLogin &) = delete;
    FakeLogin &operator=(const FakeLogin &) = delete;

    // Takes the service name; false when another owns it.
    bool start();
    // Leaves the bus; the locks handed out stay as they are.
    void stop();

    // Inhibit answered with an error from now on.
    void refuseInhibit(bool refuse);
    // PrepareForSleep(start).
    void prepareForSleep(bool start);

    // Whether a lock handed out is still open at its holder.
    [[nodiscard]] bool lockHeld() const;
    [[nodiscard]] int inhibitCalls() const;
    [[nodiscard]] QList<Inhibition> inhibitions() const;

private:
    class Manager;

    QDBusConnection m_bus;
    QThread m_thread;
    std::unique_ptr<Manager> m_manager;
    bool m_started = false;
};
