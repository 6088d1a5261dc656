#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "RtpTap.h"

#include <memory>
#include <optional>

namespace kavira::interop {

// A desk phone: baresip speaking plain SIP over UDP and plain RTP, with a
// 1 kHz tone for a microphone. It is driven over its ctrl_tcp interface
// (netstring-framed JSON commands, events back on the same connection). What
// it hears is taken off the wire (RtpTap), not from baresip 1.0's own audio
// path, which stops decoding when nothing plays its output and is rebuilt at
// every re-INVITE.
class DeskPhone : public QObject {
    Q_OBJECT

public:
    struct Account {
        QString user;
        QString password;
        QString registrar;   // "address:port" of the SIP server's UDP listener
        QString address;     // where the phone itself listens
        QString codecs;      // baresip's list, e.g. "opus/48000/2" or "PCMU/8000/1"
    };

    struct Event {
        QString type;   // "CALL_INCOMING", "CALL_ESTABLISHED", "CALL_DTMF_START" ...
        QString param;
        QJsonObject whole;
    };

    explicit DeskPhone(QObject *parent = nullptr);
    ~DeskPhone() override;

    // Starts baresip and waits until its account is registered.
    [[nodiscard]] bool start(const Account &account, int timeoutMs = 15000);
    void stop();

    // Runs a command ("dial", "accept", "hangup", "hold", "resume", "sndcode"
    // ...); whether baresip answered it as done.
    bool command(const QString &name, const QString &params = {}, int timeoutMs = 5000);
    // What the command printed; empty when it failed.
    QString output(const QString &name, const QString &params = {}, int timeoutMs = 5000);

    [[nodiscard]] bool seen(const QString &type) const;
    [[nodiscard]] bool waitFor(const QString &type, int timeoutMs = 20000) const;
    [[nodiscard]] QList<Event> all(const QString &type) const;
    [[nodiscard]] QStringList types() const;
    void clearEvents() { m_events.clear(); }

    // The codec and payload number of the call's audio toward the phone.
    void hears(RtpTap::Codec codec, int payloadType) { m_ear.follow(codec, payloadType); }
    // Mean squared sample (full scale 1) of what reached the phone within the
    // last windowMs; nothing when no audio packet did.
    [[nodiscard]] std::optional<double> heardEnergy(int windowMs = 1000) const { return m_ear.energy(windowMs); }

    [[nodiscard]] QString errorText() const { return m_error; }
    [[nodiscard]] QString log() const;

private:
    void readControl();
    std::optional<QJsonObject> run(const QString &name, const QString &params, int timeoutMs);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_process;
    QTcpSocket m_control;
    RtpTap m_ear;
    QByteArray m_pending;
    QList<Event> m_events;
    QList<QJsonObject> m_responses;
    int m_nextToken = 1;
    QString m_error;
    mutable QByteArray m_log;
};

} // namespace kavira::interop
