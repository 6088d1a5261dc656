/*
 * Puts a notification service on the given bus and records the calls it gets in public lists. The
 * ids on display are kept in m_open: Notify adds to it, CloseNotification and dismiss take from
 * it, and NotificationClosed is sent only for an id that was in it. Clients can reach the service
 * once start has succeeded, and stop withdraws it without announcing any closing.
 */
#include "NotificationServer.h"

#include <QDBusMessage>

namespace {
const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");
} // namespace

NotificationServer::NotificationServer(QDBusConnection bus, QStringList capabilities)
    : m_bus(std::move(bus)), m_capabilities(std::move(capabilities))
{
}

NotificationServer::~NotificationServer() { stop(); }

bool NotificationServer::start()
{
    // The object is exported before the name is taken, so a client that sees the name appear can
    // call it right away.
    if (!m_bus.registerObject(objectPath, this, QDBusConnection::ExportScriptableSlots))
        return false;
    m_started = m_bus.registerService(service);
    return m_started;
}

void NotificationServer::stop()
{
    if (!m_started)
        return;
    m_started = false;
    m_bus.unregisterService(service);
    m_bus.unregisterObject(objectPath);
    // m_next is not reset, so after a restart new notifications do not reuse the old ids.
    m_open.clear();
}

QStringList NotificationServer::GetCapabilities()
{
    ++capabilityRequests;
    return m_capabilities;
}

uint NotificationServer::Notify(const QString &app, uint replaces, const QString &icon, const QString &summary,
                                const QString &body, const QStringList &actions, const QVariantMap &hints, int timeout)
{
    if (m_failNotify) {
        // Once an error reply is sent, Qt ignores the return value. The refused call is not
        // recorded and changed is not emitted.
        sendErrorReply(QStringLiteral("org.freedesktop.Notifications.Error.Refused"), QStringLiteral("refused"));
        return 0;
    }
    // A replaced notification keeps its id; an unknown one gets a new id.
    const uint id = m_open.contains(replaces) ? replaces : m_next++;
    if (!m_open.contains(id))
        m_open << id;
    notified << Notification{id, replaces, app, icon, summary, body, actions, hints, timeout};
    emit changed();
    return id;
}

void NotificationServer::CloseNotification(uint id)
{
    closed << id;
    // Reason 3 means closed by a call, and dismiss sends 2 for the user. Both are unsigned because
    // the signal's signature demands it. An unknown id is recorded above but sends no signal.
    if (m_open.removeOne(id))
        emitSignal(QStringLiteral("NotificationClosed"), {id, 3u});
    emit changed();
}

QString NotificationServer::GetServerInformation(QString &vendor, QString &version, QString &specVersion)
{
    vendor = QStringLiteral("Kavira tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("test-notifications");
}

void NotificationServer::invoke(uint id, const QString &key)
{
    // Neither the id nor the key is checked, so a click on a closed notification can be sent too.
    emitSignal(QStringLiteral("ActionInvoked"), {id, key});
}

void NotificationServer::dismiss(uint id)
{
    if (m_open.removeOne(id))
        emitSignal(QStringLiteral("NotificationClosed"), {id, 2u});
}

void NotificationServer::emitSignal(const QString &name, const QVariantList &arguments)
{
    // The interface has the same name as the service, so the one constant fills that argument.
    QDBusMessage message = QDBusMessage::createSignal(objectPath, service, name);
    message.setArguments(arguments);
    m_bus.send(message);
}
