// GLib headers first: Qt's "signals" keyword would break gio's structures.
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include "sip/MediaSession.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <cmath>

Q_LOGGING_CATEGORY(lcMedia, "kavira.media")

namespace kavira {

namespace {

std::atomic<int> sessionCounter{0};

// RMS level of the last buffer and the running energy (sum of level² × seconds),
// the measure WebRTC reports as audioLevel and totalAudioEnergy.
struct Meter
{
    std::atomic<double> level{0.0};
    std::atomic<double> energy{0.0};
    std::atomic<bool> seen{false};

    void measure(const gint16 *samples, gsize count, int rate)
    {
        if (count == 0 || rate <= 0)
            return;
        double sum = 0.0;
        for (gsize i = 0; i < count; ++i) {
            const double x = samples[i] / 32768.0;
            sum += x * x;
        }
        level.store(std::sqrt(sum / double(count)));
        energy.store(energy.load() + sum / double(rate));
        seen.store(true);
    }
};

} // namespace

struct MediaSession::Shared
{
    QPointer<MediaSession> session; // set once on the main thread, then only copied
    Meter microphone;
    Meter received;
    std::atomic<int> eventPT{101};
    std::atomic<bool> audioReported{false};
    AudioDevices::Mode mode = AudioDevices::Mode::Desktop;
    QString echoProbe;
};

namespace {

using SharedPtr = std::shared_ptr<MediaSession::Shared>;

// The one place where GStreamer threads reach the main thread. The functor
// runs there only while the session exists and is open.
template<class F>
void toMain(const SharedPtr &shared, F &&fn)
{
    auto *app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [target = shared->session, fn = std::forward<F>(fn)]() mutable {
            if (target && !target->isClosed())
                fn(target.data());
        },
        Qt::QueuedConnection);
}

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

// "bytes-received" → "bytesReceived".
QString camelCase(const char *name)
{
    QString out;
    bool upper = false;
    for (const char *p = name; *p; ++p) {
        if (*p == '-') {
            upper = true;
            continue;
        }
        out += upper ? QChar(*p).toUpper() : QChar(*p);
        upper = false;
    }
    return out;
}

QVariant plainValue(const GValue *value)
{
    switch (G_TYPE_FUNDAMENTAL(G_VALUE_TYPE(value))) {
    case G_TYPE_INT: return g_value_get_int(value);
    case G_TYPE_UINT: return g_value_get_uint(value);
    case G_TYPE_INT64: return qlonglong(g_value_get_int64(value));
    case G_TYPE_UINT64: return qulonglong(g_value_get_uint64(value));
    case G_TYPE_DOUBLE: return g_value_get_double(value);
    case G_TYPE_FLOAT: return double(g_value_get_float(value));
    case G_TYPE_BOOLEAN: return bool(g_value_get_boolean(value));
    case G_TYPE_STRING: return QString::fromUtf8(g_value_get_string(value));
    case G_TYPE_ENUM: {
        GEnumClass *klass = G_ENUM_CLASS(g_type_class_ref(G_VALUE_TYPE(value)));
        GEnumValue *entry = g_enum_get_value(klass, g_value_get_enum(value));
        QVariant result = entry ? QVariant(QString::fromUtf8(entry->value_nick)) : QVariant();
        g_type_class_unref(klass);
        return result;
    }
    default: return {};
    }
}

QList<StatsEntry> statsEntries(const GstStructure *reply)
{
    QList<StatsEntry> entries;
    if (!reply)
        return entries;
    const int n = gst_structure_n_fields(reply);
    for (int i = 0; i < n; ++i) {
        const char *id = gst_structure_nth_field_name(reply, i);
        const GValue *value = gst_structure_get_value(reply, id);
        if (!value || G_VALUE_TYPE(value) != GST_TYPE_STRUCTURE)
            continue;
        const GstStructure *stat = gst_value_get_structure(value);
        StatsEntry entry;
        entry.id = QString::fromUtf8(id);
        const int m = gst_structure_n_fields(stat);
        for (int j = 0; j < m; ++j) {
            const char *name = gst_structure_nth_field_name(stat, j);
            QVariant v = plainValue(gst_structure_get_value(stat, name));
            if (!v.isValid())
                continue;
            if (qstrcmp(name, "type") == 0)
                entry.type = v.toString();
            else
                entry.values.insert(camelCase(name), v);
        }
        entries.append(entry);
    }
    return entries;
}

GstPadProbeReturn measureProbe(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    auto *meter = static_cast<Meter *>(data);
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstCaps *caps = gst_pad_get_current_caps(pad);
    int rate = 48000;
    if (caps) {
        gst_structure_get_int(gst_caps_get_structure(caps, 0), "rate", &rate);
        gst_caps_unref(caps);
    }
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        meter->measure(reinterpret_cast<const gint16 *>(map.data), map.size / sizeof(gint16), rate);
        gst_buffer_unmap(buffer, &map);
    }
    return GST_PAD_PROBE_OK;
}

// Telephone events share the audio stream; they are reported and kept away
// from the Opus decoder.
GstPadProbeReturn eventProbe(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    const SharedPtr &shared = *static_cast<SharedPtr *>(data);
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ))
        return GST_PAD_PROBE_OK;
    GstPadProbeReturn result = GST_PAD_PROBE_OK;
    if (map.size >= 12) {
        const int pt = map.data[1] & 0x7f;
        const int marker = map.data[1] & 0x80;
        gsize offset = 12 + 4 * (map.data[0] & 0x0f);
        if (map.data[0] & 0x10 && map.size >= offset + 4)
            offset += 4 + 4 * ((map.data[offset + 2] << 8) | map.data[offset + 3]);
        if (pt == shared->eventPT.load()) {
            result = GST_PAD_PROBE_DROP;
            // The first packet of an event carries the marker bit.
            if (marker && map.size >= offset + 4) {
                const int event = map.data[offset];
                toMain(shared, [event](MediaSession *s) { emit s->telephoneEventReceived(event); });
            }
        }
    }
    gst_buffer_unmap(buffer, &map);
    return result;
}

// Caps of the event source must not replace the Opus caps on webrtcbin's pad.
GstPadProbeReturn dropEventCaps(GstPad *, GstPadProbeInfo *info, gpointer)
{
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
        return GST_PAD_PROBE_OK;
    GstCaps *caps = nullptr;
    gst_event_parse_caps(event, &caps);
    const char *name = caps && !gst_caps_is_empty(caps)
                           ? gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name")
                           : nullptr;
    return name && g_ascii_strcasecmp(name, "TELEPHONE-EVENT") == 0 ? GST_PAD_PROBE_DROP
                                                                  : GST_PAD_PROBE_OK;
}

// webrtcbin puts only the codec it sees on its input into a description;
// telephone events travel in the same stream and are added here.
void addTelephoneEvents(GstSDPMessage *sdp, int pt)
{
    if (!sdp || pt < 0)
        return;
    const QByteArray format = QByteArray::number(pt);
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        auto *media = const_cast<GstSDPMedia *>(gst_sdp_message_get_media(sdp, i));
        if (g_strcmp0(gst_sdp_media_get_media(media), "audio") != 0 || gst_sdp_media_get_port(media) == 0)
            continue;
        bool present = false;
        for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f)
            present = present || format == gst_sdp_media_get_format(media, f);
        if (present)
            continue;
        gst_sdp_media_add_format(media, format.constData());
        gst_sdp_media_add_attribute(media, "rtpmap", (format + " telephone-event/48000").constData());
        gst_sdp_media_add_attribute(media, "fmtp", (format + " 0-15").constData());
    }
}

// webrtcbin 1.22 refuses any description that changes a negotiated
// transceiver direction ("transceiver direction changes are not
// implemented"), so it always sees send-and-receive and the direction lives
// in the SDP text alone.
QString withDirection(const QString &sdp, const QString &direction)
{
    static const QRegularExpression line(QStringLiteral("^a=(sendrecv|sendonly|recvonly|inactive)(?=\r?$)"),
                                         QRegularExpression::MultilineOption);
    QString result = sdp;
    return result.replace(line, QStringLiteral("a=") + direction);
}

QString directionIn(const QString &sdp)
{
    static const QRegularExpression line(QStringLiteral("^a=(sendrecv|sendonly|recvonly|inactive)\r?$"),
                                         QRegularExpression::MultilineOption);
    const auto match = line.match(sdp);
    return match.hasMatch() ? match.captured(1) : QStringLiteral("sendrecv");
}

// An answer that sets every audio port to 0 refuses the call's audio.
bool acceptsAudio(const GstSDPMessage *sdp)
{
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        const GstSDPMedia *media = gst_sdp_message_get_media(sdp, i);
        if (g_strcmp0(gst_sdp_media_get_media(media), "audio") == 0 && gst_sdp_media_get_port(media) != 0)
            return true;
    }
    return false;
}

GstElement *make(const char *factory)
{
    GstElement *e = gst_element_factory_make(factory, nullptr);
    if (!e)
        qCWarning(lcMedia) << "missing GStreamer element" << factory;
    return e;
}

GstCaps *codecCaps(int opusPT, int eventPT)
{
    gchar *text = g_strdup_printf(
        "application/x-rtp,media=audio,encoding-name=OPUS,payload=%d,clock-rate=48000,"
        "encoding-params=(string)2;"
        "application/x-rtp,media=audio,encoding-name=TELEPHONE-EVENT,payload=%d,clock-rate=48000",
        opusPT, eventPT);
    GstCaps *caps = gst_caps_from_string(text);
    g_free(text);
    return caps;
}

void onPadAdded(GstElement *webrtc, GstPad *pad, gpointer data)
{
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    const SharedPtr &shared = *static_cast<SharedPtr *>(data);
    auto *pipeline = GST_BIN(gst_element_get_parent(webrtc));
    if (!pipeline)
        return;

    GstElement *queue = make("queue");
    GstElement *depay = make("rtpopusdepay");
    GstElement *decoder = make("opusdec");
    GstElement *convert = make("audioconvert");
    GstElement *resample = make("audioresample");
    GstElement *filter = make("capsfilter");
    GstElement *convert2 = make("audioconvert");
    GstElement *sink = AudioDevices::makeSink(shared->mode);
    GstElement *probe = gst_bin_get_by_name(pipeline, shared->echoProbe.toUtf8().constData());
    if (!queue || !depay || !decoder || !convert || !resample || !filter || !convert2 || !sink
        || !probe) {
        gst_object_unref(pipeline);
        return;
    }
    GstCaps *raw = gst_caps_from_string("audio/x-raw,format=S16LE,rate=48000,channels=1");
    g_object_set(filter, "caps", raw, nullptr);
    gst_caps_unref(raw);
    gst_bin_add_many(pipeline, queue, depay, decoder, convert, resample, filter, convert2, sink,
                     nullptr);
    if (!gst_element_link_many(queue, depay, decoder, convert, resample, filter, probe, convert2,
                               sink, nullptr))
        qCWarning(lcMedia) << "receive chain did not link";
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
    for (GstElement *e : {sink, convert2, filter, resample, convert, decoder, depay, queue})
        gst_element_sync_state_with_parent(e);
    GstPad *queueSink = gst_element_get_static_pad(queue, "sink");
    if (gst_pad_link(pad, queueSink) != GST_PAD_LINK_OK)
        qCWarning(lcMedia) << "could not link the received audio";
    gst_object_unref(queueSink);
    gst_object_unref(probe);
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

// Promise data: the shared state and what to do with the reply.
struct PromiseJob
{
    SharedPtr shared;
    std::function<void(const SharedPtr &, const GstStructure *, bool replied)> onReply;
};

void promiseChanged(GstPromise *promise, gpointer data)
{
    auto *job = static_cast<PromiseJob *>(data);
    const bool replied = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
    job->onReply(job->shared, replied ? gst_promise_get_reply(promise) : nullptr, replied);
}

GstPromise *newPromise(const SharedPtr &shared,
                       std::function<void(const SharedPtr &, const GstStructure *, bool)> onReply)
{
    auto *job = new PromiseJob{shared, std::move(onReply)};
    return gst_promise_new_with_change_func(promiseChanged, job,
                                            [](gpointer d) { delete static_cast<PromiseJob *>(d); });
}

int eventNumber(QChar tone)
{
    const char c = tone.toUpper().toLatin1();
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c == '*')
        return 10;
    if (c == '#')
        return 11;
    if (c >= 'A' && c <= 'D')
        return 12 + (c - 'A');
    return -1;
}

const char *dtlsStateName(int state)
{
    switch (state) {
    case GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED: return "closed";
    case GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED: return "failed";
    case GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTING: return "connecting";
    case GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED: return "connected";
    default: return "new";
    }
}

} // namespace

MediaSession::MediaSession(const MediaOptions &options, const QList<IceServer> &iceServers,
                           QObject *parent, const QString &remoteOffer)
    : QObject(parent)
    , m_options(options)
    , m_shared(std::make_shared<Shared>())
    , m_opusPT(offeredPayloadType(remoteOffer, QStringLiteral("opus")).value_or(options.opusPayloadType))
    , m_eventPT(offeredPayloadType(remoteOffer, QStringLiteral("telephone-event")).value_or(options.eventPayloadType))
{
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    m_shared->session = this;
    m_shared->mode = options.audio;
    m_shared->echoProbe = QStringLiteral("kavira-echo-%1").arg(sessionCounter.fetch_add(1));
    build(iceServers);
}

MediaSession::~MediaSession()
{
    close();
}

void MediaSession::build(const QList<IceServer> &iceServers)
{
    GstElement *pipeline = gst_pipeline_new(nullptr);
    GstElement *webrtc = make("webrtcbin");
    GstElement *source = AudioDevices::makeSource(m_options.audio, m_options.toneFrequency);
    GstElement *convert = make("audioconvert");
    GstElement *resample = make("audioresample");
    GstElement *filter = make("capsfilter");
    GstElement *dsp = make("webrtcdsp");
    GstElement *volume = make("volume");
    GstElement *convert2 = make("audioconvert");
    GstElement *encoder = make("opusenc");
    GstElement *payloader = make("rtpopuspay");
    GstElement *dtmf = make("rtpdtmfsrc");
    GstElement *mux = make("rtpdtmfmux");
    GstElement *echoProbe = make("webrtcechoprobe");
    GstElement *all[] = {webrtc, source,  convert, resample, filter, dsp,      volume,
                         convert2, encoder, payloader, dtmf,     mux,    echoProbe};
    bool complete = pipeline != nullptr;
    for (GstElement *e : all)
        complete = complete && e;
    if (!complete) {
        for (GstElement *e : all)
            if (e)
                gst_object_unref(e);
        if (pipeline)
            gst_object_unref(pipeline);
        return;
    }

    gst_element_set_name(echoProbe, m_shared->echoProbe.toUtf8().constData());
    GstCaps *raw = gst_caps_from_string("audio/x-raw,format=S16LE,rate=48000,channels=1");
    g_object_set(filter, "caps", raw, nullptr);
    gst_caps_unref(raw);
    // A loop plays back exactly what it received: cancelling that as echo
    // would send silence.
    const gboolean processing = m_options.audio != AudioDevices::Mode::Loopback;
    g_object_set(dsp, "probe", m_shared->echoProbe.toUtf8().constData(), "echo-cancel", processing,
                 "noise-suppression", processing, nullptr);
    g_object_set(payloader, "pt", guint(m_opusPT), nullptr);
    g_object_set(dtmf, "pt", guint(m_eventPT), "clock-rate", guint(48000), nullptr);
    // webrtcbin always multiplexes RTCP on the RTP port, which is the
    // "require" policy.
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

    gst_bin_add_many(GST_BIN(pipeline), webrtc, source, convert, resample, filter, dsp, volume,
                     convert2, encoder, payloader, dtmf, mux, echoProbe, nullptr);
    bool linked = gst_element_link_many(source, convert, resample, filter, dsp, volume, convert2,
                                        encoder, payloader, nullptr);
    GstPad *audioIn = gst_element_request_pad_simple(mux, "sink_%u");
    GstPad *eventIn = gst_element_request_pad_simple(mux, "priority_sink_%u");
    GstPad *payOut = gst_element_get_static_pad(payloader, "src");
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
    GstWebRTCRTPTransceiver *transceiver = nullptr;
    g_object_get(webrtcIn, "transceiver", &transceiver, nullptr);
    if (transceiver) {
        GstCaps *codecs = codecCaps(m_opusPT, m_eventPT);
        g_object_set(transceiver, "codec-preferences", codecs, "direction",
                     GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
        gst_caps_unref(codecs);
        gst_object_unref(transceiver);
    }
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
    m_payloader = payloader;
    m_dtmfSource = dtmf;
    m_volume = volume;
    applyIceServers(iceServers);
    if (m_options.loopbackOnly)
        restrictToLoopback();

    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        qCWarning(lcMedia) << "the audio pipeline did not start";
        close();
    }
}

std::optional<QString> MediaSession::stunServerURI(const QString &url)
{
    if (!url.startsWith(QLatin1String("stun:")))
        return std::nullopt;
    QString rest = url.mid(5);
    if (rest.startsWith(QLatin1String("//")))
        rest = rest.mid(2);
    rest = rest.section(QLatin1Char('?'), 0, 0);
    if (rest.isEmpty())
        return std::nullopt;
    return QStringLiteral("stun://") + rest;
}

std::optional<QString> MediaSession::turnServerURI(const QString &url, const QString &username,
                                                   const QString &credential)
{
    QString scheme;
    if (url.startsWith(QLatin1String("turn:")))
        scheme = QStringLiteral("turn");
    else if (url.startsWith(QLatin1String("turns:")))
        scheme = QStringLiteral("turns");
    else
        return std::nullopt;
    QString rest = url.mid(scheme.size() + 1);
    if (rest.startsWith(QLatin1String("//")))
        rest = rest.mid(2);
    if (rest.isEmpty())
        return std::nullopt;
    const QString user = QString::fromLatin1(QUrl::toPercentEncoding(username));
    const QString secret = QString::fromLatin1(QUrl::toPercentEncoding(credential));
    return scheme + QStringLiteral("://") + user + QLatin1Char(':') + secret + QLatin1Char('@')
           + rest;
}

void MediaSession::applyIceServers(const QList<IceServer> &iceServers)
{
    bool stunSet = false;
    for (const IceServer &server : iceServers) {
        for (const QString &url : server.urls) {
            if (auto stun = stunServerURI(url)) {
                // webrtcbin takes a single STUN server; the first one wins.
                if (!stunSet)
                    g_object_set(m_webrtc, "stun-server", stun->toUtf8().constData(), nullptr);
                stunSet = true;
            } else if (auto turn = turnServerURI(url, server.username, server.credential)) {
                gboolean added = FALSE;
                g_signal_emit_by_name(m_webrtc, "add-turn-server", turn->toUtf8().constData(),
                                      &added);
                if (!added)
                    qCWarning(lcMedia) << "TURN server not accepted";
            }
        }
    }
}

void MediaSession::restrictToLoopback()
{
    GstWebRTCICE *ice = nullptr;
    g_object_get(m_webrtc, "ice-agent", &ice, nullptr);
    if (!ice)
        return;
    NiceAgent *agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
    if (agent) {
        NiceAddress address;
        nice_address_init(&address);
        nice_address_set_from_string(&address, "127.0.0.1");
        nice_agent_add_local_address(agent, &address);
        g_object_unref(agent);
    }
    gst_object_unref(ice);
}

void MediaSession::createOffer(DescriptionDone done) { createDescription(true, std::move(done), 0); }
void MediaSession::createAnswer(DescriptionDone done) { createDescription(false, std::move(done), 0); }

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
    const char *name = gst_structure_get_string(s, "encoding-name");
    int payload = -1;
    gst_structure_get_int(s, "payload", &payload);
    // After a renumbering the new number must have arrived as well.
    const bool opus = name && g_ascii_strcasecmp(name, "OPUS") == 0 && payload == m_opusPT;
    gst_caps_unref(caps);
    return opus;
}

void MediaSession::createDescription(bool offer, DescriptionDone done, int attempt)
{
    if (!m_webrtc || m_closed) {
        QTimer::singleShot(0, this, [done] { done(std::nullopt); });
        return;
    }
    // webrtcbin describes the codec it has seen on its input; before the
    // first Opus caps (with our current payload number) arrive it would
    // describe the event source, or refuse the media.
    if (!hasAudioCaps() && attempt < 100) {
        QTimer::singleShot(10, this, [this, offer, done, attempt] {
            if (!m_closed)
                createDescription(offer, done, attempt + 1);
        });
        return;
    }
    const char *field = offer ? "offer" : "answer";
    // An answer carries telephone events only when the offer had them.
    const int eventPT = offer || m_remoteEvents ? m_eventPT : -1;
    const QString direction = offer ? m_offerDirection : m_answerDirection;
    GstPromise *promise = newPromise(
        m_shared, [done, field, eventPT, direction, offer](const SharedPtr &shared, const GstStructure *reply, bool) {
            GstWebRTCSessionDescription *description = nullptr;
            std::optional<QString> sdp;
            if (reply && errorText(reply).isEmpty()
                && gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                                     &description, nullptr)
                && description) {
                addTelephoneEvents(description->sdp, eventPT);
                if (!offer && !acceptsAudio(description->sdp))
                    qCInfo(lcMedia) << "the offered audio cannot be taken";
                else
                    sdp = withDirection(sdpText(description), direction);
                gst_webrtc_session_description_free(description);
            } else {
                qCInfo(lcMedia) << field << "not created:" << errorText(reply);
            }
            toMain(shared, [done, sdp](MediaSession *) { done(sdp); });
        });
    g_signal_emit_by_name(m_webrtc, offer ? "create-offer" : "create-answer", nullptr, promise);
    gst_promise_unref(promise);
}

void MediaSession::setLocalDescription(SdpType type, const QString &sdp, Done done)
{
    m_localDirection = directionIn(sdp);
    setDescription(true, type, withDirection(sdp, QStringLiteral("sendrecv")), std::move(done));
}

void MediaSession::setRemoteDescription(SdpType type, const QString &sdp, Done done)
{
    // Received events carry the number the other side's description gives them.
    if (const auto number = offeredPayloadType(sdp, QStringLiteral("telephone-event")))
        m_shared->eventPT.store(*number);
    if (type == SdpType::Offer) {
        adaptPayloadTypes(sdp);
        // The answer mirrors what the offer asks for.
        const QString remote = directionIn(sdp);
        if (remote == QLatin1String("sendonly"))
            m_answerDirection = QStringLiteral("recvonly");
        else if (remote == QLatin1String("recvonly"))
            m_answerDirection = QStringLiteral("sendonly");
        else if (remote == QLatin1String("inactive"))
            m_answerDirection = QStringLiteral("inactive");
        else
            m_answerDirection = m_offerDirection;
    }
    setDescription(false, type, withDirection(sdp, QStringLiteral("sendrecv")), std::move(done));
}

void MediaSession::setDescription(bool local, SdpType type, const QString &sdp, Done done)
{
    GstSDPMessage *message = nullptr;
    if (!m_webrtc || m_closed || gst_sdp_message_new(&message) != GST_SDP_OK) {
        QTimer::singleShot(0, this, [done] { done(false); });
        return;
    }
    const QByteArray text = sdp.toUtf8();
    if (text.isEmpty()
        || gst_sdp_message_parse_buffer(reinterpret_cast<const guint8 *>(text.constData()),
                                        guint(text.size()), message)
               != GST_SDP_OK
        || gst_sdp_message_medias_len(message) == 0) {
        gst_sdp_message_free(message);
        QTimer::singleShot(0, this, [done] { done(false); });
        return;
    }
    GstWebRTCSessionDescription *description = gst_webrtc_session_description_new(
        type == SdpType::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message);
    GstPromise *promise = newPromise(
        m_shared, [done](const SharedPtr &shared, const GstStructure *reply, bool replied) {
            const QString error = errorText(reply);
            const bool ok = replied && error.isEmpty();
            if (!ok)
                qCInfo(lcMedia) << "description refused:" << error;
            toMain(shared, [done, ok](MediaSession *) { done(ok); });
        });
    g_signal_emit_by_name(m_webrtc, local ? "set-local-description" : "set-remote-description",
                          description, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(description);
}

// A peer may number telephone-event differently: our event source follows
// the offer. Opus keeps the number the pipeline was built with (the offer's,
// when it was known then); webrtcbin does not let it change once the input
// has caps.
void MediaSession::adaptPayloadTypes(const QString &remoteSdp)
{
    const auto number = offeredPayloadType(remoteSdp, QStringLiteral("telephone-event"));
    m_remoteEvents = number.has_value();
    if (!number || *number == m_eventPT)
        return;
    m_eventPT = *number;
    g_object_set(m_dtmfSource, "pt", guint(m_eventPT), nullptr);
    GstPad *pad = gst_element_get_static_pad(m_dtmfSource, "src");
    gst_pad_mark_reconfigure(pad);
    gst_object_unref(pad);
}

std::optional<int> MediaSession::offeredPayloadType(const QString &sdp, const QString &codec)
{
    const QRegularExpression rtpmap(QStringLiteral("a=rtpmap:(\\d{1,3}) ") + QRegularExpression::escape(codec)
                                        + QStringLiteral("/48000"),
                                    QRegularExpression::CaseInsensitiveOption);
    const auto match = rtpmap.match(sdp);
    if (!match.hasMatch())
        return std::nullopt;
    const int number = match.captured(1).toInt();
    // Dynamic payload numbers only.
    if (number < 96 || number > 127)
        return std::nullopt;
    return number;
}

QString MediaSession::descriptionText(const char *property) const
{
    if (!m_webrtc || m_closed)
        return {};
    GstWebRTCSessionDescription *description = nullptr;
    g_object_get(m_webrtc, property, &description, nullptr);
    QString text = sdpText(description);
    if (description)
        gst_webrtc_session_description_free(description);
    return text;
}

QString MediaSession::localDescription() const
{
    const QString text = descriptionText("local-description");
    return text.isEmpty() ? text : withDirection(text, m_localDirection);
}

QString MediaSession::remoteDescription() const
{
    return descriptionText("remote-description");
}

void MediaSession::setDirection(Direction direction)
{
    m_offerDirection = direction == Direction::SendOnly ? QStringLiteral("sendonly") : QStringLiteral("sendrecv");
}

void MediaSession::setMicrophoneEnabled(bool enabled)
{
    m_micEnabled = enabled;
    if (m_volume)
        g_object_set(m_volume, "mute", !enabled, nullptr);
}

void MediaSession::dtmfEvent(int number, bool start)
{
    if (!m_dtmfSource || m_closed)
        return;
    GstStructure *s = start ? gst_structure_new("dtmf-event", "type", G_TYPE_INT, 1, "number",
                                                G_TYPE_INT, number, "volume", G_TYPE_INT, 10,
                                                "start", G_TYPE_BOOLEAN, TRUE, nullptr)
                            : gst_structure_new("dtmf-event", "type", G_TYPE_INT, 1, "start",
                                                G_TYPE_BOOLEAN, FALSE, nullptr);
    // Straight into the source's pad: element-level sending does not reach it.
    GstPad *pad = gst_element_get_static_pad(m_dtmfSource, "src");
    gst_pad_send_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
    gst_object_unref(pad);
}

bool MediaSession::sendDTMF(const QString &tones, int toneMs, int gapMs)
{
    if (!m_dtmfSource || m_closed)
        return false;
    int at = 0;
    bool queued = false;
    for (QChar tone : tones) {
        const int number = eventNumber(tone);
        if (number < 0)
            continue;
        QTimer::singleShot(at, this, [this, number] { dtmfEvent(number, true); });
        QTimer::singleShot(at + toneMs, this, [this] { dtmfEvent(0, false); });
        at += toneMs + gapMs;
        queued = true;
    }
    return queued;
}

void MediaSession::getStats(StatsDone done)
{
    if (!m_webrtc || m_closed) {
        QTimer::singleShot(0, this, [done] { done({}); });
        return;
    }
    GstPromise *promise = newPromise(
        m_shared, [done](const SharedPtr &shared, const GstStructure *reply, bool) {
            QList<StatsEntry> entries = statsEntries(reply);
            // GStreamer reports no audio levels: they come from our own meters
            // on the microphone and receive chains.
            for (StatsEntry &entry : entries) {
                if (entry.type == QLatin1String("inbound-rtp")) {
                    entry.values.insert(QStringLiteral("audioLevel"), shared->received.level.load());
                    entry.values.insert(QStringLiteral("totalAudioEnergy"),
                                        shared->received.energy.load());
                }
            }
            if (shared->microphone.seen.load()) {
                StatsEntry source;
                source.id = QStringLiteral("media-source-audio");
                source.type = QStringLiteral("media-source");
                source.values.insert(QStringLiteral("kind"), QStringLiteral("audio"));
                source.values.insert(QStringLiteral("audioLevel"), shared->microphone.level.load());
                source.values.insert(QStringLiteral("totalAudioEnergy"),
                                     shared->microphone.energy.load());
                entries.append(source);
            }
            toMain(shared, [done, entries](MediaSession *s) mutable {
                // The DTLS state lives on the transport object, not in the report.
                GstWebRTCRTPTransceiver *transceiver = nullptr;
                g_signal_emit_by_name(s->m_webrtc, "get-transceiver", 0, &transceiver);
                if (transceiver) {
                    GstWebRTCRTPSender *sender = nullptr;
                    g_object_get(transceiver, "sender", &sender, nullptr);
                    GstWebRTCDTLSTransport *dtls = nullptr;
                    if (sender)
                        g_object_get(sender, "transport", &dtls, nullptr);
                    if (dtls) {
                        GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
                        g_object_get(dtls, "state", &state, nullptr);
                        StatsEntry transport;
                        transport.id = QStringLiteral("transport-dtls");
                        transport.type = QStringLiteral("transport");
                        transport.values.insert(QStringLiteral("dtlsState"),
                                                QString::fromLatin1(dtlsStateName(state)));
                        entries.append(transport);
                        gst_object_unref(dtls);
                    }
                    if (sender)
                        gst_object_unref(sender);
                    gst_object_unref(transceiver);
                }
                done(entries);
            });
        });
    g_signal_emit_by_name(m_webrtc, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
}

int MediaSession::iceConnectionState() const
{
    if (!m_webrtc || m_closed)
        return int(GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED);
    GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(m_webrtc, "ice-connection-state", &state, nullptr);
    return int(state);
}

void MediaSession::close()
{
    if (m_closed)
        return;
    m_closed = true;
    if (!m_pipeline)
        return;
    // Signal handlers go first so that nothing new is queued while the
    // streaming threads wind down; queued work finds the session closed.
    g_signal_handlers_disconnect_matched(m_webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(onIceCandidate), nullptr);
    g_signal_handlers_disconnect_matched(m_webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(onGatheringState), nullptr);
    g_signal_handlers_disconnect_matched(m_webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(onConnectionState), nullptr);
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    gst_object_unref(m_pipeline);
    m_pipeline = nullptr;
    m_webrtc = nullptr;
    m_payloader = nullptr;
    m_dtmfSource = nullptr;
    m_volume = nullptr;
}

} // namespace kavira
