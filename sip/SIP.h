#pragma once

#include "platform/NetworkConfig.h"
#include "sip/CallQuality.h"
#include "sip/SIPAccount.h"
#include "sip/SIPCall.h"
#include "sip/SIPDialog.h"
#include "sip/SIPRegistration.h"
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
    int reconnectMs = 4000;       // delay before reconnecting after a loss, doubling while attempts fail
    int reconnectMaxMs = 30000;   // the longest delay between attempts
    // A WebSocket ping every interval; one still unanswered at the next drops
    // the connection, so a dead path is found within two intervals.
    int keepAliveMs = 10000;
    int registerTimeoutMs = 10000; // a WebSocket handshake or REGISTER unanswered this long drops the connection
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
    // After those samples the call goes on being sampled this often, for
    // its quality alone: one statistics report each time.
    int qualityIntervalMs = 2000;
    CallQuality::Options quality;
    Settings *settings = nullptr; // diagnostics go here; none: not recorded (not owned)
    std::shared_ptr<AudioRoute> audioRoute = std::make_shared<DesktopAudioRoute>();
};

// The SIP user agent the controller talks to: it registers one account over
// one secure WebSocket and carries at most one call. Behind it: the
// transport (this class: the one place that sends and receives frames), the
// registration and the call with its dialog and media. Everything runs on
// the main thread; the owner learns everything through the event callback.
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
    // Drops the connection at once and connects again: after the machine
    // woke or the network changed, the old path is gone.
    void reconnect();
    // Proves the connection rather than trusting it: a REGISTER that must be
    // answered within timeoutMs, or the connection is made again at once.
    // Without a connection, connects now.
    void verifyConnection(int timeoutMs);
    // Ends any call, unregisters and lets the connection go until
    // reconnect(); `done` runs when that is over or timeoutMs passed.
    void pause(int timeoutMs, std::function<void()> done);

    void answer() { m_call.answer(); }
    void hangUp() { m_call.hangUp(); }
    void hold(bool on) { m_call.hold(on); }
    void setMuted(bool on) { m_call.setMuted(on); }
    void sendDTMF(const QString &digits) { m_call.sendDTMF(digits); }
    void setSpeaker(bool on);
    void respond(const SIPMessage &request, int code, const QString &reason) { m_call.respond(request, code, reason); }
    void finish(const QString &name) { m_call.finish(name); }
    void call(const QString &number) { m_call.call(number); }

    [[nodiscard]] bool isRegistered() const { return m_registration.isRegistered(); }
    [[nodiscard]] bool isClosed() const { return m_closed; }
    [[nodiscard]] bool isPaused() const { return m_paused; }
    [[nodiscard]] bool hasSocket() const { return m_socket != nullptr; }
    [[nodiscard]] bool hasInvite() const { return m_call.hasInvite(); }
    // The INVITE of the ringing call, for a refusal by the owner.
    [[nodiscard]] const std::optional<SIPMessage> &pendingInvite() const { return m_call.pendingInvite(); }
    [[nodiscard]] bool hasPeer() const { return m_call.hasPeer(); }
    [[nodiscard]] bool isHeld() const { return m_call.isHeld(); }
    [[nodiscard]] bool isMuted() const { return m_call.isMuted(); }
    // Whether a new offer of the other side is still being answered.
    [[nodiscard]] bool isAnsweringOffer() const { return m_call.isAnsweringOffer(); }
    // CSeq number of our latest hold or resume re-INVITE; 0 before the first.
    [[nodiscard]] int holdRequestSeq() const { return m_call.holdRequestSeq(); }
    [[nodiscard]] QMap<QString, double> timing() const { return m_call.timing(); }
    // The latest media statistics sample (also written to the defaults).
    [[nodiscard]] QVariantMap mediaStats() const { return m_call.mediaStats(); }
    // How the current call sounds; Unknown until its statistics tell, and
    // between calls. qualityChanged() follows every change.
    [[nodiscard]] CallQuality::Level quality() const { return m_call.quality(); }
    // ICE servers of a peer connection from the credentials' "ice_servers".
    [[nodiscard]] static IceServer iceServer(const QJsonValue &record);
    [[nodiscard]] static QList<IceServer> iceServers(const QJsonObject &credentials);
    // The media session of the current call (tests read its state).
    [[nodiscard]] MediaSession *media() const { return m_call.media(); }

    // Routes a received message.
    void handle(const SIPMessage &message);

    [[nodiscard]] QString buildResponse(const SIPMessage &request, int code, const QString &reason,
                                        const QString &body) const
    {
        return m_call.buildResponse(request, code, reason, body);
    }
    // Takes the next CSeq number of the account.
    [[nodiscard]] QString buildRequest(const QString &method, const QString &body, const SIPHeaders &headers = {})
    {
        return m_call.buildRequest(method, body, headers);
    }
    [[nodiscard]] QString buildAck(int cseq) const { return m_call.buildAck(cseq); }

signals:
    void qualityChanged();

private:
    friend class SIPCall;

    struct SocketDeleter {
        void operator()(QWebSocket *socket) const;
    };

    void notify(const QString &name, const QString &detail);
    void sendFrame(const QString &text);
    void receiveText(const QString &text);
    void socketFailed();
    // The path is dead although nothing closed it.
    void livenessFailed(const char *what);
    void dropConnection(int reconnectDelayMs);
    void keepAlive();

    Options options;
    QJsonObject m_credentials;
    EventCallback m_onEvent;      // the owner's event sink
    SIPAccount m_account;
    std::unique_ptr<QWebSocket, SocketDeleter> m_socket;
    bool m_closed = false;
    bool m_paused = false;
    int m_reconnectDelay = 0;     // the next attempt's delay
    bool m_pingOutstanding = false;
    QTimer m_reconnect;
    QTimer m_handshake;
    QTimer m_keepAlive;
    bool m_certificateReported = false; // told once until a connection opens
    SIPRegistration m_registration;
    SIPCall m_call;
};

} // namespace kavira
