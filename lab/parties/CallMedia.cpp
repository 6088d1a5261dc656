/*
 * Wraps one media session so that the offer or answer it hands out already contains its ICE
 * candidates. Both go through describe: the description is created, set locally, held back in
 * whenGathered and completed in withCandidates. The session's signals fill the candidate list and
 * the completion flag that these last steps read. A callback gets nullopt when a step fails or no
 * candidate turned up.
 */
#include "lab/parties/CallMedia.h"

namespace kavira::lab {

namespace {

constexpr int kGatheringComplete = 2;
// On 127.0.0.1 gathering takes milliseconds; past this the candidates found
// so far go out.
constexpr int kGatherLimitMs = 5000;

} // namespace

CallMedia::CallMedia(MediaOptions options, const QString &remoteOffer, QObject *parent)
    : QObject(parent)
{
    options.loopbackOnly = true;
    m_session = std::make_unique<MediaSession>(options, QList<IceServer>{}, nullptr, remoteOffer);
    connect(m_session.get(), &MediaSession::iceCandidate, this, [this](const QString &c) { m_candidates << c; });
    connect(m_session.get(), &MediaSession::iceGatheringStateChanged, this, [this](int state) {
        // The flag follows the latest state: 2 releases the waiters, and any other state clears
        // it, so a description made during a new gathering waits again.
        m_complete = state == kGatheringComplete;
        if (m_complete)
            gathered();
    });
    connect(m_session.get(), &MediaSession::telephoneEventReceived, this, [this](int event) {
        m_events << event;
        emit telephoneEvent(event);
    });
    connect(m_session.get(), &MediaSession::audioReceived, this, [this] { m_heard = true; });
    m_gatherLimit.setSingleShot(true);
    m_gatherLimit.setInterval(kGatherLimitMs);
    connect(&m_gatherLimit, &QTimer::timeout, this, &CallMedia::gathered);
}

CallMedia::~CallMedia() = default;

void CallMedia::offer(const Sdp &done)
{
    describe(true, done);
}

void CallMedia::answer(const QString &remoteOffer, const Sdp &done)
{
    // The remote offer has to be in place first, because createAnswer builds the answer from it.
    m_session->setRemoteDescription(MediaSession::SdpType::Offer, remoteOffer, [this, done](bool ok) {
        if (!ok)
            return done(std::nullopt);
        describe(false, done);
    });
}

void CallMedia::describe(bool offer, const Sdp &done)
{
    auto described = [this, offer, done](std::optional<QString> sdp) {
        if (!sdp)
            return done(std::nullopt);
        const auto type = offer ? MediaSession::SdpType::Offer : MediaSession::SdpType::Answer;
        m_session->setLocalDescription(type, *sdp, [this, done](bool ok) {
            if (!ok)
                return done(std::nullopt);
            // Candidates travel inside the SDP: wait until they are all there.
            whenGathered([this, done] { done(withCandidates()); });
        });
    };
    if (offer)
        m_session->createOffer(described);
    else
        m_session->createAnswer(described);
}

void CallMedia::applyAnswer(const QString &remoteAnswer, const Done &done)
{
    m_session->setRemoteDescription(MediaSession::SdpType::Answer, remoteAnswer, done);
}

void CallMedia::whenGathered(std::function<void()> next)
{
    // Gathering may be over already, and then no further signal would come to release a waiter.
    if (m_complete) {
        next();
        return;
    }
    m_waiting.push_back(std::move(next));
    // A second waiter joins the running limit instead of restarting it, so the first never waits
    // longer than 5000 ms.
    if (!m_gatherLimit.isActive())
        m_gatherLimit.start();
}

void CallMedia::gathered()
{
    m_gatherLimit.stop();
    // The list is emptied before the callbacks run: one that waits again goes into a new list, and
    // a completion after the timeout runs nothing twice.
    for (const auto &next : std::exchange(m_waiting, {}))
        next();
}

std::optional<QString> CallMedia::withCandidates() const
{
    // Without a single candidate the far end could never reach us.
    if (m_candidates.isEmpty())
        return std::nullopt;
    QString sdp = m_session->localDescription();
    for (const QString &c : m_candidates)
        if (!sdp.contains(c))
            sdp += QStringLiteral("a=") + c + QStringLiteral("\r\n");
    return sdp;
}

void CallMedia::receivedEnergy(MediaSession &session, const std::function<void(double)> &done)
{
    // The callback captures only done, so a late report touches no CallMedia. The first
    // inbound-rtp entry decides the result.
    session.getStats([done](const QList<StatsEntry> &entries) {
        for (const StatsEntry &e : entries)
            if (e.type == QLatin1String("inbound-rtp"))
                return done(e.values.value(QStringLiteral("totalAudioEnergy")).toDouble());
        done(0);
    });
}

} // namespace kavira::lab
