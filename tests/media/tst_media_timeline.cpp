// The received audio's gapless timeline against the stamps the jitter
// buffer gives: a lag behind them, as a call's start leaves it, is taken
// back; jitter within audiorate's tolerance and a small lag are left as
// they are. Buffers go through a real audiorate as fast as they are pushed:
// the stamps alone make the case.
#include "sip/MediaInternals.h"

#include <QRandomGenerator>
#include <QTest>

#include <cmath>
#include <functional>
#include <mutex>
#include <vector>

using namespace kavira;

namespace {

constexpr int rate = 16000;
constexpr int bufferMs = 10;
constexpr GstClockTime ms = GST_MSECOND;

struct Out
{
    GstClockTime pts;
    GstClockTime duration;
};

struct Run
{
    std::vector<GstClockTime> in;
    std::vector<Out> out;
    guint64 dropped = 0;
    guint64 added = 0;
};

GstPadProbeReturn collect(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    static_cast<std::vector<Out> *>(data)->push_back({GST_BUFFER_PTS(buffer), GST_BUFFER_DURATION(buffer)});
    return GST_PAD_PROBE_OK;
}

// Buffer i (10 ms of 16 kHz audio) is stamped at i * 10 ms + offsetMs(i).
Run push(int count, const std::function<double(int)> &offsetMs)
{
    Run run;
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(
        "appsrc name=in format=time caps=audio/x-raw,format=S16LE,rate=16000,channels=1,layout=interleaved "
        "! audiorate name=rate skip-to-first=true ! fakesink name=out sync=false",
        &error);
    if (!pipeline) {
        qWarning() << (error ? error->message : "no pipeline");
        g_clear_error(&error);
        return run;
    }
    GstElement *source = gst_bin_get_by_name(GST_BIN(pipeline), "in");
    GstElement *audiorate = gst_bin_get_by_name(GST_BIN(pipeline), "rate");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    media::keepTimelineOnArrival(audiorate);
    {
        const media::Ref<GstPad> pad = media::staticPad(sink, "sink");
        gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, collect, &run.out, nullptr);
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    const gsize bytes = rate * bufferMs / 1000 * sizeof(gint16);
    for (int i = 0; i < count; ++i) {
        GstBuffer *buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
        gst_buffer_memset(buffer, 0, 0, bytes);
        const double at = i * bufferMs + offsetMs(i);
        GST_BUFFER_PTS(buffer) = GstClockTime(std::llround(std::max(0.0, at) * ms));
        GST_BUFFER_DURATION(buffer) = bufferMs * ms;
        run.in.push_back(GST_BUFFER_PTS(buffer));
        GstFlowReturn flow = GST_FLOW_OK;
        g_signal_emit_by_name(source, "push-buffer", buffer, &flow);
        gst_buffer_unref(buffer);
    }
    GstFlowReturn flow = GST_FLOW_OK;
    g_signal_emit_by_name(source, "end-of-stream", &flow);
    GstBus *bus = gst_element_get_bus(pipeline);
    if (GstMessage *done = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND,
                                                       GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)))
        gst_message_unref(done);
    gst_object_unref(bus);
    g_object_get(audiorate, "drop", &run.dropped, "add", &run.added, nullptr);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(audiorate);
    gst_object_unref(source);
    gst_object_unref(pipeline);
    return run;
}

// How far the last buffer out is behind the last one's stamp without its
// jitter, in ms.
double lagAtEnd(const Run &run)
{
    if (run.in.empty() || run.out.empty())
        return NAN;
    return (double(run.out.back().pts) - double((run.in.size() - 1) * bufferMs * ms)) / ms;
}

// Uniform within ±ms; none for 0.
double jitter(QRandomGenerator &random, double ms)
{
    return ms > 0 ? ms * (2 * random.generateDouble() - 1) : 0.0;
}

bool gapless(const Run &run)
{
    for (size_t i = 1; i < run.out.size(); ++i)
        if (run.out[i].pts != run.out[i - 1].pts + run.out[i - 1].duration)
            return false;
    return true;
}

} // namespace

class TstMediaTimeline : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { gst_init(nullptr, nullptr); }

    // The jitter buffer's stamps as a call's start leaves them: a burst
    // stamped late, then stamps lowered to the packets' real arrival.
    void lagIsTakenBack_data()
    {
        QTest::addColumn<double>("startLagMs");
        QTest::addColumn<int>("settleBuffers"); // over which the stamps come down
        QTest::addColumn<double>("jitterMs");
        QTest::newRow("35 ms, down at once") << 35.0 << 1 << 0.0;
        QTest::newRow("35 ms, down over a second") << 35.0 << 100 << 0.0;
        QTest::newRow("30 ms, down over a second, 3 ms of jitter") << 30.0 << 100 << 3.0;
    }

    void lagIsTakenBack()
    {
        QFETCH(double, startLagMs);
        QFETCH(int, settleBuffers);
        QFETCH(double, jitterMs);
        QRandomGenerator random(7);
        const Run run = push(500, [&](int i) {
            const double lag = startLagMs * std::max(0.0, 1.0 - double(i) / settleBuffers);
            return lag + jitter(random, jitterMs);
        });
        QCOMPARE(run.out.size() > 400, true);
        QVERIFY(gapless(run));
        // The timeline was the start's lag behind; now it is on the stamps.
        QVERIFY2(std::abs(lagAtEnd(run)) <= jitterMs + 1, qPrintable(QString::number(lagAtEnd(run))));
        // What was dropped is the rest of the lag, not a buffer's worth for every jitter.
        const double droppedMs = run.dropped * 1000.0 / rate;
        QVERIFY2(droppedMs >= startLagMs - jitterMs - 1 && droppedMs <= startLagMs + jitterMs + 1,
                 qPrintable(QStringLiteral("dropped %1 ms").arg(droppedMs)));
    }

    // Nothing to take back: the timeline is not moved and nothing is dropped.
    void timelineIsLeftAlone_data()
    {
        QTest::addColumn<double>("firstMs"); // the first buffer's offset
        QTest::addColumn<double>("restMs");  // and that of all the others
        QTest::addColumn<double>("jitterMs");
        QTest::newRow("on time") << 0.0 << 0.0 << 0.0;
        QTest::newRow("15 ms of jitter either way") << 0.0 << 0.0 << 15.0;
        QTest::newRow("a lag under 10 ms") << 8.0 << 0.0 << 0.0;
        QTest::newRow("stamps later than the timeline") << 0.0 << 20.0 << 0.0;
    }

    void timelineIsLeftAlone()
    {
        QFETCH(double, firstMs);
        QFETCH(double, restMs);
        QFETCH(double, jitterMs);
        QRandomGenerator random(11);
        const Run run = push(400, [&](int i) {
            if (i == 0)
                return firstMs;
            return restMs + jitter(random, jitterMs);
        });
        QCOMPARE(int(run.out.size()), 400);
        QVERIFY(gapless(run));
        QCOMPARE(run.dropped, guint64(0));
        QCOMPARE(run.added, guint64(0));
    }
};

QTEST_GUILESS_MAIN(TstMediaTimeline)
#include "tst_media_timeline.moc"
