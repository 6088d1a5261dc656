#pragma once

#include "lab/panel/PanelServer.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QQueue>
#include <QString>

#include <memory>

namespace kavira::test {

// A stand-in for the exchange's web panel: the local exchange's panel server
// (real HTTPS on 127.0.0.1, free port, the test certificate authority's
// server certificate) answering from a script. Each action answers with the
// next scripted reply of its queue, else its default, else {"success":true}.
// Every request is recorded.
class TestPanel : public QObject
{
    Q_OBJECT
public:
    using Reply = lab::PanelServer::Reply;
    using Request = lab::PanelServer::Request;

    // certsDir holds server.pem and server.key.
    explicit TestPanel(const QString &certsDir, QObject *parent = nullptr);
    ~TestPanel() override;

    [[nodiscard]] bool isListening() const { return m_server->isListening(); }
    [[nodiscard]] quint16 port() const { return m_server->port(); }
    // "127.0.0.1:port", the panel host to configure.
    [[nodiscard]] QString host() const { return m_server->host(); }

    // The panel goes away: the listener and every open connection close, so
    // later requests find nobody.
    void stop() { m_server->stop(); }

    void enqueue(const QString &action, Reply reply);
    void setDefault(const QString &action, Reply reply);
    [[nodiscard]] static Reply json(const QJsonObject &object, int status = 200, QList<QByteArray> setCookies = {})
    {
        return lab::PanelServer::json(object, status, std::move(setCookies));
    }

    [[nodiscard]] const QList<Request> &requests() const { return m_server->requests(); }
    [[nodiscard]] QList<Request> requests(const QString &action) const { return m_server->requests(action); }
    [[nodiscard]] QStringList actions() const { return m_server->actions(); }
    void clearRequests() { m_server->clearRequests(); }

signals:
    void requestReceived(const QString &action);

private:
    Reply answer(const Request &request);

    std::unique_ptr<lab::PanelServer> m_server;
    QHash<QString, QQueue<Reply>> m_queues;
    QHash<QString, Reply> m_defaults;
};

} // namespace kavira::test
