#pragma once

#include <QString>
#include <QtGlobal>

#include <deque>
#include <optional>

namespace kavira {

// How the call sounds, judged from its statistics over the last seconds:
// round-trip time, jitter of what we receive and the share of it lost.
// Pure logic: the samples come from the call, the time with them.
class CallQuality
{
public:
    enum class Level { Unknown, Good, Fair, Poor };

    // One statistics sample; a figure the report did not have is empty.
    struct Sample
    {
        qint64 atMs = 0;                      // a steady clock's time
        std::optional<double> roundTripMs;    // the far end's last receiver report
        std::optional<double> jitterMs;       // interarrival jitter of what we receive
        std::optional<qint64> packetsReceived; // since the stream began
        std::optional<qint64> packetsLost;
    };

    struct Options
    {
        // The figures are taken over this span of samples (jitter: the
        // mean, loss: the share, round trip: the lowest), so a burst passes
        // and the call recovers.
        qint64 windowMs = 10000;
        // The first packets of a call are lost to its set-up (keys, the
        // path's first moments), not to the line: judged from this long
        // after packets first came.
        qint64 settleMs = 2000;
    };

    // The window's figures; empty where no sample had them.
    struct Figures
    {
        std::optional<double> roundTripMs;
        std::optional<double> jitterMs;
        std::optional<double> loss; // 0 to 1
    };

    CallQuality();
    explicit CallQuality(Options options);

    // Takes a sample; the level shown after it.
    Level add(const Sample &sample);
    // Forgets the call: Unknown again.
    void reset();

    [[nodiscard]] Level level() const { return m_level; }
    // The worst level shown since the last reset.
    [[nodiscard]] Level worst() const { return m_worst; }
    [[nodiscard]] Figures figures() const;

    // The level the figures call for, coming from `shown`: leaving a worse
    // level takes figures clear of its bounds by a margin, so a call near a
    // bound does not flicker between two levels.
    [[nodiscard]] static Level judge(const Figures &figures, Level shown);
    // "good", "fair", "poor"; empty for Unknown.
    [[nodiscard]] static QString name(Level level);

private:
    Options m_options;
    std::deque<Sample> m_window;
    std::optional<qint64> m_firstPacketsAt;
    Level m_level = Level::Unknown;
    Level m_worst = Level::Unknown;
};

} // namespace kavira
