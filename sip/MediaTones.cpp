// Telephone events of the session: the ones we send, in the clock of the
// audio codec they accompany, and the ones the other side sends.
#include "sip/MediaInternals.h"

namespace kavira {

namespace media {

void PayloadSet::assign(const QList<int> &numbers)
{
    quint64 low = 0;
    quint64 high = 0;
    for (int pt : numbers) {
        if (pt >= 0 && pt < 64)
            low |= quint64(1) << pt;
        else if (pt >= 64 && pt < 128)
            high |= quint64(1) << (pt - 64);
    }
    m_low.store(low);
    m_high.store(high);
}

bool PayloadSet::contains(int pt) const
{
    if (pt < 0 || pt >= 128)
        return false;
    return pt < 64 ? (m_low.load() >> pt) & 1 : (m_high.load() >> (pt - 64)) & 1;
}

bool PayloadSet::insert(int pt)
{
    if (pt < 0 || pt >= 128)
        return false;
    std::atomic<quint64> &word = pt < 64 ? m_low : m_high;
    const quint64 bit = quint64(1) << (pt % 64);
    return !(word.fetch_or(bit) & bit);
}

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
        if (shared->events.contains(pt)) {
            result = GST_PAD_PROBE_DROP;
            // The first packet of an event carries the marker bit.
            if (marker && map.size >= offset + 4) {
                const int event = map.data[offset];
                toMain(shared, [event](MediaSession *s) { emit s->telephoneEventReceived(event); });
            }
        } else if (!shared->audio.isEmpty() && !shared->audio.contains(pt)) {
            // Comfort noise, events that were never agreed, anything else:
            // behind the jitter buffer it would take the audio's place.
            result = GST_PAD_PROBE_DROP;
            if (shared->strangers.insert(pt))
                qCInfo(lcMedia) << "received RTP of payload type" << pt << "is dropped: not agreed for the call";
        }
    }
    gst_buffer_unmap(buffer, &map);
    return result;
}

} // namespace media

// Events go in the format the other side's description agreed: in the
// clock of the codec in use where it offers that, else in the clock it
// offers (8 kHz beside Opus, from desk phones and relays).
void MediaSession::followEvents(const QString &sdp, bool offer)
{
    const int codecClock = sdp::clockRate(m_format.codec);
    const std::optional<sdp::EventFormat> agreed = sdp::eventFormat(sdp, codecClock);
    if (offer)
        m_remoteEvents = agreed.has_value();
    m_eventsAgreed = agreed.has_value();
    const sdp::EventFormat format = agreed.value_or(sdp::EventFormat{ownEventPayloadType(codecClock), codecClock});
    if (format.payloadType == m_eventPT && format.clockRate == m_eventClock)
        return;
    m_eventPT = format.payloadType;
    m_eventClock = format.clockRate;
    g_object_set(m_dtmfSource, "pt", guint(m_eventPT), "clock-rate", guint(m_eventClock), nullptr);
    gst_pad_mark_reconfigure(media::staticPad(m_dtmfSource, "src").get());
    setCodecPreferences();
}

// Numbers the other side may send under: those of either description.
void MediaSession::followReceived(const QString &sdp, bool remote)
{
    (remote ? m_remoteSdp : m_localSdp) = sdp;
    QList<int> events;
    QList<int> audio;
    QList<int> narrow;
    for (const QString *text : {&m_remoteSdp, &m_localSdp}) {
        for (const sdp::EventFormat &format : sdp::eventFormats(*text))
            events << format.payloadType;
        for (const sdp::AudioFormat &format : sdp::carriedFormats(*text)) {
            audio << format.payloadType;
            if (sdp::clockRate(format.codec) == 8000)
                narrow << format.payloadType;
        }
    }
    m_shared->events.assign(events);
    m_shared->audio.assign(audio);
    m_shared->narrowAudio.assign(narrow);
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
    gst_pad_send_event(media::staticPad(m_dtmfSource, "src").get(), gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
}

bool MediaSession::sendDTMF(const QString &tones, int toneMs, int gapMs)
{
    if (!m_dtmfSource || m_closed)
        return false;
    if (!m_eventsAgreed) {
        qCInfo(lcMedia) << "the other side agreed no telephone events: the keys are not sent";
        return false;
    }
    return m_tones->enqueue(tones, toneMs, gapMs);
}

} // namespace kavira
