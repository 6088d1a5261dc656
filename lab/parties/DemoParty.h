#pragma once

#include "lab/parties/Caller.h"
#include "sip/SIP.h"

#include <QJsonObject>
#include <QObject>
#include <QTimer>

#include <memory>

namespace kavira::lab {

// A registered extension of the exchange that answers every call at once on
// real WebRTC media: a tone party plays a generated tone, an echo party plays
// back what it receives (the caller hears their own microphone).
class AnsweringParty : public QObject
{
    Q_OBJECT
public:
    enum class Kind { Tone, Echo };

    AnsweringParty(Kind kind, const QJsonObject &credentials, SIPOptions options, QObject *parent = nullptr);
    ~AnsweringParty() override;

    void start();
    [[nodiscard]] bool isRegistered() const { return m_agent && m_agent->isRegistered(); }
    [[nodiscard]] QString number() const { return m_number; }
    [[nodiscard]] QString name() const;

signals:
    void registered();
    void note(const QString &line);

private:
    void event(const QString &name, const QString &detail);

    Kind m_kind;
    QString m_number;
    std::unique_ptr<SIP> m_agent;
    QTimer m_limit; // a forgotten call does not run for ever
};

// One incoming demo call: the exchange's caller registers as the caller's
// number and calls an extension with a generated tone, until either side
// hangs up. It answers the extension's hold and resume, and tells what it
// hears and which keys were pressed.
class DemoCall : public QObject
{
    Q_OBJECT
public:
    DemoCall(const QJsonObject &credentials, QString extension, NetworkConfig network, QObject *parent = nullptr);
    ~DemoCall() override;

    void start();
    [[nodiscard]] QString extension() const { return m_extension; }
    [[nodiscard]] QString from() const { return m_from; }

signals:
    void note(const QString &line);
    void answered();
    // The call is over (or never came about); the owner may drop it.
    void finished();

private:
    void received(const SIPMessage &message);
    void response(const SIPMessage &message);
    void request(const SIPMessage &message);
    void checkAudio(int attempt);
    void end(const QString &reason);

    QJsonObject m_credentials;
    QString m_extension;
    QString m_from;
    NetworkConfig m_network;
    std::unique_ptr<Caller> m_caller;
    bool m_inviting = false;
    bool m_active = false;
    bool m_done = false;
    bool m_heard = false;
    bool m_held = false;
    QTimer m_limit;
};

} // namespace kavira::lab
