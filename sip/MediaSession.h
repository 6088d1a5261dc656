#pragma once

#include "sip/AudioDeviceMonitor.h"
#include "sip/AudioDevices.h"
#include "sip/SdpRewrite.h"
#include "sip/TelephoneEvents.h"
#include "sip/VoiceProcessing.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <optional>

typedef struct _GstElement GstElement;

namespace kavira {

// One ICE server as the panel hands it out.
struct IceServer
{
    QStringList urls;
    QString username;
    QString credential;
};

// One entry of a statistics report, named the way WebRTC names them
// ("inbound-rtp" with "bytesReceived" ...), whatever GStreamer calls them.
struct StatsEntry
{
    QString id;
    QString type;
    QVariantMap values;
};

struct MediaOptions
{
    AudioDevices::Mode audio = AudioDevices::modeFromEnvironment();
    // Gather host candidates on 127.0.0.1 only (tests keep every packet on
    // the loopback interface). Off unless KAVIRA_ICE=loopback.
    bool loopbackOnly = qEnvironmentVariable("KAVIRA_ICE") == QLatin1String("loopback");
    double toneFrequency = 440.0;
    // The test tone's sample rate; 0: whatever the chain asks for. A
    // microphone's 48 kHz shows what the chain cuts off above its own rate.
    int toneRate = 0;
    // Above 0: the test tone's pitch swings by this fraction of it, as a
    // voice's does, so that the noise suppressor keeps it as it keeps speech
    // (a steady tone is what it takes out).
    double toneGlide = 0;
    // What the microphone goes through before it is sent.
    VoiceProcessing voice;
    // Payload numbers of our own offers (PCMU and PCMA own 0 and 8).
    int opusPayloadType = 111;
    int eventPayloadType = 101;      // telephone-event/48000, with Opus
    int narrowEventPayloadType = 126; // telephone-event/8000, with G.711
    // The test tone's buffers; a microphone's are set for conversation
    // (AudioDevices::forConversation).
    int toneBufferMs = AudioDevices::conversationPeriodMs;
    // The receive side's jitter buffer starts at the least and grows as the
    // packets' arrival asks, up to the most; the least and the most alike
    // make a fixed buffer. Every millisecond of it is one of delay. Below
    // 20 ms the burst of a call's first packets reaches the echo probe so
    // unevenly that, now and then, the canceller hears no far end for the
    // rest of the call.
    int jitterBufferMinMs = 20;
    int jitterBufferMaxMs = 200;
    // Opus audio per packet (10 or 20 ms): the encoder waits for a whole one.
    int opusFrameMs = 10;
    // Test devices only: the microphone or the speaker fails this long after
    // it started, the way an unplugged device or a stopped sound server does.
    enum class FailingDevice { None, Microphone, Speaker };
    FailingDevice failingDevice = FailingDevice::None;
    int deviceFailsAfterMs = 1000;
    // The devices the user chose; none, or the default chosen, or the chosen
    // one gone: the desktop's default (a loop keeps its own).
    std::shared_ptr<AudioDeviceMonitor> devices;
};

// The audio of one call: a GStreamer pipeline around webrtcbin with the
// microphone chain, the receive chain and a telephone-event source.
// Carries Opus, PCMU and PCMA: the encoder and the decoder follow the codec
// the answer chooses. webrtcbin sees the audio m-line alone; other m-lines
// of an offer are answered refused (port 0).
// Lives on the main thread. Every GStreamer callback is moved to the main
// thread before it touches this object, and none arrives after close().
class MediaSession : public QObject
{
    Q_OBJECT
public:
    enum class SdpType { Offer, Answer };
    enum class Direction { SendReceive, SendOnly };

    // Optional SDP: nothing on failure.
    using DescriptionDone = std::function<void(std::optional<QString>)>;
    using Done = std::function<void(bool ok)>;
    using StatsDone = std::function<void(QList<StatsEntry>)>;

    // remoteOffer: the offer this session will answer, when it is known before
    // the pipeline is built. The pipeline starts with its first codec we
    // carry, under the offer's number: webrtcbin describes what its input
    // carries.
    MediaSession(const MediaOptions &options, const QList<IceServer> &iceServers,
                 QObject *parent = nullptr, const QString &remoteOffer = QString());
    ~MediaSession() override;

    // False when the pipeline could not be built (missing plug-in).
    [[nodiscard]] bool isValid() const { return m_webrtc != nullptr; }

    void createOffer(DescriptionDone done);
    void createAnswer(DescriptionDone done);
    void setLocalDescription(SdpType type, const QString &sdp, Done done);
    void setRemoteDescription(SdpType type, const QString &sdp, Done done);
    // SDP of the current local description, candidates gathered so far
    // included; empty when there is none.
    [[nodiscard]] QString localDescription() const;
    [[nodiscard]] QString remoteDescription() const;

    // The audio direction of our next offers.
    void setDirection(Direction direction);
    void setMicrophoneEnabled(bool enabled);
    // The call output chosen now takes over from the one playing, between two
    // buffers; false when nothing plays yet (the output made when the audio
    // comes is the chosen one anyway). The microphone stays until the next call.
    bool useChosenOutput();
    [[nodiscard]] bool microphoneEnabled() const { return m_micEnabled; }
    // RFC 4733 events in the audio stream, queued behind tones still
    // playing; false when nothing was queued (no key, no call, or the other
    // side takes no events).
    bool sendDTMF(const QString &tones, int toneMs, int gapMs);
    // The codec the microphone chain encodes now.
    [[nodiscard]] sdp::AudioFormat sendingFormat() const { return m_format; }
    // What the microphone's processing and the encoder run now, as they say.
    [[nodiscard]] VoiceProcessingState voiceProcessing() const;
    void getStats(StatsDone done);
    [[nodiscard]] int iceConnectionState() const;
    // The latency the receive side's jitter buffer has now, in ms; 0 before
    // the first packet made one.
    [[nodiscard]] int jitterBufferMs() const;
    // In-band FEC: our encoder adds it when the other side's decoder takes it
    // (its fmtp says useinbandfec=1) and the other side reports losing our
    // packets (fraction 0 to 1, from its receiver reports); our decoder uses
    // the other side's once we lose packets ourselves.
    void farEndLoses(double fraction);
    [[nodiscard]] bool sendsFec() const;
    [[nodiscard]] bool decoderUsesFec() const;

    // Stops the pipeline; nothing is reported afterwards.
    void close();
    [[nodiscard]] bool isClosed() const { return m_closed; }

    // Turns the panel's URL forms into what webrtcbin takes.
    // stun:host:port → stun://host:port; turn(s):host:port?q with the user
    // name and credential URL-encoded into turn(s)://user:cred@host:port?q.
    // Nothing for other schemes.
    static std::optional<QString> stunServerURI(const QString &url);
    static std::optional<QString> turnServerURI(const QString &url, const QString &username,
                                                const QString &credential);
    // Whether one of the servers is a TURN server reached over TCP or TLS,
    // the only use of TCP candidates.
    static bool needsTcpCandidates(const QList<IceServer> &iceServers);

signals:
    void iceCandidate(const QString &candidate);
    void iceGatheringStateChanged(int state);
    void iceConnectionStateChanged(int state);
    // A telephone event the other side sent (0-9, 10 '*', 11 '#', 12-15 A-D).
    void telephoneEventReceived(int event);
    // The first decoded audio from the other side.
    void audioReceived();
    // The audio cannot go on (a device failed, the received audio cannot be
    // decoded); text says why, in the user's words. Emitted once.
    void failed(const QString &text);
    // The session closes: nothing it was asked for will be reported.
    void closing();

public:
    struct Shared; // state the streaming threads may touch (atomics only)

    // Called on the main thread by the pipeline's bus and chains.
    void fail(const QString &text);
    void recalculateLatency();

private:
    // Pipeline (MediaPipeline.cpp)
    void build(const QList<IceServer> &iceServers);
    bool useFormat(const sdp::AudioFormat &format, int packetTime);
    void setCodecPreferences();
    [[nodiscard]] bool hasAudioCaps() const;
    // ICE (IceConfig.cpp)
    void applyIceServers(const QList<IceServer> &iceServers);
    // Candidate kinds (no UPnP mapping; TCP only for a TURN server over
    // TCP) and, for tests, host candidates on 127.0.0.1 alone.
    void configureAgent(const QList<IceServer> &iceServers);
    // Telephone events (MediaTones.cpp)
    void followEvents(const QString &sdp, bool offer);
    void followReceived(const QString &sdp, bool remote);
    [[nodiscard]] int ownEventPayloadType(int clock) const;
    void dtmfEvent(int number, bool start);
    // Descriptions (MediaSession.cpp; statistics in MediaStats.cpp)
    void createDescription(bool offer, DescriptionDone done, int attempt);
    [[nodiscard]] QString finishDescription(QString sdp, bool offer);
    [[nodiscard]] QString descriptionText(const char *property) const;
    void setDescription(bool local, SdpType type, const QString &sdp, Done done);

    MediaOptions m_options;
    GstElement *m_pipeline = nullptr;
    GstElement *m_webrtc = nullptr;
    GstElement *m_rawOut = nullptr;   // last element before the encoder
    GstElement *m_encoder = nullptr;  // the encode branch (encoder and payloader)
    GstElement *m_dtmfSource = nullptr;
    GstElement *m_volume = nullptr;
    GstElement *m_dsp = nullptr;
    std::shared_ptr<Shared> m_shared;
    ToneQueue *m_tones = nullptr;
    bool m_micEnabled = true;
    bool m_closed = false;
    bool m_failed = false;
    sdp::AudioFormat m_format;       // what the microphone chain encodes
    int m_eventPT = 101;             // our events: number ...
    int m_eventClock = 48000;        // ... and clock, those of m_format's clock
    bool m_eventsAgreed = true;      // the other side takes events in that clock
    bool m_remoteEvents = false;     // the last remote offer had events in our clock
    QString m_remoteSdp;             // the last descriptions set, for the numbers received
    QString m_localSdp;
    int m_packetTime = 20;           // ms of G.711 audio per packet, as the other side asks
    bool m_remoteFec = false;        // the other side's Opus fmtp takes in-band FEC
    int m_expectedLoss = 0;          // % the encoder plans FEC for; 0 until the far end loses
    QString m_mid = QStringLiteral("0"); // the audio's mid as webrtcbin knows it
    bool m_peerUsesMid = true;       // the other side's descriptions carry a mid
    sdp::AudioOnly m_shape;          // m-lines of the call besides the audio
    quint64 m_sessionId = 0;
    quint64 m_version = 0;
    // Audio directions as the SDP texts say them (webrtcbin itself stays at
    // send-and-receive): of our offers, of our answers, of the local description.
    QString m_offerDirection = QStringLiteral("sendrecv");
    QString m_answerDirection = QStringLiteral("sendrecv");
    QString m_localDirection = QStringLiteral("sendrecv");
};

} // namespace kavira
