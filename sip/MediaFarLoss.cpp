// What the other side reports losing of our audio, from the report blocks
// of the RTCP it sends: once it loses packets, our encoder adds FEC.
#include "sip/MediaInternals.h"

#include <gst/rtp/gstrtcpbuffer.h>

#include <algorithm>

namespace kavira::media {

namespace {

// The highest fraction lost (in 256ths) any report block of the packet gives.
guint8 reportedLoss(GstBuffer *buffer)
{
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    if (!gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp))
        return 0;
    guint8 worst = 0;
    GstRTCPPacket packet;
    for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
         more = gst_rtcp_packet_move_to_next(&packet)) {
        const GstRTCPType type = gst_rtcp_packet_get_type(&packet);
        if (type != GST_RTCP_TYPE_SR && type != GST_RTCP_TYPE_RR)
            continue;
        for (guint i = 0; i < gst_rtcp_packet_get_rb_count(&packet); ++i) {
            guint32 ssrc = 0, highest = 0, jitter = 0, lsr = 0, dlsr = 0;
            guint8 fraction = 0;
            gint32 lost = 0;
            gst_rtcp_packet_get_rb(&packet, i, &ssrc, &fraction, &lost, &highest, &jitter, &lsr, &dlsr);
            worst = std::max(worst, fraction);
        }
    }
    gst_rtcp_buffer_unmap(&rtcp);
    return worst;
}

// On a streaming thread, for every RTCP packet the session receives.
void onReceivingRtcp(GObject *, GstBuffer *buffer, gpointer data)
{
    const guint8 fraction = reportedLoss(buffer);
    if (fraction == 0)
        return;
    toMain(*static_cast<SharedPtr *>(data), [fraction](MediaSession *s) { s->farEndLoses(fraction / 256.0); });
}

// The session's own object exists once a stream does: the first sender
// whose RTCP arrives is the moment to listen to the rest of it.
void onSsrcActive(GstElement *rtpbin, guint sessionId, guint, gpointer data)
{
    auto *shared = static_cast<SharedPtr *>(data);
    if ((*shared)->farLossWatched.exchange(true))
        return;
    GObject *session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", sessionId, &session);
    if (!session) {
        (*shared)->farLossWatched.store(false);
        return;
    }
    g_signal_connect_data(session, "on-receiving-rtcp", G_CALLBACK(onReceivingRtcp), holdShared(*shared),
                          releaseShared, GConnectFlags(0));
    g_object_unref(session);
}

} // namespace

void followFarLoss(GstElement *rtpbin, const SharedPtr &shared)
{
    g_signal_connect_data(rtpbin, "on-ssrc-active", G_CALLBACK(onSsrcActive), holdShared(shared), releaseShared,
                          GConnectFlags(0));
}

} // namespace kavira::media
