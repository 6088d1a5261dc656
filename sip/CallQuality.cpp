#include "sip/CallQuality.h"

#include <algorithm>

namespace kavira {

namespace {

struct Bounds
{
    double roundTripMs;
    double jitterMs;
    double loss;
};

// The bounds follow the E-model (ITU-T G.107), one impairment at a time from
// a clean call's R of about 93, taking mouth-to-ear as half the round trip
// plus some 100 ms of jitter buffer, codec and devices:
//  - a round trip of 300 ms is about 250 ms mouth-to-ear, R near 80, where
//    users stop being satisfied; 600 ms is about 400 ms, R near 60, where
//    most are not, and people start talking over each other;
//  - an adaptive jitter buffer holds two to three times the jitter, so 30 ms
//    of it costs as much delay as another 150 ms of round trip, and at 60 ms
//    packets come too late for any buffer a conversation can bear;
//  - concealment covers 1 % of random loss almost unheard (R loses 4 with
//    G.711's); at 5 % syllables go (R loses 16, more when losses come in
//    bursts, as they do on real lines).
constexpr Bounds fairFrom{300, 30, 0.01};
constexpr Bounds poorFrom{600, 60, 0.05};
// Leaving a worse level takes figures a fifth inside its bounds.
constexpr double recoveryMargin = 0.8;

bool reaches(const CallQuality::Figures &f, const Bounds &bounds, double scale)
{
    return (f.roundTripMs && *f.roundTripMs >= bounds.roundTripMs * scale)
        || (f.jitterMs && *f.jitterMs >= bounds.jitterMs * scale) || (f.loss && *f.loss >= bounds.loss * scale);
}

template <typename Field>
std::optional<double> mean(const std::deque<CallQuality::Sample> &window, Field field)
{
    double sum = 0;
    int count = 0;
    for (const CallQuality::Sample &sample : window) {
        if (const std::optional<double> value = sample.*field) {
            sum += *value;
            ++count;
        }
    }
    if (count == 0)
        return std::nullopt;
    return sum / count;
}

template <typename Field>
std::optional<double> lowest(const std::deque<CallQuality::Sample> &window, Field field)
{
    std::optional<double> low;
    for (const CallQuality::Sample &sample : window)
        if (const std::optional<double> value = sample.*field; value && (!low || *value < *low))
            low = value;
    return low;
}

bool hasCounters(const CallQuality::Sample &sample)
{
    return sample.packetsReceived && sample.packetsLost;
}

} // namespace

CallQuality::CallQuality() : CallQuality(Options{}) {}

CallQuality::CallQuality(Options options) : m_options(options) {}

CallQuality::Level CallQuality::add(const Sample &sample)
{
    // A counter that went back is a new stream (the far end's new source
    // after an offer): its counts start again, and so does the window.
    if (!m_window.empty() && sample.packetsReceived && m_window.back().packetsReceived
        && *sample.packetsReceived < *m_window.back().packetsReceived)
        m_window.clear();
    if (!m_firstPacketsAt && sample.packetsReceived.value_or(0) > 0)
        m_firstPacketsAt = sample.atMs;
    if (!m_firstPacketsAt || sample.atMs - *m_firstPacketsAt < m_options.settleMs) {
        // Until then each sample is only where the window will start from.
        m_window.assign(1, sample);
        return m_level;
    }
    m_window.push_back(sample);
    while (m_window.size() > 1 && sample.atMs - m_window.front().atMs > m_options.windowMs)
        m_window.pop_front();
    m_level = judge(figures(), m_level);
    m_worst = std::max(m_worst, m_level);
    return m_level;
}

void CallQuality::reset()
{
    m_window.clear();
    m_firstPacketsAt.reset();
    m_level = Level::Unknown;
    m_worst = Level::Unknown;
}

CallQuality::Figures CallQuality::figures() const
{
    Figures f;
    // The far end's reports read high now and then when one of our sender
    // reports was lost (seen on lossy lines), never low: the lowest reading
    // is the path's.
    f.roundTripMs = lowest(m_window, &Sample::roundTripMs);
    f.jitterMs = mean(m_window, &Sample::jitterMs);
    // Loss between the window's first and last counts, not since the call
    // began: a call whose line got better shows it.
    const auto first = std::find_if(m_window.cbegin(), m_window.cend(), hasCounters);
    const auto last = std::find_if(m_window.crbegin(), m_window.crend(), hasCounters);
    if (first != m_window.cend() && &*first != &*last) {
        const double lost = double(*last->packetsLost - *first->packetsLost);
        const double expected = lost + double(*last->packetsReceived - *first->packetsReceived);
        // Duplicates count against the lost ones: a share below 0 is none.
        if (expected > 0)
            f.loss = std::clamp(lost / expected, 0.0, 1.0);
    }
    return f;
}

CallQuality::Level CallQuality::judge(const Figures &figures, Level shown)
{
    if (!figures.roundTripMs && !figures.jitterMs && !figures.loss)
        return shown;
    if (reaches(figures, poorFrom, shown == Level::Poor ? recoveryMargin : 1.0))
        return Level::Poor;
    if (reaches(figures, fairFrom, shown == Level::Fair || shown == Level::Poor ? recoveryMargin : 1.0))
        return Level::Fair;
    return Level::Good;
}

QString CallQuality::name(Level level)
{
    switch (level) {
    case Level::Good: return QStringLiteral("good");
    case Level::Fair: return QStringLiteral("fair");
    case Level::Poor: return QStringLiteral("poor");
    case Level::Unknown: break;
    }
    return {};
}

} // namespace kavira
