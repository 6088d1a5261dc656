/*
 * Joins a D-Bus service to a loopback HTTP listener. A connector registers through the adaptor and
 * is told its endpoint in a separate call back; while its token stays registered, a POST to that
 * endpoint is recorded and passed on as a Message call. The registration list links the two sides:
 * the token in the URL selects the bus service to call.
 */
#include "lab/push/PushDistributor.h"

#include <QDBusAbstractAdaptor>
#include <QDBusMessage>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QTimer>

namespace kavira::lab {

namespace {

const QString distributorPath = QStringLiteral("/org/unifiedpush/Distributor");
const QString connectorPath = QStringLiteral("/org/unifiedpush/Connector");
const QString connectorInterface = QStringLiteral("org.unifiedpush.Connector1");

class Distributor1 : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.unifiedpush.Distributor1")

public:
    explicit Distributor1(PushDistributor *owner) : QDBusAbstractAdaptor(owner), m_owner(owner) {}

public slots:
    // QtDBus treats the non-const reference as an output, so the reply carries the returned result
    // followed by reason.
    QString Register(const QString &service, const QString &token, const QString &description, QString &reason)
    {
        return m_owner->registerConnector(service, token, description, reason);
    }
    Q_NOREPLY void Unregister(const QString &token) { m_owner->unregisterConnector(token); }

private:
    PushDistributor *m_owner;
};

} // namespace

PushDistributor::PushDistributor(QDBusConnection bus, QString name, QObject *parent)
    : QObject(parent), m_bus(std::move(bus)), m_name(std::move(name)), m_http(std::make_unique<QHttpServer>())
{
    // The adaptor must exist before registerObject() below exports it; as a child of this object
    // it is deleted with it.
    new Distributor1(this);
    m_http->route(QStringLiteral("/push/<arg>"), QHttpServerRequest::Method::Post,
                  [this](const QString &token, const QHttpServerRequest &request) {
                      if (!find(token))
                          return QHttpServerResponse(QHttpServerResponse::StatusCode::NotFound);
                      // Recorded before the signal, so a slot on posted() already finds the body
                      // in posts(). The 201 below says that the token was known, not that the
                      // connector took the message.
                      m_posts << request.body();
                      emit posted(request.body());
                      deliver(token, request.body());
                      return QHttpServerResponse(QHttpServerResponse::StatusCode::Created);
                  });
    // Port 0 lets the system pick a free one; a failed listen leaves m_port at 0, which
    // isRunning() checks.
    m_port = m_http->listen(QHostAddress::LocalHost, 0);
    // The object is exported before the name is claimed, so a client that sees the name finds the
    // object behind it.
    m_owned = m_bus.registerObject(distributorPath, this, QDBusConnection::ExportAdaptors)
              && m_bus.registerService(busName());
}

PushDistributor::~PushDistributor() { release(); }

QString PushDistributor::busName() const { return QStringLiteral("org.unifiedpush.Distributor.") + m_name; }

QString PushDistributor::endpointFor(const QString &token) const
{
    // The token is filled in last, so a percent sign inside it is not taken for a place marker.
    // The path must match the route set in the constructor.
    return QStringLiteral("http://127.0.0.1:%1/push/%2").arg(m_port).arg(token);
}

// The result points into m_registrations and holds only until that list changes.
const PushDistributor::Registration *PushDistributor::find(const QString &token) const
{
    for (const Registration &registration : m_registrations)
        if (registration.token == token)
            return &registration;
    return nullptr;
}

QString PushDistributor::registerConnector(const QString &service, const QString &token, const QString &description,
                                           QString &reason)
{
    if (m_refusing || token.isEmpty()) {
        reason = QStringLiteral("INTERNAL_ERROR");
        return QStringLiteral("REGISTRATION_FAILED");
    }
    // A repeated token keeps its first entry, yet is answered with success and another
    // NewEndpoint.
    if (!find(token))
        m_registrations << Registration{service, token, description};
    // The endpoint follows the reply, as a distributor's would.
    QTimer::singleShot(0, this, [this, service, token] {
        sendToConnector(service, QStringLiteral("NewEndpoint"), {token, endpointFor(token)});
        emit registered(token);
    });
    return QStringLiteral("REGISTRATION_SUCCEEDED");
}

void PushDistributor::unregisterConnector(const QString &token)
{
    const Registration *registration = find(token);
    if (!registration)
        return;
    // Copied out first, because removeIf() invalidates the pointer from find().
    const QString service = registration->service;
    m_registrations.removeIf([&](const Registration &r) { return r.token == token; });
    m_unregistrations << token;
    sendToConnector(service, QStringLiteral("Unregistered"), {token});
}

void PushDistributor::dropRegistration(const QString &token) { unregisterConnector(token); }

void PushDistributor::release()
{
    // Lets the destructor call this again after an explicit release.
    if (!m_owned)
        return;
    m_owned = false;
    m_bus.unregisterService(busName());
    m_bus.unregisterObject(distributorPath);
}

void PushDistributor::deliver(const QString &token, const QByteArray &body)
{
    const Registration *registration = find(token);
    if (!registration)
        return;
    // One counter serves all tokens, so the ids run m1, m2, m3 across connectors.
    sendToConnector(registration->service, QStringLiteral("Message"),
                    {token, body, QStringLiteral("m%1").arg(++m_messages)});
}

void PushDistributor::sendToConnector(const QString &service, const QString &method, const QVariantList &arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, connectorPath, connectorInterface, method);
    call.setArguments(arguments);
    call.setAutoStartService(true);
    // send() does not wait for a reply, so the HTTP answer does not depend on the connector.
    m_bus.send(call);
}

} // namespace kavira::lab

#include "PushDistributor.moc"
