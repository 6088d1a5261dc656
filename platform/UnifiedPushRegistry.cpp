#include "platform/UnifiedPushRegistry.h"
#include "platform/Settings.h"
#include "platform/UnifiedPushConnector.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QUrl>
#include <QUuid>

#include <algorithm>

namespace kavira {

Q_LOGGING_CATEGORY(lcPush, "kavira.push")

namespace {

const QString connectorPath = QStringLiteral("/org/unifiedpush/Connector");
const QString distributorPath = QStringLiteral("/org/unifiedpush/Distributor");
const QString distributorInterface = QStringLiteral("org.unifiedpush.Distributor1");
const QString tokenKey = QStringLiteral("pushConnectorToken");
const QString distributorKey = QStringLiteral("pushDistributor");
// What a distributor may show the user beside the registration.
const QString description = QStringLiteral("Kavira: gelen çağrılar");

// The exchange posts to the endpoint, so it must be a web address.
bool isEndpoint(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))
           && !url.host().isEmpty();
}

QVariantMap payloadOf(const QByteArray &body)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {};
    return document.object().toVariantMap();
}

} // namespace

const QString UnifiedPushRegistry::distributorPrefix = QStringLiteral("org.unifiedpush.Distributor.");

UnifiedPushRegistry::UnifiedPushRegistry(QDBusConnection bus, Settings &settings, QString serviceName,
                                         QObject *parent)
    : QObject(parent), m_bus(std::move(bus)), m_settings(settings), m_serviceName(std::move(serviceName))
{
    new UnifiedPushConnector(this);
}

UnifiedPushRegistry::~UnifiedPushRegistry()
{
    // The registration stays with the distributor: a push must still start
    // Kavira once it has gone.
    if (m_serving) {
        m_bus.unregisterService(m_serviceName);
        m_bus.unregisterObject(connectorPath);
    }
}

QString UnifiedPushRegistry::connectionToken()
{
    if (const auto token = m_settings.string(tokenKey); token && !token->isEmpty())
        return *token;
    const QString token = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_settings.setValue(tokenKey, token);
    m_settings.sync();
    return token;
}

void UnifiedPushRegistry::requestCallPushes()
{
    if (m_requested)
        return;
    m_requested = true;
    m_token = connectionToken();
    // The object first: a process started for a push is sent the message as
    // soon as it owns the name.
    if (!m_bus.registerObject(connectorPath, this, QDBusConnection::ExportAdaptors)) {
        qCWarning(lcPush) << "connector object could not be exported:" << m_bus.lastError().message();
        return;
    }
    if (!m_bus.registerService(m_serviceName)) {
        // Another Kavira owns the name and takes the pushes.
        qCWarning(lcPush) << "bus name" << m_serviceName << "is taken:" << m_bus.lastError().message();
        m_bus.unregisterObject(connectorPath);
        return;
    }
    m_serving = true;
    // A trailing '*' watches a name space; the name space has no final dot.
    m_watcher = new QDBusServiceWatcher(distributorPrefix.chopped(1) + QLatin1Char('*'), m_bus,
                                        QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &name, const QString &oldOwner, const QString &newOwner) {
                if (!name.startsWith(distributorPrefix))
                    return;
                if (!oldOwner.isEmpty())
                    distributorGone(name);
                if (!newOwner.isEmpty())
                    distributorAppeared(name);
            });
    findDistributor();
}

void UnifiedPushRegistry::findDistributor()
{
    if (!m_distributor.isEmpty())
        return;
    if (m_listing) {
        // One may have appeared after the bus made the list in flight.
        m_listAgain = true;
        return;
    }
    m_listing = true;
    m_listAgain = false;
    const QDBusMessage list = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListNames"));
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(list), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        m_listing = false;
        const QDBusPendingReply<QStringList> reply = *call;
        if (reply.isError() || !m_distributor.isEmpty())
            return;
        QStringList found;
        for (const QString &name : reply.value())
            if (name.startsWith(distributorPrefix) && name.size() > distributorPrefix.size() && !m_refused.contains(name))
                found << name;
        if (found.isEmpty()) {
            if (m_listAgain)
                findDistributor();
            return;
        }
        std::sort(found.begin(), found.end());
        const auto remembered = m_settings.string(distributorKey);
        registerWith(remembered && found.contains(*remembered) ? *remembered : found.first());
    });
}

void UnifiedPushRegistry::distributorAppeared(const QString &)
{
    findDistributor();
}

void UnifiedPushRegistry::distributorGone(const QString &name)
{
    if (name != m_distributor)
        return;
    m_distributor.clear();
    invalidate();
    findDistributor();
}

void UnifiedPushRegistry::registerWith(const QString &distributor)
{
    m_distributor = distributor;
    QDBusMessage call =
        QDBusMessage::createMethodCall(distributor, distributorPath, distributorInterface, QStringLiteral("Register"));
    call << m_serviceName << m_token << description;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, distributor](QDBusPendingCallWatcher *pending) {
        pending->deleteLater();
        const QDBusPendingReply<QString, QString> reply = *pending;
        const bool refused = reply.isError() || reply.argumentAt<0>() == QLatin1String("REGISTRATION_FAILED");
        if (!refused) {
            // The endpoint comes in NewEndpoint.
            if (m_distributor == distributor)
                m_settings.setValue(distributorKey, distributor);
            return;
        }
        qCWarning(lcPush) << "distributor" << distributor << "refused the registration:"
                          << (reply.isError() ? reply.error().message() : reply.argumentAt<1>());
        if (m_distributor != distributor)
            return;
        m_refused.insert(distributor);
        m_distributor.clear();
        findDistributor();
    });
}

void UnifiedPushRegistry::newEndpoint(const QString &token, const QString &endpoint)
{
    if (token.isEmpty() || token != m_token || !isEndpoint(endpoint))
        return;
    if (endpoint == m_endpoint)
        return;
    m_endpoint = endpoint;
    if (m_delegate)
        m_delegate->pushRegistryDidUpdateCredentials(endpoint.toUtf8());
}

void UnifiedPushRegistry::message(const QString &token, const QByteArray &body, const QString &)
{
    // A process started for this message may not have its endpoint yet: the
    // token alone says the message is ours.
    if (token.isEmpty() || token != m_token || !m_delegate)
        return;
    // The distributor does not wait for us, so there is nothing to hold back
    // until the controller is done.
    m_delegate->pushRegistryDidReceiveIncomingPush(payloadOf(body), [] {});
}

void UnifiedPushRegistry::unregistered(const QString &token)
{
    // We never withdraw ourselves, so this is the distributor (or its user)
    // dropping us. Asking again at once would undo the user's choice: the
    // next start registers again, or another distributor that appears.
    if (token.isEmpty() || token != m_token)
        return;
    if (!m_distributor.isEmpty())
        m_refused.insert(m_distributor);
    m_distributor.clear();
    invalidate();
}

void UnifiedPushRegistry::invalidate()
{
    if (m_endpoint.isEmpty())
        return;
    m_endpoint.clear();
    if (m_delegate)
        m_delegate->pushRegistryDidInvalidateToken();
}

} // namespace kavira
