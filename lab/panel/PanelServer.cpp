/*
 * Runs an HTTPS listener on the loopback address and turns each POST under /panel/customer/ into a
 * Request for a handler function. The constructor loads the certificate, sets the route and starts
 * listening, leaving the port at 0 and an error text if that fails. For each request, answer()
 * decodes the form, records it, emits a signal and calls the handler, whose Reply the route then
 * converts to an HTTP response.
 */
#include "lab/panel/PanelServer.h"

#include <QFile>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>

namespace kavira::lab {

namespace {

// An unreadable file gives empty bytes, which the constructor then sees as a null certificate or
// key.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Splits on '&' and '=' before percent-decoding, so an encoded %26 or %3D stays part of its value.
// "a=1&b&c=x=y" gives a: "1", b: "" and c: "x=y", as the first '=' divides name from value. Order
// and duplicates are kept.
QList<QPair<QString, QString>> PanelServer::decodeForm(const QByteArray &body)
{
    QList<QPair<QString, QString>> fields;
    // Splitting an empty body would yield one empty piece, and so a field with no name.
    if (body.isEmpty())
        return fields;
    // A literal '+' stays a plus: the client writes spaces as %20, and a test
    // must see it if it did not.
    for (const QByteArray &pair : body.split('&')) {
        const qsizetype eq = pair.indexOf('=');
        const QByteArray name = eq < 0 ? pair : pair.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        fields.append({QString::fromUtf8(QByteArray::fromPercentEncoding(name)),
                       QString::fromUtf8(QByteArray::fromPercentEncoding(value))});
    }
    return fields;
}

QByteArray PanelServer::Request::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

// Tells an absent field from one sent empty, which field() can't.
bool PanelServer::Request::hasField(const QString &name) const
{
    for (const auto &[key, value] : fields)
        if (key == name)
            return true;
    return false;
}

// When a name occurs more than once, the first value counts.
QString PanelServer::Request::field(const QString &name) const
{
    for (const auto &[key, value] : fields)
        if (key == name)
            return value;
    return {};
}

QStringList PanelServer::Request::fieldNames() const
{
    QStringList names;
    for (const auto &field : fields)
        names.append(field.first);
    return names;
}

QByteArray PanelServer::Request::cookie(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare("Cookie", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray &pair : value.split(';')) {
            const QByteArray trimmed = pair.trimmed();
            // The '=' belongs to the comparison: without it, a cookie whose longer name starts the
            // same way would match. The value runs to the next ';' and may contain further '='
            // signs.
            if (trimmed.startsWith(name + '='))
                return trimmed.mid(name.size() + 1);
        }
    }
    return {};
}

PanelServer::PanelServer(const QString &certificateFile, const QString &keyFile, Handler handler, quint16 port,
                         QObject *parent)
    : QObject(parent), m_server(std::make_unique<QHttpServer>()), m_handler(std::move(handler))
{
    const QSslCertificate certificate(readFile(certificateFile), QSsl::Pem);
    // The key must be RSA in PEM form; one of another type loads as null and ends in the error
    // below.
    const QSslKey key(readFile(keyFile), QSsl::Rsa, QSsl::Pem);
    if (certificate.isNull() || key.isNull()) {
        m_error = QStringLiteral("no server certificate or key: ") + certificateFile;
        return;
    }
    // TLS has to be set up before listen(), so that the port speaks HTTPS from the first
    // connection.
    m_server->sslSetup(certificate, key);
    m_server->route(QStringLiteral("/panel/customer/<arg>"), QHttpServerRequest::Method::Post,
                    [this](const QString &endpoint, const QHttpServerRequest &request) {
                        const Reply reply = answer(endpoint, request);
                        QHttpServerResponse response(QByteArrayLiteral("application/json"), reply.body,
                                                     static_cast<QHttpServerResponse::StatusCode>(reply.status));
                        // The response keeps repeated fields newest first; add
                        // them backwards so they go out in the given order.
                        for (auto it = reply.setCookies.crbegin(); it != reply.setCookies.crend(); ++it)
                            response.addHeader(QByteArrayLiteral("Set-Cookie"), *it);
                        return response;
                    });
    m_port = m_server->listen(QHostAddress::LocalHost, port);
    if (m_port == 0)
        m_error = port ? QStringLiteral("port %1 is in use").arg(port) : QStringLiteral("no free port");
}

// Defined here because the header only declares QHttpServer, and destroying the unique_ptr needs
// the complete type.
PanelServer::~PanelServer() = default;

// Recorded requests survive, so they can still be read afterwards. A second call does nothing.
void PanelServer::stop()
{
    m_server.reset();
}

QString PanelServer::host() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_port);
}

PanelServer::Reply PanelServer::json(const QJsonObject &object, int status, QList<QByteArray> setCookies)
{
    return Reply{status, std::move(setCookies), QJsonDocument(object).toJson(QJsonDocument::Compact)};
}

PanelServer::Reply PanelServer::refusal(const QString &message, int status)
{
    return json(QJsonObject{{QStringLiteral("success"), false}, {QStringLiteral("message"), message}}, status);
}

QList<PanelServer::Request> PanelServer::requests(const QString &action) const
{
    QList<Request> matching;
    for (const Request &request : m_requests)
        if (request.action == action)
            matching.append(request);
    return matching;
}

QStringList PanelServer::actions() const
{
    QStringList names;
    for (const Request &request : m_requests)
        names.append(request.action);
    return names;
}

// The endpoint comes from the path, the action from the body's "action" field, empty if it isn't
// there. The request is recorded before the handler runs, so refused and unknown actions appear in
// the record too.
PanelServer::Reply PanelServer::answer(const QString &endpoint, const QHttpServerRequest &request)
{
    Request recorded;
    recorded.endpoint = endpoint;
    recorded.headers = request.headers();
    recorded.body = request.body();
    recorded.fields = decodeForm(recorded.body);
    recorded.action = recorded.field(QStringLiteral("action"));
    if (m_recording)
        m_requests.append(recorded);
    // Directly connected slots run before the handler, so at this point the request has no answer
    // yet.
    emit requestReceived(recorded.action);
    // Without a handler, every request gets the default Reply: status 200 and success true.
    return m_handler ? m_handler(recorded) : Reply{};
}

} // namespace kavira::lab
