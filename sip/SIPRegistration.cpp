#include "sip/SIPRegistration.h"

#include "sip/SIPDialog.h"

namespace kavira {

SIPRegistration::SIPRegistration(SIPAccount &account, Send send, Report report, int refreshMs, int maxFreshChallenges,
                                 QObject *parent)
    : QObject(parent)
    , m_account(account)
    , m_send(std::move(send))
    , m_report(std::move(report))
    , m_maxFreshChallenges(maxFreshChallenges)
    , m_callID(newToken())
{
    m_refresh.setSingleShot(true);
    m_refresh.setInterval(refreshMs);
    QObject::connect(&m_refresh, &QTimer::timeout, this, [this] {
        m_freshChallenges = 0;
        this->send(300);
    });
}

void SIPRegistration::start()
{
    m_freshChallenges = 0;
    send(300);
}

void SIPRegistration::unregister()
{
    m_refresh.stop();
    send(0);
}

void SIPRegistration::send(int expires)
{
    SIPDialog registration;
    registration.callID = m_callID;
    registration.local = m_account.addressOfRecord() + QStringLiteral(";tag=") + m_account.tag;
    registration.remote = m_account.addressOfRecord();
    registration.target = QStringLiteral("sip:") + m_account.domain;
    registration.contact = m_account.contact;
    SIPHeaders headers{{QStringLiteral("Expires"), QString::number(expires)},
                       {QStringLiteral("Supported"), QStringLiteral("outbound, path")}};
    if (!m_challenge.isEmpty())
        headers.append({QStringLiteral("Authorization"),
                        m_account.authorization(m_challenge, QStringLiteral("REGISTER"), registration.target)});
    // Only the response to this REGISTER counts from now on.
    m_seq = m_account.takeSeq();
    m_send(registration.request(QStringLiteral("REGISTER"), m_seq, QString(), headers));
}

bool SIPRegistration::answers(const SIPMessage &response) const
{
    return response.header(QStringLiteral("Call-ID")) == m_callID && response.cseqNumber() == m_seq;
}

void SIPRegistration::handle(const SIPMessage &response)
{
    const int code = response.statusCode();
    if (code == 401) {
        const QString challengeText = response.header(QStringLiteral("WWW-Authenticate"));
        const QString nonce = firstGroup(QStringLiteral("nonce=\"([^\"]+)\""), challengeText);
        const bool repeated = nonce == m_lastNonce && !m_challenge.isEmpty();
        // A server that answers every attempt with a new nonce would otherwise
        // keep us sending REGISTERs for ever.
        const bool tooMany = !repeated && ++m_freshChallenges >= m_maxFreshChallenges;
        if (repeated || tooMany) {
            m_report(QStringLiteral("error"), QStringLiteral("Dahili kimlik doğrulaması başarısız."));
            return;
        }
        m_challenge = challengeText;
        m_lastNonce = nonce;
        send(300);
        return;
    }
    if (code >= 200 && code <= 299) {
        m_registered = true;
        m_freshChallenges = 0;
        m_refresh.start();
        m_report(QStringLiteral("ready"), QString());
        return;
    }
    if (code >= 300)
        m_report(QStringLiteral("error"), QStringLiteral("Dahili bağlantısı kurulamadı (") + QString::number(code) + QStringLiteral(")."));
}

} // namespace kavira
