#include "sip/JitterTarget.h"

#include <algorithm>
#include <cmath>

namespace kavira {

namespace {

constexpr qint64 msNs = 1000000;
// A window this long holds every packet of a call at 10 ms packets.
constexpr size_t windowLimit = 1024;
// A jump of the transit time this large is a new timeline (a restarted
// stream), not jitter.
constexpr qint64 newTimelineNs = 1000 * msNs;
// A packet this much earlier than any before it shows those came late
// together (the first packets of a stream, held up while the connection
// was made, then a catch-up): how late each was is not known, and what was
// learnt from them goes.
constexpr qint64 catchUpNs = 100 * msNs;
// Lowering by less is not worth the skip it costs the speaker.
constexpr int smallestStepMs = 5;
// One packet in a hundred may come later than the spread allows for, and
// never fewer than three: a few late packets alone (the start of a stream,
// held up while the connection was made) raise nothing.
constexpr size_t spreadOutliers = 3;
constexpr double spreadOutlierShare = 0.01;

} // namespace

JitterTarget::JitterTarget(Limits limits)
    : m_limits(limits)
    , m_hold(limits.minMs)
{
    m_limits.maxMs = std::max(m_limits.maxMs, m_limits.minMs);
    m_lateness.reserve(windowLimit);
}

void JitterTarget::push(const Seen &seen)
{
    m_window.push_back(seen);
    m_lateness.insert(std::upper_bound(m_lateness.begin(), m_lateness.end(), seen.latenessNs), seen.latenessNs);
    while (!m_leastTransit.empty() && m_leastTransit.back() > seen.transitNs)
        m_leastTransit.pop_back();
    m_leastTransit.push_back(seen.transitNs);
}

void JitterTarget::popOldest()
{
    const Seen &oldest = m_window.front();
    const auto at = std::lower_bound(m_lateness.begin(), m_lateness.end(), oldest.latenessNs);
    if (at != m_lateness.end() && *at == oldest.latenessNs)
        m_lateness.erase(at);
    if (!m_leastTransit.empty() && m_leastTransit.front() == oldest.transitNs)
        m_leastTransit.pop_front();
    m_window.pop_front();
}

double JitterTarget::spreadOfWindow() const
{
    if (m_window.empty())
        return 0;
    const size_t outliers = std::max(spreadOutliers, size_t(spreadOutlierShare * double(m_window.size())));
    if (m_window.size() <= outliers)
        return 0;
    // The latest but the outliers.
    return double(m_lateness[m_lateness.size() - 1 - outliers]) / msNs;
}

std::optional<int> JitterTarget::restart(qint64 arrivalNs, qint64 transitNs)
{
    m_window.clear();
    m_lateness.clear();
    m_leastTransit.clear();
    push({arrivalNs, transitNs, 0});
    m_spread = 0;
    m_lowSinceNs = -1;
    if (m_hold == m_limits.minMs)
        return std::nullopt;
    m_hold = m_limits.minMs;
    return m_hold;
}

std::optional<int> JitterTarget::arrived(qint64 arrivalNs, quint32 rtpTimestamp, int clockRate)
{
    if (clockRate <= 0)
        return std::nullopt;
    if (!m_started) {
        // The stream's first packet makes the receive chain, and the ones
        // behind it wait while that is built: it is no measure of when they
        // should have come.
        m_started = true;
        m_mediaNs = 0;
        m_lastTimestamp = rtpTimestamp;
        return std::nullopt;
    }
    // Signed: a packet that overtook another steps back in media time.
    const auto step = qint32(rtpTimestamp - m_lastTimestamp);
    m_mediaNs += qint64(step) * 1000000000 / clockRate;
    m_lastTimestamp = rtpTimestamp;
    const qint64 transit = arrivalNs - m_mediaNs;
    if (!m_window.empty() && std::abs(transit - m_window.back().transitNs) > newTimelineNs)
        return restart(arrivalNs, transit);
    while (!m_window.empty() && m_window.front().arrivalNs < arrivalNs - qint64(m_limits.windowMs) * msNs)
        popOldest();
    while (m_window.size() >= windowLimit)
        popOldest();
    if (m_window.empty())
        return restart(arrivalNs, transit);
    const qint64 earliest = m_leastTransit.front();
    if (transit < earliest - catchUpNs)
        return restart(arrivalNs, transit);
    push({arrivalNs, transit, std::max<qint64>(0, transit - earliest)});

    m_spread = spreadOfWindow();
    const int wanted = std::clamp(int(std::ceil(m_spread)) + m_limits.marginMs, m_limits.minMs, m_limits.maxMs);
    if (wanted > m_hold) {
        m_hold = wanted;
        m_lowSinceNs = -1;
        return m_hold;
    }
    if (wanted > m_hold - smallestStepMs) {
        m_lowSinceNs = -1;
        return std::nullopt;
    }
    if (m_lowSinceNs < 0) {
        m_lowSinceNs = arrivalNs;
        m_lowPeakMs = wanted;
        return std::nullopt;
    }
    m_lowPeakMs = std::max(m_lowPeakMs, wanted);
    if (arrivalNs - m_lowSinceNs < qint64(m_limits.lowerAfterMs) * msNs)
        return std::nullopt;
    // As low as the calm stretch as a whole allowed.
    m_hold = m_lowPeakMs;
    m_lowSinceNs = -1;
    return m_hold;
}

} // namespace kavira
