// The session's GStreamer pipeline: the microphone chain (source, processing
// at the call's rate, echo cancelling, volume, the replaceable encode branch
// of MediaEncoder.cpp, the telephone-event source) into webrtcbin. Receive
// chains are MediaReceive.cpp's, the bus policy MediaBus.cpp's.
#include "sip/MediaInternals.h"

#include <atomic>

namespace kavira {

namespace {

using namespace media;

// Gives each session's echo probe a name of its own, the first being "kavira-echo-0". webrtcdsp
// finds its probe by name across the whole process, so two sessions sharing a name could cancel
// echo against each other's audio.
std::atomic<int> sessionCounter{0};

// Caps of the event source must not replace the audio caps on webrtcbin's pad.
GstPadProbeReturn dropEventCaps(GstPad *, GstPadProbeInfo *info, gpointer)
{
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
        return GST_PAD_PROBE_OK;
    GstCaps *caps = nullptr;
    // The caps stay the event's property: they are borrowed here and must not be unreferenced.
    gst_event_parse_caps(event, &caps);
    return encodingOf(caps) == "TELEPHONE-EVENT" ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// Searches the bin's direct children only and returns the first one made by that factory, with a
// reference of its own, or nothing when none matches.
Ref<GstElement> childByFactory(GstElement *bin, const char *factory)
{
    GstIterator *it = gst_bin_iterate_elements(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    Ref<GstElement> found;
    while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto *e = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory *f = gst_element_get_factory(e);
        // The GValue's reference goes with the reset below, so the match needs one of its own to
        // outlive the loop.
        if (f && g_strcmp0(GST_OBJECT_NAME(f), factory) == 0)
            found.reset(GST_ELEMENT(gst_object_ref(e)));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
}

// webrtcbin's inner elements, set for a conversation as webrtcbin makes them.
// - It holds every packet of its input at a clocksync until the packet's
//   time has come, for inputs that are not live and would flood it. The
//   microphone is live and paces itself: the wait only adds delay, a timer
//   and a wake-up for every packet, some fifth of the call's CPU.
// - A new sender is taken only after two packets in sequence; the first
//   packets of a call over a jittery path come out of order, and each
//   reordering restarted that probation and lost them. With DTLS-SRTP every
//   packet that gets this far is authenticated: the first one is taken.
// - Reports go out every second rather than every five: the other side
//   learns of its lost packets, and starts sending FEC, that much sooner.
//   For one audio stream that is some hundred bytes a second.
void forConversation(GstBin *, GstBin *, GstElement *element, gpointer)
{
    GstElementFactory *factory = gst_element_get_factory(element);
    const gchar *name = factory ? GST_OBJECT_NAME(factory) : "";
    if (g_strcmp0(name, "clocksync") == 0)
        g_object_set(element, "sync", FALSE, nullptr);
    else if (g_strcmp0(name, "rtpsession") == 0)
        g_object_set(element, "probation", 0u, "rtcp-min-interval", guint64(GST_SECOND), nullptr);
}

template<class F>
void forEachInside(GstElement *bin, F &&fn)
{
    GstIterator *it = gst_bin_iterate_recurse(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        fn(GST_ELEMENT(g_value_get_object(&item)));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
}

// Every connection gets its own holder of the shared state, freed when the handler goes. A handler
// on a GStreamer thread can therefore still read that state after the session object is gone.
void connectShared(GstElement *element, const char *signal, GCallback handler, const SharedPtr &shared)
{
    g_signal_connect_data(element, signal, handler, holdShared(shared), releaseShared, GConnectFlags(0));
}

} // namespace

void MediaSession::build(const QList<IceServer> &iceServers)
{
    m_shared->echoProbe = QStringLiteral("kavira-echo-%1").arg(sessionCounter.fetch_add(1));
    Ref<GstElement> pipeline = owned(gst_pipeline_new(nullptr));
    const Ref<GstElement> webrtc = element("webrtcbin");
    // The microphone chain in its order, the encode branch last.
    std::vector<Ref<GstElement>> microphone;
    GstElement *chosen = m_options.devices && m_options.audio != AudioDevices::Mode::Loopback
                             ? m_options.devices->makeElement(AudioDeviceMonitor::Role::Microphone)
                             : nullptr;
    microphone.push_back(owned(AudioDevices::forConversation(
        chosen ? chosen
               : AudioDevices::makeSource(m_options.audio, m_options.toneFrequency, m_options.toneRate,
                                          m_options.toneGlide, m_shared->processingRate, m_options.toneBufferMs))));
    microphone.push_back(element("audioconvert"));
    microphone.push_back(element("audioresample"));
    microphone.push_back(element("capsfilter"));
    microphone.push_back(element("webrtcdsp"));
    microphone.push_back(element("volume"));
    microphone.push_back(element("audioconvert"));
    microphone.push_back(encodeBranch(m_format, m_packetTime, {m_options.voice.opusComplexity, m_options.opusFrameMs, m_remoteFec, m_expectedLoss}));
    const Ref<GstElement> dtmf = element("rtpdtmfsrc");
    const Ref<GstElement> mux = element("rtpdtmfmux");
    const Ref<GstElement> echoProbe = element("webrtcechoprobe");
    bool complete = pipeline && webrtc && dtmf && mux && echoProbe;
    for (const Ref<GstElement> &e : microphone)
        complete = complete && e;
    if (!complete)
        return;
    GstElement *source = microphone[0].get();
    GstElement *filter = microphone[3].get();
    GstElement *dsp = microphone[4].get();
    GstElement *volume = microphone[5].get();
    GstElement *rawOut = microphone[6].get();
    GstElement *encoder = microphone[7].get();

    gst_element_set_name(source, microphoneName);
    if (m_options.failingDevice == MediaOptions::FailingDevice::Microphone)
        AudioDevices::failLater(source, true, m_options.deviceFailsAfterMs);
    gst_element_set_name(echoProbe.get(), m_shared->echoProbe.toUtf8().constData());
    releaseEchoProbeQueries(echoProbe.get());
    g_object_set(filter, "caps", processedAudio(m_shared->processingRate).get(), nullptr);
    g_object_set(dsp, "probe", m_shared->echoProbe.toUtf8().constData(), nullptr);
    configureDsp(dsp, m_options.voice, m_options.audio == AudioDevices::Mode::Loopback);
    g_object_set(dtmf.get(), "pt", guint(m_eventPT), "clock-rate", guint(m_eventClock), nullptr);
    // webrtcbin always multiplexes RTCP on the RTP port, which is the
    // "require" policy.
    // Jitter buffers start at the least hold (200 ms by default, for
    // streaming); each then follows its stream (MediaJitter.cpp).
    g_object_set(webrtc.get(), "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency",
                 guint(m_options.jitterBufferMinMs), nullptr);

    auto *bin = GST_BIN(pipeline.get());
    // What webrtcbin makes from now on, and what it made already.
    g_signal_connect(pipeline.get(), "deep-element-added", G_CALLBACK(forConversation), nullptr);
    forEachInside(webrtc.get(), [](GstElement *e) { forConversation(nullptr, nullptr, e, nullptr); });
    for (GstElement *e : {webrtc.get(), dtmf.get(), mux.get(), echoProbe.get()})
        gst_bin_add(bin, e);
    bool linked = true;
    for (size_t i = 0; i < microphone.size(); ++i) {
        gst_bin_add(bin, microphone[i].get());
        linked = linked && (i == 0 || gst_element_link(microphone[i - 1].get(), microphone[i].get()));
    }
    const Ref<GstPad> audioIn = requestPad(mux.get(), "sink_%u");
    const Ref<GstPad> eventIn = requestPad(mux.get(), "priority_sink_%u");
    linked = linked && gst_pad_link(staticPad(encoder, "src").get(), audioIn.get()) == GST_PAD_LINK_OK
             && gst_pad_link(staticPad(dtmf.get(), "src").get(), eventIn.get()) == GST_PAD_LINK_OK;
    const Ref<GstPad> muxOut = staticPad(mux.get(), "src");
    gst_pad_add_probe(muxOut.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, dropEventCaps, nullptr, nullptr);
    const Ref<GstPad> webrtcIn = requestPad(webrtc.get(), "sink_%u");
    g_object_set(webrtcIn.get(), "msid", "kavira", nullptr);
    linked = linked && gst_pad_link(muxOut.get(), webrtcIn.get()) == GST_PAD_LINK_OK;
    gst_pad_add_probe(staticPad(volume, "src").get(), GST_PAD_PROBE_TYPE_BUFFER,
                      [](GstPad *p, GstPadProbeInfo *i, gpointer d) {
                          return measureProbe(p, i, &(*static_cast<SharedPtr *>(d))->microphone);
                      },
                      holdShared(m_shared), releaseSharedNotify);
    if (!linked) {
        qCWarning(lcMedia) << "microphone chain did not link";
        return;
    }

    dropStrayClientHellos(pipeline.get(), m_shared);
    const Ref<GstBus> bus(gst_element_get_bus(pipeline.get()));
    gst_bus_set_sync_handler(bus.get(), busMessage, holdShared(m_shared), releaseSharedNotify);
    connectShared(webrtc.get(), "on-ice-candidate", G_CALLBACK(onIceCandidate), m_shared);
    connectShared(webrtc.get(), "notify::ice-gathering-state", G_CALLBACK(onGatheringState), m_shared);
    connectShared(webrtc.get(), "notify::ice-connection-state", G_CALLBACK(onConnectionState), m_shared);
    connectShared(webrtc.get(), "pad-added", G_CALLBACK(onPadAdded), m_shared);
    if (const Ref<GstElement> rtpbin = childByFactory(webrtc.get(), "rtpbin")) {
        connectShared(rtpbin.get(), "new-jitterbuffer", G_CALLBACK(onNewJitterBuffer), m_shared);
        followFarLoss(rtpbin.get(), m_shared);
    } else
        qCWarning(lcMedia) << "no rtpbin inside webrtcbin: telephone events are not received";

    // The pipeline owns its elements; the session keeps the pipeline and
    // names the elements it drives later.
    m_pipeline = pipeline.release();
    m_webrtc = webrtc.get();
    m_rawOut = rawOut;
    m_encoder = encoder;
    m_dtmfSource = dtmf.get();
    m_volume = volume;
    m_dsp = dsp;
    setCodecPreferences();
    applyIceServers(iceServers);
    configureAgent(iceServers);

    if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        qCWarning(lcMedia) << "the audio pipeline did not start";
        close();
    }
}

VoiceProcessingState MediaSession::voiceProcessing() const
{
    return m_closed ? VoiceProcessingState{} : readVoiceProcessing(m_dsp, m_encoder);
}

bool MediaSession::useChosenOutput()
{
    return m_pipeline && !m_closed && replaceSpeaker(m_pipeline, m_shared);
}

// Does nothing after close() or an unsuccessful build, when there is no pipeline to ask.
void MediaSession::recalculateLatency()
{
    if (m_pipeline && !m_closed)
        gst_bin_recalculate_latency(GST_BIN(m_pipeline));
}

// Reports at most one failure per session and none once closed, although several pads or probes
// may each queue one. It does not stop the pipeline itself.
void MediaSession::fail(const QString &text)
{
    if (m_failed || m_closed)
        return;
    // Set before the signal, so that a slot leading back here finds the failure already reported.
    m_failed = true;
    emit failed(text);
}

} // namespace kavira
