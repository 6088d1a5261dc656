/*
 * Runs one ring from start to stop: window attention first, then a new player, then the
 * single-shot timer. Running out of time only emits timedOut(), so the ringtone plays on until the
 * receiver calls stop(). Each outcome is recorded in the settings as "playing", "failed" or
 * "stopped".
 */
#include "mac/Ringing.h"

#include "mac/MacIntegration.h"
#include "platform/Settings.h"

namespace kavira {

Ringing::Ringing(Settings &settings, MacIntegration &bridge, PlayerFactory makePlayer, QObject *parent)
    : QObject(parent), m_settings(settings), m_bridge(bridge), m_makePlayer(std::move(makePlayer))
{
    if (!m_makePlayer)
        m_makePlayer = [this](QByteArray wav) {
            // m_devices is read when a ring starts, so a setDevices() call after construction
            // applies from the next ring.
            auto player = std::make_unique<RingtonePlayer>(std::move(wav), RingtonePlayer::outputFromEnvironment());
            player->setDevices(m_devices);
            return player;
        };
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &Ringing::timedOut);
}

Ringing::~Ringing() = default;

QString Ringing::start()
{
    if (playing())
        return {};
    m_bridge.presentIncomingCall();
    std::unique_ptr<RingtonePlayer> player = m_makePlayer(ringtoneWAV());
    const QString error = player ? player->play(0.85) : QStringLiteral("Çağrı zili başlatılamadı.");
    if (!error.isEmpty()) {
        setState(QStringLiteral("failed"));
        return error;
    }
    connect(player.get(), &RingtonePlayer::failed, this, [this](const QString &text) {
        // Destroys the player from within its own signal, which works because
        // RingtonePlayer::onError() touches no member after emitting.
        m_player.reset();
        m_timer.stop();
        setState(QStringLiteral("failed"));
        emit failed(text);
    });
    m_player = std::move(player);
    setState(QStringLiteral("playing"));
    m_timer.start(m_stopAfter);
    return {};
}

void Ringing::stop()
{
    m_bridge.endIncomingCallAttention();
    if (m_player) {
        m_player->stop();
        m_player.reset();
    }
    m_timer.stop();
    setState(QStringLiteral("stopped"));
}

void Ringing::setState(const QString &state)
{
    m_settings.setValue(QStringLiteral("macRingtoneState"), state);
}

} // namespace kavira
