#pragma once

#include <QtGlobal>

#include <deque>
#include <optional>
#include <vector>

namespace kavira {

// How long the receive side holds packets before playing them: as little as
// a clean network allows, raised as soon as packets come later than that,
// lowered again only after the network has been calmer for a while. The
// jitter buffer plays a packet its latency after the earliest arrival the
// stream's timing allowed so far; a packet that comes later than that is
// dropped. So the hold must cover how much later than the earliest packet
// before it each packet comes (its lateness, from its transit time: arrival
// less media time), for nearly all packets of the last seconds (all but
// one in a hundred, and never fewer than three), plus a margin. Packets that catch up after a stall (the first ones of a call,
// queued while the connection was made) come earlier than the ones before
// them, not later, and raise nothing; a packet far earlier than all before
// it shows that those came late together, and what they taught is dropped.
// Pure arithmetic; the media session feeds it every audio packet.
class JitterTarget
{
public:
    struct Limits
    {
        int minMs = 20;
        int maxMs = 200;
        int marginMs = 10;       // above the spread seen, for what comes next
        int windowMs = 3000;     // the spread is taken over this much of the past
        int lowerAfterMs = 5000; // a lower hold only after this long below the current one
    };

    explicit JitterTarget(Limits limits);

    // One packet: when it arrived (ns on any steady clock) and its RTP
    // timestamp in the stream's clock rate. The new hold in ms when it changed.
    std::optional<int> arrived(qint64 arrivalNs, quint32 rtpTimestamp, int clockRate);

    [[nodiscard]] int holdMs() const { return m_hold; }
    // How late the packets of the window came (nearly all of them), in ms.
    [[nodiscard]] double spreadMs() const { return m_spread; }
    [[nodiscard]] const Limits &limits() const { return m_limits; }

private:
    struct Seen
    {
        qint64 arrivalNs;
        qint64 transitNs;  // arrival less the media time, both from the stream's start
        qint64 latenessNs; // its transit less the least one of the window when it came
    };

    [[nodiscard]] double spreadOfWindow() const;
    // What was learnt no longer holds: the hold starts again from the least.
    std::optional<int> restart(qint64 arrivalNs, qint64 transitNs);
    void push(const Seen &seen);
    void popOldest();

    Limits m_limits;
    int m_hold;
    double m_spread = 0;
    // This runs for every packet on the streaming thread: what it asks of
    // the window is kept up as packets come and go, not searched for.
    std::deque<Seen> m_window;        // oldest first
    std::vector<qint64> m_lateness;   // the window's, in order
    std::deque<qint64> m_leastTransit; // the window's least transit first, then the least after it, ...
    bool m_started = false;
    quint32 m_lastTimestamp = 0;
    qint64 m_mediaNs = 0;       // media time of the last packet, unwrapped
    qint64 m_lowSinceNs = -1;   // since when a lower hold would do; -1: it would not
    int m_lowPeakMs = 0;        // the highest hold wanted since then
};

} // namespace kavira
