#include "sip/SIP.h"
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
    const int started = epoch;
    QPointer<SIPCall> self(this);
    const auto refuse = [this] {
        offerCSeq = offer->header(QStringLiteral("CSeq"));
        finishOffer(buildResponse(*offer, 488, QStringLiteral("Not Acceptable Here"), QString()));
    };
    peer->setRemoteDescription(MediaSession::SdpType::Offer, request.body, [this, self, started, refuse](bool ok) {
        if (!self || epoch != started || !offer)
            return;
        if (!ok || !peer) {
            refuse();
            return;
        }
        peer->createAnswer([this, self, started, refuse](std::optional<QString> sdp) {
            if (!self || epoch != started || !offer)
                return;
            if (!sdp || !peer) {
                refuse();
                return;
            }
            peer->setLocalDescription(MediaSession::SdpType::Answer, *sdp, [this, self, started, refuse](bool ok) {
                if (!self || epoch != started || !offer)
                    return;
                if (!ok || !peer) {
                    refuse();
                    return;
                }
                remoteHold = holdsUs(offer->body);
                applyTrackState();
                offerCSeq = offer->header(QStringLiteral("CSeq"));
                finishOffer(buildResponse(*offer, 200, QStringLiteral("OK"), localSDP()));
            });
        });
    });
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

    const int started = epoch;
    peer->createOffer([this, started](std::optional<QString> sdp) {
        // Without an offer the hold stays under way until the call ends.
        if (epoch != started || !sdp || !peer)
            return;
        peer->setLocalDescription(MediaSession::SdpType::Offer, *sdp, [this, started](bool ok) {
            if (epoch != started)
                return;
            if (!ok) {
                holding = false;
                return;
            }
            waitForCandidates([this] {
                holdBody = localSDP();
                sendReInvite();
            });
        });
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
        if (!peer)
            return;
        const int started = epoch;
        QPointer<SIPCall> self(this);
        peer->setRemoteDescription(MediaSession::SdpType::Answer, response.body, [this, self, started](bool ok) {
            if (!self || epoch != started)
                return;
            holding = false;
            if (!ok) {
                mediaFailed();
                return;
            }
            held = holdTarget;
            applyTrackState();
            notify(QStringLiteral("held"), held ? QStringLiteral("true") : QStringLiteral("false"));
        });
        return;
    }
    holding = false;
    notify(QStringLiteral("error"), QStringLiteral("Bekletme tamamlanamadı (") + QString::number(code) + QStringLiteral(")."));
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
