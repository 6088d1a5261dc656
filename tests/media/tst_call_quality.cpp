// The call's quality as the receiving agent judges it, on a real call from a
// WebRTC caller through the lab Kamailio, its media through a lossy relay on
// 127.0.0.1.
#include "CallFixture.h"
#include "tests/support/call/LossyRelay.h"

#include <QSignalSpy>
#include <QTest>

using namespace kavira;
using namespace kavira::testcall;
using Level = CallQuality::Level;

Q_DECLARE_METATYPE(LossyRelay::Impairment)

namespace {

// Tones at a microphone's 48 kHz: their buffers pace the packets as a
// microphone's do (the chain's own rate makes them leave in bursts, which
// reads as jitter).
MediaOptions callerMedia()
{
    MediaOptions media = lab::Caller::defaultMedia();
    media.toneRate = 48000;
    return media;
}

SIP::Options quickOptions()
{
    SIP::Options options = CallFixture::fastOptions();
    options.media.toneRate = 48000;
    options.statsIntervalMs = 250;
    options.qualityIntervalMs = 250;
    options.quality.windowMs = 3000;
    options.quality.settleMs = 1000;
    return options;
}

// Rings the agent with the caller's offer through the relay and the agent's
// answer back through it.
bool establishThrough(CallFixture &f, LossyRelay &relay)
{
    if (!f.caller.invite(QStringLiteral("2001"), [&relay](QString sdp) { return relay.fromA(sdp); })
        || !f.waitFor(QStringLiteral("ringing")))
        return false;
    f.agent->answer();
    SIPMessage ok = f.caller.response(200, 15000);
    if (ok.statusCode() != 200)
        return false;
    ok.body = relay.fromB(ok.body);
    return f.caller.acknowledge(ok) && f.waitFor(QStringLiteral("active"));
}

QString recorded(CallFixture &f, const char *key)
{
    return f.settings->record(QStringLiteral("macMediaStats")).value(QLatin1String(key)).toString();
}

} // namespace

class TestCallQuality : public QObject
{
    Q_OBJECT

private slots:
    // The level of a line, kept as the call's worst beside the record's last
    // sample; a lossy line that clears shows it while the record keeps the
    // worst, and sampling goes on past the record's samples for it.
    void levelFollowsTheLine_data()
    {
        QTest::addColumn<LossyRelay::Impairment>("impairment");
        QTest::addColumn<QString>("level");
        QTest::newRow("clean") << LossyRelay::Impairment{} << "good";
        QTest::newRow("10 % loss") << LossyRelay::Impairment{0, 0, 0.10} << "poor";
    }

    void levelFollowsTheLine()
    {
        QFETCH(LossyRelay::Impairment, impairment);
        QFETCH(QString, level);
        CallFixture f(callerMedia());
        QVERIFY2(f.start(quickOptions()), qPrintable(f.lab.errorText()));
        LossyRelay relay(7);
        QVERIFY(relay.start());
        relay.setImpairment(impairment);
        QSignalSpy changes(f.agent.get(), &SIP::qualityChanged);
        QVERIFY(establishThrough(f, relay));
        QCOMPARE(f.agent->quality(), Level::Unknown);

        QVERIFY2(QTest::qWaitFor([&] { return CallQuality::name(f.agent->quality()) == level; }, 15000),
                 qPrintable(CallQuality::name(f.agent->quality())));
        QTRY_VERIFY(!changes.isEmpty());
        // Past the record's last sample, it holds the call's worst level.
        const auto sampleNumber = [&] {
            return f.settings->record(QStringLiteral("macMediaStats")).value(QStringLiteral("sample"), -1).toInt();
        };
        QVERIFY(QTest::qWaitFor([&] { return sampleNumber() == 14; }, 15000));
        QCOMPARE(recorded(f, "worstQuality"), level);
        QCOMPARE(f.agent->mediaStats().value(QStringLiteral("worstQuality")).toString(), level);

        if (level != QLatin1String("good")) {
            // The line clears: the window forgets the losses, the record does not.
            relay.setImpairment(LossyRelay::Impairment{});
            QVERIFY2(QTest::qWaitFor([&] { return f.agent->quality() == Level::Good; }, 15000),
                     qPrintable(CallQuality::name(f.agent->quality())));
            QCOMPARE(recorded(f, "worstQuality"), level);
            QCOMPARE(sampleNumber(), 14);
        }

        // The end of the call ends its level.
        changes.clear();
        f.caller.bye();
        QVERIFY(f.waitFor(QStringLiteral("ended")));
        QTRY_VERIFY(!changes.isEmpty());
        QCOMPARE(f.agent->quality(), Level::Unknown);
        QCOMPARE(recorded(f, "worstQuality"), level);
    }
};

QTEST_GUILESS_MAIN(TestCallQuality)
#include "tst_call_quality.moc"
