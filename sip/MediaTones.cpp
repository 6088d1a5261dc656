// Telephone events of the session: the ones we send, in the clock of the
// audio codec they accompany, and the ones the other side sends.
#include "sip/MediaInternals.h"

namespace kavira {

namespace media {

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

} // namespace media

// Events go in the clock of the codec in use, under the number the other
// side's description gives them there.
void MediaSession::followEvents(const QString &sdp, bool offer)
{
    const int clock = sdp::clockRate(m_format.codec);
    const std::optional<int> number = sdp::eventPayloadType(sdp, clock);
    if (number)
        m_shared->eventPT.store(*number);
    if (offer)
        m_remoteEvents = number.has_value();
    m_eventsAgreed = number.has_value();
    const int pt = number.value_or(ownEventPayloadType(clock));
    if (pt == m_eventPT && clock == m_eventClock)
        return;
    m_eventPT = pt;
    m_eventClock = clock;
    g_object_set(m_dtmfSource, "pt", guint(m_eventPT), "clock-rate", guint(m_eventClock), nullptr);
    GstPad *pad = gst_element_get_static_pad(m_dtmfSource, "src");
    gst_pad_mark_reconfigure(pad);
    gst_object_unref(pad);
    setCodecPreferences();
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
    if (!m_dtmfSource || m_closed || !m_eventsAgreed)
        return false;
    return m_tones->enqueue(tones, toneMs, gapMs);
}

} // namespace kavira
