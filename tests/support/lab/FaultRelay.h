#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <vector>

namespace kavira::testlab {

// A TCP relay on 127.0.0.1 between a client and a server that can fail the
// way real paths do: pass bytes, swallow them without closing (a NAT that
// forgot the connection, a sleeping laptop's peer), close, or delay them.
// It relays bytes, so TLS and WebSocket pass through untouched.
class FaultRelay : public QObject {
    Q_OBJECT

public:
    enum class Mode {
        Pass,      // bytes go through; a connection made in another mode stays as it was
        Blackhole, // every connection, open or new, goes silent both ways and stays open
        Close,     // every connection is closed, a new one at once
        Delay,     // bytes of new and open connections go through after the delay
    };

    explicit FaultRelay(quint16 targetPort, QObject *parent = nullptr);
    ~FaultRelay() override;

    [[nodiscard]] bool start();
    [[nodiscard]] quint16 port() const { return m_server.serverPort(); }
    void setMode(Mode mode, int delayMs = 0);
    [[nodiscard]] Mode mode() const { return m_mode; }

    [[nodiscard]] int accepted() const { return m_accepted; }
    [[nodiscard]] int open() const;

private:
    struct Link;
    void accept();
    void forward(Link &link, QTcpSocket &from, QTcpSocket &to);
    void passClose(Link &link, QTcpSocket &from, QTcpSocket &to);
    void closeLink(Link &link);

    quint16 m_target;
    QTcpServer m_server;
    Mode m_mode = Mode::Pass;
    int m_delayMs = 0;
    int m_accepted = 0;
    std::vector<std::unique_ptr<Link>> m_links;
};

} // namespace kavira::testlab
