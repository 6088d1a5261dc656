#pragma once

#include "sip/CallQuality.h"
#include "sip/MediaSession.h"
#include "sip/SIPDialog.h"
#include "sip/SIPMessage.h"

#include <QCoroTask>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

namespace kavira {

class SIP;
struct SIPOptions;

// The agent's one call, of either direction: the INVITE transaction, the
// dialog it makes, hold and the other side's offers inside it, and the
// call's media. It sends, reports and reads the account through its agent.
class SIPCall : public QObject {
    Q_OBJECT

public:
    explicit SIPCall(SIP &agent);
    ~SIPCall() override;

    // Operations of the Parts (incoming: SIPIncoming.cpp; outgoing:
    // SIPOutgoing.cpp; hold and in-call controls: SIPHold.cpp).
    void answer();
    void hangUp();
    void hold(bool on);
    void setMuted(bool on);
    void sendDTMF(const QString &digits);
    void respond(const SIPMessage &request, int code, const QString &reason);
    void finish(const QString &name);
    void call(const QString &number);

    [[nodiscard]] bool hasInvite() const { return invite.has_value(); }
    [[nodiscard]] const std::optional<SIPMessage> &pendingInvite() const { return invite; }
    [[nodiscard]] bool hasPeer() const { return peer != nullptr; }
    [[nodiscard]] bool isHeld() const { return held; }
    [[nodiscard]] bool isMuted() const { return muted; }
    [[nodiscard]] bool isAnsweringOffer() const { return offer.has_value(); }
    [[nodiscard]] int holdRequestSeq() const { return holdSeq; }
    [[nodiscard]] QMap<QString, double> timing() const { return callTiming; }
    [[nodiscard]] QVariantMap mediaStats() const { return lastStats; }
    [[nodiscard]] CallQuality::Level quality() const { return callQuality.level(); }
    [[nodiscard]] MediaSession *media() const { return peer.get(); }
    // Whether a call exists (a dialog has its Call-ID).
    [[nodiscard]] bool exists() const { return !dialog.callID.isEmpty(); }

    // What the agent routes here (SIPCallMessages.cpp and the files above).
    void handleInvite(const SIPMessage &request);
    void handleAck(const SIPMessage &request);
    void handleCancel(const SIPMessage &request);
    void handleBye(const SIPMessage &request);
    void handleUpdate(const SIPMessage &request);
    // A response to an INVITE of ours: the call's own, or a hold's.
    void handleInviteResponse(const SIPMessage &response);
    // The connection went: a call that was under way ends.
    void connectionLost();
    // The agent closes for good: the media stops, without a word.
    void closeMedia() { closePeer(); }

    [[nodiscard]] QString buildResponse(const SIPMessage &request, int code, const QString &reason,
                                        const QString &body) const;
    [[nodiscard]] QString buildRequest(const QString &method, const QString &body, const SIPHeaders &headers = {});
    [[nodiscard]] QString buildAck(int cseq) const;

private:
    [[nodiscard]] QString responseText(const SIPMessage &request, int code, const QString &reason,
                                       const QString &body, const SIPHeaders &headers) const;
    // Whether the message belongs to the current call; an empty Call-ID
    // belongs to nothing.
    [[nodiscard]] bool inDialog(const SIPMessage &message) const;
    // Whether the request is the INVITE of the current incoming call (or a
    // repeat of it), not a later request of the same dialog.
    [[nodiscard]] bool isCurrentInvite(const SIPMessage &request) const;
    [[nodiscard]] const SIPOptions &options() const;
    void notify(const QString &name, const QString &detail);
    void sendFrame(const QString &text);

    // A new offer inside the call (re-INVITE, or UPDATE with a body).
    void handleOffer(const SIPMessage &request);
    void answerOffer(const SIPMessage &request);
    void finishOffer(const QString &response);

    // The offer/answer steps with the media session, as coroutines: each
    // step awaited, then one check that it is still the same call.
    QCoro::Task<> answerWithMedia(SIPMessage request);
    QCoro::Task<> answerOfferWithMedia(QString body);
    QCoro::Task<> offerAndInvite();
    QCoro::Task<> takeAnswer(QString sdp);
    QCoro::Task<> offerHold();
    QCoro::Task<> takeHoldAnswer(QString sdp);

    // Outgoing dialog and hold
    void handleOutgoingResponse(const SIPMessage &response, int code);
    void sendInvite();
    void sendFailureAck(const SIPMessage &response);
    [[nodiscard]] SIPDialog::Request inviteTransaction(const QString &method) const;
    void cancelOutgoing();
    void handleHoldResponse(const SIPMessage &response, int code);

    // Media (SIPMedia.cpp, SIPStats.cpp)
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
    // Takes a report into the call's quality; true when its worst level got worse.
    bool judgeQuality(const QList<StatsEntry> &entries);
    void resetQuality();
    void tellQuality();

    SIP &agent;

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
    QString lastBusyCallID; // a second caller turned away, reported once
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
    CallQuality callQuality;
};

} // namespace kavira
