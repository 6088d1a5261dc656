#pragma once

#include "platform/NetworkConfig.h"
#include "sip/SIPMessage.h"

#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QWebSocket>

#include <functional>

namespace kavira::testlab {

// A bare SIP-over-WebSocket client for tests and benchmarks: it writes the
// messages the test gives it and keeps every frame it receives. It can
// register with digest authentication and answer the server's keep-alives;
// everything else is the test's business. Waiting runs the event loop and
// is bounded by a time-out.
class SipClient : public QObject {
    Q_OBJECT

public:
    explicit SipClient(QObject *parent = nullptr);

    [[nodiscard]] bool open(const QUrl &url, const NetworkConfig &network = NetworkConfig::fromEnvironment(), int timeoutMs = 5000);
    void close();
    void send(const QString &text);

    // The next received message that satisfies the predicate (earlier ones
    // that do not are dropped); an empty message after the time-out.
    [[nodiscard]] SIPMessage next(const std::function<bool(const SIPMessage &)> &wanted = {}, int timeoutMs = 5000);
    // The next request of that method.
    [[nodiscard]] SIPMessage nextRequest(const QString &method, int timeoutMs = 5000);
    // The next final response (200 or more) to that method.
    [[nodiscard]] SIPMessage nextFinal(const QString &method, int timeoutMs = 5000);

    // REGISTER, answer the 401, expect 2xx. The contact's host is the invented
    // one the real agent uses too.
    [[nodiscard]] bool registerUser(const QString &user, const QString &domain, const QString &password, int expires = 300);

    [[nodiscard]] QString contact() const { return m_contact; }
    [[nodiscard]] QString user() const { return m_user; }
    [[nodiscard]] QString domain() const { return m_domain; }
    [[nodiscard]] QWebSocket &socket() { return m_socket; }

    // A response to a received request, To tagged with tag (when it has none yet).
    [[nodiscard]] QString response(const SIPMessage &request, int code, const QString &reason, const QString &tag,
                                   const QString &body = {}) const;

    static bool waitUntil(const std::function<bool()> &condition, int timeoutMs);

private:
    QWebSocket m_socket;
    QList<SIPMessage> m_received;
    QString m_user;
    QString m_domain;
    QString m_contact;
    QString m_callID;
    int m_seq = 1;
};

} // namespace kavira::testlab
