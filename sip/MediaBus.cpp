// The bus policy of the session's pipeline, in one place: every message is
// handled on the thread that posts it and nothing waits on the bus queue.
#include "sip/MediaInternals.h"

namespace kavira::media {

namespace {

bool within(GstObject *object, const char *prefix)
{
    for (GstObject *o = object; o; o = GST_OBJECT_PARENT(o))
        if (GST_OBJECT_NAME(o) && g_str_has_prefix(GST_OBJECT_NAME(o), prefix))
            return true;
    return false;
}

} // namespace

GstBusSyncReply busMessage(GstBus *, GstMessage *message, gpointer data)
{
    const SharedPtr &shared = *static_cast<SharedPtr *>(data);
    // A receive chain joins the running pipeline: the latency is worked out
    // again, or its sink and the echo probe never learn it, and without it
    // the canceller gets no far-end audio and cancels nothing.
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY)
        toMain(shared, [](MediaSession *s) { s->recalculateLatency(); });
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError *raw = nullptr;
        gst_message_parse_error(message, &raw, nullptr);
        const ErrorRef error(raw);
        qCWarning(lcMedia) << "pipeline error from" << GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) << ":"
                           << (error ? error->message : "");
        // An error names the device when one of ours failed.
        const QString text = within(GST_MESSAGE_SRC(message), microphoneName) ? microphoneError
                             : within(GST_MESSAGE_SRC(message), speakerName) ? speakerError
                                                                              : mediaError;
        toMain(shared, [text](MediaSession *s) { s->fail(text); });
    }
    gst_message_unref(message);
    return GST_BUS_DROP;
}

} // namespace kavira::media
