#pragma once

// Shared by the media session's files only. GLib headers first: Qt's
// "signals" keyword would break gio's structures.
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "sip/MediaSession.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>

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
    media::PayloadSet strangers;    // dropped numbers already logged
    std::atomic<bool> dtlsClient{false}; // the descriptions made us the DTLS client
    std::atomic<bool> audioReported{false};
    AudioDevices::Mode mode = AudioDevices::Mode::Desktop;
    MediaOptions::FailingDevice failingDevice = MediaOptions::FailingDevice::None;
    int deviceFailsAfterMs = 0;
    QString echoProbe;
};

namespace media {

using SharedPtr = std::shared_ptr<MediaSession::Shared>;

// Element names the bus handler tells the devices by.
inline constexpr const char *microphoneName = "kavira-microphone";
inline constexpr const char *speakerName = "kavira-speaker";

// The one place where GStreamer threads reach the main thread. The functor
// runs there only while the session exists and is open.
template<class F>
void toMain(const SharedPtr &shared, F &&fn)
{
    auto *app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [target = shared->session, fn = std::forward<F>(fn)]() mutable {
            if (target && !target->isClosed())
                fn(target.data());
        },
        Qt::QueuedConnection);
}

// Signal and probe data: a reference to the shared state, freed by GLib.
SharedPtr *holdShared(const SharedPtr &shared);
void releaseShared(gpointer data, GClosure *);
void releaseSharedNotify(gpointer data);

using PromiseReply = std::function<void(const SharedPtr &, const GstStructure *, bool replied)>;
GstPromise *newPromise(const SharedPtr &shared, PromiseReply onReply);
QString errorText(const GstStructure *reply);
QString sdpText(const GstWebRTCSessionDescription *description);

GstElement *make(const char *factory);
// Keeps a relay's early ClientHello away from our DTLS client (StrayClientHello.cpp).
void dropStrayClientHellos(GstElement *pipeline, const SharedPtr &shared);
// Lets go of the latency queries webrtcechoprobe keeps (EchoProbeQueries.cpp).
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
