#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QHttpServer;
class QHttpServerRequest;

namespace kavira::lab {

// The exchange's web panel as seen on the wire: HTTPS on 127.0.0.1 with a
// server certificate of ours, form-encoded POSTs to /panel/customer/<file>,
// JSON replies. What each action answers is the handler's business; every
// request is recorded in arrival order.
class PanelServer : public QObject
{
    Q_OBJECT
public:
    struct Reply {
        int status = 200;
        QList<QByteArray> setCookies; // one Set-Cookie field each
        QByteArray body = QByteArrayLiteral("{\"success\":true}");
    };

    struct Request {
        QString endpoint;
        QString action;
        QList<QPair<QByteArray, QByteArray>> headers; // as received, in order
        QList<QPair<QString, QString>> fields;        // decoded, in body order
        QByteArray body;                              // raw

        [[nodiscard]] QByteArray header(const QByteArray &name) const;
        [[nodiscard]] bool hasField(const QString &name) const;
        [[nodiscard]] QString field(const QString &name) const;
        [[nodiscard]] QStringList fieldNames() const;
        // The value of one cookie of the Cookie header, empty when absent.
        [[nodiscard]] QByteArray cookie(const QByteArray &name) const;
    };

    using Handler = std::function<Reply(const Request &)>;

    // Listens on 127.0.0.1:port (0: a free one). isListening() tells whether
    // that worked; errorText() says why not.
    PanelServer(const QString &certificateFile, const QString &keyFile, Handler handler, quint16 port = 0,
                QObject *parent = nullptr);
    ~PanelServer() override;

    [[nodiscard]] bool isListening() const { return m_port != 0; }
    [[nodiscard]] quint16 port() const { return m_port; }
    // "127.0.0.1:port", the panel host to configure.
    [[nodiscard]] QString host() const;
    [[nodiscard]] QString errorText() const { return m_error; }

    // The panel goes away: the listener and every open connection close.
    void stop();

    [[nodiscard]] static Reply json(const QJsonObject &object, int status = 200, QList<QByteArray> setCookies = {});
    // The refusal every panel action may answer: success false and a text.
    [[nodiscard]] static Reply refusal(const QString &message, int status = 200);
    [[nodiscard]] static QList<QPair<QString, QString>> decodeForm(const QByteArray &body);

    [[nodiscard]] const QList<Request> &requests() const { return m_requests; }
    [[nodiscard]] QList<Request> requests(const QString &action) const;
    [[nodiscard]] QStringList actions() const;
    void clearRequests() { m_requests.clear(); }
    // A long-running panel keeps no record of what it was sent.
    void setRecording(bool on) { m_recording = on; }

signals:
    void requestReceived(const QString &action);

private:
    Reply answer(const QString &endpoint, const QHttpServerRequest &request);

    std::unique_ptr<QHttpServer> m_server;
    Handler m_handler;
    quint16 m_port = 0;
    QString m_error;
    QList<Request> m_requests;
    bool m_recording = true;
};

} // namespace kavira::lab
