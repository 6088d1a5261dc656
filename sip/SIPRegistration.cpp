/*
 * Keeps one SIP registration alive over a connection that its owner manages. start(),
 * refreshNow(), unregister() and the refresh timer all go through send(), which takes a new CSeq
 * number, arms the time-out and hands over the REGISTER. The caller asks answers() first and
 * passes a match to handle(), which repeats the REGISTER with credentials on a 401 or settles the
 * outcome. m_leaving is both the finish callback and the mark of an unregistration, so the
 * time-out, lost() and handle() look at it to tell leaving from registering.
 */
#include "sip/SIPRegistration.h"

#include "sip/SIPDialog.h"

namespace kavira {

namespace {
// SIP counts expiry in seconds, the timers here in milliseconds. The refresh interval must stay
// below 300000 ms, or the registration lapses before it is renewed.
constexpr int kExpires = 300;
}

SIPRegistration::SIPRegistration(SIPAccount &account, Send send, Report report, Unanswered unanswered, Timing timing,
                                 QObject *parent)
    : QObject(parent)
    , m_account(account)
    , m_send(std::move(send))
    , m_report(std::move(report))
    , m_unanswered(std::move(unanswered))
    , m_timing(timing)
    , m_callID(newToken())
{
    m_refresh.setSingleShot(true);
    m_refresh.setInterval(m_timing.refreshMs);
    QObject::connect(&m_refresh, &QTimer::timeout, this, [this] {
        m_freshChallenges = 0;
        this->send(kExpires, m_timing.timeoutMs);
    });
    m_timeout.setSingleShot(true);
    QObject::connect(&m_timeout, &QTimer::timeout, this, [this] {
        if (m_leaving) {
            left();
            return;
        }
        qInfo("Kavira SIP: REGISTER %d unanswered", m_seq);
        // A refresh that went unanswered is not forgotten: the transport
        // drops the path and the next connection registers again.
        m_registered = false;
        if (m_unanswered)
            m_unanswered();
    });
}

void SIPRegistration::start()
{
    // Only the count starts again. The stored challenge stays, so the first REGISTER of a new
    // connection can already carry an Authorization header.
    m_freshChallenges = 0;
    m_leaving = nullptr;
    send(kExpires, m_timing.timeoutMs);
}

void SIPRegistration::refreshNow(int timeoutMs)
{
    m_freshChallenges = 0;
    m_refresh.stop();
    send(kExpires, timeoutMs);
}

void SIPRegistration::unregister(int timeoutMs, std::function<void()> done)
{
    m_refresh.stop();
    m_registered = false;
    // An empty function would read as "not leaving", so a missing callback is replaced by one that
    // does nothing.
    m_leaving = done ? std::move(done) : [] {};
    send(0, timeoutMs);
}

void SIPRegistration::lost()
{
    m_registered = false;
    m_refresh.stop();
    m_timeout.stop();
    if (m_leaving)
        left();
}

void SIPRegistration::left()
{
    m_timeout.stop();
    // Cleared before the call because done may drop the connection, which leads through lost()
    // back here; the callback would otherwise run a second time.
    const std::function<void()> done = std::exchange(m_leaving, nullptr);
    if (done)
        done();
}

void SIPRegistration::send(int expires, int timeoutMs)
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
    m_expires = expires;
    m_timeout.start(timeoutMs);
    m_send(registration.request(QStringLiteral("REGISTER"), m_seq, QString(), headers));
}

bool SIPRegistration::answers(const SIPMessage &response) const
{
    return response.header(QStringLiteral("Call-ID")) == m_callID && response.cseqNumber() == m_seq;
}

void SIPRegistration::handle(const SIPMessage &response)
{
    const int code = response.statusCode();
    // A provisional response settles nothing, so the time-out keeps running.
    if (code < 200)
        return;
    if (code == 401) {
        const QString challengeText = response.header(QStringLiteral("WWW-Authenticate"));
        const QString nonce = firstGroup(QStringLiteral("nonce=\"([^\"]+)\""), challengeText);
        // The same nonce again means the server has refused the credentials computed from it;
        // sending them once more would change nothing.
        const bool repeated = nonce == m_lastNonce && !m_challenge.isEmpty();
        // A server that answers every attempt with a new nonce would otherwise
        // keep us sending REGISTERs for ever.
        const bool tooMany = !repeated && ++m_freshChallenges >= m_timing.maxFreshChallenges;
        // With maxFreshChallenges at 3, the first two new nonces are answered and the third gives
        // up.
        if (repeated || tooMany) {
            m_timeout.stop();
            if (m_leaving) {
                left();
                return;
            }
            m_report(QStringLiteral("error"), QStringLiteral("Dahili kimlik doğrulaması başarısız."));
            return;
        }
        m_challenge = challengeText;
        m_lastNonce = nonce;
        // An unregistration that was challenged stays one.
        send(m_expires, m_timeout.interval());
        return;
    }
    m_timeout.stop();
    // While leaving, a final response of whatever code ends the exchange, a refusal included.
    if (m_leaving) {
        left();
        return;
    }
    if (code <= 299) {
        m_registered = true;
        m_freshChallenges = 0;
        m_refresh.start();
        m_report(QStringLiteral("ready"), QString());
        return;
    }
    m_registered = false;
    m_report(QStringLiteral("error"), QStringLiteral("Dahili bağlantısı kurulamadı (") + QString::number(code) + QStringLiteral(")."));
}

} // namespace kavira
