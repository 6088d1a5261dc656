#include "sip/SIP.h"

#include "sip/Digest.h"

namespace kavira {

QString SIP::authorization(const QString &challengeText, const QString &method, const QString &uri) const
{
    return digest(challengeText, method, uri, user, password);
}

void SIP::sendRegister(int expires)
{
    const QString requestURI = QStringLiteral("sip:") + domain;
    QString text;
    text += QStringLiteral("REGISTER ") + requestURI + QStringLiteral(" SIP/2.0\r\n");
    text += QStringLiteral("Via: SIP/2.0/WSS ") + newToken() + QStringLiteral(".invalid;branch=z9hG4bK") + newToken() + QStringLiteral("\r\n");
    text += QStringLiteral("Max-Forwards: 70\r\n");
    text += QStringLiteral("From: <sip:") + user + u'@' + domain + QStringLiteral(">;tag=") + tag + QStringLiteral("\r\n");
    text += QStringLiteral("To: <sip:") + user + u'@' + domain + QStringLiteral(">\r\n");
    text += QStringLiteral("Call-ID: ") + regCall + QStringLiteral("\r\n");
    // Only the response to this REGISTER counts from now on.
    registerSeq = seq++;
    text += QStringLiteral("CSeq: ") + QString::number(registerSeq) + QStringLiteral(" REGISTER\r\n");
    text += QStringLiteral("Contact: ") + contact + QStringLiteral("\r\n");
    text += QStringLiteral("Expires: ") + QString::number(expires) + QStringLiteral("\r\n");
    text += QStringLiteral("Supported: outbound, path\r\n");
    if (!challenge.isEmpty())
        text += QStringLiteral("Authorization: ") + authorization(challenge, QStringLiteral("REGISTER"), requestURI) + QStringLiteral("\r\n");
    text += QStringLiteral("Content-Length: 0\r\n\r\n");
    sendFrame(text);
}

void SIP::handleRegisterResponse(const SIPMessage &response, int code)
{
    if (code == 401) {
        const QString challengeText = response.header(QStringLiteral("WWW-Authenticate"));
        const QString nonce = firstGroup(QStringLiteral("nonce=\"([^\"]+)\""), challengeText);
        const bool repeated = nonce == lastNonce && !challenge.isEmpty();
        // A server that answers every attempt with a new nonce would otherwise
        // keep us sending REGISTERs for ever.
        const bool tooMany = !repeated && ++freshChallenges >= options.maxFreshChallenges;
        if (repeated || tooMany) {
            notify(QStringLiteral("error"), QStringLiteral("Dahili kimlik doğrulaması başarısız."));
            return;
        }
        challenge = challengeText;
        lastNonce = nonce;
        sendRegister(300);
        return;
    }
    if (code >= 200 && code <= 299) {
        registered = true;
        freshChallenges = 0;
        registrationWork.start(options.refreshMs);
        notify(QStringLiteral("ready"), QString());
        return;
    }
    if (code >= 300)
        notify(QStringLiteral("error"), QStringLiteral("Dahili bağlantısı kurulamadı (") + QString::number(code) + QStringLiteral(")."));
}

} // namespace kavira
