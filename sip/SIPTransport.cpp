/*
 * Owns the WebSocket that carries SIP and decides when it is opened, dropped and opened again.
 * connect() makes the socket and its signal handlers; a finished handshake starts the keep-alive
 * and the registration, and received text goes through receiveText() to the message handler.
 * Socket errors and missing answers both end in dropConnection(), which tells the registration and
 * the call, reports "offline" and arms the reconnect timer. Nothing here clears m_closed, while
 * m_paused lasts until the next connect() or reconnect(). Event callbacks may delete the object,
 * hence the QPointer checks.
 */
#include "sip/SIP.h"
#include "sip/MediaWarmUp.h"

#include <QNetworkRequest>

#include <algorithm>
#include <QSslError>
#include <QUrl>
#include <QUuid>
#include <QWebSocket>
#include <QWebSocketHandshakeOptions>

namespace kavira {

namespace {

// A missing key and a value of another type both give an empty string.
QString stringValue(const QJsonObject &record, const char *key)
{
    const QJsonValue value = record.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

} // namespace

void SIP::SocketDeleter::operator()(QWebSocket *socket) const
{
    // The socket may be the sender of the signal being handled right now.
    socket->disconnect();
    // The signals are cut first, so the abort cannot come back as a disconnect and count as
    // another failure.
    socket->abort();
    socket->deleteLater();
}

namespace {

SIPAccount accountOf(const QJsonObject &credentials)
{
    SIPAccount account;
    account.tag = newToken();
    account.user = stringValue(credentials, "sip_username");
    account.domain = stringValue(credentials, "sip_domain");
    account.password = stringValue(credentials, "sip_password");
    // A WebSocket client has no address others can connect to, so the host is a random name under
    // .invalid, which never resolves; the proxy reaches us over the open socket. reg-id and
    // +sip.instance identify this client across connections, so the contact is built once per
    // object.
    account.contact = QStringLiteral("<sip:") + account.user + u'@' + newToken().left(12)
        + QStringLiteral(".invalid;transport=ws>;reg-id=1;+sip.instance=\"<urn:uuid:")
        + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(">\"");
    return account;
}

} // namespace

SIP::SIP(QJsonObject credentials, EventCallback event, Options options_, QObject *parent)
    : QObject(parent)
    , options(std::move(options_))
    , m_credentials(std::move(credentials))
    , m_onEvent(std::move(event))
    , m_account(accountOf(m_credentials))
    , m_reconnectDelay(options.reconnectMs)
    , m_registration(
          m_account, [this](const QString &text) { sendFrame(text); },
          [this](const QString &name, const QString &detail) {
              // The back-off ends only when a registration succeeds. A socket that opens but does
              // not get registered keeps the longer delay.
              if (name == QLatin1String("ready"))
                  m_reconnectDelay = options.reconnectMs;
              notify(name, detail);
          },
          [this] { livenessFailed("REGISTER unanswered"); },
          {options.refreshMs, options.maxFreshChallenges, options.registerTimeoutMs})
    , m_call(*this)
{
    m_reconnect.setSingleShot(true);
    QObject::connect(&m_reconnect, &QTimer::timeout, this, [this] {
        if (!m_socket && !m_closed && !m_paused)
            connect();
    });
    m_handshake.setSingleShot(true);
    m_handshake.setInterval(options.registerTimeoutMs);
    QObject::connect(&m_handshake, &QTimer::timeout, this, [this] { livenessFailed("WebSocket handshake unanswered"); });
    m_keepAlive.setInterval(options.keepAliveMs);
    QObject::connect(&m_keepAlive, &QTimer::timeout, this, [this] { keepAlive(); });
}

SIP::~SIP() = default;

// The callback may delete this object, so connect() and dropConnection() hold a QPointer across
// the call.
void SIP::notify(const QString &name, const QString &detail)
{
    if (m_onEvent)
        m_onEvent(name, detail);
}

void SIP::connect()
{
    if (m_closed)
        return;
    // A missing or unusable URL ends here, before the "registering" event and without a retry.
    const QJsonValue urlValue = m_credentials.value(QLatin1String("websocket_url"));
    if (!urlValue.isString())
        return;
    const QUrl url(urlValue.toString(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return;

    m_reconnect.stop();
    m_paused = false;
    QPointer<SIP> self(this);
    notify(QStringLiteral("registering"), QString());
    if (!self || m_closed)
        return;
    // The media is made ready while we register, not when the user answers.
    MediaWarmUp::start(options.media.audio);

    // An earlier connection is dropped rather than left running beside the new one.
    m_socket.reset(new QWebSocket());
    // The handlers compare this pointer with m_socket, so a signal from a socket that has been
    // replaced is ignored.
    QWebSocket *current = m_socket.get();
    current->setSslConfiguration(options.network.sslConfiguration());
    QObject::connect(current, &QWebSocket::connected, this, [this, current] {
        if (current != m_socket.get() || m_closed)
            return;
        m_certificateReported = false;
        m_handshake.stop();
        m_pingOutstanding = false;
        m_keepAlive.start();
        m_registration.start();
    });
    QObject::connect(current, &QWebSocket::pong, this, [this, current] {
        if (current == m_socket.get())
            m_pingOutstanding = false;
    });
    // Verification stays on; the user learns once why nothing connects,
    // while the attempts go on.
    QObject::connect(current, &QWebSocket::sslErrors, this, [this, current](const QList<QSslError> &errors) {
        if (current != m_socket.get() || m_closed || m_certificateReported)
            return;
        m_certificateReported = true;
        for (const QSslError &error : errors)
            qInfo("Kavira SIP certificate: %s", qPrintable(error.errorString()));
        notify(QStringLiteral("error"), QStringLiteral("Santral sunucusunun sertifikası doğrulanamadı."));
    });
    QObject::connect(current, &QWebSocket::textMessageReceived, this, [this, current](const QString &text) {
        if (current == m_socket.get())
            receiveText(text);
    });
    // The proxy sends a message that is not valid UTF-8 (a gateway's Latin
    // display name) as a binary frame; it is SIP all the same.
    QObject::connect(current, &QWebSocket::binaryMessageReceived, this, [this, current](const QByteArray &bytes) {
        // Bytes that are not valid UTF-8 become replacement characters; the name suffers, but the
        // rest of the message still parses.
        if (current == m_socket.get())
            receiveText(QString::fromUtf8(bytes));
    });
    // One failure can raise both this signal and the error below. The first clears m_socket, so
    // the second no longer matches and the delay doubles once, not twice.
    QObject::connect(current, &QWebSocket::disconnected, this, [this, current] {
        if (current == m_socket.get())
            socketFailed();
    });
    QObject::connect(current, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this, current](QAbstractSocket::SocketError) {
        if (current == m_socket.get())
            socketFailed();
    });

    QNetworkRequest request(url);
    QWebSocketHandshakeOptions handshake;
    // SIP over WebSocket requires this subprotocol to be offered (RFC 7118).
    handshake.setSubprotocols({QStringLiteral("sip")});
    m_handshake.start();
    current->open(request, handshake);
}

void SIP::receiveText(const QString &text)
{
    if (m_closed)
        return;
    if (text.trimmed().isEmpty()) {
        // The peer's keep-alive ping; only the double line end is answered.
        if (text == QLatin1String("\r\n\r\n"))
            sendFrame(QStringLiteral("\r\n"));
        return;
    }
    handle(SIPMessage::parse(text));
}

void SIP::sendFrame(const QString &text)
{
    // Before the connection opens there is nobody to send to: dropped, like
    // any other failed send.
    if (m_socket && m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->sendTextMessage(text);
}

void SIP::socketFailed()
{
    // This failure waits the current delay and the next one twice that. With reconnectMs 1000 and
    // reconnectMaxMs 30000 the waits are 1, 2, 4, 8, 16 and then 30 seconds. The inner maximum
    // keeps the cap from falling below the starting delay.
    const int delay = m_reconnectDelay;
    m_reconnectDelay = std::min(delay * 2, std::max(options.reconnectMaxMs, options.reconnectMs));
    dropConnection(delay);
}

void SIP::livenessFailed(const char *what)
{
    if (m_closed || !m_socket)
        return;
    qInfo("Kavira SIP: %s, the connection is made again", what);
    // The path has been dead for a while already: the first new attempt goes at once.
    dropConnection(0);
}

void SIP::dropConnection(int reconnectDelayMs)
{
    if (m_closed)
        return;
    m_handshake.stop();
    m_keepAlive.stop();
    m_pingOutstanding = false;
    m_registration.lost();
    // Gone before the call and the event callback run, so neither can take the dead socket for a
    // live one.
    m_socket.reset();

    QPointer<SIP> self(this);
    m_call.connectionLost();
    if (!self || m_closed)
        return;
    notify(QStringLiteral("offline"), QString());
    // A paused connection still reports "offline" but is not made again.
    if (!self || m_closed || m_paused)
        return;
    m_reconnect.start(reconnectDelayMs);
}

void SIP::keepAlive()
{
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    // A ping has one interval to be answered. With keepAliveMs at 20000, a ping sent at 20 s
    // without a pong by 40 s drops the connection.
    if (m_pingOutstanding) {
        livenessFailed("keep-alive ping unanswered");
        return;
    }
    m_pingOutstanding = true;
    m_socket->ping();
}

void SIP::reconnect()
{
    if (m_closed)
        return;
    // Cleared first, since dropConnection() does not arm the reconnect timer while paused.
    m_paused = false;
    m_reconnectDelay = options.reconnectMs;
    if (m_socket)
        dropConnection(0);
    else
        connect();
}

// Tests a connection that may have died unnoticed. If the REGISTER stays unanswered for timeoutMs,
// the registration reports it and livenessFailed() makes a new connection.
void SIP::verifyConnection(int timeoutMs)
{
    if (m_closed)
        return;
    if (!m_socket) {
        m_reconnectDelay = options.reconnectMs;
        connect();
        return;
    }
    // A handshake under way has a time-out of its own.
    if (m_socket->state() == QAbstractSocket::ConnectedState)
        m_registration.refreshNow(timeoutMs);
}

void SIP::pause(int timeoutMs, std::function<void()> done)
{
    if (m_closed) {
        if (done)
            done();
        return;
    }
    // Set before the call is hung up and the socket dropped, so that neither leads to a reconnect.
    m_paused = true;
    m_reconnect.stop();
    QPointer<SIP> self(this);
    if (m_call.exists())
        m_call.hangUp();
    if (!self)
        return;
    // Without an open socket no unregistration can be sent; an attempt under way is dropped and
    // done runs at once.
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState) {
        if (m_socket)
            dropConnection(0);
        if (self && done)
            done();
        return;
    }
    // The socket stays until the server has answered or the time is up. The callback may outlive
    // this object, so it tests self before it touches a member.
    m_registration.unregister(timeoutMs, [this, self, done = std::move(done)] {
        if (self && m_socket)
            dropConnection(0);
        if (self && done)
            done();
    });
}

void SIP::close()
{
    // Set first: the timers, socket handlers and received text check it and do nothing from here
    // on.
    m_closed = true;
    m_reconnect.stop();
    m_handshake.stop();
    m_keepAlive.stop();
    QPointer<SIP> self(this);
    if (m_call.exists())
        m_call.hangUp();
    if (!self)
        return;
    // The answer is not waited for, since receiveText() ignores what arrives after closing.
    m_registration.unregister(options.registerTimeoutMs);

    if (m_socket && m_socket->state() != QAbstractSocket::ConnectedState)
        m_socket.reset();
    if (m_socket) {
        // Let the unregistration and the close frame leave before the socket
        // goes; a socket deleted at once would discard what is still buffered.
        QWebSocket *closing = m_socket.release();
        // The socket now lives on its own; its disconnect must not reach socketFailed().
        closing->disconnect(this);
        QObject::connect(closing, &QWebSocket::disconnected, closing, &QObject::deleteLater);
        // Covers a peer that does not complete the closing handshake. The socket is the timer's
        // context, so nothing fires if it has been deleted sooner.
        QTimer::singleShot(5000, closing, &QObject::deleteLater);
        closing->close(QWebSocketProtocol::CloseCodeNormal);
    }
    m_call.closeMedia();
}

} // namespace kavira
