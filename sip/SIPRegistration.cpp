#include "sip/SIP.h"

#include "sip/Digest.h"

namespace kavira {

QString SIP::authorization(const QString &challengeText, const QString &method, const QString &uri) const
{
    return digest(challengeText, method, uri, user, password);
}

void SIP::sendRegister(int expires)
{
    const QString aor = QStringLiteral("<sip:") + user + u'@' + domain + u'>';
    SIPDialog registration;
    registration.callID = regCall;
    registration.local = aor + QStringLiteral(";tag=") + tag;
    registration.remote = aor;
    registration.target = QStringLiteral("sip:") + domain;
    registration.contact = contact;
    SIPHeaders headers{{QStringLiteral("Expires"), QString::number(expires)},
                       {QStringLiteral("Supported"), QStringLiteral("outbound, path")}};
    if (!challenge.isEmpty())
        headers.append({QStringLiteral("Authorization"), authorization(challenge, QStringLiteral("REGISTER"), registration.target)});
    // Only the response to this REGISTER counts from now on.
    registerSeq = seq++;
    sendFrame(registration.request(QStringLiteral("REGISTER"), registerSeq, QString(), headers));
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
