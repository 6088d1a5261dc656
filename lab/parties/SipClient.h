#pragma once

#include "platform/NetworkConfig.h"
#include "sip/SIPMessage.h"

#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <functional>

namespace kavira::lab {

// A bare SIP-over-WebSocket client: it writes the messages it is given and
// reports every message it receives. It can register with digest
// authentication, answers the server's keep-alives and pings the server
// itself every 10 s; everything else is its user's business.
// The exchange's demo caller works by its signal. Tests and benchmarks also
// use its waiting forms, which run the event loop, bounded by a time-out,
// and take messages from what it keeps.
class SipClient : public QObject {
    Q_OBJECT

public:
    using Done = std::function<void(bool ok)>;

    explicit SipClient(QObject *parent = nullptr);

    void open(const QUrl &url, const NetworkConfig &network, Done done);
    void close();
    void send(const QString &text);

    // REGISTER, answer the 401, expect 2xx. The contact's host is the invented
    // one the real agent uses too. The responses to it are not reported.
    void registerUser(const QString &user, const QString &domain, const QString &password, int expires, Done done);

    [[nodiscard]] QString contact() const { return m_contact; }
    [[nodiscard]] QString user() const { return m_user; }
    [[nodiscard]] QString domain() const { return m_domain; }
    [[nodiscard]] QWebSocket &socket() { return m_socket; }

    // A response to a received request, To tagged with tag (when it has none yet).
    [[nodiscard]] QString response(const SIPMessage &request, int code, const QString &reason, const QString &tag,
                                   const QString &body = {}) const;
    // The same, where a 401 carries a fresh digest challenge.
    [[nodiscard]] QString challengingResponse(const SIPMessage &request, int code, const QString &reason,
                                              const QString &tag) const;

    // Whether received messages are kept for next(); a long-running user that
    // works by the signal alone turns it off.
    void setKeeping(bool keep);

    // The waiting forms.
    [[nodiscard]] bool open(const QUrl &url, const NetworkConfig &network = NetworkConfig::fromEnvironment(), int timeoutMs = 5000);
    [[nodiscard]] bool registerUser(const QString &user, const QString &domain, const QString &password, int expires = 300);
    // The next kept message that satisfies the predicate (earlier ones that
    // do not are dropped); an empty message after the time-out.
    [[nodiscard]] SIPMessage next(const std::function<bool(const SIPMessage &)> &wanted = {}, int timeoutMs = 5000);
    // The next request of that method.
    [[nodiscard]] SIPMessage nextRequest(const QString &method, int timeoutMs = 5000);
    // The next final response (200 or more) to that method.
    [[nodiscard]] SIPMessage nextFinal(const QString &method, int timeoutMs = 5000);

    static bool waitUntil(const std::function<bool()> &condition, int timeoutMs);

signals:
    void received(const SIPMessage &message);

private:
    void sendRegister(const QString &challenge);
    void registration(const SIPMessage &answer);
    void finishOpen(bool ok);

    QWebSocket m_socket;
    // Pings of its own while connected, as the agent sends: the lab
    // exchange pings a connection only once it has been idle for 30 s, and
    // under load it now and then closed an idle caller's connection although
    // the caller had answered.
    QTimer m_keepAlive;
    QList<SIPMessage> m_received;
    bool m_keeping = true;
    Done m_opened;
    QString m_user;
    QString m_domain;
    QString m_contact;
    QString m_callID;
    int m_seq = 1;

    // The registration under way.
    struct Registration {
        QString password;
        QString tag;
        int expires = 0;
        bool answeredChallenge = false;
        Done done;
    };
    std::optional<Registration> m_registration;
};

} // namespace kavira::lab
