/*
 * Registers one SIP user over a WebSocket and reports whether the server accepted it. registerAt
 * drives this from a local event loop: the connected signal sends a REGISTER without credentials,
 * the first 401 is answered with the digest, and another final status, a disconnect or the timeout
 * ends the wait. Both messages share the object's tag and Call-ID, so they belong to one
 * registration.
 */
#pragma once

// A bare SIP client of the benchmark's own, the floor registration is read
// against: one QWebSocket with a TLS configuration made once by its caller,
// a REGISTER written here, the digest answered here (MD5, qop=auth), no
// timers, retries or media. Nothing of the agent's set-up is shared with it.
#include <QCryptographicHash>
#include <QEventLoop>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>
#include <QWebSocketHandshakeOptions>

#include <optional>

namespace kavira::bench {

class BareRegister
{
public:
    BareRegister(QSslConfiguration ssl, QString user, QString domain, QString password)
        : m_ssl(std::move(ssl)), m_user(std::move(user)), m_domain(std::move(domain)), m_password(std::move(password))
    {
    }

    // Opens the socket, registers (challenge and answer) and waits for the
    // 2xx; false on anything else or after timeoutMs. The socket stays open.
    bool registerAt(const QUrl &url, int timeoutMs)
    {
        m_socket.setSslConfiguration(m_ssl);
        QEventLoop loop;
        std::optional<bool> result;
        // The first outcome wins; a disconnect or timeout that follows it changes nothing.
        auto finish = [&](bool ok) {
            if (!result) {
                result = ok;
                loop.quit();
            }
        };
        // The loop is the context of these connections and of the timer, so they end with it on
        // return. The handlers refer to its locals and must not outlive them.
        QObject::connect(&m_socket, &QWebSocket::connected, &loop, [this] { m_socket.sendTextMessage(request({})); });
        QObject::connect(&m_socket, &QWebSocket::disconnected, &loop, [&] { finish(false); });
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived, &loop, [&](const QString &text) {
            // "SIP/2.0 " is 8 characters, so "SIP/2.0 401 Unauthorized" gives 401. A request from
            // the server gives 0 and a 100 stays below 200; both leave the wait running.
            const int code = text.startsWith(QLatin1String("SIP/2.0 ")) ? QStringView(text).mid(8, 3).toInt() : 0;
            // A second 401 falls through to the next branch and ends in false, so wrong
            // credentials cannot loop.
            if (code == 401 && !m_answered) {
                m_answered = true;
                m_socket.sendTextMessage(request(header(text, QStringLiteral("WWW-Authenticate"))));
            } else if (code >= 200) {
                finish(code < 300);
            }
        });
        QTimer::singleShot(timeoutMs, &loop, [&] { finish(false); });
        QWebSocketHandshakeOptions handshake;
        handshake.setSubprotocols({QStringLiteral("sip")});
        m_socket.open(QNetworkRequest(url), handshake);
        loop.exec();
        return *result;
    }

    void close() { m_socket.close(); }

private:
    // Empty when no line has this name; request() then builds a REGISTER without credentials.
    static QString header(const QString &message, const QString &name)
    {
        for (const QString &line : message.split(QStringLiteral("\r\n")))
            if (line.startsWith(name + u':', Qt::CaseInsensitive))
                return line.mid(name.size() + 1).trimmed();
        return {};
    }

    // The digest joins hashes as lowercase hex text, not as raw bytes.
    static QString md5(const QString &text)
    {
        return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
    }

    // Finds quoted values only: realm="lab" gives lab, an unquoted algorithm=MD5 gives an empty
    // string.
    static QString parameter(const QString &challenge, const char *name)
    {
        const QRegularExpression pattern(QStringLiteral("%1=\"([^\"]*)\"").arg(QLatin1String(name)));
        return pattern.match(challenge).captured(1);
    }

    // Each call takes a new branch and the next CSeq: 1 for the first REGISTER, 2 for the answer.
    QString request(const QString &challenge)
    {
        const QString uri = QStringLiteral("sip:") + m_domain;
        QString text = QStringLiteral("REGISTER %1 SIP/2.0\r\n"
                                      "Via: SIP/2.0/WSS bare.invalid;branch=z9hG4bK%2\r\n"
                                      "Max-Forwards: 70\r\n"
                                      "From: <sip:%3@%4>;tag=%5\r\n"
                                      "To: <sip:%3@%4>\r\n"
                                      "Call-ID: %6\r\n"
                                      "CSeq: %7 REGISTER\r\n"
                                      "Contact: <sip:%3@bare.invalid;transport=ws>\r\n"
                                      "Expires: 300\r\n")
                           .arg(uri, token(), m_user, m_domain, m_tag, m_callID, QString::number(m_cseq++));
        if (!challenge.isEmpty()) {
            const QString realm = parameter(challenge, "realm"), nonce = parameter(challenge, "nonce");
            const QString cnonce = token();
            const QString ha1 = md5(m_user + u':' + realm + u':' + m_password);
            const QString ha2 = md5(QStringLiteral("REGISTER:") + uri);
            // nc, cnonce, qop and the URI must be hashed exactly as the header below states them,
            // or the server's own hash differs.
            const QString response = md5(ha1 + u':' + nonce + QStringLiteral(":00000001:") + cnonce + QStringLiteral(":auth:") + ha2);
            text += QStringLiteral("Authorization: Digest username=\"%1\", realm=\"%2\", nonce=\"%3\", uri=\"%4\", "
                                   "response=\"%5\", algorithm=MD5, cnonce=\"%6\", qop=auth, nc=00000001\r\n")
                        .arg(m_user, realm, nonce, uri, response, cnonce);
        }
        return text + QStringLiteral("Content-Length: 0\r\n\r\n");
    }

    static QString token() { return QUuid::createUuid().toString(QUuid::Id128); }

    QSslConfiguration m_ssl;
    QString m_user, m_domain, m_password;
    QString m_tag = token(), m_callID = token();
    int m_cseq = 1;
    // Never reset, so one object answers one challenge in its life.
    bool m_answered = false;
    QWebSocket m_socket;
};

} // namespace kavira::bench
