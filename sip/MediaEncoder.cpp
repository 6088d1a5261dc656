// The encode branch of the microphone chain: made for the codec the
// descriptions agree on, and replaced while the call runs when they change it.
#include "sip/MediaInternals.h"

#include <QByteArray>

namespace kavira {

namespace media {

namespace {

constexpr const char *payloaderName = "kavira-payloader";

// The encoder adds FEC to a packet only when told to expect loss; until the
// other side reports any, it sends what it sent without.
void applyFec(GstElement *encoder, bool fec, int expectedLossPercent = 0)
{
    g_object_set(encoder, "inband-fec", gboolean(fec), "packet-loss-percentage", fec ? expectedLossPercent : 0, nullptr);
}

Ref<GstElement> opusEncoder(const OpusEncoding &opus)
{
    Ref<GstElement> encoder = element("opusenc");
    if (encoder) {
        g_object_set(encoder.get(), "frame-size", opus.frameMs <= 10 ? 10 : 20, "complexity", gint(opus.complexity),
                     nullptr);
        gst_element_set_name(encoder.get(), opusEncoderName);
        applyFec(encoder.get(), opus.fec, opus.expectedLossPercent);
    }
    return encoder;
}

// G.711 in packets of the time the other side asks for; left alone the
// payloader sends each 10 ms the microphone chain gives. Opus keeps the
// encoder's 20 ms frames.
void setPacketTime(GstElement *payloader, const sdp::AudioFormat &format, int packetTimeMs)
{
    if (format.codec == sdp::Codec::Opus)
        return;
    // Equal limits fix the packet length. For 20 ms both are 20,000,000 ns, so two 10 ms buffers
    // share a packet of 160 G.711 bytes.
    const gint64 ns = gint64(packetTimeMs) * GST_MSECOND;
    g_object_set(payloader, "min-ptime", ns, "max-ptime", ns, nullptr);
}

// May return null; row() then refuses the whole branch.
Ref<GstElement> rate8000()
{
    Ref<GstElement> filter = element("capsfilter");
    if (filter)
        g_object_set(filter.get(), "caps", caps("audio/x-raw,rate=8000,channels=1").get(), nullptr);
    return filter;
}

// An encode branch waiting for the moment no buffer passes into the old one.
struct EncoderSwap
{
    // Our own reference, so the old branch still exists when the probe runs, whatever its bin does
    // meanwhile.
    Ref<GstElement> current;
    Ref<GstElement> replacement;
    SharedPtr shared;
};

GstPadProbeReturn swapEncoder(GstPad *, GstPadProbeInfo *, gpointer data)
{
    auto *swap = static_cast<EncoderSwap *>(data);
    // Looked up only now, since the swap may run later than it was asked for; null when the old
    // branch is in no bin.
    const Ref<GstObject> parent(gst_element_get_parent(swap->current.get()));
    if (!parent || !replaceBranch(GST_BIN(parent.get()), swap->current.get(), swap->replacement.get())) {
        qCWarning(lcMedia) << "the encoder could not be replaced";
        // The probe may run on a streaming thread, so the session is told through the main thread.
        toMain(swap->shared, [](MediaSession *s) { s->fail(mediaError); });
    }
    // Removing the probe makes the swap happen once, and its destroy callback then frees the
    // EncoderSwap.
    return GST_PAD_PROBE_REMOVE;
}

CapsRef preferenceCaps(const sdp::AudioFormat &format, int eventPT, int eventClock)
{
    // Two alternatives in one caps: the codec, then telephone events. Opus stands in SDP with two
    // channels whatever is really sent, hence its extra encoding-params; for G.711 that place
    // stays empty.
    const QByteArray text = QStringLiteral("application/x-rtp,media=audio,encoding-name=%1,payload=%2,clock-rate=%3%4;"
                                           "application/x-rtp,media=audio,encoding-name=TELEPHONE-EVENT,payload=%5,clock-rate=%6")
                                .arg(sdp::encodingName(format.codec))
                                .arg(format.payloadType)
                                .arg(sdp::clockRate(format.codec))
                                .arg(format.codec == sdp::Codec::Opus ? QStringLiteral(",encoding-params=(string)2") : QString())
                                .arg(eventPT)
                                .arg(eventClock)
                                .toLatin1();
    return caps(text.constData());
}

} // namespace

Ref<GstElement> encodeBranch(const sdp::AudioFormat &format, int packetTimeMs, const OpusEncoding &opus)
{
    std::vector<Ref<GstElement>> elements;
    switch (format.codec) {
    case sdp::Codec::Opus:
        elements.push_back(opusEncoder(opus));
        elements.push_back(element("rtpopuspay"));
        break;
    case sdp::Codec::PCMU:
    case sdp::Codec::PCMA:
        elements.push_back(element("audioresample"));
        elements.push_back(rate8000());
        elements.push_back(element(format.codec == sdp::Codec::PCMU ? "mulawenc" : "alawenc"));
        elements.push_back(element(format.codec == sdp::Codec::PCMU ? "rtppcmupay" : "rtppcmapay"));
        break;
    }
    GstElement *payloader = elements.back().get();
    Ref<GstElement> bin = row("kavira-encode", std::move(elements));
    if (bin) {
        g_object_set(payloader, "pt", guint(format.payloadType), nullptr);
        gst_element_set_name(payloader, payloaderName);
        setPacketTime(payloader, format, packetTimeMs);
    }
    return bin;
}

void setEncoderFec(GstElement *branch, bool fec, int expectedLossPercent)
{
    if (const Ref<GstElement> encoder{gst_bin_get_by_name(GST_BIN(branch), opusEncoderName)})
        applyFec(encoder.get(), fec, expectedLossPercent);
}

bool encoderFec(GstElement *branch)
{
    gboolean fec = FALSE;
    int expected = 0;
    if (const Ref<GstElement> encoder{gst_bin_get_by_name(GST_BIN(branch), opusEncoderName)})
        g_object_get(encoder.get(), "inband-fec", &fec, "packet-loss-percentage", &expected, nullptr);
    return fec && expected > 0;
}

} // namespace media

using namespace media;

// Reads m_format and the event fields, so they must be set before the call. Without a first
// transceiver it does nothing.
void MediaSession::setCodecPreferences()
{
    GstWebRTCRTPTransceiver *transceiver = nullptr;
    g_signal_emit_by_name(m_webrtc, "get-transceiver", 0, &transceiver);
    const Ref<GstWebRTCRTPTransceiver> owned(transceiver);
    if (!transceiver)
        return;
    g_object_set(transceiver, "codec-preferences", preferenceCaps(m_format, m_eventPT, m_eventClock).get(),
                 "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
}

bool MediaSession::useFormat(const sdp::AudioFormat &format, int packetTime)
{
    if (!m_webrtc || m_closed)
        return false;
    if (format == m_format) {
        if (packetTime != m_packetTime) {
            m_packetTime = packetTime;
            if (const Ref<GstElement> payloader{gst_bin_get_by_name(GST_BIN(m_encoder), payloaderName)})
                setPacketTime(payloader.get(), format, packetTime);
        }
        return true;
    }
    Ref<GstElement> replacement = encodeBranch(format, packetTime, {m_options.voice.opusComplexity, m_options.opusFrameMs, m_remoteFec, m_expectedLoss});
    if (!replacement)
        return false;
    m_packetTime = packetTime;
    m_format = format;
    setCodecPreferences();
    GstElement *next = replacement.get();
    auto *swap = new EncoderSwap{Ref<GstElement>(GST_ELEMENT(gst_object_ref(m_encoder))), std::move(replacement), m_shared};
    m_encoder = next;
    const Ref<GstPad> feed = staticPad(m_rawOut, "src");
    gst_pad_add_probe(feed.get(), GST_PAD_PROBE_TYPE_IDLE, swapEncoder, swap,
                      [](gpointer d) { delete static_cast<EncoderSwap *>(d); });
    return true;
}

void MediaSession::farEndLoses(double fraction)
{
    // Once the far end loses packets the encoder carries FEC for the rest of
    // the call: planned for a bad link's loss, which also keeps the encoder
    // in its speech mode, the one that has FEC.
    constexpr int expectedLossPercent = 10;
    if (m_expectedLoss > 0 || fraction < 0.01 || !m_encoder || m_closed)
        return;
    m_expectedLoss = expectedLossPercent;
    if (m_format.codec == sdp::Codec::Opus && m_remoteFec) {
        setEncoderFec(m_encoder, true, m_expectedLoss);
        qCInfo(lcMedia, "the far end loses %.1f %% of our packets: FEC is sent", fraction * 100);
    }
}

bool MediaSession::hasAudioCaps() const
{
    const Ref<GstPad> pad = staticPad(m_webrtc, "sink_0");
    // There are no current caps until the encode branch has sent its first caps event.
    const CapsRef current(pad ? gst_pad_get_current_caps(pad.get()) : nullptr);
    if (!current)
        return false;
    // Stays -1 when the caps have no payload field, which no real payload type equals.
    int payload = -1;
    gst_structure_get_int(gst_caps_get_structure(current.get(), 0), "payload", &payload);
    // After a change of codec or number the new caps must have arrived.
    return encodingOf(current.get()) == sdp::encodingName(m_format.codec).toLatin1() && payload == m_format.payloadType;
}

} // namespace kavira
