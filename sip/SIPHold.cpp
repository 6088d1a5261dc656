#include "sip/SIP.h"
#include "sip/MediaStep.h"
#include "sip/SdpRewrite.h"

#include <QRandomGenerator>

namespace kavira {

namespace {

// The other side holding us: nothing of ours is to be heard until it takes
// the call back. 0.0.0.0 is the old way to say so.
bool holdsUs(const QString &offer)
{
    const QString direction = sdp::direction(offer);
    return direction == QLatin1String("sendonly") || direction == QLatin1String("inactive") || sdp::oldStyleHold(offer);
}

} // namespace

void SIPCall::handleOffer(const SIPMessage &request)
{
    const QString cseq = request.header(QStringLiteral("CSeq"));
    if (offer) {
        // Still answering it; another one must wait until we have.
        if (offer->header(QStringLiteral("CSeq")) != cseq)
            sendFrame(responseText(request, 500, QStringLiteral("Server Internal Error"), QString(),
                                   {{QStringLiteral("Retry-After"), QString::number(QRandomGenerator::global()->bounded(11))}}));
        return;
    }
    if (cseq == offerCSeq && !offerResponse.isEmpty()) {
        sendFrame(offerResponse);
        return;
    }
    if (holding) {
        // Our own offer is under way: the peers would cross.
        respond(request, 491, QStringLiteral("Request Pending"));
        return;
    }
    if (invite && !inviteAnswered) {
        sendFrame(responseText(request, 500, QStringLiteral("Server Internal Error"), QString(),
                               {{QStringLiteral("Retry-After"), QString::number(QRandomGenerator::global()->bounded(11))}}));
        return;
    }
    // Without media, or without an offer to answer (we would have to make
    // one), the description cannot be carried.
    if (!peer || request.body.trimmed().isEmpty()) {
        offerCSeq = cseq;
        finishOffer(buildResponse(request, 488, QStringLiteral("Not Acceptable Here"), QString()));
        return;
    }
    answerOffer(request);
}

void SIPCall::handleUpdate(const SIPMessage &request)
{
    if (!inDialog(request) || (!invite && !(outbound && established))) {
        respond(request, 481, QStringLiteral("Call/Transaction Does Not Exist"));
        return;
    }
    // A session refresh without a description changes nothing.
    if (request.body.trimmed().isEmpty()) {
        respond(request, 200, QStringLiteral("OK"));
        return;
    }
    handleOffer(request);
}

void SIPCall::answerOffer(const SIPMessage &request)
{
    offer = request;
    answerOfferWithMedia(request.body);
}

QCoro::Task<> SIPCall::answerOfferWithMedia(QString body)
{
    // After every step: still this call and this offer, of an agent that
    // still exists; a step that fails declines the offer and the call goes on.
    const QPointer<SIPCall> self(this);
    const int started = epoch;
    const auto sameOffer = [&] { return self && epoch == started && offer; };
    const auto refuse = [this] {
        offerCSeq = offer->header(QStringLiteral("CSeq"));
        finishOffer(buildResponse(*offer, 488, QStringLiteral("Not Acceptable Here"), QString()));
    };
    const bool applied = peer && co_await setRemote(peer.get(), MediaSession::SdpType::Offer, body);
    if (!sameOffer())
        co_return;
    if (!applied || !peer) {
        refuse();
        co_return;
    }
    const std::optional<QString> sdp = co_await makeAnswer(peer.get());
    if (!sameOffer())
        co_return;
    if (!sdp || !peer) {
        refuse();
        co_return;
    }
    const bool set = co_await setLocal(peer.get(), MediaSession::SdpType::Answer, *sdp);
    if (!sameOffer())
        co_return;
    if (!set || !peer) {
        refuse();
        co_return;
    }
    remoteHold = holdsUs(offer->body);
    applyTrackState();
    offerCSeq = offer->header(QStringLiteral("CSeq"));
    finishOffer(buildResponse(*offer, 200, QStringLiteral("OK"), localSDP()));
}

void SIPCall::finishOffer(const QString &response)
{
    offer.reset();
    offerResponse = response;
    sendFrame(response);
}

void SIPCall::hold(bool on)
{
    // While the other side's offer is being answered ours would cross it.
    if (!peer || holding || held == on || offer)
        return;
    holding = true;
    holdTarget = on;
    holdAuth.clear();
    peer->setDirection(on ? MediaSession::Direction::SendOnly : MediaSession::Direction::SendReceive);

    offerHold();
}

QCoro::Task<> SIPCall::offerHold()
{
    const QPointer<SIPCall> self(this);
    const int started = epoch;
    const auto sameCall = [&] { return self && epoch == started; };
    const std::optional<QString> sdp = co_await makeOffer(peer.get());
    // Without an offer the hold stays under way until the call ends.
    if (!sameCall() || !sdp || !peer)
        co_return;
    const bool set = co_await setLocal(peer.get(), MediaSession::SdpType::Offer, *sdp);
    if (!sameCall())
        co_return;
    if (!set) {
        holding = false;
        co_return;
    }
    waitForCandidates([this] {
        holdBody = localSDP();
        sendReInvite();
    });
}

void SIPCall::sendReInvite()
{
    holdSeq = agent.m_account.seq;
    SIPHeaders headers;
    if (!holdAuth.isEmpty())
        headers.append({QStringLiteral("Authorization"), agent.m_account.authorization(holdAuth, QStringLiteral("INVITE"), dialog.target)});
    sendFrame(buildRequest(QStringLiteral("INVITE"), holdBody, headers));
}

void SIPCall::handleHoldResponse(const SIPMessage &response, int code)
{
    if (code < 200)
        return;
    sendFrame(buildAck(holdSeq));
    if (code == 401 && holdAuth.isEmpty()) {
        holdAuth = response.header(QStringLiteral("WWW-Authenticate"));
        sendReInvite();
        return;
    }
    if (code >= 200 && code < 300) {
        if (peer)
            takeHoldAnswer(response.body);
        return;
    }
    holding = false;
    notify(QStringLiteral("error"), QStringLiteral("Bekletme tamamlanamadı (") + QString::number(code) + QStringLiteral(")."));
}

QCoro::Task<> SIPCall::takeHoldAnswer(QString sdp)
{
    const QPointer<SIPCall> self(this);
    const int started = epoch;
    const bool applied = co_await setRemote(peer.get(), MediaSession::SdpType::Answer, sdp);
    if (!self || epoch != started)
        co_return;
    holding = false;
    if (!applied) {
        mediaFailed();
        co_return;
    }
    held = holdTarget;
    applyTrackState();
    notify(QStringLiteral("held"), held ? QStringLiteral("true") : QStringLiteral("false"));
}

void SIPCall::applyTrackState()
{
    if (peer)
        peer->setMicrophoneEnabled(!held && !muted && !remoteHold);
}

void SIPCall::setMuted(bool on)
{
    muted = on;
    applyTrackState();
}

void SIPCall::sendDTMF(const QString &digits)
{
    if (!peer)
        return;
    peer->sendDTMF(digits, options().toneMs, options().toneGapMs);
}

void SIP::setSpeaker(bool on)
{
    if (options.audioRoute)
        options.audioRoute->setSpeaker(on);
}

} // namespace kavira
