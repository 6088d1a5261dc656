#include "mac/Ringtone.h"

#include <gst/gst.h>

#include <QDir>
#include <QMap>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace kavira;

namespace {

// The tray keeps the process for weeks and rings hundreds of times a day:
// whatever one ring leaves behind adds up to the descriptor limit.
constexpr int warmUpRings = 3;
constexpr int rings = 30;

int openDescriptors()
{
    // The listing's own descriptor is the same on every call.
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

// The leaks tracer that initTestCase turns on; null without it.
GstTracer *leaksTracer()
{
    GstTracer *found = nullptr;
    GList *tracers = gst_tracing_get_active_tracers();
    for (GList *l = tracers; l; l = l->next)
        if (!found && g_strcmp0(G_OBJECT_TYPE_NAME(l->data), "GstLeaksTracer") == 0)
            found = GST_TRACER(gst_object_ref(l->data));
    g_list_free_full(tracers, gst_object_unref);
    return found;
}

// Objects made less those freed since the tracer's last checkpoint, by
// address, with their type. Addresses come back: a count above zero is an
// object alive.
struct Balance
{
    QHash<QByteArray, int> count;
    QHash<QByteArray, QByteArray> type;

    void follow(GstTracer *tracer)
    {
        GstStructure *checkpoint = nullptr;
        g_signal_emit_by_name(tracer, "activity-get-checkpoint", &checkpoint);
        if (!checkpoint)
            return;
        for (const auto &[field, step] : {std::pair{"objects-created-list", 1}, std::pair{"objects-removed-list", -1}}) {
            const GValue *list = gst_structure_get_value(checkpoint, field);
            for (guint i = 0; list && i < gst_value_list_get_size(list); ++i) {
                const GstStructure *object = gst_value_get_structure(gst_value_list_get_value(list, i));
                const QByteArray address = gst_structure_get_string(object, "address");
                count[address] += step;
                if (step > 0)
                    type[address] = gst_structure_get_string(object, "type-name");
            }
        }
        gst_structure_free(checkpoint);
    }

    [[nodiscard]] int alive() const
    {
        int sum = 0;
        for (int n : count)
            sum += std::max(n, 0);
        return sum;
    }

    // "GstBus 30, GstPipeline 30": what is alive, by type.
    [[nodiscard]] QString describe() const
    {
        QMap<QByteArray, int> byType;
        for (auto it = count.cbegin(); it != count.cend(); ++it)
            if (it.value() > 0)
                byType[type.value(it.key())] += it.value();
        QStringList text;
        for (auto it = byType.cbegin(); it != byType.cend(); ++it)
            text << QStringLiteral("%1 %2").arg(QString::fromLatin1(it.key())).arg(it.value());
        return text.join(QStringLiteral(", "));
    }
};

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
        // Before the first ring starts GStreamer. Only GstObjects (elements,
        // pads, buses, clocks) are followed: buffers and messages come and
        // go with the streaming threads.
        qputenv("GST_TRACERS", "leaks(filters=\"GstObject\",stack-traces-flags=none)");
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
        int descriptors = 0;
        Balance objects;
        [[maybe_unused]] const bool settled = QTest::qWaitFor([&] {
            descriptors = openDescriptors();
            objects.follow(tracer);
            return descriptors <= descriptorsBefore && objects.alive() == 0;
        }, 5000);
        QVERIFY2(objects.alive() == 0, qPrintable(QStringLiteral("GStreamer objects still alive after %1 rings: %2")
                                                      .arg(rings).arg(objects.describe())));
        QVERIFY2(descriptors <= descriptorsBefore,
                 qPrintable(QStringLiteral("%1 descriptors open before %2 rings, %3 after")
                                .arg(descriptorsBefore).arg(rings).arg(descriptors)));
    }
};

QTEST_GUILESS_MAIN(TestRingtoneResources)
#include "tst_ringtone_resources.moc"
