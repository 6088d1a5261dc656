// GLib glue of the media session: shared state handed to signals and probes,
// promises, descriptions as text, and the building blocks of its chains.
#include "sip/MediaInternals.h"

Q_LOGGING_CATEGORY(lcMedia, "kavira.media")

namespace kavira::media {

// Each copy belongs to one signal connection or probe and must be freed once. The two release
// functions do the same; GLib's closure and destroy callbacks merely differ in their arguments.
SharedPtr *holdShared(const SharedPtr &shared) { return new SharedPtr(shared); }
void releaseShared(gpointer data, GClosure *) { delete static_cast<SharedPtr *>(data); }
void releaseSharedNotify(gpointer data) { delete static_cast<SharedPtr *>(data); }

QString errorText(const GstStructure *reply)
{
    // A missing reply also gives an empty text, so emptiness alone does not prove success; the
    // replied flag of the promise callback tells the two apart.
    if (!reply || !gst_structure_has_field(reply, "error"))
        return {};
    GError *raw = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
    const ErrorRef error(raw);
    // An error field without a readable error still gives a non-empty text, so it is not mistaken
    // for success.
    return error ? QString::fromUtf8(error->message) : QStringLiteral("error");
}

QString sdpText(const GstWebRTCSessionDescription *description)
{
    if (!description || !description->sdp)
        return {};
    // The temporary handle frees GStreamer's text at the end of the statement, after QString has
    // copied it.
    return QString::fromUtf8(TextRef(gst_sdp_message_as_text(description->sdp)).get());
}

namespace {

// Promise data: the shared state and what to do with the reply.
struct PromiseJob
{
    SharedPtr shared;
    PromiseReply onReply;
};

// Called once the promise is settled, so the wait returns at once. When it was interrupted or
// expired, onReply gets null and false. The reply belongs to the promise: onReply must copy what
// it needs later.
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
    // The job lives as long as the promise, which frees it through this callback.
    return gst_promise_new_with_change_func(promiseChanged, job,
                                            [](gpointer d) { delete static_cast<PromiseJob *>(d); });
}

void onIceCandidate(GstElement *, guint, gchar *candidate, gpointer data)
{
    // Copied here because the candidate's text is only lent for the signal, while the lambda runs
    // later on the main thread.
    QString text = QString::fromUtf8(candidate);
    toMain(*static_cast<SharedPtr *>(data), [text](MediaSession *s) { emit s->iceCandidate(text); });
}

void onGatheringState(GstElement *webrtc, GParamSpec *, gpointer data)
{
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    // The state is read at the notification and carried as a number, so the queued call does not
    // depend on what the property has become by then.
    const int value = int(state);
    toMain(*static_cast<SharedPtr *>(data), [value](MediaSession *s) { emit s->iceGatheringStateChanged(value); });
}

void onConnectionState(GstElement *webrtc, GParamSpec *, gpointer data)
{
    GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    // This is the ICE state, not webrtcbin's wider "connection-state" property.
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    const int value = int(state);
    toMain(*static_cast<SharedPtr *>(data), [value](MediaSession *s) { emit s->iceConnectionStateChanged(value); });
}

Ref<GstElement> element(const char *factory)
{
    Ref<GstElement> made = owned(gst_element_factory_make(factory, nullptr));
    if (!made)
        qCWarning(lcMedia) << "missing GStreamer element" << factory;
    return made;
}

// Links the elements in the given order inside a new bin. The list must not be empty. A null entry
// or a failed link gives an empty handle, and the handles free whatever was made.
Ref<GstElement> row(const char *name, std::vector<Ref<GstElement>> elements)
{
    for (const Ref<GstElement> &e : elements)
        if (!e)
            return {};
    Ref<GstElement> bin = owned(gst_bin_new(name));
    GstElement *previous = nullptr;
    for (const Ref<GstElement> &e : elements) {
        gst_bin_add(GST_BIN(bin.get()), e.get());
        if (previous && !gst_element_link(previous, e.get()))
            return {};
        previous = e.get();
    }
    const Ref<GstPad> sink = staticPad(elements.front().get(), "sink");
    const Ref<GstPad> src = staticPad(previous, "src");
    // replaceBranch finds a branch's ends by these two pad names.
    gst_element_add_pad(bin.get(), gst_ghost_pad_new("sink", sink.get()));
    gst_element_add_pad(bin.get(), gst_ghost_pad_new("src", src.get()));
    return bin;
}

// No buffer may be passing into the old branch meanwhile; swapEncoder calls this from an idle
// probe for that. If a side has no peer, false comes back with nothing changed, but after a failed
// link the old branch is already gone.
bool replaceBranch(GstBin *bin, GstElement *current, GstElement *replacement)
{
    const Ref<GstPad> oldSink = staticPad(current, "sink");
    const Ref<GstPad> oldSrc = staticPad(current, "src");
    const Ref<GstPad> upstream(oldSink ? gst_pad_get_peer(oldSink.get()) : nullptr);
    const Ref<GstPad> downstream(oldSrc ? gst_pad_get_peer(oldSrc.get()) : nullptr);
    if (!upstream || !downstream)
        return false;
    gst_pad_unlink(upstream.get(), oldSink.get());
    gst_pad_unlink(oldSrc.get(), downstream.get());
    // An element has to be in the NULL state before its last reference goes, and removal drops the
    // bin's reference.
    gst_element_set_state(current, GST_STATE_NULL);
    gst_bin_remove(bin, current);
    gst_bin_add(bin, replacement);
    const Ref<GstPad> newSink = staticPad(replacement, "sink");
    const Ref<GstPad> newSrc = staticPad(replacement, "src");
    const bool linked = gst_pad_link(upstream.get(), newSink.get()) == GST_PAD_LINK_OK
                        && gst_pad_link(newSrc.get(), downstream.get()) == GST_PAD_LINK_OK;
    // A newly added element does not follow the running parent by itself; without this it would
    // stay stopped and pass no audio.
    gst_element_sync_state_with_parent(replacement);
    return linked;
}

namespace {

QByteArray field(const GstCaps *caps, const char *name)
{
    // Only the first structure of the caps is read below, so null or empty caps are turned away
    // first.
    if (!caps || gst_caps_is_empty(caps))
        return {};
    const char *value = gst_structure_get_string(gst_caps_get_structure(caps, 0), name);
    return value ? QByteArray(value) : QByteArray();
}

} // namespace

QByteArray encodingOf(const GstCaps *caps)
{
    // Upper case lets "opus" and "OPUS" compare equal in decodable and hasAudioCaps.
    return field(caps, "encoding-name").toUpper();
}

QByteArray mediaOf(const GstCaps *caps)
{
    return field(caps, "media");
}

bool decodable(const QByteArray &encoding)
{
    // Expects the upper-case form encodingOf gives. TELEPHONE-EVENT, for one, is not decodable
    // here.
    return encoding == "OPUS" || encoding == "PCMU" || encoding == "PCMA";
}

} // namespace kavira::media
