#pragma once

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

// One incoming demo call: an agent that registers as the caller's number and
// calls an extension with a generated tone, until either side hangs up.
class DemoCall : public QObject
{
    Q_OBJECT
public:
    DemoCall(const QJsonObject &credentials, QString extension, SIPOptions options, QObject *parent = nullptr);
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
    void event(const QString &name, const QString &detail);
    void checkAudio(int attempt);
    void end(const QString &line);

    QString m_extension;
    QString m_from;
    std::unique_ptr<SIP> m_agent;
    bool m_active = false;
    bool m_done = false;
    bool m_heard = false;
    QTimer m_limit;
};

} // namespace kavira::lab
