// Calls over a bad network: the caller's and the agent's media pass a relay
// on 127.0.0.1 that delays, jitters and drops datagrams. The receive side's
// buffer grows with the jitter and no further, drops next to nothing late,
// and speech lost on the way is made up: both ends send and use Opus FEC
// once packets are lost, and the far end hears nearly the energy of a clean
// call.
#include "tests/media/CallFixture.h"
#include "tests/support/call/LossyRelay.h"
#include "tests/support/call/ReceivedAudio.h"

#include <QTest>

#include <cmath>

using namespace kavira;
using namespace kavira::testcall;

namespace {

void pause(int ms)
{
    QTest::qWait(ms);
}

} // namespace

class TstBadNetwork : public QObject
{
    Q_OBJECT

    // One call through a fresh relay; what the agent received over the
    // measured stretch (after the first second, when the buffer settled).
    struct Run
    {
        ReceivedAudio atEnd;
        double energyPerSecond = 0;
        bool agentDecodesFec = false;
        bool callerSendsFec = false;
        bool agentSendsFec = false;
    };

    std::optional<Run> call(LossyRelay::Impairment impairment, int measuredMs)
    {
        CallFixture f;
        LossyRelay relay(11);
        if (!f.start() || !relay.start()) {
            qWarning() << "lab or relay did not start" << f.lab.errorText();
            return std::nullopt;
        }
        relay.setImpairment(impairment);
        if (!f.caller.invite(QStringLiteral("2001"), [&](QString sdp) { return relay.fromA(sdp); })
            || !f.waitFor(QStringLiteral("ringing"))) {
            qWarning() << "the agent did not ring" << f.names();
            return std::nullopt;
        }
        f.agent->answer();
        SIPMessage ok = f.caller.response(200, 15000);
        if (ok.statusCode() != 200) {
            qWarning() << "no 200 OK" << f.names();
            return std::nullopt;
        }
        ok.body = relay.fromB(ok.body);
        if (!f.caller.acknowledge(ok) || !f.waitFor(QStringLiteral("active"))
            || !testlab::SipClient::waitUntil([&] { return f.caller.heardAudio() && f.agent->media(); }, 15000)) {
            qWarning() << "no audio" << f.names();
            return std::nullopt;
        }
        pause(1500);
        const ReceivedAudio before = receivedAudio(f.agent->media());
        pause(measuredMs);
        Run run;
        run.atEnd = receivedAudio(f.agent->media());
        run.energyPerSecond = (run.atEnd.energy - before.energy) * 1000.0 / measuredMs;
        run.agentDecodesFec = f.agent->media()->decoderUsesFec();
        run.agentSendsFec = f.agent->media()->sendsFec();
        run.callerSendsFec = f.caller.media() && f.caller.media()->sendsFec();
        f.caller.bye();
        testlab::SipClient::waitUntil([&] { return !f.agent->hasPeer(); }, 10000);
        return run;
    }

    double m_cleanEnergyPerSecond = 0;

private slots:
    // A clean path keeps the least buffer and no FEC, which would cost a
    // packet of delay for nothing.
    void cleanPathStaysLow()
    {
        const std::optional<Run> run = call({}, 3000);
        QVERIFY(run);
        QCOMPARE(run->atEnd.late, 0.0);
        QVERIFY2(run->atEnd.jitterBufferMs <= 20, qPrintable(QString::number(run->atEnd.jitterBufferMs)));
        QVERIFY(!run->agentDecodesFec);
        QVERIFY(!run->callerSendsFec);
        QVERIFY(run->energyPerSecond > 0);
        m_cleanEnergyPerSecond = run->energyPerSecond;
    }

    void jitterIsAbsorbed_data()
    {
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<int>("jitterMs");
        QTest::newRow("50 +/- 30 ms") << 50 << 30;
        QTest::newRow("100 +/- 30 ms") << 100 << 30;
    }

    // No more than one packet in a hundred is dropped for coming late, and
    // the buffer is what the jitter asks for, not the streaming default.
    void jitterIsAbsorbed()
    {
        QFETCH(int, delayMs);
        QFETCH(int, jitterMs);
        const std::optional<Run> run = call({delayMs, jitterMs, 0}, 4000);
        QVERIFY(run);
        const double expected = run->atEnd.packets + run->atEnd.lost;
        QVERIFY(expected > 200);
        QVERIFY2(run->atEnd.late <= 0.01 * expected,
                 qPrintable(QStringLiteral("%1 of %2 late").arg(run->atEnd.late).arg(expected)));
        QVERIFY2(run->atEnd.jitterBufferMs >= jitterMs && run->atEnd.jitterBufferMs <= 2 * jitterMs + 30,
                 qPrintable(QStringLiteral("buffer %1 ms").arg(run->atEnd.jitterBufferMs)));
    }

    void lossIsMadeUp_data()
    {
        QTest::addColumn<double>("loss");
        QTest::addColumn<double>("withinDb");
        QTest::newRow("3 % loss") << 0.03 << 3.0;
        QTest::newRow("10 % loss") << 0.10 << 3.0;
    }

    void lossIsMadeUp()
    {
        QFETCH(double, loss);
        QFETCH(double, withinDb);
        if (m_cleanEnergyPerSecond <= 0)
            QSKIP("needs the clean call's energy");
        const std::optional<Run> run = call({0, 0, loss}, 4000);
        QVERIFY(run);
        QVERIFY(run->atEnd.lost > 0);
        // Each end learnt of the loss from the other's reports and sends FEC;
        // the agent's decoder uses it.
        QVERIFY(run->callerSendsFec);
        QVERIFY(run->agentSendsFec);
        QVERIFY(run->agentDecodesFec);
        const double db = 10 * std::log10(run->energyPerSecond / m_cleanEnergyPerSecond);
        QVERIFY2(std::abs(db) <= withinDb, qPrintable(QStringLiteral("%1 dB against the clean call").arg(db)));
    }
};

QTEST_GUILESS_MAIN(TstBadNetwork)
#include "tst_bad_network.moc"
