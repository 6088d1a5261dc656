#include "mac/Ringtone.h"
#include "tests/support/resources/ProcessResources.h"

#include <QScopeGuard>
#include <QTest>

#include <memory>

using namespace kavira;
using namespace kavira::test;

namespace {

// The tray keeps the process for weeks and rings hundreds of times a day:
// whatever one ring leaves behind adds up to the descriptor limit.
constexpr int warmUpRings = 3;
constexpr int rings = 30;

// One ring as the phone makes it: a new player, heard a little, then gone,
// stopped first or not.
enum class Ending { Stop, Destroy };

bool ring(Ending ending)
{
    auto player = std::make_unique<RingtonePlayer>(ringtoneWAV(), RingtonePlayer::Output::Null);
    if (!player->play(0.85).isEmpty())
        return false;
    const bool heard = QTest::qWaitFor([&] { return player->playedMs() > 100; }, 5000);
    if (ending == Ending::Stop)
        player->stop();
    player.reset();
    // Calls queued from the streaming threads for the player now gone.
    QCoreApplication::processEvents();
    return heard;
}

} // namespace

class TestRingtoneResources : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        traceGstObjects(); // before the first ring starts GStreamer
    }

    void ringsLeaveNothingBehind_data()
    {
        QTest::addColumn<Ending>("ending");
        QTest::newRow("stopped, then destroyed") << Ending::Stop;
        QTest::newRow("destroyed while playing") << Ending::Destroy;
    }

    void ringsLeaveNothingBehind()
    {
        QFETCH(Ending, ending);
        // Registry, shared clock and thread pools come with the first rings.
        for (int i = 0; i < warmUpRings; ++i)
            QVERIFY(ring(ending));
        GstTracer *tracer = leaksTracer();
        QVERIFY2(tracer, "the leaks tracer is not running");
        const auto unref = qScopeGuard([tracer] { gst_object_unref(tracer); });

        const int descriptorsBefore = openDescriptors();
        g_signal_emit_by_name(tracer, "activity-start-tracking");
        const auto stopTracking = qScopeGuard([tracer] { g_signal_emit_by_name(tracer, "activity-stop-tracking"); });
        for (int i = 0; i < rings; ++i)
            QVERIFY2(ring(ending), qPrintable(QStringLiteral("ring %1 was not heard").arg(i)));

        // Streaming threads may let go of their last references a moment
        // after the player is gone; the checks below say what never did.
        const Leftovers left = settle(tracer, descriptorsBefore, 5000);
        QVERIFY2(left.objects.alive() == 0, qPrintable(QStringLiteral("GStreamer objects still alive after %1 rings: %2")
                                                      .arg(rings).arg(left.objects.describe())));
        QVERIFY2(left.descriptors <= descriptorsBefore,
                 qPrintable(QStringLiteral("%1 descriptors open before %2 rings, %3 after")
                                .arg(descriptorsBefore).arg(rings).arg(left.descriptors)));
    }
};

QTEST_GUILESS_MAIN(TestRingtoneResources)
#include "tst_ringtone_resources.moc"
