#include "sip/SIP.h"

namespace kavira {

void SIP::hold(bool on)
{
    if (!peer || holding || held == on)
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

void SIP::sendReInvite()
{
    holdSeq = seq;
    QString extra;
    if (!holdAuth.isEmpty())
        extra = QStringLiteral("Authorization: ") + authorization(holdAuth, QStringLiteral("INVITE"), target)
            + QStringLiteral("\r\n");
    sendFrame(buildRequest(QStringLiteral("INVITE"), holdBody, extra));
}

void SIP::handleHoldResponse(const SIPMessage &response, int code)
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
        QPointer<SIP> self(this);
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

void SIP::applyTrackState()
{
    if (peer)
        peer->setMicrophoneEnabled(!held && !muted);
}

void SIP::setMuted(bool on)
{
    muted = on;
    applyTrackState();
}

void SIP::sendDTMF(const QString &digits)
{
    if (!peer)
        return;
    peer->sendDTMF(digits, options.toneMs, options.toneGapMs);
}

void SIP::setSpeaker(bool on)
{
    if (options.audioRoute)
        options.audioRoute->setSpeaker(on);
}

} // namespace kavira
