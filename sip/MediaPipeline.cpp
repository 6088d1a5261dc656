// The session's GStreamer pipeline: microphone chain with a replaceable
// encode branch, receive chains with a replaceable decode branch, and the
// bus, whose errors end the call instead of leaving it silent.
#include "sip/MediaInternals.h"

#include <QTimer>

Q_LOGGING_CATEGORY(lcMedia, "kavira.media")

namespace kavira {

namespace media {

SharedPtr *holdShared(const SharedPtr &shared) { return new SharedPtr(shared); }
void releaseShared(gpointer data, GClosure *) { delete static_cast<SharedPtr *>(data); }
void releaseSharedNotify(gpointer data) { delete static_cast<SharedPtr *>(data); }

QString errorText(const GstStructure *reply)
{
    if (!reply || !gst_structure_has_field(reply, "error"))
        return {};
    GError *error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("error");
    if (error)
        g_error_free(error);
    return text;
}

QString sdpText(const GstWebRTCSessionDescription *description)
{
    if (!description || !description->sdp)
        return {};
    gchar *text = gst_sdp_message_as_text(description->sdp);
    QString result = QString::fromUtf8(text);
    g_free(text);
    return result;
}

GstElement *make(const char *factory)
{
    GstElement *e = gst_element_factory_make(factory, nullptr);
    if (!e)
        qCWarning(lcMedia) << "missing GStreamer element" << factory;
    return e;
}

namespace {

// Promise data: the shared state and what to do with the reply.
struct PromiseJob
{
    SharedPtr shared;
    PromiseReply onReply;
};

void promiseChanged(GstPromise *promise, gpointer data)
{
    auto *job = static_cast<PromiseJob *>(data);
    const bool replied = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
    job->onReply(job->shared, replied ? gst_promise_get_reply(promise) : nullptr, replied);
}

} // namespace

GstPromise *newPromise(const SharedPtr &shared, PromiseReply onReply)
{
    auto *job = new PromiseJob{shared, std::move(onReply)};
    return gst_promise_new_with_change_func(promiseChanged, job,
                                            [](gpointer d) { delete static_cast<PromiseJob *>(d); });
}

void onIceCandidate(GstElement *, guint, gchar *candidate, gpointer data)
{
    const SharedPtr &shared = *static_cast<SharedPtr *>(data);
    QString text = QString::fromUtf8(candidate);
    toMain(shared, [text](MediaSession *s) { emit s->iceCandidate(text); });
}

void onGatheringState(GstElement *webrtc, GParamSpec *, gpointer data)
{
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    const int value = int(state);
    toMain(*static_cast<SharedPtr *>(data),
           [value](MediaSession *s) { emit s->iceGatheringStateChanged(value); });
}

void onConnectionState(GstElement *webrtc, GParamSpec *, gpointer data)
{
    GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    const int value = int(state);
    toMain(*static_cast<SharedPtr *>(data),
           [value](MediaSession *s) { emit s->iceConnectionStateChanged(value); });
}

} // namespace media

namespace {

using namespace media;

const QString mediaError = QStringLiteral("Ses bağlantısı kurulamadı. Tekrar deneyin.");
const QString microphoneError = QStringLiteral("Mikrofon kullanılamadı. Ses aygıtlarını denetleyip tekrar deneyin.");
const QString speakerError = QStringLiteral("Hoparlör kullanılamadı. Ses aygıtlarını denetleyip tekrar deneyin.");

std::atomic<int> sessionCounter{0};
constexpr const char *receiveName = "kavira-receive";
std::atomic<int> speakerCounter{0};

// The rate the microphone and the received audio are processed at. Wideband
// is more than the telephone network carries; at 48 kHz the echo canceller
// and the noise suppressor split the band in three first and cost some two
// thirds more.
constexpr const char *processedAudio = "audio/x-raw,format=S16LE,rate=16000,channels=1";

// An element made here that never reached a bin.
void drop(GstElement *element)
{
    if (element) {
        gst_object_ref_sink(element);
        gst_object_unref(element);
    }
}

// A bin of elements in a row, with ghost pads at both ends; nothing when an
// element is missing or the row does not link.
GstElement *row(const char *name, std::initializer_list<GstElement *> elements)
{
    bool complete = true;
    for (GstElement *e : elements)
        complete = complete && e;
    if (!complete) {
        for (GstElement *e : elements)
            drop(e);
        return nullptr;
    }
    GstElement *bin = gst_bin_new(name);
    GstElement *previous = nullptr;
    bool linked = true;
    for (GstElement *e : elements) {
        gst_bin_add(GST_BIN(bin), e);
        linked = linked && (!previous || gst_element_link(previous, e));
        previous = e;
    }
    if (!linked) {
        drop(bin);
        return nullptr;
    }
    GstPad *sink = gst_element_get_static_pad(*elements.begin(), "sink");
    GstPad *src = gst_element_get_static_pad(previous, "src");
    gst_element_add_pad(bin, gst_ghost_pad_new("sink", sink));
    gst_element_add_pad(bin, gst_ghost_pad_new("src", src));
    gst_object_unref(sink);
    gst_object_unref(src);
    return bin;
}

GstElement *rate8000()
{
    GstElement *filter = make("capsfilter");
    if (filter) {
        GstCaps *caps = gst_caps_from_string("audio/x-raw,rate=8000,channels=1");
        g_object_set(filter, "caps", caps, nullptr);
        gst_caps_unref(caps);
    }
    return filter;
}

constexpr const char *payloaderName = "kavira-payloader";

// G.711 in packets of the time the other side asks for; left alone the
// payloader sends each 10 ms the microphone chain gives. Opus keeps the
// encoder's 20 ms frames.
void setPacketTime(GstElement *payloader, const sdp::AudioFormat &format, int packetTimeMs)
{
    if (format.codec == sdp::Codec::Opus)
        return;
    const gint64 ns = gint64(packetTimeMs) * GST_MSECOND;
    g_object_set(payloader, "min-ptime", ns, "max-ptime", ns, nullptr);
}

// Raw mono at the processing rate in, RTP of the format out.
GstElement *encodeBranch(const sdp::AudioFormat &format, int packetTimeMs)
{
    GstElement *payloader = nullptr;
    GstElement *bin = nullptr;
    switch (format.codec) {
    case sdp::Codec::Opus:
        payloader = make("rtpopuspay");
        bin = row("kavira-encode", {make("opusenc"), payloader});
        break;
    case sdp::Codec::PCMU:
        payloader = make("rtppcmupay");
        bin = row("kavira-encode", {make("audioresample"), rate8000(), make("mulawenc"), payloader});
        break;
    case sdp::Codec::PCMA:
        payloader = make("rtppcmapay");
        bin = row("kavira-encode", {make("audioresample"), rate8000(), make("alawenc"), payloader});
        break;
    }
    if (bin) {
        g_object_set(payloader, "pt", guint(format.payloadType), nullptr);
        gst_element_set_name(payloader, payloaderName);
        setPacketTime(payloader, format, packetTimeMs);
    }
    return bin;
}

// RTP of the encoding in, raw audio out; the encoding is kept on the bin.
GstElement *decodeBranch(const QByteArray &encoding)
{
    GstElement *bin = nullptr;
    if (encoding == "OPUS")
        bin = row(nullptr, {make("rtpopusdepay"), make("opusdec")});
    else if (encoding == "PCMU")
        bin = row(nullptr, {make("rtppcmudepay"), make("mulawdec")});
    else if (encoding == "PCMA")
        bin = row(nullptr, {make("rtppcmadepay"), make("alawdec")});
    if (bin)
        g_object_set_data_full(G_OBJECT(bin), "kavira-encoding", g_strdup(encoding.constData()), g_free);
    return bin;
}

QByteArray encodingOf(GstCaps *caps)
{
    if (!caps || gst_caps_is_empty(caps))
        return {};
    const char *name = gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name");
    return name ? QByteArray(name).toUpper() : QByteArray();
}

QByteArray mediaOf(GstCaps *caps)
{
    if (!caps || gst_caps_is_empty(caps))
        return {};
    const char *media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
    return media ? QByteArray(media) : QByteArray();
}

// Puts replacement where current is, between current's neighbours; both
// are direct children of bin. Called where no data passes current.
bool replaceBranch(GstBin *bin, GstElement *current, GstElement *replacement)
{
    GstPad *oldSink = gst_element_get_static_pad(current, "sink");
    GstPad *oldSrc = gst_element_get_static_pad(current, "src");
    GstPad *upstream = gst_pad_get_peer(oldSink);
    GstPad *downstream = gst_pad_get_peer(oldSrc);
    bool linked = false;
    if (upstream && downstream) {
        gst_pad_unlink(upstream, oldSink);
        gst_pad_unlink(oldSrc, downstream);
        gst_element_set_state(current, GST_STATE_NULL);
        gst_bin_remove(bin, current);
        gst_bin_add(bin, replacement);
        GstPad *newSink = gst_element_get_static_pad(replacement, "sink");
        GstPad *newSrc = gst_element_get_static_pad(replacement, "src");
        linked = gst_pad_link(upstream, newSink) == GST_PAD_LINK_OK
                 && gst_pad_link(newSrc, downstream) == GST_PAD_LINK_OK;
        gst_object_unref(newSink);
        gst_object_unref(newSrc);
        gst_element_sync_state_with_parent(replacement);
    }
    for (GstPad *pad : {oldSink, oldSrc, upstream, downstream})
        if (pad)
            gst_object_unref(pad);
    return linked;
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
    GstPad *peer = gst_pad_get_peer(pad);
    GstElement *current = peer ? gst_pad_get_parent_element(peer) : nullptr;
    if (peer)
        gst_object_unref(peer);
    if (!current)
        return GST_PAD_PROBE_OK;
    const char *carried = static_cast<const char *>(g_object_get_data(G_OBJECT(current), "kavira-encoding"));
    GstPadProbeReturn result = GST_PAD_PROBE_OK;
    if (carried && encoding != carried) {
        GstElement *replacement = decodeBranch(encoding);
        auto *parent = GST_BIN(gst_element_get_parent(current));
        if (!replacement || !parent || !replaceBranch(parent, current, replacement)) {
            qCWarning(lcMedia) << "no decoder for the received" << encoding;
            toMain(*static_cast<SharedPtr *>(data), [](MediaSession *s) { s->fail(mediaError); });
            if (replacement && !GST_OBJECT_PARENT(replacement))
                drop(replacement);
            result = GST_PAD_PROBE_DROP;
        }
        if (parent)
            gst_object_unref(parent);
    }
    gst_object_unref(current);
    return result;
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
        GstCaps *carried = gst_caps_from_string(
            "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000;"
            "application/x-rtp,media=audio,encoding-name=PCMU,clock-rate=8000;"
            "application/x-rtp,media=audio,encoding-name=PCMA,clock-rate=8000");
        if (filter) {
            GstCaps *both = gst_caps_intersect_full(filter, carried, GST_CAPS_INTERSECT_FIRST);
            gst_caps_unref(carried);
            carried = both;
        }
        gst_query_set_caps_result(query, carried);
        gst_caps_unref(carried);
        return GST_PAD_PROBE_HANDLED;
    }
    if (GST_QUERY_TYPE(query) == GST_QUERY_ACCEPT_CAPS) {
        GstCaps *caps = nullptr;
        gst_query_parse_accept_caps(query, &caps);
        const QByteArray encoding = encodingOf(caps);
        gst_query_set_accept_caps_result(query, encoding == "OPUS" || encoding == "PCMU" || encoding == "PCMA");
        return GST_PAD_PROBE_HANDLED;
    }
    return GST_PAD_PROBE_OK;
}

bool within(GstObject *object, const char *prefix)
{
    for (GstObject *o = object; o; o = GST_OBJECT_PARENT(o))
        if (GST_OBJECT_NAME(o) && g_str_has_prefix(GST_OBJECT_NAME(o), prefix))
            return true;
    return false;
}

// Every message is handled here, on the thread that posts it; nothing waits
// on the bus queue. An error names the device when one of ours failed.
GstBusSyncReply busMessage(GstBus *, GstMessage *message, gpointer data)
{
    // A receive chain joins the running pipeline: the latency is worked out
    // again, or its sink and the echo probe never learn it, and without it
    // the canceller gets no far-end audio and cancels nothing.
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY)
        toMain(*static_cast<SharedPtr *>(data), [](MediaSession *s) { s->recalculateLatency(); });
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError *error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        qCWarning(lcMedia) << "pipeline error from" << GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) << ":"
                           << (error ? error->message : "");
        if (error)
            g_error_free(error);
        const QString text = within(GST_MESSAGE_SRC(message), microphoneName) ? microphoneError
                             : within(GST_MESSAGE_SRC(message), speakerName) ? speakerError
                                                                              : mediaError;
        toMain(*static_cast<SharedPtr *>(data), [text](MediaSession *s) { s->fail(text); });
    }
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// Received audio: queue, decode branch for the pad's encoding, then the
// echo probe and the speaker. Anything that is not audio is drained.
void onPadAdded(GstElement *webrtc, GstPad *pad, gpointer data)
{
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    const SharedPtr &shared = *static_cast<SharedPtr *>(data);
    auto *pipeline = GST_BIN(gst_element_get_parent(webrtc));
    if (!pipeline)
        return;
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    const QByteArray media = mediaOf(caps);
    const QByteArray encoding = encodingOf(caps);
    if (caps)
        gst_caps_unref(caps);

    // Only audio we can decode joins the receive chain: an event or comfort
    // noise stream there would end the call ("not-negotiated").
    const bool decodable = encoding == "OPUS" || encoding == "PCMU" || encoding == "PCMA";
    if (media != "audio" || !decodable) {
        if (media == "audio")
            qCInfo(lcMedia) << "received" << encoding << "stream cannot be read: dropped";
        GstElement *drain = make("fakesink");
        if (drain) {
            g_object_set(drain, "sync", FALSE, "async", FALSE, nullptr);
            gst_bin_add(pipeline, drain);
            gst_element_sync_state_with_parent(drain);
            GstPad *in = gst_element_get_static_pad(drain, "sink");
            gst_pad_link(pad, in);
            gst_object_unref(in);
        }
        gst_object_unref(pipeline);
        return;
    }

    // webrtcbin opens a new pad when the codec (payload number) changes: it
    // joins the one receive chain, whose decoder follows the caps.
    if (GstElement *joined = gst_bin_get_by_name(pipeline, receiveName)) {
        GstPad *in = gst_element_request_pad_simple(joined, "sink_%u");
        const bool linked = in && gst_pad_link(pad, in) == GST_PAD_LINK_OK;
        if (in)
            gst_object_unref(in);
        gst_object_unref(joined);
        gst_object_unref(pipeline);
        if (!linked) {
            qCWarning(lcMedia) << "received audio could not join its chain";
            toMain(shared, [](MediaSession *s) { s->fail(mediaError); });
        }
        return;
    }

    GstElement *funnel = make("funnel");
    GstElement *queue = make("queue");
    GstElement *decoder = decodeBranch(encoding);
    GstElement *convert = make("audioconvert");
    GstElement *resample = make("audioresample");
    GstElement *filter = make("capsfilter");
    GstElement *convert2 = make("audioconvert");
    GstElement *resample2 = make("audioresample");
    GstElement *sink = AudioDevices::makeSink(shared->mode);
    GstElement *probe = gst_bin_get_by_name(pipeline, shared->echoProbe.toUtf8().constData());
    GstElement *chain[] = {funnel, queue, decoder, convert, resample, filter, convert2, resample2, sink};
    bool complete = probe != nullptr;
    for (GstElement *e : chain)
        complete = complete && e;
    if (!complete) {
        qCWarning(lcMedia) << "no receive chain for" << encoding;
        for (GstElement *e : chain)
            drop(e);
        if (probe)
            gst_object_unref(probe);
        gst_object_unref(pipeline);
        toMain(shared, [](MediaSession *s) { s->fail(mediaError); });
        return;
    }
    gst_element_set_name(funnel, receiveName);
    gchar *sinkName = g_strdup_printf("%s-%d", speakerName, speakerCounter.fetch_add(1));
    gst_element_set_name(sink, sinkName);
    g_free(sinkName);
    if (shared->failingDevice == MediaOptions::FailingDevice::Speaker)
        AudioDevices::failLater(sink, false, shared->deviceFailsAfterMs);
    GstCaps *raw = gst_caps_from_string(processedAudio);
    g_object_set(filter, "caps", raw, nullptr);
    gst_caps_unref(raw);
    for (GstElement *e : chain)
        gst_bin_add(pipeline, e);
    GstPad *funnelIn = gst_element_request_pad_simple(funnel, "sink_%u");
    const bool linked = gst_element_link_many(funnel, queue, decoder, convert, resample, filter, probe, convert2,
                                              resample2, sink, nullptr)
                        && funnelIn && gst_pad_link(pad, funnelIn) == GST_PAD_LINK_OK;
    if (funnelIn)
        gst_object_unref(funnelIn);
    gst_object_unref(probe);
    if (!linked) {
        // What this chain made goes again; the call cannot hear the other side.
        qCWarning(lcMedia) << "receive chain did not link";
        for (GstElement *e : chain) {
            gst_element_set_state(e, GST_STATE_NULL);
            gst_bin_remove(pipeline, e);
        }
        gst_object_unref(pipeline);
        toMain(shared, [](MediaSession *s) { s->fail(mediaError); });
        return;
    }
    GstPad *queueOut = gst_element_get_static_pad(queue, "src");
    gst_pad_add_probe(queueOut, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, decoderFollowsCaps, holdShared(shared),
                      releaseSharedNotify);
    gst_pad_add_probe(queueOut, GstPadProbeType(GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM | GST_PAD_PROBE_TYPE_PUSH),
                      decoderQueries, nullptr, nullptr);
    gst_object_unref(queueOut);
    GstPad *measured = gst_element_get_static_pad(filter, "src");
    gst_pad_add_probe(measured, GST_PAD_PROBE_TYPE_BUFFER,
                      [](GstPad *p, GstPadProbeInfo *i, gpointer d) {
                          auto *s = static_cast<SharedPtr *>(d);
                          measureProbe(p, i, &(*s)->received);
                          if (!(*s)->audioReported.exchange(true))
                              toMain(*s, [](MediaSession *m) { emit m->audioReceived(); });
                          return GST_PAD_PROBE_OK;
                      },
                      holdShared(shared), releaseSharedNotify);
    gst_object_unref(measured);
    for (GstElement *e : chain)
        gst_element_sync_state_with_parent(e);
    gst_object_unref(pipeline);
}

// Telephone events are taken out right after the jitter buffer: a second
// payload type behind it would make webrtcbin switch its output pad over to
// the events and cut the audio off.
void onNewJitterBuffer(GstElement *, GstElement *jitterBuffer, guint, guint, gpointer data)
{
    GstPad *pad = gst_element_get_static_pad(jitterBuffer, "src");
    if (!pad)
        return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, eventProbe,
                      holdShared(*static_cast<SharedPtr *>(data)), releaseSharedNotify);
    gst_object_unref(pad);
}

// Caps of the event source must not replace the audio caps on webrtcbin's pad.
GstPadProbeReturn dropEventCaps(GstPad *, GstPadProbeInfo *info, gpointer)
{
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
        return GST_PAD_PROBE_OK;
    GstCaps *caps = nullptr;
    gst_event_parse_caps(event, &caps);
    return encodingOf(caps) == "TELEPHONE-EVENT" ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

GstElement *childByFactory(GstElement *bin, const char *factory)
{
    GstIterator *it = gst_bin_iterate_elements(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    GstElement *found = nullptr;
    while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto *e = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory *f = gst_element_get_factory(e);
        if (f && g_strcmp0(GST_OBJECT_NAME(f), factory) == 0)
            found = GST_ELEMENT(gst_object_ref(e));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
}

// An encode branch waiting for the moment no buffer passes into the old one.
struct EncoderSwap
{
    GstElement *current;
    GstElement *replacement;
    SharedPtr shared;
};

GstPadProbeReturn swapEncoder(GstPad *, GstPadProbeInfo *, gpointer data)
{
    auto *swap = static_cast<EncoderSwap *>(data);
    auto *parent = GST_BIN(gst_element_get_parent(swap->current));
    if (!parent || !replaceBranch(parent, swap->current, swap->replacement)) {
        qCWarning(lcMedia) << "the encoder could not be replaced";
        toMain(swap->shared, [](MediaSession *s) { s->fail(mediaError); });
    }
    if (parent)
        gst_object_unref(parent);
    return GST_PAD_PROBE_REMOVE;
}

GstCaps *preferenceCaps(const sdp::AudioFormat &format, int eventPT, int eventClock)
{
    gchar *text = g_strdup_printf(
        "application/x-rtp,media=audio,encoding-name=%s,payload=%d,clock-rate=%d%s;"
        "application/x-rtp,media=audio,encoding-name=TELEPHONE-EVENT,payload=%d,clock-rate=%d",
        qPrintable(sdp::encodingName(format.codec)), format.payloadType, sdp::clockRate(format.codec),
        format.codec == sdp::Codec::Opus ? ",encoding-params=(string)2" : "", eventPT, eventClock);
    GstCaps *caps = gst_caps_from_string(text);
    g_free(text);
    return caps;
}

} // namespace

void MediaSession::build(const QList<IceServer> &iceServers)
{
    m_shared->echoProbe = QStringLiteral("kavira-echo-%1").arg(sessionCounter.fetch_add(1));
    GstElement *pipeline = gst_pipeline_new(nullptr);
    GstElement *webrtc = make("webrtcbin");
    GstElement *source = AudioDevices::makeSource(m_options.audio, m_options.toneFrequency, m_options.toneRate);
    GstElement *convert = make("audioconvert");
    GstElement *resample = make("audioresample");
    GstElement *filter = make("capsfilter");
    GstElement *dsp = make("webrtcdsp");
    GstElement *volume = make("volume");
    GstElement *convert2 = make("audioconvert");
    GstElement *encoder = encodeBranch(m_format, m_packetTime);
    GstElement *dtmf = make("rtpdtmfsrc");
    GstElement *mux = make("rtpdtmfmux");
    GstElement *echoProbe = make("webrtcechoprobe");
    GstElement *all[] = {webrtc, source, convert, resample, filter, dsp, volume, convert2, encoder, dtmf, mux, echoProbe};
    bool complete = pipeline != nullptr;
    for (GstElement *e : all)
        complete = complete && e;
    if (!complete) {
        for (GstElement *e : all)
            drop(e);
        if (pipeline)
            gst_object_unref(pipeline);
        return;
    }

    gst_element_set_name(source, microphoneName);
    if (m_options.failingDevice == MediaOptions::FailingDevice::Microphone)
        AudioDevices::failLater(source, true, m_options.deviceFailsAfterMs);
    gst_element_set_name(echoProbe, m_shared->echoProbe.toUtf8().constData());
    releaseEchoProbeQueries(echoProbe);
    GstCaps *raw = gst_caps_from_string(processedAudio);
    g_object_set(filter, "caps", raw, nullptr);
    gst_caps_unref(raw);
    const bool loop = m_options.audio == AudioDevices::Mode::Loopback;
    // Echo cancelling and noise suppression are what a call asks of the
    // microphone; the gain control webrtcdsp adds by default is not, and
    // costs as much CPU as the noise suppressor.
    g_object_set(dsp, "probe", m_shared->echoProbe.toUtf8().constData(), "echo-cancel",
                 gboolean(m_options.echoCancel.value_or(!loop)), "noise-suppression",
                 gboolean(m_options.noiseSuppression.value_or(!loop)), "gain-control", FALSE, nullptr);
    g_object_set(dtmf, "pt", guint(m_eventPT), "clock-rate", guint(m_eventClock), nullptr);
    // webrtcbin always multiplexes RTCP on the RTP port, which is the
    // "require" policy.
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

    gst_bin_add_many(GST_BIN(pipeline), webrtc, source, convert, resample, filter, dsp, volume,
                     convert2, encoder, dtmf, mux, echoProbe, nullptr);
    bool linked = gst_element_link_many(source, convert, resample, filter, dsp, volume, convert2, encoder, nullptr);
    GstPad *audioIn = gst_element_request_pad_simple(mux, "sink_%u");
    GstPad *eventIn = gst_element_request_pad_simple(mux, "priority_sink_%u");
    GstPad *payOut = gst_element_get_static_pad(encoder, "src");
    GstPad *dtmfOut = gst_element_get_static_pad(dtmf, "src");
    linked = linked && gst_pad_link(payOut, audioIn) == GST_PAD_LINK_OK
             && gst_pad_link(dtmfOut, eventIn) == GST_PAD_LINK_OK;
    gst_object_unref(payOut);
    gst_object_unref(dtmfOut);
    gst_object_unref(audioIn);
    gst_object_unref(eventIn);

    GstPad *muxOut = gst_element_get_static_pad(mux, "src");
    gst_pad_add_probe(muxOut, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, dropEventCaps, nullptr, nullptr);
    GstPad *webrtcIn = gst_element_request_pad_simple(webrtc, "sink_%u");
    g_object_set(webrtcIn, "msid", "kavira", nullptr);
    linked = linked && gst_pad_link(muxOut, webrtcIn) == GST_PAD_LINK_OK;
    gst_object_unref(muxOut);
    gst_object_unref(webrtcIn);

    GstPad *micOut = gst_element_get_static_pad(volume, "src");
    gst_pad_add_probe(micOut, GST_PAD_PROBE_TYPE_BUFFER,
                      [](GstPad *p, GstPadProbeInfo *i, gpointer d) {
                          return measureProbe(p, i, &(*static_cast<SharedPtr *>(d))->microphone);
                      },
                      holdShared(m_shared), releaseSharedNotify);
    gst_object_unref(micOut);

    if (!linked) {
        qCWarning(lcMedia) << "microphone chain did not link";
        gst_object_unref(pipeline);
        return;
    }

    dropStrayClientHellos(pipeline, m_shared);
    GstBus *bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, busMessage, holdShared(m_shared), releaseSharedNotify);
    gst_object_unref(bus);
    g_signal_connect_data(webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate),
                          holdShared(m_shared), releaseShared, GConnectFlags(0));
    g_signal_connect_data(webrtc, "notify::ice-gathering-state", G_CALLBACK(onGatheringState),
                          holdShared(m_shared), releaseShared, GConnectFlags(0));
    g_signal_connect_data(webrtc, "notify::ice-connection-state", G_CALLBACK(onConnectionState),
                          holdShared(m_shared), releaseShared, GConnectFlags(0));
    g_signal_connect_data(webrtc, "pad-added", G_CALLBACK(onPadAdded), holdShared(m_shared),
                          releaseShared, GConnectFlags(0));
    if (GstElement *rtpbin = childByFactory(webrtc, "rtpbin")) {
        g_signal_connect_data(rtpbin, "new-jitterbuffer", G_CALLBACK(onNewJitterBuffer),
                              holdShared(m_shared), releaseShared, GConnectFlags(0));
        gst_object_unref(rtpbin);
    } else {
        qCWarning(lcMedia) << "no rtpbin inside webrtcbin: telephone events are not received";
    }

    m_pipeline = pipeline;
    m_webrtc = webrtc;
    m_rawOut = convert2;
    m_encoder = encoder;
    m_dtmfSource = dtmf;
    m_volume = volume;
    setCodecPreferences();
    applyIceServers(iceServers);
    configureAgent(iceServers);

    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        qCWarning(lcMedia) << "the audio pipeline did not start";
        close();
    }
}

void MediaSession::setCodecPreferences()
{
    GstWebRTCRTPTransceiver *transceiver = nullptr;
    g_signal_emit_by_name(m_webrtc, "get-transceiver", 0, &transceiver);
    if (!transceiver)
        return;
    GstCaps *codecs = preferenceCaps(m_format, m_eventPT, m_eventClock);
    g_object_set(transceiver, "codec-preferences", codecs, "direction",
                 GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
    gst_caps_unref(codecs);
    gst_object_unref(transceiver);
}

bool MediaSession::useFormat(const sdp::AudioFormat &format, int packetTime)
{
    if (!m_webrtc || m_closed)
        return false;
    if (format == m_format) {
        if (packetTime != m_packetTime) {
            m_packetTime = packetTime;
            if (GstElement *payloader = gst_bin_get_by_name(GST_BIN(m_encoder), payloaderName)) {
                setPacketTime(payloader, format, packetTime);
                gst_object_unref(payloader);
            }
        }
        return true;
    }
    m_packetTime = packetTime;
    GstElement *replacement = encodeBranch(format, packetTime);
    if (!replacement)
        return false;
    gst_object_ref_sink(replacement);
    m_format = format;
    setCodecPreferences();
    auto *swap = new EncoderSwap{GST_ELEMENT(gst_object_ref(m_encoder)), replacement, m_shared};
    m_encoder = replacement;
    GstPad *feed = gst_element_get_static_pad(m_rawOut, "src");
    gst_pad_add_probe(feed, GST_PAD_PROBE_TYPE_IDLE, swapEncoder, swap, [](gpointer d) {
        auto *s = static_cast<EncoderSwap *>(d);
        gst_object_unref(s->current);
        gst_object_unref(s->replacement);
        delete s;
    });
    gst_object_unref(feed);
    return true;
}

bool MediaSession::hasAudioCaps() const
{
    GstPad *pad = gst_element_get_static_pad(m_webrtc, "sink_0");
    if (!pad)
        return false;
    GstCaps *caps = gst_pad_get_current_caps(pad);
    gst_object_unref(pad);
    if (!caps)
        return false;
    const GstStructure *s = gst_caps_get_structure(caps, 0);
    int payload = -1;
    gst_structure_get_int(s, "payload", &payload);
    // After a change of codec or number the new caps must have arrived.
    const bool current = encodingOf(caps) == sdp::encodingName(m_format.codec).toLatin1()
                         && payload == m_format.payloadType;
    gst_caps_unref(caps);
    return current;
}

void MediaSession::recalculateLatency()
{
    if (m_pipeline && !m_closed)
        gst_bin_recalculate_latency(GST_BIN(m_pipeline));
}

void MediaSession::fail(const QString &text)
{
    if (m_failed || m_closed)
        return;
    m_failed = true;
    emit failed(text);
}

} // namespace kavira
