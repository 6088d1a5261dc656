/*
 * Relays UDP datagrams between two ends on the loopback address, losing, delaying and reordering
 * them on the way. rewrite() learns an end's port from its SDP and puts a relay port in its place,
 * so the other end sends to the relay. A worker thread reads both sockets, draws loss and hold
 * time for each accepted datagram, queues it by due time and sends it on when due. Settings,
 * counts and queues are shared with the caller under the worker's mutex. start() has to come
 * before rewrite(), since it is what opens the relay ports.
 */
#include "tests/support/call/LossyRelay.h"

#include <QMutexLocker>
#include <QRegularExpression>
#include <QStringList>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <vector>

namespace kavira::testcall {

namespace {

using Clock = std::chrono::steady_clock;

// One descriptor, closed with its owner.
class Descriptor
{
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() { reset(); }
    // The source is left at -1, so that only one owner closes the descriptor.
    Descriptor(Descriptor &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        if (this != &other) {
            // Closes the descriptor held so far, which also lets open() run again after a failed
            // attempt.
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    [[nodiscard]] int get() const { return m_fd; }
    [[nodiscard]] bool valid() const { return m_fd >= 0; }
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

sockaddr_in loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A datagram waiting for its time.
struct Held
{
    QByteArray data;
    quint64 arrival; // order of arrival in its direction
};

// Of the largest datagram a call sends and then some; larger ones are cut.
constexpr int maxDatagram = 4096;
// Datagrams read from one socket before the queues are served again.
constexpr int readBurst = 256;

} // namespace

struct LossyRelay::Worker
{
    Worker(quint32 seed, int limit) : queueLimit(limit)
    {
        // Each direction has its own generator, so traffic one way does not change the draws of
        // the other. Seed 7 gives 7 for A to B and 8 for B to A.
        for (int d = 0; d < 2; ++d)
            random[d].seed(seed + quint32(d));
    }

    bool open(std::array<quint16, 2> &ports)
    {
        for (int i = 0; i < 2; ++i) {
            sockets[i] = Descriptor(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            // Port 0 lets the kernel choose a free port, which getsockname() then reports.
            sockaddr_in address = loopback(0);
            socklen_t length = sizeof(address);
            if (!sockets[i].valid() || ::bind(sockets[i].get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0
                || ::getsockname(sockets[i].get(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
                return false;
            ports[i] = ntohs(address.sin_port);
        }
        wake = Descriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        return wake.valid();
    }

    void stop()
    {
        // The flag is set before the wake-up, so that the loop finds it set when ppoll() returns.
        stopping.store(true);
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake.get(), &one, sizeof(one));
    }

    // Socket i faces end i; what end i sends goes out of the other socket
    // to the other end (direction i: 0 is A to B).
    void run()
    {
        while (!stopping.load()) {
            const Clock::time_point now = Clock::now();
            serve(now);
            // The longest sleep when nothing is queued. The first entry of a queue is its
            // earliest, and one already due makes the wait zero rather than negative.
            Clock::duration wait = std::chrono::milliseconds(50);
            {
                QMutexLocker lock(&mutex);
                for (const auto &queue : queues)
                    if (!queue.empty())
                        wait = std::min(wait, std::max(Clock::duration::zero(), queue.begin()->first.first - now));
            }
            pollfd fds[3] = {{sockets[0].get(), POLLIN, 0}, {sockets[1].get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            // ppoll() takes nanoseconds, where poll() would round hold times to whole
            // milliseconds: 12.5 ms becomes 0 s and 12500000 ns.
            const timespec timeout{time_t(ns / 1000000000), long(ns % 1000000000)};
            // A time-out or an interrupted wait leads back to serve(), which sends what has become
            // due.
            if (::ppoll(fds, 3, &timeout, nullptr) <= 0)
                continue;
            for (int i = 0; i < 2; ++i)
                if (fds[i].revents & POLLIN)
                    receive(i);
        }
    }

    // Reads what is waiting, up to the burst limit, and either drops or queues it; sending is left
    // to serve(). The sockets do not block, so an empty one ends the loop with an error result.
    void receive(int end)
    {
        char buffer[maxDatagram];
        for (int n = 0; n < readBurst; ++n) {
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            const ssize_t size = ::recvfrom(sockets[end].get(), buffer, sizeof(buffer), 0,
                                            reinterpret_cast<sockaddr *>(&from), &length);
            if (size < 0)
                return;
            QMutexLocker lock(&mutex);
            // Only the end this socket faces is relayed; anything else is a stranger.
            if (endPorts[end] == 0 || from.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || ntohs(from.sin_port) != endPorts[end])
                continue;
            Counts &c = counts[end];
            ++c.received;
            const Impairment &impairment = impairments[end];
            std::mt19937 &rng = random[end];
            // The draw lies in [0, 1), so a loss of 1 drops everything, and a loss of 0 skips the
            // draw.
            if (impairment.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < impairment.loss) {
                ++c.dropped;
                continue;
            }
            auto &queue = queues[end];
            // Checked after the loss draw, so a datagram lost by chance is not also counted as
            // overflow.
            if (int(queue.size()) >= queueLimit) {
                ++c.overflowed;
                continue;
            }
            double holdMs = impairment.delayMs;
            if (impairment.jitterMs > 0)
                holdMs += std::uniform_real_distribution<double>(-impairment.jitterMs, impairment.jitterMs)(rng);
            // Jitter can exceed the delay: 20 ms with a jitter of 30 ms spans -10 to 50 ms, and
            // the negative part is sent without delay.
            const auto hold = std::chrono::microseconds(qint64(std::max(0.0, holdMs) * 1000));
            const quint64 order = arrivals[end]++;
            // The arrival number in the key keeps datagrams with the same due time in order.
            queue.emplace(std::pair{Clock::now() + hold, order}, Held{QByteArray(buffer, int(size)), order});
        }
    }

    void serve(Clock::time_point now)
    {
        // Due datagrams are collected under the lock and sent after it, so that setImpairment()
        // and counts() do not wait for the network calls.
        std::vector<std::pair<int, QByteArray>> due;
        {
            QMutexLocker lock(&mutex);
            for (int end = 0; end < 2; ++end) {
                auto &queue = queues[end];
                while (!queue.empty() && queue.begin()->first.first <= now) {
                    Held held = std::move(queue.begin()->second);
                    queue.erase(queue.begin());
                    Counts &c = counts[end];
                    // Counts a datagram sent after one that arrived later. If number 4 is due at
                    // 50 ms and number 5 at 45 ms, 5 goes first and 4 is counted once.
                    if (sentAny[end] && held.arrival < lastSent[end])
                        ++c.reordered;
                    lastSent[end] = std::max(lastSent[end], held.arrival);
                    sentAny[end] = true;
                    const int other = 1 - end;
                    // The receiving end's port is not known yet: the datagram is discarded and not
                    // counted as forwarded.
                    if (endPorts[other] == 0)
                        continue;
                    ++c.forwarded;
                    due.emplace_back(end, std::move(held.data));
                }
            }
        }
        for (const auto &[end, data] : due) {
            // Sent from the socket facing the receiver, so it comes from the same port that the
            // receiver sends to.
            const int other = 1 - end;
            const sockaddr_in to = loopback(endPorts[other]);
            ::sendto(sockets[other].get(), data.constData(), size_t(data.size()), 0,
                     reinterpret_cast<const sockaddr *>(&to), sizeof(to));
        }
    }

    std::array<Descriptor, 2> sockets;
    Descriptor wake;
    std::atomic<bool> stopping{false};
    const int queueLimit;

    QMutex mutex; // guards what follows
    std::array<quint16, 2> endPorts{};
    std::array<Impairment, 2> impairments{};
    std::array<Counts, 2> counts{};
    std::array<std::mt19937, 2> random;
    std::array<quint64, 2> arrivals{};
    std::array<quint64, 2> lastSent{};
    std::array<bool, 2> sentAny{};
    // Held datagrams by due time, then by arrival, per direction.
    std::array<std::multimap<std::pair<Clock::time_point, quint64>, Held>, 2> queues;
};

LossyRelay::LossyRelay(quint32 seed, int queueLimit)
    : m_worker(std::make_unique<Worker>(seed, std::max(queueLimit, 1)))
{
}

LossyRelay::~LossyRelay()
{
    // The thread uses the worker through a plain pointer, so it must have ended before m_worker is
    // destroyed.
    if (m_thread.joinable()) {
        m_worker->stop();
        m_thread.join();
    }
}

bool LossyRelay::start()
{
    // A second call keeps the running thread and its ports.
    if (m_thread.joinable())
        return true;
    if (!m_worker->open(m_ports))
        return false;
    m_thread = std::thread([worker = m_worker.get()] { worker->run(); });
    return true;
}

void LossyRelay::setImpairment(const Impairment &both)
{
    setImpairment(Direction::AtoB, both);
    setImpairment(Direction::BtoA, both);
}

void LossyRelay::setImpairment(Direction direction, const Impairment &impairment)
{
    // Applies to datagrams read from now on; those already queued keep their due time.
    QMutexLocker lock(&m_worker->mutex);
    m_worker->impairments[int(direction)] = impairment;
}

LossyRelay::Counts LossyRelay::counts(Direction direction) const
{
    QMutexLocker lock(&m_worker->mutex);
    return m_worker->counts[int(direction)];
}

// Takes the SDP of the given end and returns it with the relay's port in place of the end's own.
// For end 0 offering port 58057, endPorts[0] becomes 58057 and the SDP names m_ports[1], the
// socket that end 1 sends to.
QString LossyRelay::rewrite(const QString &sdp, int end)
{
    // "a=candidate:1 1 UDP 2015364095 127.0.0.1 58057 typ host"
    static const QRegularExpression candidate(
        QStringLiteral("^a=candidate:\\S+ 1 UDP \\d+ 127\\.0\\.0\\.1 (\\d+) typ host"),
        QRegularExpression::CaseInsensitiveOption);
    const QStringList lines = sdp.split(QStringLiteral("\r\n"));
    quint16 port = 0;
    for (const QString &line : lines) {
        const QRegularExpressionMatch m = candidate.match(line);
        if (m.hasMatch()) {
            port = quint16(m.captured(1).toUInt());
            break;
        }
    }
    // Without a matching loopback candidate the result is an empty string and the known port stays
    // as it was.
    if (port == 0)
        return {};
    {
        QMutexLocker lock(&m_worker->mutex);
        m_worker->endPorts[end] = port;
    }
    // The other end sends to the socket facing it.
    const QString relayPort = QString::number(m_ports[1 - end]);
    QStringList out;
    bool kept = false;
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("a=candidate:"))) {
            // Only the first matching candidate is kept, so that no other one offers a path around
            // the relay.
            if (kept || !candidate.match(line).hasMatch())
                continue;
            kept = true;
            QStringList fields = line.split(u' ');
            // Split at spaces, the fields are foundation, component, transport, priority, address
            // and then the port, at index 5.
            fields[5] = relayPort;
            out << fields.join(u' ');
            continue;
        }
        if (line.startsWith(QLatin1String("m=audio "))) {
            QStringList fields = line.split(u' ');
            // The media line changes only if it names the same port as the candidate.
            if (fields.value(1) == QString::number(port))
                fields[1] = relayPort;
            out << fields.join(u' ');
            continue;
        }
        out << line;
    }
    return out.join(QStringLiteral("\r\n"));
}

} // namespace kavira::testcall
