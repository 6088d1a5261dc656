// How the receive side's hold follows the packets' arrival: low on a clean
// network, up at once when packets come late, down only after a calm spell,
// and not fooled by the catch-up at a stream's start or a restarted stream.
#include "sip/JitterTarget.h"

#include <QRandomGenerator>
#include <QTest>

#include <functional>

using namespace kavira;

namespace {

constexpr qint64 msNs = 1000000;
constexpr int clockRate = 48000;
constexpr int packetMs = 10;

// A stream of 10 ms Opus packets whose arrival is shaped by `extraMs` (ms
// added to packet i's transit); returns the hold after each packet.
struct Stream
{
    JitterTarget target{JitterTarget::Limits{}};
    quint32 timestamp = 123456;
    qint64 sentNs = 1000 * msNs;
    int packets = 0;

    void send(int count, const std::function<double(int)> &extraMs)
    {
        for (int i = 0; i < count; ++i, ++packets) {
            target.arrived(sentNs + qint64(extraMs(packets) * msNs), timestamp, clockRate);
            timestamp += clockRate * packetMs / 1000;
            sentNs += packetMs * msNs;
        }
    }
};

} // namespace

class TstJitterTarget : public QObject
{
    Q_OBJECT

private slots:
    void followsTheNetwork_data()
    {
        QTest::addColumn<int>("jitterMs");  // uniform 0..jitter added to each packet's transit
        QTest::addColumn<int>("atLeastMs"); // the hold reached
        QTest::addColumn<int>("atMostMs");
        const JitterTarget::Limits limits;
        QTest::newRow("clean network stays at the least") << 0 << limits.minMs << limits.minMs;
        QTest::newRow("a little jitter") << 8 << limits.minMs << 20;
        QTest::newRow("30 ms of jitter") << 30 << 30 << 45;
        QTest::newRow("60 ms of jitter") << 60 << 60 << 75;
        QTest::newRow("more than the most") << 400 << limits.maxMs << limits.maxMs;
    }

    void followsTheNetwork()
    {
        QFETCH(int, jitterMs);
        QFETCH(int, atLeastMs);
        QFETCH(int, atMostMs);
        QRandomGenerator random(7);
        Stream s;
        s.send(600, [&](int) { return jitterMs * random.generateDouble(); });
        QVERIFY2(s.target.holdMs() >= atLeastMs && s.target.holdMs() <= atMostMs,
                 qPrintable(QStringLiteral("hold %1 ms").arg(s.target.holdMs())));
    }

    // Up at the first late packets, down only after a calm spell as long as
    // the limits say, and then to what the calm needs.
    void risesAtOnceFallsSlowly()
    {
        const JitterTarget::Limits limits;
        Stream s;
        s.send(100, [](int) { return 0.0; });
        QCOMPARE(s.target.holdMs(), limits.minMs);
        // A run of packets each 40 ms late: more than the few outliers allowed.
        s.send(10, [](int i) { return i % 2 ? 40.0 : 0.0; });
        QVERIFY(s.target.holdMs() >= 40 + limits.marginMs);
        const int raised = s.target.holdMs();
        // Calm again: the window forgets the late ones after windowMs, and
        // the hold may fall only lowerAfterMs after that.
        s.send((limits.windowMs + limits.lowerAfterMs) / packetMs - 50, [](int) { return 0.0; });
        QCOMPARE(s.target.holdMs(), raised);
        s.send(200, [](int) { return 0.0; });
        QCOMPARE(s.target.holdMs(), limits.minMs);
    }

    // The first packets of a call come in a burst after the connection was
    // made: the ones held up are early compared with the rest, which raises
    // nothing; neither do a few stragglers.
    void startAndStragglersRaiseNothing()
    {
        const JitterTarget::Limits limits;
        Stream s;
        // 20 packets held up 200 ms, then handed over at once.
        s.send(20, [](int i) { return 200.0 - i * packetMs; });
        s.send(300, [](int) { return 0.0; });
        QCOMPARE(s.target.holdMs(), limits.minMs);
        // Three single late packets in the window.
        s.send(100, [](int i) { return i % 33 == 0 ? 80.0 : 0.0; });
        QCOMPARE(s.target.holdMs(), limits.minMs);
    }

    // A stream whose timeline jumps (a restarted sender) starts from the
    // least again rather than taking the jump for jitter.
    void restartedStreamStartsAgain()
    {
        const JitterTarget::Limits limits;
        QRandomGenerator random(3);
        Stream s;
        s.send(400, [&](int) { return 50 * random.generateDouble(); });
        QVERIFY(s.target.holdMs() > limits.minMs);
        s.timestamp += clockRate * 30; // 30 s of media time at once
        s.send(50, [](int) { return 0.0; });
        QCOMPARE(s.target.holdMs(), limits.minMs);
    }

    // Reordered packets step back in media time: they are late by what they
    // were overtaken by, and wrap-around of the timestamp is no jump.
    void reorderingAndWrapAround()
    {
        Stream s;
        s.timestamp = 0xffffffffu - 48000; // wraps within the first second
        s.send(300, [](int i) { return i % 10 == 5 ? 25.0 : 0.0; }); // every tenth packet 25 ms late
        QVERIFY2(s.target.holdMs() >= 25 && s.target.holdMs() <= 45,
                 qPrintable(QStringLiteral("hold %1 ms").arg(s.target.holdMs())));
    }

    void limitsAreKept()
    {
        JitterTarget fixed(JitterTarget::Limits{60, 60});
        QCOMPARE(fixed.holdMs(), 60);
        quint32 ts = 0;
        for (int i = 0; i < 200; ++i, ts += 480)
            fixed.arrived(qint64(i) * 10 * msNs + (i % 2 ? 100 * msNs : 0), ts, clockRate);
        QCOMPARE(fixed.holdMs(), 60);
        // No clockRate rate: nothing is learnt.
        QVERIFY(!fixed.arrived(0, 0, 0));
    }
};

QTEST_APPLESS_MAIN(TstJitterTarget)
#include "tst_jitter_target.moc"
