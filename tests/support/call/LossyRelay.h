#pragma once

// A bad network between the two ends of a call's media, on 127.0.0.1, for
// machines whose kernel has no netem. The relay holds every datagram for the
// delay plus or minus a uniform jitter, as netem does (a datagram held for
// less overtakes the ones before it), and drops a share at random. Each end's
// descriptions are rewritten so that the other end reaches it only through
// the relay: its one loopback UDP candidate (and the m= port) point at the
// relay's socket facing the other end, its other candidates go. Datagrams
// from any address but the two ends' are ignored. The random choices follow
// a seed, so a run can be repeated; the queues are bounded. Runs on a thread
// of its own, so that a busy main thread adds no jitter of its own.
#include <QString>
#include <QtGlobal>

#include <array>
#include <memory>
#include <thread>

namespace kavira::testcall {

class LossyRelay
{
public:
    struct Impairment
    {
        int delayMs = 0;
        int jitterMs = 0; // uniform within delay ± jitter
        double loss = 0;  // share of datagrams dropped, 0 to 1
    };

    // A is the end whose descriptions go through fromA (the offerer, say).
    enum class Direction { AtoB = 0, BtoA = 1 };

    struct Counts
    {
        quint64 received = 0;   // from the end, with a known sender
        quint64 forwarded = 0;
        quint64 dropped = 0;    // by the loss share
        quint64 overflowed = 0; // the queue was full
        quint64 reordered = 0;  // sent after a datagram that came later
    };

    explicit LossyRelay(quint32 seed = 1, int queueLimit = 2000);
    ~LossyRelay();
    LossyRelay(const LossyRelay &) = delete;
    LossyRelay &operator=(const LossyRelay &) = delete;

    // Binds the two sockets and starts the thread; false when it cannot.
    [[nodiscard]] bool start();

    void setImpairment(const Impairment &both);
    void setImpairment(Direction direction, const Impairment &impairment);

    // An end's description on its way to the other end. Empty when it has
    // no loopback UDP candidate.
    [[nodiscard]] QString fromA(const QString &sdp) { return rewrite(sdp, 0); }
    [[nodiscard]] QString fromB(const QString &sdp) { return rewrite(sdp, 1); }

    [[nodiscard]] Counts counts(Direction direction) const;
    // The ports facing A and B.
    [[nodiscard]] quint16 portFacingA() const { return m_ports[0]; }
    [[nodiscard]] quint16 portFacingB() const { return m_ports[1]; }

    struct Worker;

private:
    [[nodiscard]] QString rewrite(const QString &sdp, int end);

    std::unique_ptr<Worker> m_worker;
    std::array<quint16, 2> m_ports{};
    std::thread m_thread;
};

} // namespace kavira::testcall
