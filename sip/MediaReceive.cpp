// The receive side of the session's pipeline: what webrtcbin hands out joins
// one receive chain (decode branch for the pad's encoding, the echo probe,
// the speaker); anything we cannot decode is drained. Telephone events are
// taken out behind the jitter buffer (MediaTones.cpp).
#include "sip/MediaInternals.h"

#include <atomic>

namespace kavira::media {

namespace {

constexpr const char *receiveName = "kavira-receive";
std::atomic<int> speakerCounter{0};

// RTP of the encoding in, raw audio out; the encoding is kept on the bin.
// Opus is decoded straight to the processing rate in mono: left to itself
// opusdec makes 48 kHz stereo, which the chain only turns back into this.
// A resampler after it would also keep counting its own samples across any
// timestamp step under 1/32 s (the jitter buffer settling in its first
// seconds) and play the rest of the call that much late. Lost packets are
// made up by concealment, and from the next packet's FEC once packets are
// being lost.
Ref<GstElement> decodeBranch(const QByteArray &encoding, const SharedPtr &shared)
{
    Ref<GstElement> bin;
    if (encoding == "OPUS") {
        Ref<GstElement> decoder = element("opusdec");
        GstElement *opus = decoder.get();
        if (decoder)
            g_object_set(opus, "plc", TRUE, nullptr);
        Ref<GstElement> decoded = element("capsfilter");
        if (decoded)
            g_object_set(decoded.get(), "caps", processedAudio(shared->processingRate).get(), nullptr);
        bin = rowOf(nullptr, element("rtpopusdepay"), std::move(decoder), std::move(decoded));
        if (bin)
            useFecWhenLosing(bin.get(), opus, shared);
    } else if (encoding == "PCMU")
        bin = rowOf(nullptr, element("rtppcmudepay"), element("mulawdec"));
    else if (encoding == "PCMA")
        bin = rowOf(nullptr, element("rtppcmadepay"), element("alawdec"));
    if (bin)
        g_object_set_data_full(G_OBJECT(bin.get()), "kavira-encoding", g_strdup(encoding.constData()), g_free);
    return bin;
}

// The received encoding changed (the answer to an offer chose another codec):
// the decode branch follows before the new caps reach it.
GstPadProbeReturn decoderFollowsCaps(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
        return GST_PAD_PROBE_OK;
    GstCaps *caps = nullptr;
    gst_event_parse_caps(event, &caps);
    const QByteArray encoding = encodingOf(caps);
    const Ref<GstPad> peer(gst_pad_get_peer(pad));
    const Ref<GstElement> current(peer ? gst_pad_get_parent_element(peer.get()) : nullptr);
    if (!current)
        return GST_PAD_PROBE_OK;
    const char *carried = static_cast<const char *>(g_object_get_data(G_OBJECT(current.get()), "kavira-encoding"));
    if (!carried || encoding == carried)
        return GST_PAD_PROBE_OK;
    const Ref<GstElement> replacement = decodeBranch(encoding, *static_cast<SharedPtr *>(data));
    const Ref<GstObject> parent(gst_element_get_parent(current.get()));
    if (replacement && parent && replaceBranch(GST_BIN(parent.get()), current.get(), replacement.get()))
        return GST_PAD_PROBE_OK;
    qCWarning(lcMedia) << "no decoder for the received" << encoding;
    toMain(*static_cast<SharedPtr *>(data), [](MediaSession *s) { s->fail(mediaError); });
    return GST_PAD_PROBE_DROP;
}

// The decode branch can be replaced by one for any codec we carry, so the
// receive chain takes all of them; webrtcbin asks before it answers a
// re-offer that changes the codec.
GstPadProbeReturn decoderQueries(GstPad *, GstPadProbeInfo *info, gpointer)
{
    GstQuery *query = GST_PAD_PROBE_INFO_QUERY(info);
    if (GST_QUERY_TYPE(query) == GST_QUERY_CAPS) {
        GstCaps *filter = nullptr;
        gst_query_parse_caps(query, &filter);
        CapsRef carried = caps("application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000;"
                               "application/x-rtp,media=audio,encoding-name=PCMU,clock-rate=8000;"
                               "application/x-rtp,media=audio,encoding-name=PCMA,clock-rate=8000");
        if (filter)
            carried.reset(gst_caps_intersect_full(filter, carried.get(), GST_CAPS_INTERSECT_FIRST));
        gst_query_set_caps_result(query, carried.get());
        return GST_PAD_PROBE_HANDLED;
    }
    if (GST_QUERY_TYPE(query) == GST_QUERY_ACCEPT_CAPS) {
        GstCaps *offered = nullptr;
        gst_query_parse_accept_caps(query, &offered);
        gst_query_set_accept_caps_result(query, decodable(encodingOf(offered)));
        return GST_PAD_PROBE_HANDLED;
    }
    return GST_PAD_PROBE_OK;
}

// A stream we do not play still has to flow somewhere.
void drain(GstBin *pipeline, GstPad *pad)
{
    const Ref<GstElement> sink = element("fakesink");
    if (!sink)
        return;
    g_object_set(sink.get(), "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(pipeline, sink.get());
    gst_element_sync_state_with_parent(sink.get());
    gst_pad_link(pad, staticPad(sink.get(), "sink").get());
}

// webrtcbin opens a new pad when the codec (payload number) changes: it
// joins the one receive chain, whose decoder follows the caps.
bool join(GstElement *chain, GstPad *pad)
{
    const Ref<GstPad> in = requestPad(chain, "sink_%u");
    return in && gst_pad_link(pad, in.get()) == GST_PAD_LINK_OK;
}

void watchReceived(GstElement *funnel, GstElement *measured, const SharedPtr &shared)
{
    const Ref<GstPad> funnelOut = staticPad(funnel, "src");
    gst_pad_add_probe(funnelOut.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, decoderFollowsCaps, holdShared(shared),
                      releaseSharedNotify);
    gst_pad_add_probe(funnelOut.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM | GST_PAD_PROBE_TYPE_PUSH),
                      decoderQueries, nullptr, nullptr);
    gst_pad_add_probe(funnelOut.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, countConcealed, holdShared(shared),
                      releaseSharedNotify);
    gst_pad_add_probe(staticPad(measured, "src").get(), GST_PAD_PROBE_TYPE_BUFFER,
                      [](GstPad *p, GstPadProbeInfo *i, gpointer d) {
                          auto *s = static_cast<SharedPtr *>(d);
                          measureProbe(p, i, &(*s)->received);
                          if (!(*s)->audioReported.exchange(true))
                              toMain(*s, [](MediaSession *m) { emit m->audioReceived(); });
                          return GST_PAD_PROBE_OK;
                      },
                      holdShared(shared), releaseSharedNotify);
}

// The speaker: the chosen call output when there is one, else the mode's;
// named so the bus tells its errors by it.
GstElement *makeSpeaker(const SharedPtr &shared)
{
    GstElement *chosen = shared->devices && shared->mode != AudioDevices::Mode::Loopback
                             ? AudioDevices::joiningSink(shared->devices->makeElement(AudioDeviceMonitor::Role::CallOutput))
                             : nullptr;
    // The loop is timed as a desktop's output of its own.
    GstElement *sink = chosen || shared->mode != AudioDevices::Mode::Loopback
                           ? AudioDevices::forConversation(chosen ? chosen : AudioDevices::makeSink(shared->mode))
                           : AudioDevices::makeSink(shared->mode);
    if (!sink)
        return nullptr;
    const TextRef sinkName(g_strdup_printf("%s-%d", speakerName, speakerCounter.fetch_add(1)));
    gst_element_set_name(sink, sinkName.get());
    if (shared->failingDevice == MediaOptions::FailingDevice::Speaker)
        AudioDevices::failLater(sink, false, shared->deviceFailsAfterMs);
    return sink;
}

// The first audio pad: funnel, decoder, conversion to the processing rate,
// a gapless timeline, the echo probe, conversion to what the speaker takes, the speaker. No
// queue: the jitter buffer's own thread pushes the packets out at their
// time, and a thread of ours more would be one more hand-over and wake-up
// for every packet.
bool newChain(GstBin *pipeline, GstPad *pad, const QByteArray &encoding, const SharedPtr &shared)
{
    const Ref<GstElement> probe(gst_bin_get_by_name(pipeline, shared->echoProbe.toUtf8().constData()));
    std::vector<Ref<GstElement>> before;
    before.push_back(element("funnel"));
    before.push_back(decodeBranch(encoding, shared));
    before.push_back(element("audioconvert"));
    before.push_back(element("audioresample"));
    before.push_back(element("capsfilter"));
    // The echo probe finds the far end a near-end block asks for by
    // counting samples from its oldest buffer's timestamp, and when all it
    // holds is older than asked it hands out silence and keeps it: after a
    // gap in the timestamps (the call's first packets, a pause in the far
    // end's sending) the count never reaches the time again and the
    // canceller hears no far end for the rest of the call. Gaps filled and
    // overlaps dropped, samples and timestamps agree; the speaker plays
    // the same timeline, so the echo stays where the probe says it is.
    // Small jitter within the default tolerance (as much as an audio
    // sink's own alignment threshold) is only restamped; a timeline left
    // behind the packets' arrival is brought back to it.
    before.push_back(element("audiorate"));
    std::vector<Ref<GstElement>> after;
    after.push_back(element("audioconvert"));
    after.push_back(element("audioresample"));
    after.push_back(owned(makeSpeaker(shared)));
    for (const auto *part : {&before, &after})
        for (const Ref<GstElement> &e : *part)
            if (!e)
                return false;
    if (!probe)
        return false;
    GstElement *funnel = before.front().get();
    GstElement *filter = before[before.size() - 2].get();
    gst_element_set_name(funnel, receiveName);
    g_object_set(filter, "caps", processedAudio(shared->processingRate).get(), nullptr);
    // From the chain's first buffer: a chain made late in a call must not
    // make up silence for all the call before it.
    g_object_set(before.back().get(), "skip-to-first", TRUE, nullptr);
    keepTimelineOnArrival(before.back().get());

    std::vector<GstElement *> chain;
    for (const Ref<GstElement> &e : before)
        chain.push_back(e.get());
    chain.push_back(probe.get());
    for (const Ref<GstElement> &e : after)
        chain.push_back(e.get());
    for (const auto *part : {&before, &after})
        for (const Ref<GstElement> &e : *part)
            gst_bin_add(pipeline, e.get());
    bool linked = join(funnel, pad);
    for (size_t i = 1; linked && i < chain.size(); ++i)
        linked = gst_element_link(chain[i - 1], chain[i]);
    if (!linked) {
        // What this chain made goes again; the call cannot hear the other side.
        for (const auto *part : {&before, &after})
            for (const Ref<GstElement> &e : *part) {
                gst_element_set_state(e.get(), GST_STATE_NULL);
                gst_bin_remove(pipeline, e.get());
            }
        return false;
    }
    watchReceived(funnel, filter, shared);
    for (const auto *part : {&before, &after})
        for (const Ref<GstElement> &e : *part)
            gst_element_sync_state_with_parent(e.get());
    // The speaker and the echo probe learn the latency they play at only
    // when the pipeline's latency is worked out again: the canceller reads
    // no far end until then.
    toMain(shared, [](MediaSession *s) { s->recalculateLatency(); });
    return true;
}

} // namespace

void onPadAdded(GstElement *webrtc, GstPad *pad, gpointer data)
{
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    const SharedPtr &shared = *static_cast<SharedPtr *>(data);
    const Ref<GstObject> parent(gst_element_get_parent(webrtc));
    if (!parent)
        return;
    auto *pipeline = GST_BIN(parent.get());
    CapsRef padCaps(gst_pad_get_current_caps(pad));
    if (!padCaps)
        padCaps.reset(gst_pad_query_caps(pad, nullptr));
    const QByteArray media = mediaOf(padCaps.get());
    const QByteArray encoding = encodingOf(padCaps.get());

    // Only audio we can decode joins the receive chain: an event or comfort
    // noise stream there would end the call ("not-negotiated").
    if (media != "audio" || !decodable(encoding)) {
        if (media == "audio")
            qCInfo(lcMedia) << "received" << encoding << "stream cannot be read: dropped";
        drain(pipeline, pad);
        return;
    }
    bool ok = false;
    if (const Ref<GstElement> chain{gst_bin_get_by_name(pipeline, receiveName)}) {
        ok = join(chain.get(), pad);
        if (!ok)
            qCWarning(lcMedia) << "received audio could not join its chain";
    } else {
        ok = newChain(pipeline, pad, encoding, shared);
        if (!ok)
            qCWarning(lcMedia) << "no receive chain for" << encoding;
    }
    if (!ok)
        toMain(shared, [](MediaSession *s) { s->fail(mediaError); });
}

void onNewJitterBuffer(GstElement *, GstElement *jitterBuffer, guint, guint, gpointer data)
{
    const SharedPtr &shared = *static_cast<SharedPtr *>(data);
    followJitter(jitterBuffer, shared);
    if (const Ref<GstPad> pad = staticPad(jitterBuffer, "src"))
        gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, eventProbe, holdShared(shared), releaseSharedNotify);
}

namespace {

struct SpeakerSwap
{
    SharedPtr shared;
    Ref<GstElement> pipeline;
    Ref<GstElement> old;
};

// Between two buffers, with the flow held: the old speaker goes, the new
// one takes its place and its state. A speaker that cannot be made keeps
// the old one.
GstPadProbeReturn swapSpeaker(GstPad *pad, GstPadProbeInfo *, gpointer data)
{
    auto *swap = static_cast<SpeakerSwap *>(data);
    GstElement *replacement = makeSpeaker(swap->shared);
    if (!replacement)
        return GST_PAD_PROBE_REMOVE;
    auto *bin = GST_BIN(swap->pipeline.get());
    gst_bin_add(bin, replacement);
    const Ref<GstPad> oldIn = staticPad(swap->old.get(), "sink");
    gst_pad_unlink(pad, oldIn.get());
    const Ref<GstPad> newIn = staticPad(replacement, "sink");
    if (gst_pad_link(pad, newIn.get()) != GST_PAD_LINK_OK) {
        qCWarning(lcMedia) << "the new call output could not be linked; the old one stays";
        gst_bin_remove(bin, replacement);
        gst_pad_link(pad, oldIn.get());
        return GST_PAD_PROBE_REMOVE;
    }
    gst_element_set_state(swap->old.get(), GST_STATE_NULL);
    gst_bin_remove(bin, swap->old.get());
    gst_element_sync_state_with_parent(replacement);
    toMain(swap->shared, [](MediaSession *s) { s->recalculateLatency(); });
    return GST_PAD_PROBE_REMOVE;
}

} // namespace

bool replaceSpeaker(GstElement *pipeline, const SharedPtr &shared)
{
    Ref<GstElement> old;
    GstIterator *it = gst_bin_iterate_elements(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (!old && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto *e = GST_ELEMENT(g_value_get_object(&item));
        if (g_str_has_prefix(GST_OBJECT_NAME(e), speakerName))
            old = Ref<GstElement>(GST_ELEMENT(gst_object_ref(e)));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    if (!old)
        return false; // no audio yet: the chain made later takes the choice
    const Ref<GstPad> in = staticPad(old.get(), "sink");
    const Ref<GstPad> upstream(gst_pad_get_peer(in.get()));
    if (!upstream)
        return false;
    auto *swap = new SpeakerSwap{shared, Ref<GstElement>(GST_ELEMENT(gst_object_ref(pipeline))), std::move(old)};
    gst_pad_add_probe(upstream.get(), GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, swapSpeaker, swap,
                      [](gpointer d) { delete static_cast<SpeakerSwap *>(d); });
    return true;
}

} // namespace kavira::media
