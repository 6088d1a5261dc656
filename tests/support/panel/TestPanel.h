#pragma once

#include "lab/panel/PanelServer.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QQueue>
#include <QString>

#include <memory>

class QHttpServer;
class QHttpServerRequest;
class QSslServer;
class QSslSocket;

namespace kavira::test {

// An in-process stand-in for the exchange's web panel: the local exchange's
// panel server (real HTTPS on 127.0.0.1, free port, the test certificate
// authority's server certificate) answering from a script. Each action answers with the next scripted reply of its queue,
// else its default, else {"success":true}. Every request is recorded.
class TestPanel : public QObject
{
    Q_OBJECT
public:
    using Reply = lab::PanelServer::Reply;

    // A reply that goes wrong on the wire, served by a second listener that
    // writes HTTP/1.1 by hand (rawHost()). The head announces the body's
    // length (or chunked encoding); how much of it follows depends on how.
    struct RawReply {
        enum class How {
            DropAfter, // `sentBytes` of the body, then the connection closes
            Drip,      // one byte of the body every `dripMs`
            Stream,    // `streamBytes` of filler as fast as the client takes them
        };
        How how = How::DropAfter;
        int status = 200;
        QList<QByteArray> setCookies;
        QByteArray body = QByteArrayLiteral("{\"success\":true}");
        qsizetype sentBytes = 0;
        int dripMs = 300;
        qint64 streamBytes = 0;
        bool chunked = false; // Stream: no length announced
    };

    using Request = lab::PanelServer::Request;

    // certsDir holds server.pem and server.key.
    explicit TestPanel(const QString &certsDir, QObject *parent = nullptr);
    ~TestPanel() override;

    [[nodiscard]] bool isListening() const { return m_server && m_server->isListening(); }
    [[nodiscard]] quint16 port() const { return m_port; }
    // "127.0.0.1:port", the panel host to configure.
    [[nodiscard]] QString host() const;
    // The panel host of the raw listener; its requests are recorded with the
    // others and answered with the queued raw replies, else a plain success.
    [[nodiscard]] QString rawHost() const;
    void enqueueRaw(RawReply reply);
    // Connections the raw listener has seen close.
    [[nodiscard]] int rawConnectionsClosed() const { return m_rawClosed; }

    // The panel goes away: the listener and every open connection close, so
    // later requests find nobody.
    void stop();

    void enqueue(const QString &action, Reply reply);
    void setDefault(const QString &action, Reply reply);
    [[nodiscard]] static Reply json(const QJsonObject &object, int status = 200, QList<QByteArray> setCookies = {});

    [[nodiscard]] const QList<Request> &requests() const { return m_requests; }
    [[nodiscard]] QList<Request> requests(const QString &action) const;
    [[nodiscard]] QStringList actions() const;
    void clearRequests() { m_requests.clear(); }

signals:
    void requestReceived(const QString &action);

private:
    Reply answer(const Request &request);
    void record(Request request);
    void serveRaw(QSslSocket *socket);
    void respondRaw(QSslSocket *socket, const RawReply &reply);

    std::unique_ptr<lab::PanelServer> m_server;
    quint16 m_port = 0;
    QHash<QString, QQueue<Reply>> m_queues;
    QHash<QString, Reply> m_defaults;
    QList<Request> m_requests;
    std::unique_ptr<QSslServer> m_raw;
    QQueue<RawReply> m_rawReplies;
    int m_rawClosed = 0;
};

} // namespace kavira::test
