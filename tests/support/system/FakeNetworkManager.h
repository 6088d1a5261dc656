#pragma once

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QVariantMap>

// NetworkManager's manager object for tests, on a private bus: its State and
// PrimaryConnection, readable and announced with StateChanged and
// PropertiesChanged. Changes made before start() are only kept.
class FakeNetworkManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.NetworkManager")
    Q_PROPERTY(uint State READ state)
    Q_PROPERTY(QDBusObjectPath PrimaryConnection READ primaryConnection)

public:
    // NMState values.
    static constexpr uint Asleep = 10;
    static constexpr uint Disconnected = 20;
    static constexpr uint Disconnecting = 30;
    static constexpr uint Connecting = 40;
    static constexpr uint ConnectedLocal = 50;
    static constexpr uint ConnectedSite = 60;
    static constexpr uint ConnectedGlobal = 70;

    explicit FakeNetworkManager(QDBusConnection bus, uint state = ConnectedGlobal,
                                QDBusObjectPath primary = activeConnection(1));
    ~FakeNetworkManager() override;

    // Takes the service name; false when another owns it.
    bool start();
    // Leaves the bus the way a stopped NetworkManager does.
    void stop();

    // Each call is announced, even with the value it already had, so tests
    // can repeat a notice.
    void setState(uint state);
    void setPrimaryConnection(const QDBusObjectPath &path);
    // Both in one PropertiesChanged, as NetworkManager batches them.
    void change(uint state, const QDBusObjectPath &primary);

    [[nodiscard]] uint state() const { return m_state; }
    [[nodiscard]] QDBusObjectPath primaryConnection() const { return m_primary; }

    // NetworkManager's name for its n-th active connection; "/" is none.
    [[nodiscard]] static QDBusObjectPath activeConnection(int n);
    [[nodiscard]] static QDBusObjectPath none() { return QDBusObjectPath(QStringLiteral("/")); }

private:
    void announce(const QVariantMap &changed, bool stateChanged);

    QDBusConnection m_bus;
    uint m_state;
    QDBusObjectPath m_primary;
    bool m_started = false;
};
