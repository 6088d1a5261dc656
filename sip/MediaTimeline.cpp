// audiorate keeps the received audio on the timeline of its first buffer,
// moving every buffer that comes within its tolerance to the next place on
// it. The jitter buffer stamps a call's first packets late (they come in a
// burst after the connection is set up) and then lowers its stamps as it
// learns the packets' real arrival: the timeline stays that much behind, up
// to the whole tolerance, and every millisecond of it is one of delay.
// When a whole second of buffers came earlier than the timeline, it is
// brought back to their time once: audiorate, with no tolerance until it
// hands out a buffer again, drops that much audio and goes on from there.
// The echo probe needs the far end's audio some 40 ms before the near
// end's block it goes with (EchoProbeQueries.cpp): the jitter buffer's hold
// and the speaker's buffer give that. Through the loop device pair the
// canceller had 0-12 ms to spare with the lag and without it alike.
#include "sip/MediaInternals.h"

#include <algorithm>
#include <memory>

namespace kavira::media {

namespace {

// Less lag than this is left alone: catching up drops that much audio.
constexpr GstClockTimeDiff leastLag = 10 * GST_MSECOND;
constexpr GstClockTime window = GST_SECOND;

struct Timeline
{
    GstElement *audiorate = nullptr; // not owned: the probes go with its pads
    guint64 tolerance = 0;
    GstClockTime end = GST_CLOCK_TIME_NONE; // where the next output buffer starts
    GstClockTime windowStart = GST_CLOCK_TIME_NONE;
    GstClockTimeDiff latest = 0; // the least early buffer of the window
    bool catchingUp = false;

    void reset()
    {
        end = windowStart = GST_CLOCK_TIME_NONE;
        latest = 0;
    }
};

using TimelinePtr = std::shared_ptr<Timeline>;

void releaseTimeline(gpointer data)
{
    delete static_cast<TimelinePtr *>(data);
}

GstPadProbeReturn arriving(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    Timeline &t = **static_cast<TimelinePtr *>(data);
    if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        const GstEventType type = GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info));
        if (type == GST_EVENT_SEGMENT || type == GST_EVENT_FLUSH_STOP)
            t.reset();
        return GST_PAD_PROBE_OK;
    }
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!GST_BUFFER_PTS_IS_VALID(buffer) || !GST_CLOCK_TIME_IS_VALID(t.end) || t.catchingUp)
        return GST_PAD_PROBE_OK;
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    const GstClockTimeDiff early = GST_CLOCK_DIFF(pts, t.end);
    if (!GST_CLOCK_TIME_IS_VALID(t.windowStart) || pts < t.windowStart) {
        t.windowStart = pts;
        t.latest = early;
        return GST_PAD_PROBE_OK;
    }
    t.latest = std::min(t.latest, early);
    if (pts - t.windowStart < window)
        return GST_PAD_PROBE_OK;
    if (t.latest >= leastLag) {
        g_object_set(t.audiorate, "tolerance", guint64(0), nullptr);
        t.catchingUp = true;
    }
    t.windowStart = GST_CLOCK_TIME_NONE;
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn leaving(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    Timeline &t = **static_cast<TimelinePtr *>(data);
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!GST_BUFFER_PTS_IS_VALID(buffer) || !GST_BUFFER_DURATION_IS_VALID(buffer))
        return GST_PAD_PROBE_OK;
    t.end = GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer);
    if (t.catchingUp) {
        g_object_set(t.audiorate, "tolerance", t.tolerance, nullptr);
        t.catchingUp = false;
    }
    return GST_PAD_PROBE_OK;
}

} // namespace

void keepTimelineOnArrival(GstElement *audiorate)
{
    const Ref<GstPad> in = staticPad(audiorate, "sink");
    const Ref<GstPad> out = staticPad(audiorate, "src");
    if (!in || !out)
        return;
    auto timeline = std::make_shared<Timeline>();
    timeline->audiorate = audiorate;
    g_object_get(audiorate, "tolerance", &timeline->tolerance, nullptr);
    // Both probes run in the streaming thread that pushes through audiorate.
    gst_pad_add_probe(in.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      arriving, new TimelinePtr(timeline), releaseTimeline);
    gst_pad_add_probe(out.get(), GST_PAD_PROBE_TYPE_BUFFER, leaving, new TimelinePtr(timeline), releaseTimeline);
}

} // namespace kavira::media
