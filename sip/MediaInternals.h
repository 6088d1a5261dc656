#pragma once

// Shared by the media session's files only. GLib headers first: Qt's
// "signals" keyword would break gio's structures.
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "sip/GstRef.h"
#include "sip/JitterTarget.h"
#include "sip/MainThread.h"
#include "sip/MediaSession.h"

#include <QLoggingCategory>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcMedia)

namespace kavira {

namespace media {

// RMS level of the last buffer and the running energy (sum of level² × seconds),
// the measure WebRTC reports as audioLevel and totalAudioEnergy.
struct Meter
{
    std::atomic<double> level{0.0};
    std::atomic<double> energy{0.0};
    std::atomic<bool> seen{false};
    std::atomic<quint64> samples{0};
    std::atomic<double> seconds{0.0};

    void measure(const gint16 *samples, gsize count, int rate);
};

// RTP payload numbers (0-127) as a set the streaming threads read while the
// main thread replaces it.
class PayloadSet
{
public:
    void assign(const QList<int> &numbers);
    [[nodiscard]] bool contains(int pt) const;
    [[nodiscard]] bool isEmpty() const { return m_low.load() == 0 && m_high.load() == 0; }
    // Adds pt; whether it was new.
    bool insert(int pt);

private:
    std::atomic<quint64> m_low{0};
    std::atomic<quint64> m_high{0};
};

// A weak reference to an element that any thread may take a strong one from.
class WeakElement
{
public:
    WeakElement() { g_weak_ref_init(&m_ref, nullptr); }
    ~WeakElement() { g_weak_ref_clear(&m_ref); }
    WeakElement(const WeakElement &) = delete;
    WeakElement &operator=(const WeakElement &) = delete;
    void set(GstElement *element) { g_weak_ref_set(&m_ref, element); }
    [[nodiscard]] Ref<GstElement> get() { return Ref<GstElement>(static_cast<GstElement *>(g_weak_ref_get(&m_ref))); }

private:
    GWeakRef m_ref;
};

} // namespace media

struct MediaSession::Shared
{
    QPointer<MediaSession> session; // set once on the main thread, then only copied
    media::Meter microphone;
    media::Meter received;
    // What the jitter buffer may pass on: telephone events of any clock are
    // taken out and reported; other numbers than the audio's are dropped.
    media::PayloadSet events;
    media::PayloadSet audio;
    media::PayloadSet narrowAudio;  // of those, the ones in an 8 kHz clock (G.711)
    media::PayloadSet strangers;    // dropped numbers already logged
    // The jitter buffer of the received audio and how it follows the network.
    JitterTarget::Limits jitterLimits;
    media::WeakElement jitterBuffer;
    // Time of received audio that was lost or came too late: the decoder
    // made it up (concealment, or the next packet's FEC).
    std::atomic<quint64> concealedNs{0};
    std::atomic<quint64> concealmentEvents{0};
    // The media time of one received packet, as the packets show it.
    std::atomic<quint64> receivedPacketNs{20 * GST_MSECOND};
    std::atomic<bool> farLossWatched{false}; // the other side's reports are read
    std::atomic<bool> dtlsClient{false}; // the descriptions made us the DTLS client
    std::atomic<bool> audioReported{false};
    AudioDevices::Mode mode = AudioDevices::Mode::Desktop;
    MediaOptions::FailingDevice failingDevice = MediaOptions::FailingDevice::None;
    int deviceFailsAfterMs = 0;
    std::shared_ptr<AudioDeviceMonitor> devices;
    QString echoProbe;
    int processingRate = 16000;
};

namespace media {

using SharedPtr = std::shared_ptr<MediaSession::Shared>;

// Element names the bus handler tells the devices by.
inline constexpr const char *microphoneName = "kavira-microphone";
inline constexpr const char *speakerName = "kavira-speaker";

// GStreamer threads reach the session only this way: the functor runs on
// the main thread while the session exists and is open.
template<class F>
void toMain(const SharedPtr &shared, F &&fn)
{
    onMainThread(shared->session, [fn = std::forward<F>(fn)](MediaSession *session) mutable {
        if (!session->isClosed())
            fn(session);
    });
}

// What the user reads when the call's audio fails.
inline const QString mediaError = QStringLiteral("Ses bağlantısı kurulamadı. Tekrar deneyin.");
inline const QString microphoneError = QStringLiteral("Mikrofon kullanılamadı. Ses aygıtlarını denetleyip tekrar deneyin.");
inline const QString speakerError = QStringLiteral("Hoparlör kullanılamadı. Ses aygıtlarını denetleyip tekrar deneyin.");

// The microphone's and the received audio as the canceller processes them
// (VoiceProcessing::rate).
[[nodiscard]] inline CapsRef processedAudio(int rate)
{
    return CapsRef(gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "rate", G_TYPE_INT, rate,
                                       "channels", G_TYPE_INT, 1, nullptr));
}

// The microphone's processing (VoiceProcessing.cpp).
void configureDsp(GstElement *dsp, const VoiceProcessing &settings, bool loop);
VoiceProcessingState readVoiceProcessing(GstElement *dsp, GstElement *encodeBranch);
inline constexpr const char *opusEncoderName = "kavira-opus-encoder";

struct DescriptionFree {
    void operator()(GstWebRTCSessionDescription *description) const { gst_webrtc_session_description_free(description); }
};
struct PromiseUnref {
    void operator()(GstPromise *promise) const { gst_promise_unref(promise); }
};
using DescriptionRef = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;
using PromiseRef = std::unique_ptr<GstPromise, PromiseUnref>;

// Signal and probe data: a reference to the shared state, freed by GLib.
SharedPtr *holdShared(const SharedPtr &shared);
void releaseShared(gpointer data, GClosure *);
void releaseSharedNotify(gpointer data);

using PromiseReply = std::function<void(const SharedPtr &, const GstStructure *, bool replied)>;
GstPromise *newPromise(const SharedPtr &shared, PromiseReply onReply);
QString errorText(const GstStructure *reply);
QString sdpText(const GstWebRTCSessionDescription *description);

// Building blocks (MediaGlue.cpp).
// A new element of that factory; nothing, with a log line, when the plug-in is missing.
Ref<GstElement> element(const char *factory);
// A bin of the elements in a row, with ghost pads at both ends; nothing
// when an element is missing or the row does not link.
Ref<GstElement> row(const char *name, std::vector<Ref<GstElement>> elements);
template<class... Elements>
Ref<GstElement> rowOf(const char *name, Elements &&...elements)
{
    std::vector<Ref<GstElement>> all;
    (all.push_back(std::forward<Elements>(elements)), ...);
    return row(name, std::move(all));
}
// Puts replacement where current is, between current's neighbours; both are
// direct children of bin. Called where no data passes current.
bool replaceBranch(GstBin *bin, GstElement *current, GstElement *replacement);
// The encoding ("OPUS", "PCMU" ...) and the media of RTP caps; empty when none.
QByteArray encodingOf(const GstCaps *caps);
QByteArray mediaOf(const GstCaps *caps);
// The codecs we can decode.
bool decodable(const QByteArray &encoding);

// The encode branch (MediaEncoder.cpp): raw mono at the processing rate in,
// RTP of the format out, G.711 in packets of the given time.
// The Opus encoder's settings: its effort, its frames, and in-band FEC when
// the other side takes it and loss is expected (a percentage; 0: none yet).
struct OpusEncoding
{
    int complexity = 5;
    int frameMs = 20;
    bool fec = false;
    int expectedLossPercent = 0;
};
Ref<GstElement> encodeBranch(const sdp::AudioFormat &format, int packetTimeMs, const OpusEncoding &opus);
// The encode branch's Opus encoder: whether it may add FEC and for what loss.
void setEncoderFec(GstElement *branch, bool fec, int expectedLossPercent);
// Whether it adds FEC now.
[[nodiscard]] bool encoderFec(GstElement *branch);

// The receive chains (MediaReceive.cpp), from webrtcbin's and rtpbin's signals.
void onPadAdded(GstElement *webrtc, GstPad *pad, gpointer data);
// The playing speaker is replaced by a new one of the chosen output; false
// when there is none yet.
bool replaceSpeaker(GstElement *pipeline, const SharedPtr &shared);
void onNewJitterBuffer(GstElement *, GstElement *jitterBuffer, guint, guint, gpointer data);
// The jitter buffer starts at the least hold and follows the audio packets'
// arrival (MediaJitter.cpp); it reports what is lost so that it is concealed.
void followJitter(GstElement *jitterBuffer, const SharedPtr &shared);
// Opus decoding with in-band FEC holds one packet back (the next one may
// carry the FEC of a lost one): a packet of delay, worth it only while
// packets are lost. The decoder of the branch turns FEC on once losses come
// (MediaJitter.cpp), and the branch then reports the packet it holds.
void useFecWhenLosing(GstElement *decodeBranch, GstElement *decoder, const SharedPtr &shared);
// The other side's receiver reports (MediaFarLoss.cpp): the losses they
// report reach MediaSession::farEndLoses.
void followFarLoss(GstElement *rtpbin, const SharedPtr &shared);
// The received audio's gapless timeline is brought back to the packets'
// arrival when it fell behind it (MediaTimeline.cpp).
void keepTimelineOnArrival(GstElement *audiorate);
// Lost audio, as the jitter buffer reports it, is counted on its way to the decoder.
GstPadProbeReturn countConcealed(GstPad *, GstPadProbeInfo *info, gpointer shared);

// The bus policy (MediaBus.cpp): errors end the call with the device's
// words, latency changes are worked out again.
GstBusSyncReply busMessage(GstBus *, GstMessage *message, gpointer data);

// Keeps a relay's early ClientHello away from our DTLS client (StrayClientHello.cpp).
void dropStrayClientHellos(GstElement *pipeline, const SharedPtr &shared);
// Lets go of the latency queries webrtcechoprobe keeps, and gives the probe
// the least delay the canceller takes (EchoProbeQueries.cpp).
void releaseEchoProbeQueries(GstElement *echoProbe);
GstPadProbeReturn measureProbe(GstPad *pad, GstPadProbeInfo *info, gpointer meter);
// Received telephone events are reported and kept away from the decoder.
GstPadProbeReturn eventProbe(GstPad *, GstPadProbeInfo *info, gpointer shared);

// Signal handlers of webrtcbin (MediaPipeline.cpp), disconnected on close.
void onIceCandidate(GstElement *, guint, gchar *candidate, gpointer data);
void onGatheringState(GstElement *webrtc, GParamSpec *, gpointer data);
void onConnectionState(GstElement *webrtc, GParamSpec *, gpointer data);

} // namespace media
} // namespace kavira
