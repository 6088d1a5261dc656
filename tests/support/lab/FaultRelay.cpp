/*
 * Pairs an accepted client socket with a second socket connected to the target port and copies
 * bytes between them as they arrive. The delay is looked up for each chunk, but silence and
 * closing are stored in the link, so they outlast a change back to Pass. Links stay in m_links
 * until the relay is destroyed, closed ones too, because signal handlers and delayed writes hold
 * references to them.
 */
#include "tests/support/lab/FaultRelay.h"

#include <QHostAddress>
#include <QTimer>

namespace kavira::testlab {

// The two sockets of one relayed connection and its state. It lives behind a unique_ptr so that
// its address stays the same when the vector grows.
struct FaultRelay::Link {
    std::unique_ptr<QTcpSocket> client;
    std::unique_ptr<QTcpSocket> server;
    bool silent = false; // swallowed for good: a dead path does not come back
    bool closed = false;
};

FaultRelay::FaultRelay(quint16 targetPort, QObject *parent)
    : QObject(parent)
    , m_target(targetPort)
{
    connect(&m_server, &QTcpServer::newConnection, this, &FaultRelay::accept);
}

FaultRelay::~FaultRelay()
{
    // Destroying a connected socket can emit disconnected, so the handlers are detached first;
    // they would otherwise run on links that are being freed.
    for (auto &link : m_links) {
        link->client->disconnect(this);
        link->server->disconnect(this);
    }
}

bool FaultRelay::start()
{
    // Port 0 lets the system choose a free port, which port() then reports.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

int FaultRelay::open() const
{
    int count = 0;
    for (const auto &link : m_links)
        count += link->closed ? 0 : 1;
    return count;
}

void FaultRelay::setMode(Mode mode, int delayMs)
{
    m_mode = mode;
    m_delayMs = delayMs;
    for (auto &link : m_links) {
        if (link->closed)
            continue;
        if (mode == Mode::Blackhole)
            link->silent = true;
        else if (mode == Mode::Close)
            closeLink(*link);
    }
}

void FaultRelay::accept()
{
    // One signal can stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket *accepted = m_server.nextPendingConnection()) {
        ++m_accepted;
        auto link = std::make_unique<Link>();
        link->client.reset(accepted);
        // QTcpServer is the parent of the sockets it hands out; clearing that leaves the
        // unique_ptr as the sole owner.
        accepted->setParent(nullptr);
        link->server = std::make_unique<QTcpSocket>();
        Link &current = *link;
        m_links.push_back(std::move(link));
        // The client is accepted and then cut off; no connection to the target is tried.
        if (m_mode == Mode::Close) {
            closeLink(current);
            continue;
        }
        current.silent = m_mode == Mode::Blackhole;
        QTcpSocket &client = *current.client;
        QTcpSocket &server = *current.server;
        connect(&client, &QTcpSocket::readyRead, this, [this, &current, &client, &server] { forward(current, client, server); });
        connect(&server, &QTcpSocket::readyRead, this, [this, &current, &server, &client] { forward(current, server, client); });
        // A silent link hides the other side's close too: that is what a dead path does.
        connect(&client, &QTcpSocket::disconnected, this, [this, &current, &client, &server] {
            if (!current.silent)
                passClose(current, client, server);
        });
        connect(&server, &QTcpSocket::disconnected, this, [this, &current, &server, &client] {
            if (!current.silent)
                passClose(current, server, client);
        });
        // Bytes the client sends before the server side is up wait in its buffer.
        connect(&server, &QTcpSocket::connected, this, [this, &current, &client, &server] { forward(current, client, server); });
        server.connectToHost(QHostAddress::LocalHost, m_target);
    }
}

void FaultRelay::forward(Link &link, QTcpSocket &from, QTcpSocket &to)
{
    if (link.closed)
        return;
    if (link.silent) {
        // The bytes are read and dropped so that they do not pile up in the socket's buffer.
        from.readAll();
        return;
    }
    // Nothing is read here, so the bytes stay in the buffer of from until a later call finds the
    // other side connected.
    if (to.state() != QAbstractSocket::ConnectedState)
        return;
    const QByteArray bytes = from.readAll();
    if (bytes.isEmpty())
        return;
    if (m_mode != Mode::Delay || m_delayMs <= 0) {
        to.write(bytes);
        return;
    }
    // Equal delays keep the order of the chunks.
    QPointer<QTcpSocket> target(&to);
    // The link is checked again when the timer fires: with a delay of 200 ms, a chunk is dropped
    // if its link went silent after 50 ms. Passing this as context cancels the timer when the
    // relay goes away.
    QTimer::singleShot(m_delayMs, this, [target, bytes, &link] {
        if (target && !link.closed && !link.silent)
            target->write(bytes);
    });
}

void FaultRelay::passClose(Link &link, QTcpSocket &from, QTcpSocket &to)
{
    // What the closing side sent last (an unregistration, a close frame)
    // still reaches the other side before its close.
    forward(link, from, to);
    // The link is marked and detached first, so the other side's own disconnected signal does not
    // lead back here. disconnectFromHost still sends what was already written to that socket.
    link.closed = true;
    link.client->disconnect(this);
    link.server->disconnect(this);
    to.disconnectFromHost();
}

void FaultRelay::closeLink(Link &link)
{
    if (link.closed)
        return;
    link.closed = true;
    link.client->disconnect(this);
    link.server->disconnect(this);
    // Unlike disconnectFromHost, abort throws away unsent bytes and closes at once.
    link.client->abort();
    link.server->abort();
}

} // namespace kavira::testlab
