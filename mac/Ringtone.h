#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

namespace kavira { class AudioDeviceMonitor; }

namespace kavira {

// The ringtone as a complete mono 16-bit WAV file at 22 050 Hz: a 0.9 s burst
// of 440 Hz and 480 Hz together, then silence up to 3 s. Built anew on each
// call; never fails.
[[nodiscard]] QByteArray ringtoneWAV();

// Plays WAV bytes in a loop until stopped, through GStreamer
// (giostreamsrc ! wavparse ! volume ! sink).
class RingtonePlayer : public QObject
{
    Q_OBJECT

public:
    // Desktop: the default output. Null: a clocked sink that plays nothing
    // aloud (KAVIRA_AUDIO=test), so tests can follow the playback.
    enum class Output { Desktop, Null };
    [[nodiscard]] static Output outputFromEnvironment();

    explicit RingtonePlayer(QByteArray wav, Output output, QObject *parent = nullptr);
    ~RingtonePlayer() override;

    // Starts the loop; the failure text, empty when playback started.
    [[nodiscard]] QString play(double volume);
    // The user's ringing output, when one is chosen and there; else the
    // output above.
    void setDevices(std::shared_ptr<AudioDeviceMonitor> devices) { m_devices = std::move(devices); }
    void stop();

    [[nodiscard]] bool isPlaying() const { return m_playing; }
    [[nodiscard]] double volume() const { return m_volume; }
    // Audio that reached the output so far, over all loops.
    [[nodiscard]] qint64 playedMs() const;
    // How many times the bytes started over.
    [[nodiscard]] int loops() const { return m_loops; }

    struct Shared;

signals:
    // The output failed after playback started; playback has stopped.
    void failed(const QString &text);
    void looped();

private:
    void onEndOfStream();
    void onError();

    QByteArray m_wav;
    Output m_output;
    std::shared_ptr<AudioDeviceMonitor> m_devices;
    double m_volume = 1.0;
    bool m_playing = false;
    int m_loops = 0;
    struct Pipeline;
    std::unique_ptr<Pipeline> m_pipeline;
    std::shared_ptr<Shared> m_shared;
};

} // namespace kavira
