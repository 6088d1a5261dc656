#include "tests/support/panel/TestPanel.h"

#include <QFile>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QSslKey>

namespace kavira::test {

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QList<QPair<QString, QString>> decodeForm(const QByteArray &body)
{
    QList<QPair<QString, QString>> fields;
    if (body.isEmpty())
        return fields;
    for (const QByteArray &pair : body.split('&')) {
        const qsizetype eq = pair.indexOf('=');
        const QByteArray name = eq < 0 ? pair : pair.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        fields.append({QString::fromUtf8(QByteArray::fromPercentEncoding(name)),
                       QString::fromUtf8(QByteArray::fromPercentEncoding(value))});
    }
    return fields;
}

} // namespace

QByteArray TestPanel::Request::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

bool TestPanel::Request::hasField(const QString &name) const
{
    for (const auto &[key, value] : fields)
        if (key == name)
            return true;
    return false;
}

QString TestPanel::Request::field(const QString &name) const
{
    for (const auto &[key, value] : fields)
        if (key == name)
            return value;
    return {};
}

QStringList TestPanel::Request::fieldNames() const
{
    QStringList names;
    for (const auto &field : fields)
        names.append(field.first);
    return names;
}

TestPanel::TestPanel(const QString &certsDir, QObject *parent)
    : QObject(parent), m_server(std::make_unique<QHttpServer>())
{
    const QSslCertificate certificate(readFile(certsDir + QStringLiteral("/server.pem")), QSsl::Pem);
    const QSslKey key(readFile(certsDir + QStringLiteral("/server.key")), QSsl::Rsa, QSsl::Pem);
    if (certificate.isNull() || key.isNull()) {
        qWarning("TestPanel: no server certificate or key in %s", qPrintable(certsDir));
        return;
    }
    m_server->sslSetup(certificate, key);
    m_server->route(QStringLiteral("/panel/customer/<arg>"), QHttpServerRequest::Method::Post,
                    [this](const QString &endpoint, const QHttpServerRequest &request) {
                        const Reply reply = answer(endpoint, request);
                        QHttpServerResponse response(QByteArrayLiteral("application/json"), reply.body,
                                                     static_cast<QHttpServerResponse::StatusCode>(reply.status));
                        // The response keeps repeated fields newest first; add
                        // them backwards so they go out in the scripted order.
                        for (auto it = reply.setCookies.crbegin(); it != reply.setCookies.crend(); ++it)
                            response.addHeader(QByteArrayLiteral("Set-Cookie"), *it);
                        return response;
                    });
    m_port = m_server->listen(QHostAddress::LocalHost, 0);
}

TestPanel::~TestPanel() = default;

void TestPanel::stop()
{
    m_server.reset();
}

QString TestPanel::host() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_port);
}

void TestPanel::enqueue(const QString &action, Reply reply)
{
    m_queues[action].enqueue(std::move(reply));
}

void TestPanel::setDefault(const QString &action, Reply reply)
{
    m_defaults.insert(action, std::move(reply));
}

TestPanel::Reply TestPanel::json(const QJsonObject &object, int status, QList<QByteArray> setCookies)
{
    return Reply{status, std::move(setCookies), QJsonDocument(object).toJson(QJsonDocument::Compact)};
}

QList<TestPanel::Request> TestPanel::requests(const QString &action) const
{
    QList<Request> matching;
    for (const Request &request : m_requests)
        if (request.action == action)
            matching.append(request);
    return matching;
}

QStringList TestPanel::actions() const
{
    QStringList names;
    for (const Request &request : m_requests)
        names.append(request.action);
    return names;
}

TestPanel::Reply TestPanel::answer(const QString &endpoint, const QHttpServerRequest &request)
{
    Request recorded;
    recorded.endpoint = endpoint;
    recorded.headers = request.headers();
    recorded.body = request.body();
    recorded.fields = decodeForm(recorded.body);
    recorded.action = recorded.field(QStringLiteral("action"));
    m_requests.append(recorded);
    emit requestReceived(recorded.action);

    auto queue = m_queues.find(recorded.action);
    if (queue != m_queues.end() && !queue->isEmpty())
        return queue->dequeue();
    return m_defaults.value(recorded.action, Reply{});
}

} // namespace kavira::test
