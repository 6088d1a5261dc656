#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace kavira {

// The machine's sleep and network changes as the system bus tells them:
// logind's sleep notice (with a delay lock, so calls can be ended before the
// machine sleeps) and NetworkManager's connectivity. Where either service is
// missing, its signals simply never come.
class SystemEvents : public QObject
{
    Q_OBJECT

public:
    // Listens on `bus` (the system bus by default; tests pass a private one).
    explicit SystemEvents(QDBusConnection bus = QDBusConnection::systemBus(), QObject *parent = nullptr);
    ~SystemEvents() override;

    // Makes going to sleep wait until releaseSleep() (logind bounds the wait
    // itself). False where there is no logind or it refuses; taking it twice
    // keeps one lock.
    bool holdSleep();
    // Lets the machine sleep.
    void releaseSleep();
    [[nodiscard]] bool isHoldingSleep() const;

signals:
    void sleeping();
    void resumed();
    // Connected after being less, or connected over another path than before.
    void networkUp();
    // Disconnected or asleep after having been more.
    void networkDown();

private slots:
    void onPrepareForSleep(bool start);
    void onStateChanged(uint state);
    void onPropertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &invalidated);

private:
    void readNetworkState();
    void update(const QVariantMap &properties);
    [[nodiscard]] bool connected() const;

    QDBusConnection m_bus;
    QDBusUnixFileDescriptor m_sleepLock;
    std::optional<uint> m_state;
    QString m_primary;       // NetworkManager's primary connection, "/" for none
    QString m_connectedPath; // the primary connection the network came up on
};

} // namespace kavira
