/*
 * Speaks SIP over a WebSocket, building its messages as plain text. Arriving messages are parsed
 * and queued in m_received; next and its variants take them from the front until one matches,
 * while waitUntil keeps the event loop running so that more can come in. The socket has to be open
 * before anything is sent, and registerUser has to run before response, which quotes the contact
 * made there.
 */
#include "tests/support/lab/SipClient.h"

#include "sip/Digest.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QNetworkRequest>
#include <QTimer>
#include <QWebSocketHandshakeOptions>

namespace kavira::testlab {

SipClient::SipClient(QObject *parent)
    : QObject(parent)
{
    QObject::connect(&m_socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
        // A double CRLF is a keep-alive ping and is answered with a single CRLF. Neither is a SIP
        // message, so neither may reach the queue.
        if (text == QLatin1String("\r\n\r\n")) {
            m_socket.sendTextMessage(QStringLiteral("\r\n"));
            return;
        }
        if (!text.trimmed().isEmpty())
            m_received.append(SIPMessage::parse(text));
    });
}

// The condition is tested before the deadline, so a time-out of 0 still gives it one look. Slots
// and other timers run inside this call, so state can change under the caller while it waits.
bool SipClient::waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // Block until something happens rather than spin (the server and the
    // agents under test share the machine's cores), and look again after
    // every event so that no latency is added; the tick bounds the wait.
    QTimer tick;
    // Without the timer a quiet event loop could sleep past the deadline. With it, the wait
    // overruns by about 5 ms, plus whatever time the handlers take.
    tick.start(5);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

bool SipClient::open(const QUrl &url, const NetworkConfig &network, int timeoutMs)
{
    // The TLS settings must be in place before open, which starts the handshake with them.
    m_socket.setSslConfiguration(network.sslConfiguration());
    QWebSocketHandshakeOptions handshake;
    // SIP over WebSocket requires this subprotocol to be offered, and a server may refuse the
    // handshake without it.
    handshake.setSubprotocols({QStringLiteral("sip")});
    m_socket.open(QNetworkRequest(url), handshake);
    return waitUntil([this] { return m_socket.state() == QAbstractSocket::ConnectedState; }, timeoutMs);
}

void SipClient::close()
{
    m_socket.close();
}

void SipClient::send(const QString &text)
{
    m_socket.sendTextMessage(text);
}

SIPMessage SipClient::next(const std::function<bool(const SIPMessage &)> &wanted, int timeoutMs)
{
    SIPMessage found;
    const bool ok = waitUntil([&] {
        // Messages that do not match are gone for good: if a 180 and a 200 are queued and the 200
        // is wanted, the 180 cannot be asked for later. Those behind the match stay queued.
        while (!m_received.isEmpty()) {
            SIPMessage message = m_received.takeFirst();
            // With no filter given, the first message is taken.
            if (!wanted || wanted(message)) {
                found = std::move(message);
                return true;
            }
        }
        return false;
    }, timeoutMs);
    return ok ? found : SIPMessage{};
}

SIPMessage SipClient::nextRequest(const QString &method, int timeoutMs)
{
    return next([&](const SIPMessage &m) { return !m.isResponse() && m.method() == method; }, timeoutMs);
}

SIPMessage SipClient::nextFinal(const QString &method, int timeoutMs)
{
    return next([&](const SIPMessage &m) { return m.isResponse() && m.statusCode() >= 200 && m.method() == method; },
                timeoutMs);
}

bool SipClient::registerUser(const QString &user, const QString &domain, const QString &password, int expires)
{
    m_user = user;
    m_domain = domain;
    // Made once and kept, so that a refresh, or a removal with expires 0, refers to the same
    // binding instead of adding another.
    if (m_contact.isEmpty()) {
        m_contact = QStringLiteral("<sip:%1@%2.invalid;transport=ws>").arg(user, newToken().left(12));
        m_callID = newToken();
    }
    const QString tag = newToken();
    QString challenge;
    // The first round carries no credentials and usually draws a 401 with a challenge, which the
    // second round answers. A second 401, as for a wrong password, ends the loop with false.
    for (int attempt = 0; attempt < 2; ++attempt) {
        QString text = QStringLiteral("REGISTER sip:%1 SIP/2.0\r\n").arg(domain);
        // A new branch makes the second attempt a new transaction; with the old one the server
        // would take it for a retransmission.
        text += QStringLiteral("Via: SIP/2.0/WSS %1.invalid;branch=z9hG4bK%2\r\n").arg(newToken(), newToken());
        text += QStringLiteral("Max-Forwards: 70\r\n");
        text += QStringLiteral("From: <sip:%1@%2>;tag=%3\r\n").arg(user, domain, tag);
        text += QStringLiteral("To: <sip:%1@%2>\r\n").arg(user, domain);
        text += QStringLiteral("Call-ID: %1\r\n").arg(m_callID);
        // The number keeps rising across attempts and later calls, as a registrar expects under
        // one Call-ID.
        text += QStringLiteral("CSeq: %1 REGISTER\r\n").arg(m_seq++);
        text += QStringLiteral("Contact: %1\r\n").arg(m_contact);
        text += QStringLiteral("Expires: %1\r\n").arg(expires);
        if (!challenge.isEmpty())
            text += QStringLiteral("Authorization: ") + digest(challenge, QStringLiteral("REGISTER"), QStringLiteral("sip:") + domain, user, password) + QStringLiteral("\r\n");
        text += QStringLiteral("Content-Length: 0\r\n\r\n");
        send(text);
        const SIPMessage answer = nextFinal(QStringLiteral("REGISTER"));
        const int code = answer.statusCode();
        if (code >= 200 && code < 300)
            return true;
        if (code != 401)
            return false;
        challenge = answer.header(QStringLiteral("WWW-Authenticate"));
    }
    return false;
}

// Only builds the text; the caller sends it. The headers copied from the request let the other
// side match the response to its transaction and dialog.
QString SipClient::response(const SIPMessage &request, int code, const QString &reason, const QString &tag,
                            const QString &body) const
{
    QString text = QStringLiteral("SIP/2.0 %1 %2\r\n").arg(code).arg(reason);
    // The order of the Via values must be kept, because the response travels back through the
    // proxies along them.
    for (const QString &via : request.values(QStringLiteral("Via")))
        text += QStringLiteral("Via: ") + via + QStringLiteral("\r\n");
    text += QStringLiteral("From: ") + request.header(QStringLiteral("From")) + QStringLiteral("\r\n");
    QString to = request.header(QStringLiteral("To"));
    // A request inside a dialog already has a tag in To, and adding a second would break the
    // match.
    if (!to.contains(QLatin1String(";tag=")) && !tag.isEmpty())
        to += QStringLiteral(";tag=") + tag;
    text += QStringLiteral("To: ") + to + QStringLiteral("\r\n");
    text += QStringLiteral("Call-ID: ") + request.header(QStringLiteral("Call-ID")) + QStringLiteral("\r\n");
    text += QStringLiteral("CSeq: ") + request.header(QStringLiteral("CSeq")) + QStringLiteral("\r\n");
    // The other side learns from these the route for its later requests in the dialog.
    for (const QString &route : request.values(QStringLiteral("Record-Route")))
        text += QStringLiteral("Record-Route: ") + route + QStringLiteral("\r\n");
    text += QStringLiteral("Contact: ") + m_contact + QStringLiteral("\r\n");
    if (!body.isEmpty())
        text += QStringLiteral("Content-Type: application/sdp\r\n");
    // The length counts UTF-8 bytes, not characters: a body with one "é" needs two for it.
    text += QStringLiteral("Content-Length: %1\r\n\r\n").arg(body.toUtf8().size()) + body;
    return text;
}

} // namespace kavira::testlab
