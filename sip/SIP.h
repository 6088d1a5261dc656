#pragma once

#include "platform/NetworkConfig.h"
#include "sip/SIPDialog.h"
#include "sip/SIPMessage.h"
#include "sip/MediaSession.h"
#include "platform/AudioRoute.h"

#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class QWebSocket;

namespace kavira { class Settings; }

namespace kavira {

// Construction options of the agent. The timings default to the product's
// values; tests shorten them.
struct SIPOptions {
    NetworkConfig network = NetworkConfig::fromEnvironment(); // trusted CAs for the WSS handshake
    int reconnectMs = 4000;       // delay before reconnecting after a loss
    int refreshMs = 240000;       // REGISTER refresh after each 2xx (expiry 300 s)
    int maxFreshChallenges = 3;   // 401s with ever new nonces tolerated in a row
    // Media options follow.
    MediaOptions media;           // audio devices (KAVIRA_AUDIO=test: tone and null sink), loopback-only ICE
    int iceWaitMs = 300;          // candidate wait when some are already there
    int iceWaitEmptyMs = 5000;    // candidate wait when none has come yet
    int iceRelayMs = 150;         // flush after a relay candidate
    // Flush after gathering completed: every candidate has reached us by
    // then (webrtcbin reports them in order), so there is nothing to wait for.
    int iceCompleteMs = 0;
    int answerRetransmitMs = 500; // first 200 OK repeat, doubling
    int answerRetransmitMaxMs = 4000;
    int cancelGiveUpMs = 3000;    // an outgoing call cancelled without a final answer ends then
    int toneMs = 120;             // touch tone length
    int toneGapMs = 60;           // pause between touch tones
    int statsIntervalMs = 1000;   // media statistics sampling
    int statsSamples = 15;
    Settings *settings = nullptr; // diagnostics go here; none: not recorded (not owned)
    std::shared_ptr<AudioRoute> audioRoute = std::make_shared<DesktopAudioRoute>();
};

// The SIP user agent: registers one account over one secure WebSocket and
// carries at most one call. Everything runs on the main thread; the owner
// learns everything through the event callback.
//
// Note: the member connect() hides QObject::connect inside this class; code of
// the agent calls QObject::connect explicitly.
class SIP : public QObject {
    Q_OBJECT

public:
    using EventCallback = std::function<void(const QString &name, const QString &detail)>;
    using Options = SIPOptions;

    SIP(QJsonObject credentials, EventCallback event, Options options = {}, QObject *parent = nullptr);
    ~SIP() override;

    // Opens the WebSocket; registration follows when it opens.
    void connect();
    // Ends any call, unregisters and closes the WebSocket for good.
    void close();

    void answer();
    void hangUp();
    void hold(bool on);
    void setMuted(bool on);
    void sendDTMF(const QString &digits);
    void setSpeaker(bool on);
    void respond(const SIPMessage &request, int code, const QString &reason);
    void finish(const QString &name);
    void call(const QString &number);

    [[nodiscard]] bool isRegistered() const { return registered; }
    [[nodiscard]] bool isClosed() const { return closed; }
    [[nodiscard]] bool hasSocket() const { return socket != nullptr; }
    [[nodiscard]] bool hasInvite() const { return invite.has_value(); }
    // The INVITE of the ringing call, for a refusal by the owner.
    [[nodiscard]] const std::optional<SIPMessage> &pendingInvite() const { return invite; }
    [[nodiscard]] bool hasPeer() const { return peer != nullptr; }
    [[nodiscard]] bool isHeld() const { return held; }
    [[nodiscard]] bool isMuted() const { return muted; }
    // Whether a new offer of the other side is still being answered.
    [[nodiscard]] bool isAnsweringOffer() const { return offer.has_value(); }
    // CSeq number of our latest hold or resume re-INVITE; 0 before the first.
    [[nodiscard]] int holdRequestSeq() const { return holdSeq; }
    [[nodiscard]] QMap<QString, double> timing() const { return callTiming; }
    // The latest media statistics sample (also written to the defaults).
    [[nodiscard]] QVariantMap mediaStats() const { return lastStats; }
    // ICE servers of a peer connection from the credentials' "ice_servers".
    [[nodiscard]] static IceServer iceServer(const QJsonValue &record);
    [[nodiscard]] static QList<IceServer> iceServers(const QJsonObject &credentials);
    // The media session of the current call (tests read its state).
    [[nodiscard]] MediaSession *media() const { return peer.get(); }

    // Routes a received message.
    void handle(const SIPMessage &message);

    [[nodiscard]] QString buildResponse(const SIPMessage &request, int code, const QString &reason,
                                        const QString &body) const;
    // Takes the next CSeq number from seq.
    [[nodiscard]] QString buildRequest(const QString &method, const QString &body, const SIPHeaders &headers = {});
    [[nodiscard]] QString buildAck(int cseq) const;

private:
    struct SocketDeleter {
        void operator()(QWebSocket *socket) const;
    };

    [[nodiscard]] QString responseText(const SIPMessage &request, int code, const QString &reason,
                                       const QString &body, const SIPHeaders &headers) const;
    // Whether the message belongs to the current call; an empty Call-ID
    // belongs to nothing.
    [[nodiscard]] bool inDialog(const SIPMessage &message) const;
    // Whether the request is the INVITE of the current incoming call (or a
    // repeat of it), not a later request of the same dialog.
    [[nodiscard]] bool isCurrentInvite(const SIPMessage &request) const;

    void notify(const QString &name, const QString &detail);
    void sendFrame(const QString &text);
    void receiveText(const QString &text);
    void socketFailed();
    void dropSocket();
    [[nodiscard]] QString authorization(const QString &challengeText, const QString &method, const QString &uri) const;

    // Registration
    void sendRegister(int expires);
    void handleRegisterResponse(const SIPMessage &response, int code);

    // Incoming dialog
    void handleInvite(const SIPMessage &request);
    void handleAck(const SIPMessage &request);
    void handleCancel(const SIPMessage &request);
    void handleBye(const SIPMessage &request);
    // A new offer inside the call (re-INVITE, or UPDATE with a body).
    void handleOffer(const SIPMessage &request);
    void handleUpdate(const SIPMessage &request);
    void answerOffer(const SIPMessage &request);
    void finishOffer(const QString &response);

    // Outgoing dialog and hold
    void handleOutgoingResponse(const SIPMessage &response, int code);
    void sendInvite();
    void sendFailureAck(const SIPMessage &response);
    [[nodiscard]] SIPDialog::Request inviteTransaction(const QString &method) const;
    void cancelOutgoing();
    void handleHoldResponse(const SIPMessage &response, int code);

    // Media operations follow.
    struct PeerDeleter {
        void operator()(MediaSession *session) const;
    };
    void configureAudio();
    void createPeer();
    void candidateGathered(const QString &candidate);
    void gatheringChanged(int state);
    void iceConnectionChanged(int state);
    void waitForCandidates(std::function<void()> completion);
    void flushCandidates();
    [[nodiscard]] QString localSDP() const;
    void closePeer();
    void mediaFailed();
    void sendAnswer(const SIPMessage &request);
    void retransmitAnswer(int attempt);
    void sendReInvite();
    void applyTrackState();
    void mark(const QString &name);
    void pollStats(int forEpoch, int sample);

    Options options;
    QJsonObject credentials;
    EventCallback onEvent;        // the owner's event sink
    QString user;
    QString domain;
    QString password;
    QString tag;
    QString regCall;
    int seq = 1;
    int registerSeq = 0;          // CSeq number of the latest REGISTER
    QString challenge;
    QString lastNonce;
    int freshChallenges = 0;      // 401s with a new nonce since the last 2xx, refresh or connection
    QString contact;
    std::unique_ptr<QWebSocket, SocketDeleter> socket;
    bool closed = false;
    bool registered = false;
    bool certificateReported = false; // told once until a connection opens
    QTimer registrationWork;

    std::optional<SIPMessage> invite;
    SIPDialog dialog;             // the current call's; its Call-ID is empty between calls
    QString toTag;
    QString lastResponse;
    QString response200;
    bool inviteAnswered = false;  // a final response to the INVITE went out
    // The offer inside the call being answered, the CSeq of the last one
    // answered and our response to it (repeated for a retransmission).
    std::optional<SIPMessage> offer;
    QString offerCSeq;
    QString offerResponse;
    bool remoteHold = false;      // the other side's last offer stops our sending
    QString caller;
    bool outbound = false;
    QString outgoingURI;
    QString outgoingAuth;
    QString outgoingSDP;
    int inviteSeq = 0;
    QString inviteVia;
    bool established = false;
    bool cancelled = false;
    int epoch = 0;
    QMap<QString, double> callTiming;
    bool held = false;
    bool muted = false;
    bool holding = false;
    bool holdTarget = false;
    QString holdBody;
    QString holdAuth;
    int holdSeq = 0;

    // Media (peer connection, candidates, ICE wait)
    std::unique_ptr<MediaSession, PeerDeleter> peer;
    QStringList candidates;
    bool gatheringDone = false;   // the peer's gathering completed: no candidate can follow
    std::function<void()> pendingICE;
    QTimer iceWork;
    QVariantMap lastStats;
};

} // namespace kavira
