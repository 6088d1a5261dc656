#pragma once

#include "mac/Ringtone.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

namespace kavira {

class MacIntegration;
class Settings;

// The ringing of an incoming call: the synthesised ringtone in a loop, the
// tray plug-in's window attention, and the stop after 65 seconds. The
// controller decides when; this keeps the player, the timer and the
// "macRingtoneState" mark.
class Ringing : public QObject
{
    Q_OBJECT

public:
    using PlayerFactory = std::function<std::unique_ptr<RingtonePlayer>(QByteArray wav)>;

    // No factory: a GStreamer player on the output KAVIRA_AUDIO selects.
    Ringing(Settings &settings, MacIntegration &bridge, PlayerFactory makePlayer = {}, QObject *parent = nullptr);
    ~Ringing() override;

    void setStopAfter(std::chrono::milliseconds interval) { m_stopAfter = interval; }
    // The user's ringing output, for the players made without a factory.
    void setDevices(std::shared_ptr<AudioDeviceMonitor> devices) { m_devices = std::move(devices); }

    // Asks for attention and starts the ringtone unless it already plays. The
    // failure text, empty when it plays; on failure the attention stays on.
    [[nodiscard]] QString start();
    // Ends the attention and the ringtone; also when nothing rings.
    void stop();

    [[nodiscard]] bool playing() const { return m_player && m_player->isPlaying(); }
    [[nodiscard]] RingtonePlayer *player() const { return m_player.get(); }
    [[nodiscard]] const QTimer &timer() const { return m_timer; }

signals:
    // The stop timer ran out; the controller stops ringing.
    void timedOut();
    // The output failed while the ringtone played.
    void failed(const QString &text);

private:
    void setState(const QString &state);

    Settings &m_settings;
    MacIntegration &m_bridge;
    PlayerFactory m_makePlayer;
    std::shared_ptr<AudioDeviceMonitor> m_devices;
    std::chrono::milliseconds m_stopAfter{65000};
    std::unique_ptr<RingtonePlayer> m_player;
    QTimer m_timer;
};

} // namespace kavira
