#pragma once

#include "sip/MediaSession.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <coroutine>
#include <functional>
#include <memory>
#include <utility>

namespace kavira {

// One step of the media session (an offer, an answer, a description set) as
// something a coroutine of the call awaits. It resumes on the main thread
// with the step's result, or with `failed` once the session closes first: a
// closed session reports nothing more, and no coroutine may wait for ever.
template<class T>
class MediaStep
{
public:
    using Done = std::function<void(T)>;
    using Start = std::function<void(MediaSession &, Done)>;

    MediaStep(MediaSession *session, Start start, T failed)
        : m_session(session)
        , m_start(std::move(start))
        , m_state(std::make_shared<State>())
    {
        m_state->value = std::move(failed);
    }

    [[nodiscard]] bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> waiting)
    {
        m_state->waiting = waiting;
        const std::shared_ptr<State> state = m_state;
        // Resumed later, never inside the session's own call.
        const auto later = [state] { QTimer::singleShot(0, [state] { state->finish(); }); };
        if (!m_session || m_session->isClosed()) {
            later();
            return;
        }
        state->closing = QObject::connect(m_session, &MediaSession::closing, later);
        m_start(*m_session, [state](T value) {
            if (state->done)
                return;
            state->value = std::move(value);
            state->finish();
        });
    }

    T await_resume() { return std::move(m_state->value); }

private:
    struct State {
        std::coroutine_handle<> waiting;
        T value{};
        bool done = false;
        QMetaObject::Connection closing;

        void finish()
        {
            if (done)
                return;
            done = true;
            QObject::disconnect(closing);
            waiting.resume();
        }
    };

    QPointer<MediaSession> m_session;
    Start m_start;
    std::shared_ptr<State> m_state;
};

// The steps the call awaits.
inline MediaStep<std::optional<QString>> makeOffer(MediaSession *session)
{
    return {session, [](MediaSession &s, auto done) { s.createOffer(std::move(done)); }, std::nullopt};
}

inline MediaStep<std::optional<QString>> makeAnswer(MediaSession *session)
{
    return {session, [](MediaSession &s, auto done) { s.createAnswer(std::move(done)); }, std::nullopt};
}

inline MediaStep<bool> setLocal(MediaSession *session, MediaSession::SdpType type, const QString &sdp)
{
    return {session, [type, sdp](MediaSession &s, auto done) { s.setLocalDescription(type, sdp, std::move(done)); },
            false};
}

inline MediaStep<bool> setRemote(MediaSession *session, MediaSession::SdpType type, const QString &sdp)
{
    return {session, [type, sdp](MediaSession &s, auto done) { s.setRemoteDescription(type, sdp, std::move(done)); },
            false};
}

} // namespace kavira
