#pragma once

#include "platform/UnifiedPushRegistry.h"

#include <QDBusAbstractAdaptor>

namespace kavira {

// The connector interface a distributor calls. The methods carry no reply: a
// distributor does not wait for one. Message also takes the body as text, the
// form of the interface's first published version.
class UnifiedPushConnector : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.unifiedpush.Connector1")

public:
    explicit UnifiedPushConnector(UnifiedPushRegistry *registry) : QDBusAbstractAdaptor(registry), m_registry(registry) {}

public slots:
    Q_NOREPLY void Message(const QString &token, const QByteArray &message, const QString &id)
    {
        m_registry->message(token, message, id);
    }
    Q_NOREPLY void Message(const QString &token, const QString &message, const QString &id)
    {
        m_registry->message(token, message.toUtf8(), id);
    }
    Q_NOREPLY void NewEndpoint(const QString &token, const QString &endpoint)
    {
        m_registry->newEndpoint(token, endpoint);
    }
    Q_NOREPLY void Unregistered(const QString &token) { m_registry->unregistered(token); }

private:
    UnifiedPushRegistry *m_registry;
};

} // namespace kavira
