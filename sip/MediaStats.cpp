// Statistics of a call in WebRTC's names: webrtcbin's report plus the
// levels our own meters take on the microphone and receive chains.
#include "sip/MediaInternals.h"

#include <QTimer>

#include <cmath>

namespace kavira {

namespace media {

// Folds one buffer of 16-bit samples into the running meter. Level is the RMS of this buffer
// alone, while energy, samples and seconds add up over the whole call. For 480 samples of constant
// 16384 at 48000 Hz, x is 0.5 and sum is 120, so level becomes 0.5, energy grows by 0.0025 and
// seconds by 0.01. An empty buffer or a rate of zero or less changes nothing, which keeps both
// divisions defined.
void Meter::measure(const gint16 *samples, gsize count, int rate)
{
    if (count == 0 || rate <= 0)
        return;
    double sum = 0.0;
    for (gsize i = 0; i < count; ++i) {
        const double x = samples[i] / 32768.0;
        sum += x * x;
    }
    level.store(std::sqrt(sum / double(count)));
    // Load and store are two separate steps here, so the total holds only while a single thread
    // writes to a given meter; other threads may read it at any time.
    energy.store(energy.load() + sum / double(rate));
    this->samples.fetch_add(count);
    seconds.store(seconds.load() + double(count) / rate);
    // Set last, so that a reader who finds it true also finds the figures of at least one buffer.
    seen.store(true);
}

// Runs on the pad's streaming thread for the buffers that pass. The data is read as 16-bit
// integers and each one counts as a sample, so the pad must carry mono S16 audio for the durations
// to be right. The buffer is only read and goes on unchanged, measured or not.
GstPadProbeReturn measureProbe(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    auto *meter = static_cast<Meter *>(data);
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstCaps *caps = gst_pad_get_current_caps(pad);
    // Stays in force when the pad has no caps yet or the caps name no rate.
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

} // namespace media

namespace {

using media::SharedPtr;
using media::toMain;

// How long the jitter buffer holds packets now; none before it exists.
std::optional<guint> jitterLatencyMs(MediaSession::Shared &shared)
{
    // An absent jitter buffer is kept apart from a latency of 0: getStats() then leaves the value
    // out, while jitterBufferMs() turns it into 0.
    const media::Ref<GstElement> jitterBuffer = shared.jitterBuffer.get();
    if (!jitterBuffer)
        return std::nullopt;
    guint latency = 0;
    g_object_get(jitterBuffer.get(), "latency", &latency, nullptr);
    return latency;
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

// Switches on the fundamental type, since each enum has a GType of its own. An enum becomes its
// nick, which is how the report's type field turns into the "inbound-rtp" that getStats() compares
// with. Types not handled here, nested structures among them, give an invalid QVariant, and
// statsEntries() drops those.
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
        // The nick is copied into a QString before the class reference is released.
        QVariant result = entry ? QVariant(QString::fromUtf8(entry->value_nick)) : QVariant();
        g_type_class_unref(klass);
        return result;
    }
    default: return {};
    }
}

// Each field of the reply that is itself a structure becomes one entry, with the field name as its
// id. Other fields are skipped, and no reply gives an empty list.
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

// The new state and any value not listed both read as "new".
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

void MediaSession::getStats(StatsDone done)
{
    // Answers from the event loop, so done never runs inside getStats() itself. With this as the
    // context, a session destroyed before then drops the call.
    if (!m_webrtc || m_closed) {
        QTimer::singleShot(0, this, [done] { done({}); });
        return;
    }
    GstPromise *promise = media::newPromise(
        m_shared, [done](const SharedPtr &shared, const GstStructure *reply, bool) {
            // The reply belongs to the promise, so its values are copied out here; what goes on to
            // the main thread is the list alone.
            QList<StatsEntry> entries = statsEntries(reply);
            // GStreamer reports no audio levels: they come from our own meters
            // on the microphone and receive chains.
            for (StatsEntry &entry : entries) {
                if (entry.type == QLatin1String("inbound-rtp")) {
                    entry.values.insert(QStringLiteral("audioLevel"), shared->received.level.load());
                    entry.values.insert(QStringLiteral("totalAudioEnergy"),
                                        shared->received.energy.load());
                    // Samples at the rate the received audio is processed at;
                    // the concealed ones are those of lost or late packets.
                    const double seconds = shared->received.seconds.load();
                    const quint64 samples = shared->received.samples.load();
                    entry.values.insert(QStringLiteral("totalSamplesReceived"), samples);
                    entry.values.insert(QStringLiteral("totalSamplesDuration"), seconds);
                    // Concealed time is turned into samples at the average rate measured so far.
                    // With 20 ms concealed and 480000 samples over 10 s, that is 0.02 * 480000 /
                    // 10 = 960. Before the first measured buffer seconds is 0, and so is the
                    // result.
                    const double concealed = double(shared->concealedNs.load()) / GST_SECOND;
                    entry.values.insert(QStringLiteral("concealedSamples"),
                                        quint64(seconds > 0 ? concealed * double(samples) / seconds : 0));
                    entry.values.insert(QStringLiteral("concealmentEvents"), shared->concealmentEvents.load());
                    // Ours: the latency the jitter buffer holds packets for now, in seconds.
                    if (const std::optional<guint> latency = jitterLatencyMs(*shared))
                        entry.values.insert(QStringLiteral("jitterBufferLatency"), *latency / 1000.0);
                }
            }
            // No entry until the microphone chain has measured a buffer, so a silent level is
            // never reported for a microphone that has not started.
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
            // The session is touched only in here, on the main thread. The lambda is mutable
            // because it appends to its own copy of the entries.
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
                    // Without a transport the report simply goes out with no DTLS entry. The
                    // transceiver, the sender and the transport each come with a reference of
                    // ours, released below.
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
    // webrtcbin holds its own reference until it has replied; this drops ours.
    gst_promise_unref(promise);
}

int MediaSession::jitterBufferMs() const
{
    return int(jitterLatencyMs(*m_shared).value_or(0));
}

// Asks the encoder itself, not the state negotiated for it, so the answer is what runs now.
bool MediaSession::sendsFec() const
{
    return m_encoder && !m_closed && media::encoderFec(m_encoder);
}

// Looks for opusdec by factory name through all nested bins, so it is false while no Opus decoder
// exists, as with G.711. If there were several, the last one visited would decide.
bool MediaSession::decoderUsesFec() const
{
    if (!m_pipeline || m_closed)
        return false;
    bool uses = false;
    GstIterator *it = gst_bin_iterate_recurse(GST_BIN(m_pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto *e = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory *factory = gst_element_get_factory(e);
        if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "opusdec") == 0) {
            gboolean fec = FALSE, plc = FALSE;
            g_object_get(e, "use-inband-fec", &fec, "plc", &plc, nullptr);
            uses = fec && plc; // FEC needs concealment on
        }
        // Releases this element's reference before the iterator fills the value again.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return uses;
}

int MediaSession::iceConnectionState() const
{
    // A closed session reports closed, whatever webrtcbin last said.
    if (!m_webrtc || m_closed)
        return int(GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED);
    GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(m_webrtc, "ice-connection-state", &state, nullptr);
    return int(state);
}

} // namespace kavira
