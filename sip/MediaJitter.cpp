// The received audio's jitter buffer: it starts at the least hold a clean
// network needs and follows the audio packets' arrival (JitterTarget), so
// that a call is as near to live as the network lets it be. It tells the
// decoder of every packet that is lost or comes too late, which the decoder
// then conceals.
#include "sip/MediaInternals.h"

#include <deque>

namespace kavira::media {

namespace {

struct Follower
{
    SharedPtr shared;
    JitterTarget target;
    bool started = false;
    quint16 lastSequence = 0;
    quint32 lastTimestamp = 0;
};

// The media time one packet carries, from two packets in a row.
void notePacketTime(Follower *follower, quint16 sequence, quint32 timestamp, int clock)
{
    if (follower->started && quint16(follower->lastSequence + 1) == sequence) {
        const auto step = qint32(timestamp - follower->lastTimestamp);
        if (step > 0 && step <= clock / 8) // at most 120 ms, what Opus packs
            follower->shared->receivedPacketNs.store(gst_util_uint64_scale_int(guint64(step), GST_SECOND, clock));
    }
    follower->started = true;
    follower->lastSequence = sequence;
    follower->lastTimestamp = timestamp;
}

GstPadProbeReturn packetArrived(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    auto *follower = static_cast<Follower *>(data);
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    // The fixed RTP header: version 2, payload type, timestamp.
    guint8 header[8];
    if (!buffer || gst_buffer_extract(buffer, 0, header, sizeof(header)) != sizeof(header) || (header[0] >> 6) != 2)
        return GST_PAD_PROBE_OK;
    const int pt = header[1] & 0x7f;
    const auto sequence = quint16(header[2] << 8 | header[3]);
    const quint32 timestamp = quint32(header[4]) << 24 | quint32(header[5]) << 16 | quint32(header[6]) << 8 | header[7];
    const SharedPtr &shared = follower->shared;
    // Telephone events keep one timestamp for a whole key press.
    if (!shared->audio.contains(pt))
        return GST_PAD_PROBE_OK;
    const int clock = shared->narrowAudio.contains(pt) ? 8000 : 48000;
    notePacketTime(follower, sequence, timestamp, clock);
    if (const std::optional<int> hold = follower->target.arrived(g_get_monotonic_time() * 1000, timestamp, clock)) {
        // The element posts a latency message; the bus policy works the
        // pipeline's latency out again, and the speaker follows.
        g_object_set(GST_PAD_PARENT(pad), "latency", guint(*hold), nullptr);
        qCInfo(lcMedia, "jitter buffer %d ms (arrival spread %.1f ms)", *hold, follower->target.spreadMs());
    }
    return GST_PAD_PROBE_OK;
}

} // namespace

void followJitter(GstElement *jitterBuffer, const SharedPtr &shared)
{
    auto *follower = new Follower{shared, JitterTarget(shared->jitterLimits)};
    g_object_set(jitterBuffer, "latency", guint(follower->target.holdMs()), "do-lost", TRUE, nullptr);
    shared->jitterBuffer.set(jitterBuffer);
    const Ref<GstPad> in = staticPad(jitterBuffer, "sink");
    gst_pad_add_probe(in.get(), GST_PAD_PROBE_TYPE_BUFFER, packetArrived, follower,
                      [](gpointer d) { delete static_cast<Follower *>(d); });
}

namespace {

// The jitter buffer's word for packets it gave up on; null for any other event.
const GstStructure *lostPackets(GstEvent *event)
{
    if (GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_DOWNSTREAM)
        return nullptr;
    const GstStructure *lost = gst_event_get_structure(event);
    return lost && gst_structure_has_name(lost, "GstRTPPacketLost") ? lost : nullptr;
}

// Losses that turn the decoder's FEC on: this many within the window.
constexpr int fecLosses = 3;
constexpr GstClockTime fecLossWindow = 10 * GST_SECOND;

struct FecDecoder
{
    SharedPtr shared;
    GstElement *decoder; // inside the bin whose pads the probes are on
    std::atomic<bool> on{false};
    std::deque<GstClockTime> losses; // stream times, on the decoder's thread only
};

bool isLoss(GstEvent *event, GstClockTime *at)
{
    const GstStructure *lost = lostPackets(event);
    return lost && gst_structure_get_clock_time(lost, "timestamp", at) && GST_CLOCK_TIME_IS_VALID(*at);
}

// On the decoder's own thread, before the loss reaches it: from then on it
// holds one packet back, whose FEC may stand in for a packet lost before it.
GstPadProbeReturn lossesArrive(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *fec = static_cast<FecDecoder *>(data);
    GstClockTime at = GST_CLOCK_TIME_NONE;
    if (fec->on.load() || !isLoss(GST_PAD_PROBE_INFO_EVENT(info), &at))
        return GST_PAD_PROBE_OK;
    fec->losses.push_back(at);
    while (fec->losses.front() + fecLossWindow < at)
        fec->losses.pop_front();
    if (int(fec->losses.size()) < fecLosses)
        return GST_PAD_PROBE_OK;
    fec->on.store(true);
    g_object_set(fec->decoder, "use-inband-fec", TRUE, nullptr);
    qCInfo(lcMedia) << "packets are being lost: the decoder uses the FEC the other side sends";
    // The speaker is to wait the one packet more.
    gst_element_post_message(fec->decoder, gst_message_new_latency(GST_OBJECT(fec->decoder)));
    return GST_PAD_PROBE_OK;
}

// Asked after the decoder answered: its part is the packet it holds back
// while it uses FEC, and nothing otherwise. (The decoder itself would say
// the longest Opus packet, 120 ms, and only if FEC was on from its start.)
GstPadProbeReturn decoderLatency(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    GstQuery *query = GST_PAD_PROBE_INFO_QUERY(info);
    if (GST_QUERY_TYPE(query) != GST_QUERY_LATENCY)
        return GST_PAD_PROBE_OK;
    auto *fec = static_cast<FecDecoder *>(data);
    gboolean live = FALSE;
    GstClockTime min = 0, max = GST_CLOCK_TIME_NONE;
    gst_query_parse_latency(query, &live, &min, &max);
    const Ref<GstPad> in = staticPad(fec->decoder, "sink");
    GstQuery *upstream = gst_query_new_latency();
    if (in && gst_pad_peer_query(in.get(), upstream)) {
        gboolean upstreamLive = FALSE;
        GstClockTime upstreamMin = 0, upstreamMax = GST_CLOCK_TIME_NONE;
        gst_query_parse_latency(upstream, &upstreamLive, &upstreamMin, &upstreamMax);
        const GstClockTime held = fec->on.load() ? GstClockTime(fec->shared->receivedPacketNs.load()) : 0;
        if (min != upstreamMin + held) {
            min = upstreamMin + held;
            max = GST_CLOCK_TIME_IS_VALID(upstreamMax) ? upstreamMax + held : GST_CLOCK_TIME_NONE;
            gst_query_set_latency(query, live, min, max);
        }
    }
    gst_query_unref(upstream);
    return GST_PAD_PROBE_OK;
}

} // namespace

void useFecWhenLosing(GstElement *decodeBranch, GstElement *decoder, const SharedPtr &shared)
{
    const Ref<GstPad> in = staticPad(decodeBranch, "sink");
    const Ref<GstPad> out = staticPad(decodeBranch, "src");
    if (!in || !out)
        return;
    // Freed with the last of the two probes.
    auto fec = std::make_shared<FecDecoder>();
    fec->shared = shared;
    fec->decoder = decoder;
    using Held = std::shared_ptr<FecDecoder>;
    gst_pad_add_probe(in.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
                      [](GstPad *p, GstPadProbeInfo *i, gpointer d) { return lossesArrive(p, i, static_cast<Held *>(d)->get()); },
                      new Held(fec), [](gpointer d) { delete static_cast<Held *>(d); });
    gst_pad_add_probe(out.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_QUERY_UPSTREAM | GST_PAD_PROBE_TYPE_PULL),
                      [](GstPad *p, GstPadProbeInfo *i, gpointer d) { return decoderLatency(p, i, static_cast<Held *>(d)->get()); },
                      new Held(fec), [](gpointer d) { delete static_cast<Held *>(d); });
}

GstPadProbeReturn countConcealed(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    const GstStructure *lost = lostPackets(GST_PAD_PROBE_INFO_EVENT(info));
    GstClockTime duration = 0;
    if (lost && gst_structure_get_clock_time(lost, "duration", &duration) && GST_CLOCK_TIME_IS_VALID(duration)) {
        const SharedPtr &shared = *static_cast<SharedPtr *>(data);
        shared->concealedNs.fetch_add(duration);
        shared->concealmentEvents.fetch_add(1);
    }
    return GST_PAD_PROBE_OK;
}

} // namespace kavira::media
