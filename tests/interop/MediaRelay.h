#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

#include <memory>

namespace kavira::interop {

// rtpengine in userspace, the media relay of a hosted exchange: RTP on the
// given address, its control ("ng") port on 127.0.0.1, both on ports chosen
// at start. It dies with its owner.
class MediaRelay {
public:
    MediaRelay() = default;
    ~MediaRelay();
    MediaRelay(const MediaRelay &) = delete;
    MediaRelay &operator=(const MediaRelay &) = delete;

    // Starts it and waits until it answers a ping; false with errorText().
    [[nodiscard]] bool start(const QString &mediaAddress);
    void stop();

    [[nodiscard]] quint16 controlPort() const { return m_controlPort; }
    [[nodiscard]] QString errorText() const { return m_error; }
    [[nodiscard]] QString log() const;

private:
    [[nodiscard]] bool answersPing() const;

    std::unique_ptr<QProcess> m_process;
    quint16 m_controlPort = 0;
    QString m_error;
    mutable QByteArray m_log;
};

} // namespace kavira::interop
