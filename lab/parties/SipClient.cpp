/*
 * Carries SIP text over one WebSocket and turns the socket's signals into callbacks, a signal for
 * received messages and blocking waits. Incoming text is parsed once and then either drives the
 * registration under way or is queued and emitted. The callback forms of open and registerUser do
 * the work; the waiting forms start them and run the event loop in waitUntil until the result
 * shows or time runs out. A connection has to be open before anything is sent or registered.
 * Losing it ends both a pending open and a pending registration with false.
 */
#include "lab/parties/SipClient.h"

#include "sip/Digest.h"
#include "sip/SIPDialog.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QNetworkRequest>
#include <QTimer>
#include <QWebSocketHandshakeOptions>

namespace kavira::lab {

SipClient::SipClient(QObject *parent)
    : QObject(parent)
{
    QObject::connect(&m_socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
        // This keep-alive must be tested before the blank-text check below, which would otherwise
        // swallow it unanswered. A double CRLF is the peer's ping and a single CRLF the reply.
        if (text == QLatin1String("\r\n\r\n")) {
            m_socket.sendTextMessage(QStringLiteral("\r\n"));
            return;
        }
        if (text.trimmed().isEmpty())
            return;
        const SIPMessage message = SIPMessage::parse(text);
        // Only responses carrying our own Call-ID are taken, and only while a registration is
        // pending. A REGISTER response that arrives after it has ended is queued and emitted like
        // other messages.
        if (m_registration && message.isResponse() && message.method() == QLatin1String("REGISTER")
            && message.header(QStringLiteral("Call-ID")) == m_callID) {
            registration(message);
            return;
        }
        if (m_keeping)
            m_received.append(message);
        emit received(message);
    });
    m_keepAlive.setInterval(10000);
    QObject::connect(&m_keepAlive, &QTimer::timeout, this, [this] { m_socket.ping(); });
    QObject::connect(&m_socket, &QWebSocket::connected, this, [this] {
        m_keepAlive.start();
        finishOpen(true);
    });
    QObject::connect(&m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this] {
        // An error on an established connection does not settle an open; the disconnected handler
        // deals with the loss.
        if (m_socket.state() != QAbstractSocket::ConnectedState)
            finishOpen(false);
    });
    QObject::connect(&m_socket, &QWebSocket::disconnected, this, [this] {
        m_keepAlive.stop();
        // Does nothing when the open had already succeeded, because finishOpen emptied the
        // callback then.
        finishOpen(false);
        if (m_registration) {
            // The callback is moved out and the registration cleared before the call, so that the
            // callback may begin a new registration without having it wiped afterwards.
            const Done done = std::move(m_registration->done);
            m_registration.reset();
            if (done)
                done(false);
        }
    });
}

bool SipClient::waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // Block until something happens rather than spin (the server and the
    // agents under test share the machine's cores), and look again after
    // every event so that no latency is added; the tick bounds the wait.
    QTimer tick;
    // With no socket traffic, processEvents would block past the deadline; a timer event every 5
    // ms wakes it to check again.
    tick.start(5);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void SipClient::open(const QUrl &url, const NetworkConfig &network, Done done)
{
    m_opened = std::move(done);
    m_socket.setSslConfiguration(network.sslConfiguration());
    QWebSocketHandshakeOptions handshake;
    // SIP over WebSocket requires this subprotocol in the handshake.
    handshake.setSubprotocols({QStringLiteral("sip")});
    m_socket.open(QNetworkRequest(url), handshake);
}

void SipClient::finishOpen(bool ok)
{
    // Emptying the member first makes the callback run at most once per open, whichever of
    // connected, error or disconnected comes first.
    if (const Done done = std::exchange(m_opened, {}))
        done(ok);
}

bool SipClient::open(const QUrl &url, const NetworkConfig &network, int timeoutMs)
{
    open(url, network, Done{});
    // Watches only for the connected state, so a refused connection returns false when the
    // time-out ends, not earlier.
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

void SipClient::setKeeping(bool keep)
{
    m_keeping = keep;
    if (!keep)
        m_received.clear();
}

SIPMessage SipClient::next(const std::function<bool(const SIPMessage &)> &wanted, int timeoutMs)
{
    SIPMessage found;
    const bool ok = waitUntil([&] {
        // With 100, 180, 200 and a BYE queued, nextFinal for INVITE discards the first two,
        // returns the 200 and leaves the BYE for the next call.
        while (!m_received.isEmpty()) {
            SIPMessage message = m_received.takeFirst();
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

void SipClient::registerUser(const QString &user, const QString &domain, const QString &password, int expires,
                             Done done)
{
    m_user = user;
    m_domain = domain;
    // Contact and Call-ID are made once and reused, so that a later REGISTER, such as a renewal or
    // one with expires 0, refers to the same binding.
    if (m_contact.isEmpty()) {
        m_contact = QStringLiteral("<sip:%1@%2.invalid;transport=ws>").arg(user, newToken().left(12));
        m_callID = newToken();
    }
    // Must be set before sendRegister, which reads the tag, expiry and password from it.
    m_registration = Registration{password, newToken(), expires, false, std::move(done)};
    sendRegister({});
}

void SipClient::sendRegister(const QString &challenge)
{
    SIPDialog registration;
    registration.callID = m_callID;
    registration.local = QStringLiteral("<sip:%1@%2>;tag=%3").arg(m_user, m_domain, m_registration->tag);
    registration.remote = QStringLiteral("<sip:%1@%2>").arg(m_user, m_domain);
    registration.target = QStringLiteral("sip:") + m_domain;
    registration.contact = m_contact;
    SIPHeaders headers{{QStringLiteral("Expires"), QString::number(m_registration->expires)}};
    if (!challenge.isEmpty())
        headers.append({QStringLiteral("Authorization"),
                        digest(challenge, QStringLiteral("REGISTER"), registration.target, m_user, m_registration->password)});
    // The sequence number keeps rising across registrations: the first attempt uses 1, its repeat
    // with credentials 2, and the next registration starts at 3.
    send(registration.request(QStringLiteral("REGISTER"), m_seq++, QString(), headers));
}

void SipClient::registration(const SIPMessage &answer)
{
    const int code = answer.statusCode();
    if (code < 200)
        return;
    // One challenge is answered per registration. A second 401, as after a wrong password, falls
    // through and reports false, since 401 is not below 300.
    if (code == 401 && !m_registration->answeredChallenge) {
        m_registration->answeredChallenge = true;
        sendRegister(answer.header(QStringLiteral("WWW-Authenticate")));
        return;
    }
    const Done done = std::move(m_registration->done);
    m_registration.reset();
    if (done)
        done(code < 300);
}

bool SipClient::registerUser(const QString &user, const QString &domain, const QString &password, int expires)
{
    std::optional<bool> result;
    registerUser(user, domain, password, expires, [&result](bool ok) { result = ok; });
    // The answer may come after the wait gave up; it must not reach a
    // finished frame.
    const bool answered = waitUntil([&result] { return result.has_value(); }, 10000);
    // Only the callback is dropped; the registration stays pending, so a late answer is still
    // consumed here and not reported as a received message.
    if (!answered && m_registration)
        m_registration->done = {};
    return answered && *result;
}

QString SipClient::response(const SIPMessage &request, int code, const QString &reason, const QString &tag,
                            const QString &body) const
{
    return responseTo(request, code, reason, tag, m_contact, body);
}

QString SipClient::challengingResponse(const SIPMessage &request, int code, const QString &reason,
                                       const QString &tag) const
{
    SIPHeaders headers;
    // Codes other than 401 get no extra header and come out as from response() without a body.
    if (code == 401)
        headers.append({QStringLiteral("WWW-Authenticate"),
                        QStringLiteral("Digest realm=\"127.0.0.1\", nonce=\"%1\", qop=\"auth\"").arg(newToken())});
    return responseTo(request, code, reason, tag, m_contact, QString(), headers);
}

} // namespace kavira::lab
