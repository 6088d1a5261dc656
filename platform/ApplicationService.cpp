/*
 * Puts the application's D-Bus object and name on the bus, and calls the same object when another
 * process owns them. Incoming calls land in an adaptor that is a child of the service and leave as
 * the service's activated or opened signals. A start that finds the name owned elsewhere can pass
 * its links on through handOver; otherwise exportObject goes before claimName, so the object is
 * there once calls to the name arrive. Exporting and calling both derive the path from the
 * application ID, so the two sides agree.
 */
#include "platform/ApplicationService.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QLoggingCategory>

namespace kavira {

Q_LOGGING_CATEGORY(lcApplication, "kavira.application")

namespace {

const QString applicationInterface = QStringLiteral("org.freedesktop.Application");

// The interface the desktop calls (the Desktop Entry Specification's
// D-Bus activation); it only forwards to the service's signals.
class ApplicationAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

public:
    explicit ApplicationAdaptor(ApplicationService *service) : QDBusAbstractAdaptor(service), m_service(service) {}

public slots:
    void Activate(const QVariantMap &platformData) { emit m_service->activated(platformData); }
    void Open(const QStringList &uris, const QVariantMap &platformData) { emit m_service->opened(uris, platformData); }
    // Kavira's entry declares no actions.
    void ActivateAction(const QString &name, const QVariantList &, const QVariantMap &platformData)
    {
        qCInfo(lcApplication) << "unknown action" << name;
        // An action name nobody knows still brings the application up, as a plain activation.
        emit m_service->activated(platformData);
    }

private:
    ApplicationService *m_service;
};

} // namespace

ApplicationService::ApplicationService(QDBusConnection bus, QString appID, QObject *parent)
    : QObject(parent), m_bus(std::move(bus)), m_appID(std::move(appID))
{
    // Owned by this service as its QObject parent. ExportAdaptors in exportObject publishes such
    // children, so the adaptor must exist before that call.
    new ApplicationAdaptor(this);
}

ApplicationService::~ApplicationService()
{
    if (m_exported)
        m_bus.unregisterObject(objectPath(m_appID));
}

QString ApplicationService::objectPath(const QString &appID)
{
    QString path = QLatin1Char('/') + appID;
    // Bus names may contain a dash but object paths may not: "org.my-app.Main" becomes
    // "/org/my_app/Main".
    path.replace(u'.', u'/').replace(u'-', u'_');
    return path;
}

bool ApplicationService::ownedElsewhere() const
{
    if (!m_bus.isConnected() || !m_bus.interface())
        return false;
    const QDBusReply<QString> owner = m_bus.interface()->serviceOwner(m_appID);
    // The owner is a unique name such as ":1.42", and the reply is an error when nobody has the
    // name. Comparing with baseService keeps a name held by this very connection from counting as
    // another process.
    return owner.isValid() && !owner.value().isEmpty() && owner.value() != m_bus.baseService();
}

bool ApplicationService::exportObject()
{
    if (m_exported)
        return true;
    // A failure leaves the flag false, so a later call tries again and the destructor has nothing
    // to unregister.
    m_exported = m_bus.isConnected() && m_bus.registerObject(objectPath(m_appID), this, QDBusConnection::ExportAdaptors);
    if (!m_exported && m_bus.isConnected())
        qCWarning(lcApplication) << "application object could not be exported:" << m_bus.lastError().message();
    return m_exported;
}

bool ApplicationService::claimName()
{
    if (!m_bus.isConnected())
        return false;
    m_named = m_bus.registerService(m_appID);
    if (!m_named)
        qCInfo(lcApplication) << "bus name" << m_appID << "is taken:" << m_bus.lastError().message();
    return m_named;
}

bool ApplicationService::handOver(const QStringList &links, const QVariantMap &platformData, int timeoutMs)
{
    // Method and arguments must match the adaptor's slots: no links gives Activate(platformData),
    // one link gives Open([link], platformData).
    QDBusMessage message = QDBusMessage::createMethodCall(m_appID, objectPath(m_appID), applicationInterface,
                                                          links.isEmpty() ? QStringLiteral("Activate")
                                                                          : QStringLiteral("Open"));
    if (links.isEmpty())
        message << platformData;
    else
        message << links << platformData;
    // Blocks the calling thread for up to timeoutMs; a timeout also comes back as an ErrorMessage.
    const QDBusMessage reply = m_bus.call(message, QDBus::Block, timeoutMs);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        qCWarning(lcApplication) << "the running Kavira did not take the start over:" << reply.errorMessage();
        return false;
    }
    return true;
}

QVariantMap ApplicationService::platformDataFromEnvironment()
{
    QVariantMap data;
    // An unset variable reads as empty, so its key is left out instead of being sent blank.
    if (const QByteArray token = qgetenv("XDG_ACTIVATION_TOKEN"); !token.isEmpty())
        data.insert(QStringLiteral("activation-token"), QString::fromUtf8(token));
    if (const QByteArray id = qgetenv("DESKTOP_STARTUP_ID"); !id.isEmpty())
        data.insert(QStringLiteral("desktop-startup-id"), QString::fromUtf8(id));
    return data;
}

} // namespace kavira

#include "ApplicationService.moc"
