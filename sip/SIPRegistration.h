#pragma once

#include "sip/SIPAccount.h"
#include "sip/SIPMessage.h"

#include <QObject>
#include <QTimer>

#include <functional>

namespace kavira {

// The agent's registration: its REGISTER transaction, the digest answer to
// a challenge, the refresh and the state. It sends through the agent's
// transport and reports "ready" and "error" through the agent's events.
class SIPRegistration : public QObject {
    Q_OBJECT

public:
    using Send = std::function<void(const QString &text)>;
    using Report = std::function<void(const QString &name, const QString &detail)>;

    SIPRegistration(SIPAccount &account, Send send, Report report, int refreshMs, int maxFreshChallenges,
                    QObject *parent = nullptr);

    // A connection opened: REGISTER, with the challenges of the last one forgotten.
    void start();
    // REGISTER with expiry 0; no refresh follows.
    void unregister();
    // The connection went: not registered until a new one registers.
    void lost() { m_registered = false; }

    // Whether a response answers the REGISTER now under way.
    [[nodiscard]] bool answers(const SIPMessage &response) const;
    void handle(const SIPMessage &response);

    [[nodiscard]] bool isRegistered() const { return m_registered; }

private:
    void send(int expires);

    SIPAccount &m_account;
    Send m_send;
    Report m_report;
    int m_maxFreshChallenges;
    QString m_callID;
    int m_seq = 0;             // CSeq number of the latest REGISTER
    QString m_challenge;
    QString m_lastNonce;
    int m_freshChallenges = 0; // 401s with a new nonce since the last 2xx, refresh or connection
    bool m_registered = false;
    QTimer m_refresh;
};

} // namespace kavira
