#pragma once

// Two bare webrtcbin peers in this process, Opus both ways and nothing else
// (no telephone events, no SIP): the floor the call's own figures are read
// against. ICE on 127.0.0.1 only, no TCP candidates, no UPnP search, so no
// packet leaves the loopback interface. Written apart from the media session
// on purpose: a change of ours must show against it, not move it too.
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QThread>

#include <atomic>
#include <functional>
#include <string>

namespace kavira::bench {

// What a bare peer carries besides Opus.
struct BareChain
{
    // A DSP chain of its own: the microphone at 16 kHz through webrtcdsp with
    // the echo canceller and the noise suppressor (its gain control off), the
    // received audio at 16 kHz through the echo probe, as a call's chain was
    // first built. Fixed here, whatever the media session comes to do.
    bool dsp = false;
    int frameMs = 20; // Opus frame
    int latencyMs = 200;       // webrtcbin's jitter buffers (its own default)
    int samplesPerBuffer = -1; // the tone's buffers (-1: audiotestsrc's default)
};

class BarePeer
{
public:
    explicit BarePeer(double frequency, BareChain chain = {})
        : m_chain(chain)
    {
        // webrtcdsp finds its probe by name among all of the process's.
        gchar *probeName = g_strdup_printf("bare-echo-probe-%p", static_cast<void *>(this));
        m_probeName = probeName;
        g_free(probeName);
        gchar *microphone =
            chain.dsp ? g_strdup_printf("audio/x-raw,format=S16LE,rate=16000,channels=1 ! webrtcdsp probe=%s gain-control=false "
                                        "! audioconvert",
                                        m_probeName.c_str())
                      : g_strdup("audio/x-raw,rate=48000,channels=1");
        gchar *description = g_strdup_printf(
            "audiotestsrc name=mic is-live=true wave=sine freq=%f volume=0.3 ! audioconvert ! audioresample ! %s ! "
            "opusenc frame-size=%d ! rtpopuspay pt=111 ! "
            "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000 ! webrtcbin name=w "
            "bundle-policy=max-bundle latency=%d",
            frequency, microphone, chain.frameMs, chain.latencyMs);
        g_free(microphone);
        pipeline = gst_parse_launch(description, nullptr);
        g_free(description);
        if (chain.samplesPerBuffer > 0) {
            GstElement *mic = gst_bin_get_by_name(GST_BIN(pipeline), "mic");
            g_object_set(mic, "samplesperbuffer", chain.samplesPerBuffer, nullptr);
            gst_object_unref(mic);
        }
        // webrtcdsp looks its probe up by name when it starts: the probe is
        // there from the start, the received audio joins it later.
        if (chain.dsp) {
            m_probe = gst_element_factory_make("webrtcechoprobe", m_probeName.c_str());
            gst_bin_add(GST_BIN(pipeline), m_probe);
        }
        webrtc = gst_bin_get_by_name(GST_BIN(pipeline), "w");
        GstWebRTCICE *ice = nullptr;
        g_object_get(webrtc, "ice-agent", &ice, nullptr);
        g_object_set(ice, "ice-tcp", FALSE, nullptr);
        GObject *agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            g_object_set(agent, "upnp", FALSE, nullptr);
            g_object_unref(agent);
        }
        gboolean added = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
        gst_object_unref(ice);
        g_signal_connect(webrtc, "pad-added", G_CALLBACK(onPad), this);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
    }

    ~BarePeer()
    {
        // Going to NULL stops the streaming threads, so no probe touches this object after it is
        // gone. webrtc has its own reference from the lookup by name and needs its own unref.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(webrtc);
        gst_object_unref(pipeline);
    }

    BarePeer(const BarePeer &) = delete;
    BarePeer &operator=(const BarePeer &) = delete;

    // The description webrtcbin made (offer or answer), set as local; null on failure.
    GstWebRTCSessionDescription *describe(bool offer)
    {
        GstPromise *promise = gst_promise_new();
        g_signal_emit_by_name(webrtc, offer ? "create-offer" : "create-answer", nullptr, promise);
        GstWebRTCSessionDescription *description = nullptr;
        // gst_structure_get copies the boxed description, so it outlives the promise that owns the
        // reply. The caller frees the result.
        if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED)
            gst_structure_get(gst_promise_get_reply(promise), offer ? "offer" : "answer",
                              GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
        gst_promise_unref(promise);
        // Setting the local description is also what starts the gathering that gathered waits for.
        if (description && !apply(true, description)) {
            gst_webrtc_session_description_free(description);
            description = nullptr;
        }
        return description;
    }

    // Waits for webrtcbin to take the description, which stays the caller's to free.
    bool apply(bool local, GstWebRTCSessionDescription *description)
    {
        GstPromise *promise = gst_promise_new();
        g_signal_emit_by_name(webrtc, local ? "set-local-description" : "set-remote-description", description,
                              promise);
        // No reply structure at all is a success too.
        const GstStructure *reply = nullptr;
        const bool replied = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
        if (replied)
            reply = gst_promise_get_reply(promise);
        // Evaluated before the unref, because the reply belongs to the promise.
        const bool ok = replied && !(reply && gst_structure_has_field(reply, "error"));
        gst_promise_unref(promise);
        return ok;
    }

    // The local description once gathering completed, candidates inside.
    GstWebRTCSessionDescription *gathered(int timeoutMs)
    {
        // Polled, as the state changes on another thread. The result is a fresh copy for the
        // caller to free, or null when the time runs out.
        if (!until([this] {
                GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
                g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
                return state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
            }, timeoutMs))
            return nullptr;
        GstWebRTCSessionDescription *description = nullptr;
        g_object_get(webrtc, "local-description", &description, nullptr);
        return description;
    }

    // Tells whether the encoder's caps have reached webrtcbin's first sink pad. An offer made
    // earlier would have no audio format to describe.
    bool hasInputCaps(int timeoutMs)
    {
        return until([this] {
            GstPad *pad = gst_element_get_static_pad(webrtc, "sink_0");
            GstCaps *caps = pad ? gst_pad_get_current_caps(pad) : nullptr;
            if (pad)
                gst_object_unref(pad);
            if (caps)
                gst_caps_unref(caps);
            // Only the pointer's value is compared; the caps themselves were released above.
            return caps != nullptr;
        }, timeoutMs);
    }

    template<class F>
    static bool until(F condition, int timeoutMs)
    {
        const QDeadlineTimer deadline(timeoutMs);
        // The condition is tested before the deadline, so it gets at least one try even with a
        // timeout of 0. The sleep lets a result be noticed about half a millisecond late, which
        // enters the measured time too.
        while (!condition()) {
            if (deadline.hasExpired())
                return false;
            QThread::usleep(500);
        }
        return true;
    }

    // The receive chain joined a running pipeline: its latency is worked out
    // again, or the echo probe never learns it and the canceller gets no
    // far-end audio.
    void recalculateLatency() { gst_bin_recalculate_latency(GST_BIN(pipeline)); }

    GstElement *pipeline = nullptr;
    GstElement *webrtc = nullptr;
    std::atomic<bool> heard{false};
    // Told of the receive chain's sink as it is made (on a streaming thread).
    std::function<void(GstElement *sink)> onSpeaker;

private:
    static GstPadProbeReturn onBuffer(GstPad *, GstPadProbeInfo *, gpointer self)
    {
        static_cast<BarePeer *>(self)->heard = true;
        return GST_PAD_PROBE_OK;
    }

    static void onPad(GstElement *, GstPad *pad, gpointer data)
    {
        auto *self = static_cast<BarePeer *>(data);
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
            return;
        GstElement *bin = gst_parse_bin_from_description(
            self->m_chain.dsp ? "queue ! rtpopusdepay ! opusdec ! audioconvert ! audioresample ! "
                                "audio/x-raw,format=S16LE,rate=16000,channels=1"
                              : "queue ! rtpopusdepay ! opusdec ! audioconvert ! fakesink name=speaker sync=true async=false",
            TRUE, nullptr);
        if (self->onSpeaker && !self->m_chain.dsp) {
            GstElement *sink = gst_bin_get_by_name(GST_BIN(bin), "speaker");
            self->onSpeaker(sink);
            gst_object_unref(sink);
        }
        gst_bin_add(GST_BIN(self->pipeline), bin);
        if (self->m_chain.dsp) {
            GstElement *sink = gst_element_factory_make("fakesink", nullptr);
            g_object_set(sink, "sync", TRUE, "async", FALSE, nullptr);
            gst_bin_add(GST_BIN(self->pipeline), sink);
            gst_element_link_many(bin, self->m_probe, sink, nullptr);
            gst_element_sync_state_with_parent(sink);
        }
        GstPad *in = gst_element_get_static_pad(bin, "sink");
        gst_pad_link(pad, in);
        gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, onBuffer, self, nullptr);
        gst_object_unref(in);
        gst_element_sync_state_with_parent(bin);
    }

    BareChain m_chain;
    std::string m_probeName;
    GstElement *m_probe = nullptr; // the pipeline's
};

// One call between two bare peers: a offers, b answers. answerMs is the time
// from b taking the offer to b's answer with its candidates (what the agent
// measures from answer() to the 200 OK). False when a step failed.
inline bool barePairCall(BarePeer &a, BarePeer &b, double *answerMs)
{
    if (!a.hasInputCaps(5000) || !b.hasInputCaps(5000))
        return false;
    GstWebRTCSessionDescription *offer = a.describe(true);
    if (!offer)
        return false;
    gst_webrtc_session_description_free(offer);
    GstWebRTCSessionDescription *gatheredOffer = a.gathered(5000);
    if (!gatheredOffer)
        return false;
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    const bool taken = b.apply(false, gatheredOffer);
    gst_webrtc_session_description_free(gatheredOffer);
    GstWebRTCSessionDescription *answer = taken ? b.describe(false) : nullptr;
    if (!answer)
        return false;
    gst_webrtc_session_description_free(answer);
    GstWebRTCSessionDescription *gatheredAnswer = b.gathered(5000);
    if (!gatheredAnswer)
        return false;
    *answerMs = double(QDateTime::currentMSecsSinceEpoch() - start);
    const bool applied = a.apply(false, gatheredAnswer);
    gst_webrtc_session_description_free(gatheredAnswer);
    if (!applied || !BarePeer::until([&] { return a.heard && b.heard; }, 10000))
        return false;
    // The receive chains joined running pipelines: the latency is worked out
    // again, as an application does on the latency message.
    a.recalculateLatency();
    b.recalculateLatency();
    return true;
}

} // namespace kavira::bench
