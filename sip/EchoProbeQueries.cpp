// webrtcechoprobe asks upstream for the latency on every latency event and
// never lets go of that query: a few hundred bytes stay behind for each of
// the several latency events of every call. The queries it makes while it
// handles such an event are noted as they pass its source pad; when the pad
// goes with the element, those still alive (nobody else keeps a latency
// query for a whole call) are let go. A query the element did let go of is
// forgotten at once through a weak reference, so an element that no longer
// leaks is left alone.
#include "sip/MediaInternals.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace kavira::media {

namespace {

struct Caught
{
    std::mutex lock;
    GThread *handling = nullptr; // the thread inside the probe's latency event
    std::vector<GstQuery *> queries;
};

void queryGone(gpointer data, GstMiniObject *query)
{
    auto *caught = static_cast<Caught *>(data);
    std::lock_guard guard(caught->lock);
    std::erase(caught->queries, reinterpret_cast<GstQuery *>(query));
}

void releaseCaught(gpointer data)
{
    auto *caught = static_cast<Caught *>(data);
    std::vector<GstQuery *> left;
    {
        std::lock_guard guard(caught->lock);
        left.swap(caught->queries);
    }
    for (GstQuery *query : left) {
        gst_mini_object_weak_unref(GST_MINI_OBJECT_CAST(query), queryGone, caught);
        if (GST_MINI_OBJECT_REFCOUNT_VALUE(query) == 1)
            gst_query_unref(query);
    }
    delete caught;
}

bool isLatency(GstPadProbeInfo *info)
{
    return GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_LATENCY;
}

GstPadProbeReturn latencyEventArrives(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    if (isLatency(info)) {
        auto *caught = static_cast<Caught *>(data);
        std::lock_guard guard(caught->lock);
        caught->handling = g_thread_self();
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn latencyEventLeaves(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    if (isLatency(info)) {
        auto *caught = static_cast<Caught *>(data);
        std::lock_guard guard(caught->lock);
        caught->handling = nullptr;
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn ownLatencyQuery(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    GstQuery *query = GST_PAD_PROBE_INFO_QUERY(info);
    if (GST_QUERY_TYPE(query) != GST_QUERY_LATENCY)
        return GST_PAD_PROBE_OK;
    auto *caught = static_cast<Caught *>(data);
    std::lock_guard guard(caught->lock);
    if (caught->handling == g_thread_self()
        && std::find(caught->queries.begin(), caught->queries.end(), query) == caught->queries.end()) {
        // A weak reference leaves the query writable for whoever answers it.
        gst_mini_object_weak_ref(GST_MINI_OBJECT_CAST(query), queryGone, caught);
        caught->queries.push_back(query);
    }
    return GST_PAD_PROBE_OK;
}

// The probe lines the far end's audio up at the latency its own query gets
// (what the receive chain before it holds) and tells the canceller that
// delay. It hands over the audio that plays that delay after the near
// end's block, so that audio must have passed it by then: with a jitter
// buffer grown for a jittery network it asked for that much more ahead,
// which the latest packets never gave, and the canceller went without its
// far end (0 dB of cancelling under 50 +/- 30 ms). Below 30 ms the
// canceller cancels badly; above it, the echo's own path (the chain after
// the probe and a call's 20 ms output buffer, some 40 ms) comes too soon.
// So the probe's query gets 30 ms, whatever the chain holds. Only the
// probe's own query is changed: the pipeline's latency, and so the call's
// delay, stay as they are.
constexpr GstClockTime probeDelay = 30 * GST_MSECOND;

GstPadProbeReturn ownLatencyAnswered(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    GstQuery *query = GST_PAD_PROBE_INFO_QUERY(info);
    if (GST_QUERY_TYPE(query) != GST_QUERY_LATENCY)
        return GST_PAD_PROBE_OK;
    auto *caught = static_cast<Caught *>(data);
    {
        std::lock_guard guard(caught->lock);
        if (caught->handling != g_thread_self())
            return GST_PAD_PROBE_OK;
    }
    gboolean live = FALSE;
    GstClockTime min = 0, max = GST_CLOCK_TIME_NONE;
    gst_query_parse_latency(query, &live, &min, &max);
    if (GST_CLOCK_TIME_IS_VALID(min) && min != probeDelay && gst_query_is_writable(query))
        gst_query_set_latency(query, live, probeDelay, GST_CLOCK_TIME_IS_VALID(max) ? std::max(max, probeDelay) : max);
    return GST_PAD_PROBE_OK;
}

} // namespace

void releaseEchoProbeQueries(GstElement *echoProbe)
{
    GstPad *src = gst_element_get_static_pad(echoProbe, "src");
    GstPad *sink = gst_element_get_static_pad(echoProbe, "sink");
    if (!src || !sink) {
        if (src)
            gst_object_unref(src);
        if (sink)
            gst_object_unref(sink);
        return;
    }
    auto *caught = new Caught;
    // The source pad outlives the probes of both pads' events: its probe
    // owns what was caught.
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, latencyEventArrives, caught, releaseCaught);
    gst_pad_add_probe(src, GstPadProbeType(GST_PAD_PROBE_TYPE_QUERY_UPSTREAM | GST_PAD_PROBE_TYPE_PUSH),
                      ownLatencyQuery, caught, nullptr);
    gst_pad_add_probe(src, GstPadProbeType(GST_PAD_PROBE_TYPE_QUERY_UPSTREAM | GST_PAD_PROBE_TYPE_PULL),
                      ownLatencyAnswered, caught, nullptr);
    gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, latencyEventLeaves, caught, nullptr);
    gst_object_unref(src);
    gst_object_unref(sink);
}

} // namespace kavira::media
