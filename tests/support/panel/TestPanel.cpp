#include "tests/support/panel/TestPanel.h"

#include <QFile>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>

namespace kavira::test {

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TestPanel::TestPanel(const QString &certsDir, QObject *parent)
    : QObject(parent)
{
    const QSslCertificate certificate(readFile(certsDir + QStringLiteral("/server.pem")), QSsl::Pem);
    const QSslKey key(readFile(certsDir + QStringLiteral("/server.key")), QSsl::Rsa, QSsl::Pem);
    if (certificate.isNull() || key.isNull()) {
        qWarning("TestPanel: no server certificate or key in %s", qPrintable(certsDir));
        return;
    }
    // Requests of both listeners go into one record here, in arrival order.
    m_server = std::make_unique<lab::PanelServer>(certsDir + QStringLiteral("/server.pem"),
                                                  certsDir + QStringLiteral("/server.key"),
                                                  [this](const Request &request) { return answer(request); });
    m_server->setRecording(false);
    m_port = m_server->port();

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(certificate);
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone); // clients show no certificate
    m_raw = std::make_unique<QSslServer>();
    m_raw->setSslConfiguration(tls);
    QObject::connect(m_raw.get(), &QSslServer::pendingConnectionAvailable, this, [this] {
        while (m_raw && m_raw->hasPendingConnections())
            serveRaw(qobject_cast<QSslSocket *>(m_raw->nextPendingConnection()));
    });
    if (!m_raw->listen(QHostAddress::LocalHost, 0))
        qWarning("TestPanel: the raw listener did not start");
}

TestPanel::~TestPanel() = default;

void TestPanel::stop()
{
    m_server.reset();
    m_raw.reset();
}

// m_port outlives stop(), so a test can go on addressing the closed listener; rawHost() falls back
// to port 0.
QString TestPanel::host() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_port);
}

QString TestPanel::rawHost() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_raw ? m_raw->serverPort() : 0);
}

void TestPanel::enqueueRaw(RawReply reply)
{
    m_rawReplies.enqueue(std::move(reply));
}

// The request is stored before the signal, so a slot finds it in requests(). The signal reads the
// parameter, not the stored copy, so a slot may call clearRequests().
void TestPanel::record(Request request)
{
    m_requests.append(request);
    emit requestReceived(request.action);
}

void TestPanel::serveRaw(QSslSocket *socket)
{
    if (!socket)
        return;
    socket->setParent(this);
    QObject::connect(socket, &QSslSocket::disconnected, this, [this, socket] {
        ++m_rawClosed;
        socket->deleteLater();
    });
    // One request per connection: the head, then Content-Length bytes of body.
    auto buffer = std::make_shared<QByteArray>();
    // readyRead may bring any fragment of the request, so the bytes gather in the shared buffer
    // and parsing starts again from the top until head and body are complete.
    QObject::connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer] {
        buffer->append(socket->readAll());
        const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
        Request request;
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name.compare("content-length", Qt::CaseInsensitive) == 0)
                length = value.toLongLong();
        }
        // The 4 is the blank line's \r\n\r\n: a head of 120 bytes with Content-Length 30 is
        // complete at 154. Without that header the body counts as empty.
        if (buffer->size() < headEnd + 4 + length)
            return;
        const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
        // The endpoint is the last path segment: POST /a/api.php HTTP/1.1 gives api.php. A request
        // line without a target gives an empty endpoint.
        request.endpoint = QString::fromUtf8(requestLine.value(1).mid(requestLine.value(1).lastIndexOf('/') + 1));
        request.body = buffer->mid(headEnd + 4, length);
        request.fields = lab::PanelServer::decodeForm(request.body);
        request.action = request.field(QStringLiteral("action"));
        buffer->clear();
        QObject::disconnect(socket, &QSslSocket::readyRead, socket, nullptr);
        record(std::move(request));
        // With no reply queued, all 16 bytes of the default body go out, so DropAfter then amounts
        // to a plain success.
        respondRaw(socket, m_rawReplies.isEmpty() ? RawReply{RawReply::How::DropAfter, 200, {},
                                                             QByteArrayLiteral("{\"success\":true}"), 16}
                                                  : m_rawReplies.dequeue());
    });
}

void TestPanel::respondRaw(QSslSocket *socket, const RawReply &reply)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " Reply\r\n"
                      "Content-Type: application/json\r\nConnection: close\r\n";
    for (const QByteArray &cookie : reply.setCookies)
        head += "Set-Cookie: " + cookie + "\r\n";
    const bool streaming = reply.how == RawReply::How::Stream;
    // DropAfter and Drip announce the whole body: with a 16-byte body and sentBytes 5, the client
    // is promised 16 and receives 5 before the close.
    if (streaming && reply.chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else
        head += "Content-Length: " + QByteArray::number(streaming ? reply.streamBytes : reply.body.size()) + "\r\n";
    socket->write(head + "\r\n");

    switch (reply.how) {
    case RawReply::How::DropAfter:
        socket->write(reply.body.left(reply.sentBytes));
        socket->flush();
        socket->disconnectFromHost();
        return;
    case RawReply::How::Drip: {
        // The timer is the socket's child and dies with it if the client leaves early. At 300 ms,
        // 16 bytes take about 4.8 s and the next tick closes the connection.
        auto *timer = new QTimer(socket);
        auto next = std::make_shared<qsizetype>(0);
        QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, next, body = reply.body] {
            if (*next >= body.size()) {
                timer->stop();
                socket->disconnectFromHost();
                return;
            }
            socket->write(body.mid((*next)++, 1));
        });
        timer->start(reply.dripMs);
        return;
    }
    case RawReply::How::Stream: {
        // Refill while the client keeps reading; stop at the announced size.
        auto left = std::make_shared<qint64>(reply.streamBytes);
        const bool chunked = reply.chunked;
        auto refill = [socket, left, chunked] {
            static const QByteArray filler(64 * 1024, 'x');
            // Refilling pauses once 256 KiB wait unsent, plain and encrypted counted together, so
            // a client that stops reading halts the stream instead of filling memory.
            while (*left > 0 && socket->encryptedBytesToWrite() + socket->bytesToWrite() < 256 * 1024) {
                // The last piece may be shorter: 100000 bytes go as 65536 and 34464, with chunk
                // sizes 10000 and 86a0 in hex.
                const QByteArray piece = filler.left(static_cast<qsizetype>(std::min<qint64>(*left, filler.size())));
                *left -= piece.size();
                socket->write(chunked ? QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n" : piece);
            }
            // The empty chunk ends a chunked body. Setting left to -1 keeps later
            // encryptedBytesWritten signals from sending it twice.
            if (*left == 0 && chunked) {
                socket->write("0\r\n\r\n");
                *left = -1;
            }
        };
        QObject::connect(socket, &QSslSocket::encryptedBytesWritten, socket, refill);
        refill();
        return;
    }
    }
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

TestPanel::Reply TestPanel::answer(const Request &request)
{
    record(request);
    auto queue = m_queues.find(request.action);
    // A drained queue stays in the hash, hence the isEmpty() test: after two queued replies, a
    // third request for the action gets its default.
    if (queue != m_queues.end() && !queue->isEmpty())
        return queue->dequeue();
    return m_defaults.value(request.action, Reply{});
}

} // namespace kavira::test
