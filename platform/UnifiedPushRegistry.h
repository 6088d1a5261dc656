#pragma once

#include "platform/PushRegistry.h"

#include <QDBusConnection>
#include <QObject>
#include <QSet>
#include <QString>

class QDBusServiceWatcher;

namespace kavira {

class Settings;

// Call pushes through a UnifiedPush distributor on the session bus. Kavira
// owns its application id as a bus name and serves the connector interface;
// the distributor hands out an HTTP endpoint, and what the exchange POSTs
// there comes back as a Message. The token the controller gets is the
// endpoint's UTF-8 text. Without a distributor nothing happens until one
// appears on the bus.
class UnifiedPushRegistry : public QObject, public PushRegistry
{
    Q_OBJECT

public:
    // settings keeps the connection token and the distributor chosen last.
    UnifiedPushRegistry(QDBusConnection bus, Settings &settings, QString serviceName, QObject *parent = nullptr);
    ~UnifiedPushRegistry() override;

    void setDelegate(PushRegistryDelegate *delegate) override { m_delegate = delegate; }
    void requestCallPushes() override;

    // What the distributor tells the connector (org.unifiedpush.Connector1).
    void message(const QString &token, const QByteArray &body, const QString &id);
    void newEndpoint(const QString &token, const QString &endpoint);
    void unregistered(const QString &token);

    // The distributor in use ("" while none is) and the endpoint it gave.
    [[nodiscard]] const QString &distributor() const { return m_distributor; }
    [[nodiscard]] const QString &endpoint() const { return m_endpoint; }
    // Whether the bus name and the connector object are ours.
    [[nodiscard]] bool isServing() const { return m_serving; }

    static const QString distributorPrefix;

private:
    void findDistributor();
    void registerWith(const QString &distributor);
    void distributorAppeared(const QString &name);
    void distributorGone(const QString &name);
    void invalidate();
    [[nodiscard]] QString connectionToken();

    QDBusConnection m_bus;
    Settings &m_settings;
    QString m_serviceName;
    PushRegistryDelegate *m_delegate = nullptr;
    QDBusServiceWatcher *m_watcher = nullptr;
    QString m_token;
    QString m_distributor;
    QString m_endpoint;
    bool m_requested = false;
    bool m_serving = false;
    bool m_listing = false; // a ListNames is on its way
    bool m_listAgain = false;
    QSet<QString> m_refused; // distributors that turned us away in this run
};

} // namespace kavira
