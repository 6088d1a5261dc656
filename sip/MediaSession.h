#pragma once

#include "sip/AudioDevices.h"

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
    // Payload numbers of our own offers.
    int opusPayloadType = 111;
    int eventPayloadType = 101;
};

// The audio of one call: a GStreamer pipeline around webrtcbin with the
// microphone chain, the receive chain and a telephone-event source.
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
    // the pipeline is built. Its Opus and telephone-event numbers are taken:
    // webrtcbin keeps the numbers its input first negotiated with.
    MediaSession(const MediaOptions &options, const QList<IceServer> &iceServers,
                 QObject *parent = nullptr, const QString &remoteOffer = QString());

    // The payload number the offer gives the codec ("opus", "telephone-event")
    // at 48 kHz, or nothing.
    static std::optional<int> offeredPayloadType(const QString &sdp, const QString &codec);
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
    [[nodiscard]] bool microphoneEnabled() const { return m_micEnabled; }
    // RFC 4733 events in the audio stream; false when nothing was queued.
    bool sendDTMF(const QString &tones, int toneMs, int gapMs);
    void getStats(StatsDone done);
    [[nodiscard]] int iceConnectionState() const;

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

signals:
    void iceCandidate(const QString &candidate);
    void iceGatheringStateChanged(int state);
    void iceConnectionStateChanged(int state);
    // A telephone event the other side sent (0-9, 10 '*', 11 '#', 12-15 A-D).
    void telephoneEventReceived(int event);
    // The first decoded audio from the other side.
    void audioReceived();

public:
    struct Shared; // state the streaming threads may touch (atomics only)

private:
    void build(const QList<IceServer> &iceServers);
    void applyIceServers(const QList<IceServer> &iceServers);
    void restrictToLoopback();
    void adaptPayloadTypes(const QString &remoteSdp);
    void dtmfEvent(int number, bool start);
    void createDescription(bool offer, DescriptionDone done, int attempt);
    [[nodiscard]] bool hasAudioCaps() const;
    [[nodiscard]] QString descriptionText(const char *property) const;
    void setDescription(bool local, SdpType type, const QString &sdp, Done done);

    MediaOptions m_options;
    GstElement *m_pipeline = nullptr;
    GstElement *m_webrtc = nullptr;
    GstElement *m_payloader = nullptr;
    GstElement *m_dtmfSource = nullptr;
    GstElement *m_volume = nullptr;
    std::shared_ptr<Shared> m_shared;
    bool m_micEnabled = true;
    bool m_closed = false;
    int m_opusPT = 111;
    int m_eventPT = 101;
    bool m_remoteEvents = false; // the last remote offer had telephone events
    // Audio directions as the SDP texts say them (webrtcbin itself stays at
    // send-and-receive): of our offers, of our answers, of the local description.
    QString m_offerDirection = QStringLiteral("sendrecv");
    QString m_answerDirection = QStringLiteral("sendrecv");
    QString m_localDirection = QStringLiteral("sendrecv");
};

} // namespace kavira
