#include "sip/SIP.h"
#include "sip/MediaWarmUp.h"

#include <QNetworkRequest>
#include <QSslError>
#include <QUrl>
#include <QUuid>
#include <QWebSocket>
#include <QWebSocketHandshakeOptions>

namespace kavira {

namespace {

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
    socket->abort();
    socket->deleteLater();
}

SIP::SIP(QJsonObject credentials_, EventCallback event, Options options_, QObject *parent)
    : QObject(parent)
    , options(std::move(options_))
    , credentials(std::move(credentials_))
    , onEvent(std::move(event))
{
    tag = newToken();
    regCall = newToken();
    user = stringValue(credentials, "sip_username");
    domain = stringValue(credentials, "sip_domain");
    password = stringValue(credentials, "sip_password");
    contact = QStringLiteral("<sip:") + user + u'@' + newToken().left(12)
        + QStringLiteral(".invalid;transport=ws>;reg-id=1;+sip.instance=\"<urn:uuid:")
        + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(">\"");
    dialog.contact = contact;

    registrationWork.setSingleShot(true);
    registrationWork.setInterval(options.refreshMs);
    QObject::connect(&registrationWork, &QTimer::timeout, this, [this] {
        freshChallenges = 0;
        sendRegister(300);
    });
}

SIP::~SIP() = default;

void SIP::notify(const QString &name, const QString &detail)
{
    if (onEvent)
        onEvent(name, detail);
}

void SIP::connect()
{
    if (closed)
        return;
    const QJsonValue urlValue = credentials.value(QLatin1String("websocket_url"));
    if (!urlValue.isString())
        return;
    const QUrl url(urlValue.toString(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return;

    QPointer<SIP> self(this);
    notify(QStringLiteral("registering"), QString());
    if (!self || closed)
        return;
    // The media is made ready while we register, not when the user answers.
    MediaWarmUp::start(options.media.audio);

    // An earlier connection is dropped rather than left running beside the new one.
    socket.reset(new QWebSocket());
    QWebSocket *current = socket.get();
    current->setSslConfiguration(options.network.sslConfiguration());
    QObject::connect(current, &QWebSocket::connected, this, [this, current] {
        if (current != socket.get() || closed)
            return;
        freshChallenges = 0;
        certificateReported = false;
        sendRegister(300);
    });
    // Verification stays on; the user learns once why nothing connects,
    // while the attempts go on.
    QObject::connect(current, &QWebSocket::sslErrors, this, [this, current](const QList<QSslError> &errors) {
        if (current != socket.get() || closed || certificateReported)
            return;
        certificateReported = true;
        for (const QSslError &error : errors)
            qInfo("Kavira SIP certificate: %s", qPrintable(error.errorString()));
        notify(QStringLiteral("error"), QStringLiteral("Santral sunucusunun sertifikası doğrulanamadı."));
    });
    QObject::connect(current, &QWebSocket::textMessageReceived, this, [this, current](const QString &text) {
        if (current == socket.get())
            receiveText(text);
    });
    // The proxy sends a message that is not valid UTF-8 (a gateway's Latin
    // display name) as a binary frame; it is SIP all the same.
    QObject::connect(current, &QWebSocket::binaryMessageReceived, this, [this, current](const QByteArray &bytes) {
        if (current == socket.get())
            receiveText(QString::fromUtf8(bytes));
    });
    QObject::connect(current, &QWebSocket::disconnected, this, [this, current] {
        if (current == socket.get())
            socketFailed();
    });
    QObject::connect(current, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this, current](QAbstractSocket::SocketError) {
        if (current == socket.get())
            socketFailed();
    });

    QNetworkRequest request(url);
    QWebSocketHandshakeOptions handshake;
    handshake.setSubprotocols({QStringLiteral("sip")});
    current->open(request, handshake);
}

void SIP::receiveText(const QString &text)
{
    if (closed)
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
    if (socket && socket->state() == QAbstractSocket::ConnectedState)
        socket->sendTextMessage(text);
}

void SIP::dropSocket()
{
    socket.reset();
}

void SIP::socketFailed()
{
    if (closed)
        return;
    registered = false;
    dropSocket();

    QPointer<SIP> self(this);
    if (hasPeer() || invite)
        finish(QStringLiteral("failed"));
    if (!self || closed)
        return;
    notify(QStringLiteral("offline"), QString());
    if (!self || closed)
        return;
    QTimer::singleShot(options.reconnectMs, this, [this] {
        if (!socket && !closed)
            connect();
    });
}

void SIP::close()
{
    closed = true;
    registrationWork.stop();
    QPointer<SIP> self(this);
    if (!dialog.callID.isEmpty())
        hangUp();
    if (!self)
        return;
    sendRegister(0);

    if (socket && socket->state() != QAbstractSocket::ConnectedState)
        dropSocket();
    if (socket) {
        // Let the unregistration and the close frame leave before the socket
        // goes; a socket deleted at once would discard what is still buffered.
        QWebSocket *closing = socket.release();
        closing->disconnect(this);
        QObject::connect(closing, &QWebSocket::disconnected, closing, &QObject::deleteLater);
        QTimer::singleShot(5000, closing, &QObject::deleteLater);
        closing->close(QWebSocketProtocol::CloseCodeNormal);
    }
    closePeer();
}

} // namespace kavira
