// The call's quality level from its statistics samples: bounds, the window,
// the call's first moments, missing figures and hysteresis.
#include "sip/CallQuality.h"

#include <QTest>

#include <cmath>

using namespace kavira;
using Level = CallQuality::Level;

// Feeds made-up call statistics to the quality judge in two data-driven tests. Stream builds
// sample lists with running packet counts, which levelFollowsTheSamples plays into one CallQuality
// object in order, comparing the level after each sample and the worst level at the end.
// boundsOfEachFigure calls the static judge directly with ready figures and a level already shown,
// so bounds and hysteresis are checked there without window or counters. In both tables a negative
// number means the figure is missing, and figure() turns it into an empty optional.
Q_DECLARE_METATYPE(CallQuality::Sample)
Q_DECLARE_METATYPE(CallQuality::Level)

namespace {

std::optional<double> figure(double value)
{
    return value < 0 ? std::nullopt : std::optional<double>(value);
}

// Samples every two seconds, each 100 packets of 20 ms on from the last.
class Stream
{
public:
    // Brace lists fill the members in this order, so {20, 3, 40} is 20 ms round trip, 3 ms jitter
    // and 40 packets lost. Reordering the members would silently change the rows.
    struct Line
    {
        double roundTripMs = 20; // below 0: not in the report
        double jitterMs = 3;
        int lost = 0;            // of each sample's 100; below 0: no counters
    };

    // Appends to what earlier calls built: time and counts go on from where they stood, so chained
    // runs form one call.
    Stream &run(int samples, Line line)
    {
        for (int i = 0; i < samples; ++i) {
            CallQuality::Sample s;
            s.atMs = m_at;
            m_at += 2000;
            s.roundTripMs = figure(line.roundTripMs);
            s.jitterMs = figure(line.jitterMs);
            if (line.lost >= 0) {
                m_lost += line.lost;
                // The counts are totals since the stream began, and received plus lost grows by
                // 100 a sample. With lost = 3 the second sample reads 194 received and 6 lost, and
                // the difference between the two samples is 3 %.
                m_received += 100 - line.lost;
                s.packetsReceived = m_received;
                s.packetsLost = m_lost;
            }
            m_samples << s;
        }
        return *this;
    }
    // The far end's stream starts again with counts of its own.
    Stream &restart(qint64 received, qint64 lost)
    {
        m_received = received;
        m_lost = lost;
        return *this;
    }
    // Returned by value because the rows call it on temporary streams.
    [[nodiscard]] QList<CallQuality::Sample> samples() const { return m_samples; }

private:
    QList<CallQuality::Sample> m_samples;
    qint64 m_at = 0;
    qint64 m_received = 0;
    qint64 m_lost = 0;
};

QStringList repeat(const QString &name, int count)
{
    QStringList names;
    for (int i = 0; i < count; ++i)
        names << name;
    return names;
}

} // namespace

class TestCallQuality : public QObject
{
    Q_OBJECT

private slots:
    void levelFollowsTheSamples_data()
    {
        QTest::addColumn<QList<CallQuality::Sample>>("samples");
        QTest::addColumn<qint64>("windowMs");
        QTest::addColumn<QStringList>("levels"); // after each sample; empty: none shown
        QTest::addColumn<QString>("worst");
        const Stream::Line clean;

        QTest::newRow("no statistics")
            << Stream().run(3, {-1, -1, -1}).samples() << qint64(10000) << QStringList{"", "", ""} << "";
        QTest::newRow("clean, once the first packets are behind")
            << Stream().run(4, clean).samples() << qint64(10000) << (QStringList{""} + repeat("good", 3)) << "good";
        // The stream's first moments lose packets to the call's set-up.
        QTest::newRow("losses of the set-up are not the line's")
            << Stream().run(1, {20, 3, 40}).run(3, clean).samples() << qint64(10000)
            << (QStringList{""} + repeat("good", 3)) << "good";
        // 3 of each 100 packets lie between the fair and the poor bound, whatever stretch of the
        // window is counted.
        QTest::newRow("steady 3 % loss")
            << Stream().run(4, {20, 3, 3}).samples() << qint64(10000) << (QStringList{""} + repeat("fair", 3)) << "fair";
        QTest::newRow("steady 10 % loss, judged by the counters alone")
            << Stream().run(3, {-1, -1, 10}).samples() << qint64(10000) << QStringList{"", "poor", "poor"} << "poor";
        // 30 of the window's 500 packets for as long as the burst is in it.
        QTest::newRow("loss burst, then recovery")
            << Stream().run(7, clean).run(1, {20, 3, 30}).run(6, clean).samples() << qint64(10000)
            << (QStringList{""} + repeat("good", 6) + repeat("poor", 5) + repeat("good", 2)) << "poor";
        QTest::newRow("round trip high")
            << Stream().run(3, {400, 3, 0}).samples() << qint64(10000) << QStringList{"", "fair", "fair"} << "fair";
        // The far end's first receiver report comes seconds into the call.
        QTest::newRow("round trip known late")
            << Stream().run(3, {-1, 3, 0}).run(2, {700, 3, 0}).samples() << qint64(10000)
            << QStringList{"", "good", "good", "poor", "poor"} << "poor";
        // At the fifth sample the readings are 20, 20, 20, 900 and 900. Their plain mean of 372 ms
        // would already show fair, so this row fails if the window is averaged that way.
        QTest::newRow("one stray round trip reading")
            << Stream().run(3, clean).run(2, {900, 3, 0}).run(2, clean).samples() << qint64(10000)
            << (QStringList{""} + repeat("good", 6)) << "good";
        QTest::newRow("jitter high")
            << Stream().run(3, {20, 40, 0}).samples() << qint64(10000) << QStringList{"", "fair", "fair"} << "fair";
        QTest::newRow("jitter very high")
            << Stream().run(3, {20, 70, 0}).samples() << qint64(10000) << QStringList{"", "poor", "poor"} << "poor";
        // A new source after an offer counts from its own start: its
        // counts are not set against the old stream's.
        QTest::newRow("the far end's stream starts again")
            << Stream().run(4, clean).restart(50, 5).run(3, clean).samples() << qint64(10000)
            << (QStringList{""} + repeat("good", 6)) << "good";
        // A window of the last sample alone: each row is the jitter's own.
        Stream hovering;
        // The first sample shows no level, so a clean one goes ahead and the first jitter value is
        // judged on the second sample.
        hovering.run(1, clean);
        for (double jitter : {25, 31, 27, 31, 23, 29, 61, 55, 47, 20})
            hovering.run(1, {20, jitter, -1});
        // Fair begins at 30 ms and is left below 24, poor begins at 60 and is left below 48. So 31
        // turns fair, 27 stays fair, 23 is good and 29 stays good; 61 turns poor, 55 stays, 47
        // drops to fair and 20 to good. The worst level stays poor although the call ends good.
        QTest::newRow("hysteresis") << hovering.samples() << qint64(0)
                                    << QStringList{"", "good", "fair", "fair", "fair", "good", "good", "poor", "poor",
                                                   "fair", "good"}
                                    << "poor";
    }

    void levelFollowsTheSamples()
    {
        QFETCH(QList<CallQuality::Sample>, samples);
        QFETCH(qint64, windowMs);
        QFETCH(QStringList, levels);
        QFETCH(QString, worst);
        QCOMPARE(samples.size(), levels.size());

        CallQuality::Options options;
        options.windowMs = windowMs;
        CallQuality quality(options);
        QCOMPARE(quality.level(), Level::Unknown);
        QStringList shown;
        for (const CallQuality::Sample &sample : samples) {
            const Level level = quality.add(sample);
            // What add returns and what level() reports afterwards must agree.
            QCOMPARE(level, quality.level());
            shown << CallQuality::name(level);
        }
        QCOMPARE(shown, levels);
        QCOMPARE(CallQuality::name(quality.worst()), worst);

        // A reset forgets the worst level as well as the current one.
        quality.reset();
        QCOMPARE(quality.level(), Level::Unknown);
        QCOMPARE(quality.worst(), Level::Unknown);
    }

    // Loss is a fraction here, 0.012 for 1.2 %. The shown column is the level before the judgement
    // and decides which bounds apply.
    void boundsOfEachFigure_data()
    {
        QTest::addColumn<double>("roundTripMs"); // below 0: not known
        QTest::addColumn<double>("jitterMs");
        QTest::addColumn<double>("loss");
        QTest::addColumn<Level>("shown");
        QTest::addColumn<Level>("expected");

        QTest::newRow("nothing known keeps the level") << -1.0 << -1.0 << -1.0 << Level::Fair << Level::Fair;
        QTest::newRow("nothing known, nothing shown") << -1.0 << -1.0 << -1.0 << Level::Unknown << Level::Unknown;
        QTest::newRow("clean") << 20.0 << 3.0 << 0.0 << Level::Unknown << Level::Good;
        QTest::newRow("loss alone, low") << -1.0 << -1.0 << 0.004 << Level::Unknown << Level::Good;
        QTest::newRow("round trip 299 ms") << 299.0 << 3.0 << 0.0 << Level::Good << Level::Good;
        // The bounds belong to the worse level: 299 ms is still good, 300 ms is fair.
        QTest::newRow("round trip 300 ms") << 300.0 << 3.0 << 0.0 << Level::Good << Level::Fair;
        QTest::newRow("round trip 600 ms") << 600.0 << 3.0 << 0.0 << Level::Good << Level::Poor;
        QTest::newRow("jitter 29 ms") << 20.0 << 29.0 << 0.0 << Level::Good << Level::Good;
        QTest::newRow("jitter 30 ms") << 20.0 << 30.0 << 0.0 << Level::Good << Level::Fair;
        QTest::newRow("jitter 60 ms") << 20.0 << 60.0 << 0.0 << Level::Good << Level::Poor;
        QTest::newRow("loss 0.9 %") << 20.0 << 3.0 << 0.009 << Level::Good << Level::Good;
        QTest::newRow("loss 1.2 %") << 20.0 << 3.0 << 0.012 << Level::Good << Level::Fair;
        QTest::newRow("loss 6 %") << 20.0 << 3.0 << 0.06 << Level::Good << Level::Poor;
        // Round trip alone would be good, jitter of 35 ms fair and loss of 6 % poor; the result is
        // poor, not a mean of the three.
        QTest::newRow("the worst figure decides") << 20.0 << 35.0 << 0.06 << Level::Good << Level::Poor;
        // Leaving a level takes figures a fifth inside its bounds.
        QTest::newRow("fair: round trip 250 ms stays") << 250.0 << 3.0 << 0.0 << Level::Fair << Level::Fair;
        // A fifth inside 300 ms is 240 ms, so 250 stays fair and 230 is good.
        QTest::newRow("fair: round trip 230 ms is good") << 230.0 << 3.0 << 0.0 << Level::Fair << Level::Good;
        QTest::newRow("fair: loss 0.9 % stays") << 20.0 << 3.0 << 0.009 << Level::Fair << Level::Fair;
        QTest::newRow("fair: loss 0.7 % is good") << 20.0 << 3.0 << 0.007 << Level::Fair << Level::Good;
        QTest::newRow("poor: round trip 500 ms stays") << 500.0 << 3.0 << 0.0 << Level::Poor << Level::Poor;
        QTest::newRow("poor: round trip 450 ms is fair") << 450.0 << 3.0 << 0.0 << Level::Poor << Level::Fair;
        QTest::newRow("poor: loss 4.5 % stays") << 20.0 << 3.0 << 0.045 << Level::Poor << Level::Poor;
        // The same 4.5 % keeps poor in the row before and fair here: too much to leave poor, too
        // little to enter it.
        QTest::newRow("fair: loss 4.5 % stays fair") << 20.0 << 3.0 << 0.045 << Level::Fair << Level::Fair;
        // Recovery may skip a level; fair is no compulsory stop on the way from poor to good.
        QTest::newRow("poor: clean at once is good") << 20.0 << 3.0 << 0.0 << Level::Poor << Level::Good;
        // 26 ms is below the 48 ms that leaves poor but above the 24 ms needed for good, so it
        // lands between them.
        QTest::newRow("poor: jitter 26 ms is fair") << 20.0 << 26.0 << 0.0 << Level::Poor << Level::Fair;
    }

    void boundsOfEachFigure()
    {
        QFETCH(double, roundTripMs);
        QFETCH(double, jitterMs);
        QFETCH(double, loss);
        QFETCH(Level, shown);
        QFETCH(Level, expected);
        CallQuality::Figures figures;
        figures.roundTripMs = figure(roundTripMs);
        figures.jitterMs = figure(jitterMs);
        figures.loss = figure(loss);
        QCOMPARE(CallQuality::judge(figures, shown), expected);
    }
};

QTEST_GUILESS_MAIN(TestCallQuality)
#include "tst_callquality.moc"
