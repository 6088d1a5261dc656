#include "sip/SIP.h"
#include "sip/MediaStep.h"

#include <QRegularExpression>

#include <algorithm>

namespace kavira {

namespace {

const QString mediaError = QStringLiteral("Ses bağlantısı kurulamadı. Tekrar deneyin.");

// Whether a CANCEL's Reason says the call was completed elsewhere: a SIP
// reason with cause 200, among any others the header lists.
bool answeredElsewhere(const QString &reason)
{
    static const QRegularExpression sipCause200(QStringLiteral("(?:^|,)\\s*SIP\\s*;[^,]*?\\bcause\\s*=\\s*200(?![0-9])"),
                                                QRegularExpression::CaseInsensitiveOption);
    return sipCause200.match(reason).hasMatch();
}

} // namespace

void SIPCall::handleInvite(const SIPMessage &request)
{
    if (inDialog(request)) {
        // A retransmission gets the last answer again.
        if (isCurrentInvite(request)) {
            if (!lastResponse.isEmpty())
                sendFrame(lastResponse);
            return;
        }
        // A new offer inside the call: hold, resume, a session refresh.
        if (invite || (outbound && established)) {
            handleOffer(request);
            return;
        }
    }
    if (invite || hasPeer()) {
        respond(request, 486, QStringLiteral("Busy Here"));
        // Turned away, but not unheard of: the user learns of the caller once.
        const QString callID = request.header(QStringLiteral("Call-ID"));
        if (callID != lastBusyCallID) {
            lastBusyCallID = callID;
            notify(QStringLiteral("busy"), firstGroup(QStringLiteral("sip:([^@;>]+)"), request.header(QStringLiteral("From"))));
        }
        return;
    }

    callTiming.clear();
    mark(QStringLiteral("incoming"));
    invite = request;
    dialog.callID = request.header(QStringLiteral("Call-ID"));
    inviteAnswered = false;
    toTag = newToken();
    outbound = false;
    const QString from = request.header(QStringLiteral("From"));
    caller = firstGroup(QStringLiteral("sip:([^@;>]+)"), from);
    dialog.remote = from;
    dialog.local = request.header(QStringLiteral("To")) + QStringLiteral(";tag=") + toTag;
    dialog.target = uri(request.header(QStringLiteral("Contact")));
    if (dialog.target.isEmpty())
        dialog.target = uri(dialog.remote);
    dialog.routes = request.values(QStringLiteral("Record-Route"));
    respond(request, 100, QStringLiteral("Trying"));
    respond(request, 180, QStringLiteral("Ringing"));
    notify(QStringLiteral("ringing"), caller);
}

void SIPCall::answer()
{
    if (!invite || peer || outbound)
        return;
    QPointer<SIPCall> self(this);
    notify(QStringLiteral("connecting"), caller);
    if (!self || !invite)
        return;

    mark(QStringLiteral("answer"));
    configureAudio();
    if (!self || !invite)
        return;
    mark(QStringLiteral("audioConfigured"));
    createPeer();
    mark(QStringLiteral("peerCreated"));
    if (!peer) {
        // No pipeline could be built: say so and refuse rather than leave
        // the caller waiting for an answer that never comes.
        notify(QStringLiteral("error"), mediaError);
        if (self)
            hangUp();
        return;
    }

    answerWithMedia(*invite);
}

QCoro::Task<> SIPCall::answerWithMedia(SIPMessage request)
{
    // After every step: still this call, of an agent that still exists.
    const QPointer<SIPCall> self(this);
    const int started = epoch;
    const auto sameCall = [&] { return self && epoch == started && peer; };
    const bool applied = co_await setRemote(peer.get(), MediaSession::SdpType::Offer, request.body);
    if (!sameCall())
        co_return;
    if (!applied) {
        mediaFailed();
        co_return;
    }
    const std::optional<QString> sdp = co_await makeAnswer(peer.get());
    if (!sameCall())
        co_return;
    if (!sdp) {
        mediaFailed();
        co_return;
    }
    const bool set = co_await setLocal(peer.get(), MediaSession::SdpType::Answer, *sdp);
    if (!sameCall())
        co_return;
    if (!set) {
        mediaFailed();
        co_return;
    }
    waitForCandidates([this, request] { sendAnswer(request); });
}

void SIPCall::sendAnswer(const SIPMessage &request)
{
    const QString sdp = localSDP();
    response200 = buildResponse(request, 200, QStringLiteral("OK"), sdp);
    lastResponse = response200;
    inviteAnswered = true;
    mark(QStringLiteral("answerSent"));
    sendFrame(response200);
    retransmitAnswer(0);
}

void SIPCall::retransmitAnswer(int attempt)
{
    if (agent.m_closed || response200.isEmpty())
        return;
    if (attempt >= 7) {
        hangUp();
        return;
    }
    const int delay = std::min(options().answerRetransmitMs << std::min(attempt, 16), options().answerRetransmitMaxMs);
    // The epoch keeps a repeat of an ended call away from the next call's answer.
    const int forEpoch = epoch;
    QTimer::singleShot(delay, this, [this, attempt, forEpoch] {
        if (epoch != forEpoch || response200.isEmpty())
            return;
        sendFrame(response200);
        retransmitAnswer(attempt + 1);
    });
}

void SIPCall::handleAck(const SIPMessage &request)
{
    // The ACK of a later offer's answer shares the Call-ID but not the number.
    if (!invite || !inDialog(request) || response200.isEmpty() || request.cseqNumber() != invite->cseqNumber())
        return;
    response200.clear();
    mark(QStringLiteral("ack"));
    notify(QStringLiteral("active"), caller);
}

void SIPCall::handleCancel(const SIPMessage &request)
{
    respond(request, 200, QStringLiteral("OK"));
    // Only an INVITE still without its final response can be cancelled.
    if (!invite || inviteAnswered || !inDialog(request) || request.cseqNumber() != invite->cseqNumber())
        return;
    respond(*invite, 487, QStringLiteral("Request Terminated"));
    // A ring group's colleague took it: the exchange says so in the Reason (RFC 3326).
    const bool elsewhere = answeredElsewhere(request.header(QStringLiteral("Reason")));
    finish(elsewhere ? QStringLiteral("answered_elsewhere") : QStringLiteral("missed"));
}

void SIPCall::handleBye(const SIPMessage &request)
{
    respond(request, 200, QStringLiteral("OK"));
    if (inDialog(request))
        finish(QStringLiteral("ended"));
}

void SIPCall::hangUp()
{
    if (outbound && !established) {
        cancelOutgoing();
        return;
    }
    if (invite && !hasPeer()) {
        const SIPMessage ringing = *invite;
        respond(ringing, 486, QStringLiteral("Busy Here"));
        finish(QStringLiteral("rejected"));
        return;
    }
    // An INVITE whose answer never went out is still waiting for a final
    // response; without one the caller would ring on until its proxy gives up.
    if (invite && !outbound && !inviteAnswered)
        respond(*invite, 480, QStringLiteral("Temporarily Unavailable"));
    if (!dialog.callID.isEmpty() && !dialog.target.isEmpty())
        sendFrame(buildRequest(QStringLiteral("BYE"), QString()));
    finish(QStringLiteral("ended"));
}

void SIPCall::finish(const QString &name)
{
    ++epoch;
    closePeer();
    invite.reset();
    dialog.callID.clear();
    response200.clear();
    lastResponse.clear();
    inviteAnswered = false;
    offer.reset();
    offerCSeq.clear();
    offerResponse.clear();
    remoteHold = false;
    outbound = false;
    established = false;
    cancelled = false;
    held = false;
    holding = false;
    notify(name, caller);
}

} // namespace kavira
