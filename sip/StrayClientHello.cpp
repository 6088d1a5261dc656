// A media relay that gets our offer (setup:actpass) may start the DTLS
// handshake itself at once, as the client, and then answer setup:passive,
// which makes us the client. Its early ClientHello reaches our DTLS client
// after it has started; OpenSSL takes it as an unexpected message, fails the
// connection for good and the call ends. A client never has to read a
// ClientHello, so while we are the client they are dropped on their way in.
#include "sip/MediaInternals.h"

namespace kavira::media {

namespace {

// DTLS record of a handshake (content type 22) whose message is a
// ClientHello (handshake type 1, after the 13 bytes of the record header).
bool isClientHello(GstBuffer *buffer)
{
    guint8 head[14];
    if (gst_buffer_extract(buffer, 0, head, sizeof head) != sizeof head)
        return false;
    return head[0] == 22 && head[1] == 0xfe && head[13] == 1;
}

GstPadProbeReturn dropClientHello(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    const SharedPtr &shared = *static_cast<SharedPtr *>(data);
    if (!shared->dtlsClient.load())
        return GST_PAD_PROBE_OK;
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        if (!isClientHello(GST_PAD_PROBE_INFO_BUFFER(info)))
            return GST_PAD_PROBE_OK;
        qCInfo(lcMedia) << "a DTLS ClientHello reached our DTLS client: dropped";
        return GST_PAD_PROBE_DROP;
    }
    GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    bool any = false;
    for (guint i = 0; list && i < gst_buffer_list_length(list); ++i)
        any = any || isClientHello(gst_buffer_list_get(list, i));
    if (!any)
        return GST_PAD_PROBE_OK;
    list = gst_buffer_list_make_writable(list);
    for (guint i = gst_buffer_list_length(list); i-- > 0;)
        if (isClientHello(gst_buffer_list_get(list, i)))
            gst_buffer_list_remove(list, i, 1);
    GST_PAD_PROBE_INFO_DATA(info) = list;
    qCInfo(lcMedia) << "a DTLS ClientHello reached our DTLS client: dropped";
    return gst_buffer_list_length(list) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

void onElementAdded(GstBin *, GstBin *, GstElement *element, gpointer data)
{
    GstElementFactory *factory = gst_element_get_factory(element);
    if (!factory || g_strcmp0(GST_OBJECT_NAME(factory), "dtlsdec") != 0)
        return;
    GstPad *sink = gst_element_get_static_pad(element, "sink");
    if (!sink)
        return;
    gst_pad_add_probe(sink, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      dropClientHello, holdShared(*static_cast<SharedPtr *>(data)), releaseSharedNotify);
    gst_object_unref(sink);
}

} // namespace

void dropStrayClientHellos(GstElement *pipeline, const SharedPtr &shared)
{
    g_signal_connect_data(pipeline, "deep-element-added", G_CALLBACK(onElementAdded), holdShared(shared),
                          releaseShared, GConnectFlags(0));
}

} // namespace kavira::media
