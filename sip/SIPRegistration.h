#pragma once

#include "sip/SIPAccount.h"
#include "sip/SIPMessage.h"

#include <QObject>
#include <QTimer>

#include <functional>

namespace kavira {

// The agent's registration: its REGISTER transaction, the digest answer to
// a challenge, the refresh and the state. It sends through the agent's
// transport and reports "ready" and "error" through the agent's events; a
// REGISTER left unanswered is the transport's to act on (the path is dead).
class SIPRegistration : public QObject {
    Q_OBJECT

public:
    using Send = std::function<void(const QString &text)>;
    using Report = std::function<void(const QString &name, const QString &detail)>;
    using Unanswered = std::function<void()>;

    struct Timing {
        int refreshMs;          // REGISTER refresh after each 2xx
        int maxFreshChallenges; // 401s with ever new nonces tolerated in a row
        int timeoutMs;          // a REGISTER without a final response by then is unanswered
    };

    SIPRegistration(SIPAccount &account, Send send, Report report, Unanswered unanswered, Timing timing,
                    QObject *parent = nullptr);

    // A connection opened: REGISTER, with the challenges of the last one forgotten.
    void start();
    // REGISTER now rather than at the refresh, answered within timeoutMs:
    // proof that the exchange still reaches us.
    void refreshNow(int timeoutMs);
    // REGISTER with expiry 0; no refresh follows. `done` runs once, when
    // the exchange answered or timeoutMs passed.
    void unregister(int timeoutMs, std::function<void()> done = {});
    // The connection went: not registered until a new one registers.
    void lost();

    // Whether a response answers the REGISTER now under way.
    [[nodiscard]] bool answers(const SIPMessage &response) const;
    void handle(const SIPMessage &response);

    [[nodiscard]] bool isRegistered() const { return m_registered; }

private:
    void send(int expires, int timeoutMs);
    void left();

    SIPAccount &m_account;
    Send m_send;
    Report m_report;
    Unanswered m_unanswered;
    Timing m_timing;
    QString m_callID;
    int m_seq = 0;             // CSeq number of the latest REGISTER
    int m_expires = 300;       // expiry of the latest REGISTER, kept when a challenge makes us send it again
    QString m_challenge;
    QString m_lastNonce;
    int m_freshChallenges = 0; // 401s with a new nonce since the last 2xx, refresh or connection
    bool m_registered = false;
    std::function<void()> m_leaving; // set while an unregistration is under way
    QTimer m_refresh;
    QTimer m_timeout;
};

} // namespace kavira
