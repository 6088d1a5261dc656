/*
 * Serves a state and a primary connection as D-Bus properties and sends their change signals by
 * hand. The setters store the new value first and then go through announce(), which stays silent
 * unless start() has succeeded and stop() has not followed, so a client that arrives later still
 * reads current values.
 */
#include "FakeNetworkManager.h"

#include <QDBusMessage>
#include <QStringList>

namespace {
const QString service = QStringLiteral("org.freedesktop.NetworkManager");
const QString objectPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString interface = QStringLiteral("org.freedesktop.NetworkManager");
} // namespace

FakeNetworkManager::FakeNetworkManager(QDBusConnection bus, uint state, QDBusObjectPath primary)
    : m_bus(std::move(bus)), m_state(state), m_primary(std::move(primary))
{
}

FakeNetworkManager::~FakeNetworkManager() { stop(); }

QDBusObjectPath FakeNetworkManager::activeConnection(int n)
{
    return QDBusObjectPath(QStringLiteral("/org/freedesktop/NetworkManager/ActiveConnection/%1").arg(n));
}

bool FakeNetworkManager::start()
{
    // The object is in place before the name, so whoever sees the service appear can read the
    // properties.
    if (!m_bus.registerObject(objectPath, this, QDBusConnection::ExportScriptableProperties))
        return false;
    m_started = m_bus.registerService(service);
    return m_started;
}

void FakeNetworkManager::stop()
{
    if (!m_started)
        return;
    m_started = false;
    m_bus.unregisterService(service);
    m_bus.unregisterObject(objectPath);
}

void FakeNetworkManager::setState(uint state)
{
    m_state = state;
    announce({{QStringLiteral("State"), state}}, true);
}

void FakeNetworkManager::setPrimaryConnection(const QDBusObjectPath &path)
{
    m_primary = path;
    // The false leaves out StateChanged: only PropertiesChanged tells of a new primary connection.
    announce({{QStringLiteral("PrimaryConnection"), QVariant::fromValue(path)}}, false);
}

void FakeNetworkManager::change(uint state, const QDBusObjectPath &primary)
{
    m_state = state;
    m_primary = primary;
    announce({{QStringLiteral("State"), state}, {QStringLiteral("PrimaryConnection"), QVariant::fromValue(primary)}},
             true);
}

void FakeNetworkManager::announce(const QVariantMap &changed, bool stateChanged)
{
    if (!m_started)
        return;
    if (stateChanged) {
        QDBusMessage message = QDBusMessage::createSignal(objectPath, interface, QStringLiteral("StateChanged"));
        // Taken from m_state, not from changed, so callers must have stored the state before.
        message << m_state;
        m_bus.send(message);
    }
    QDBusMessage message = QDBusMessage::createSignal(objectPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("PropertiesChanged"));
    // The empty list is for properties invalidated without a value; here the values travel in
    // changed.
    message << interface << changed << QStringList();
    m_bus.send(message);
}
