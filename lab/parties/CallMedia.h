#pragma once

#include "sip/MediaSession.h"

#include <QList>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kavira::lab {

// One end's WebRTC media for the exchange's own SIP parties: a media session
// on 127.0.0.1, whose descriptions leave with their candidates inside (the
// parties speak no trickle ICE), and what it received.
class CallMedia : public QObject
{
    Q_OBJECT
public:
    using Sdp = std::function<void(std::optional<QString>)>;
    using Done = std::function<void(bool ok)>;

    // remoteOffer: the offer this media will answer, when known already.
    explicit CallMedia(MediaOptions options, const QString &remoteOffer = {}, QObject *parent = nullptr);
    ~CallMedia() override;

    [[nodiscard]] MediaSession &session() { return *m_session; }

    // Our offer, set as the local description, once its candidates are known.
    void offer(const Sdp &done);
    // Our answer to the peer's offer, likewise.
    void answer(const QString &remoteOffer, const Sdp &done);
    void applyAnswer(const QString &remoteAnswer, const Done &done);

    // Total energy of the audio received so far (0 when no statistics come).
    void receivedEnergy(const std::function<void(double)> &done) { receivedEnergy(*m_session, done); }
    // The same for any media session, the agent's too.
    static void receivedEnergy(MediaSession &session, const std::function<void(double)> &done);
    [[nodiscard]] QList<int> telephoneEvents() const { return m_events; }
    [[nodiscard]] bool heardAudio() const { return m_heard; }

signals:
    void telephoneEvent(int event);

private:
    void describe(bool offer, const Sdp &done);
    // Runs next once gathering has completed, or after a bounded wait.
    void whenGathered(std::function<void()> next);
    void gathered();
    [[nodiscard]] std::optional<QString> withCandidates() const;

    std::unique_ptr<MediaSession> m_session;
    QStringList m_candidates;
    bool m_complete = false;
    std::vector<std::function<void()>> m_waiting;
    QTimer m_gatherLimit;
    QList<int> m_events;
    bool m_heard = false;
};

} // namespace kavira::lab
