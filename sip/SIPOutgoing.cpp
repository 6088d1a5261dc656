#include "sip/SIP.h"

#include "platform/Settings.h"

#include <QDateTime>

#include <algorithm>

namespace kavira {

namespace {

const QString mediaError = QStringLiteral("Ses bağlantısı kurulamadı. Tekrar deneyin.");

// The user part of a SIP URI as RFC 3261 allows it: a dialled text with line
// ends, spaces, '@' or '>' would otherwise break the request or add headers.
QString userPart(const QString &number)
{
    static const QByteArray allowed = QByteArrayLiteral("-_.!~*'()&=+$,;?/");
    QString part;
    for (const char byte : number.toUtf8()) {
        const auto c = static_cast<unsigned char>(byte);
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || allowed.contains(byte))
            part += QLatin1Char(byte);
        else
            part += QStringLiteral("%%1").arg(c, 2, 16, QLatin1Char('0')).toUpper();
    }
    return part;
}

int cseqNumber(const SIPMessage &message)
{
    bool ok = false;
    const int number = message.header(QStringLiteral("CSeq")).section(u' ', 0, 0, QString::SectionSkipEmpty).toInt(&ok);
    return ok ? number : -1;
}

} // namespace

void SIP::call(const QString &number)
{
    if (!registered || peer || invite || outbound)
        return;
    outbound = true;
    established = false;
    cancelled = false;
    outgoingAuth.clear();
    outgoingSDP.clear();
    // Nothing is on the wire for this call until the INVITE goes out.
    inviteVia.clear();
    inviteSeq = 0;
    caller = number;

    dialog = newToken();
    outgoingURI = QStringLiteral("sip:") + userPart(number) + u'@' + domain;
    local = QStringLiteral("<sip:") + user + u'@' + domain + QStringLiteral(">;tag=") + tag;
    remote = QStringLiteral("<") + outgoingURI + u'>';
    target = outgoingURI;
    routes.clear();

    QPointer<SIP> self(this);
    notify(QStringLiteral("dialing"), number);
    if (!self || !outbound)
        return;
    configureAudio();
    if (!self || !outbound)
        return;
    createPeer();
    if (!peer) {
        // Without a pipeline the call could only hang in "dialing".
        mediaFailed();
        return;
    }

    const int started = epoch;
    peer->createOffer([this, self, started](std::optional<QString> sdp) {
        if (!self || epoch != started || !peer)
            return;
        if (!sdp) {
            mediaFailed();
            return;
        }
        peer->setLocalDescription(MediaSession::SdpType::Offer, *sdp, [this, self, started](bool ok) {
            if (!self || epoch != started)
                return;
            if (!ok) {
                mediaFailed();
                return;
            }
            waitForCandidates([this] {
                outgoingSDP = localSDP();
                sendInvite();
            });
        });
    });
}

void SIP::sendInvite()
{
    inviteSeq = seq++;
    inviteVia = QStringLiteral("SIP/2.0/WSS ") + newToken() + QStringLiteral(".invalid;branch=z9hG4bK") + newToken();
    QString text = QStringLiteral("INVITE ") + outgoingURI + QStringLiteral(" SIP/2.0\r\n");
    text += QStringLiteral("Via: ") + inviteVia + QStringLiteral("\r\n");
    text += QStringLiteral("Max-Forwards: 70\r\n");
    text += QStringLiteral("From: ") + local + QStringLiteral("\r\n");
    text += QStringLiteral("To: <") + outgoingURI + QStringLiteral(">\r\n");
    text += QStringLiteral("Call-ID: ") + dialog + QStringLiteral("\r\n");
    text += QStringLiteral("CSeq: ") + QString::number(inviteSeq) + QStringLiteral(" INVITE\r\n");
    text += QStringLiteral("Contact: ") + contact + QStringLiteral("\r\n");
    if (!outgoingAuth.isEmpty())
        text += QStringLiteral("Authorization: ") + authorization(outgoingAuth, QStringLiteral("INVITE"), outgoingURI)
            + QStringLiteral("\r\n");
    text += QStringLiteral("Content-Type: application/sdp\r\n");
    text += QStringLiteral("Content-Length: ") + QString::number(outgoingSDP.toUtf8().size()) + QStringLiteral("\r\n");
    text += QStringLiteral("\r\n") + outgoingSDP;
    sendFrame(text);
}

void SIP::sendFailureAck(const SIPMessage &response)
{
    // Same branch as the INVITE: this ACK belongs to its transaction.
    QString text = QStringLiteral("ACK ") + outgoingURI + QStringLiteral(" SIP/2.0\r\n");
    text += QStringLiteral("Via: ") + inviteVia + QStringLiteral("\r\n");
    text += QStringLiteral("From: ") + local + QStringLiteral("\r\n");
    text += QStringLiteral("To: ") + response.header(QStringLiteral("To")) + QStringLiteral("\r\n");
    text += QStringLiteral("Call-ID: ") + dialog + QStringLiteral("\r\n");
    text += QStringLiteral("CSeq: ") + QString::number(inviteSeq) + QStringLiteral(" ACK\r\n");
    text += QStringLiteral("Max-Forwards: 70\r\n");
    text += QStringLiteral("Content-Length: 0\r\n\r\n");
    sendFrame(text);
}

void SIP::handleOutgoingResponse(const SIPMessage &response, int code)
{
    // Only the INVITE now under way: a late answer to the one a 401 replaced,
    // or to a re-INVITE of the call, is not about this transaction.
    if (inviteVia.isEmpty() || cseqNumber(response) != inviteSeq)
        return;

    if (options.settings)
        options.settings->setValue(QStringLiteral("macOutgoingSIPResponse"),
                                   QVariantMap{{QStringLiteral("code"), code},
                                               {QStringLiteral("at"), QDateTime::currentMSecsSinceEpoch() / 1000.0}});

    if (code < 200) {
        if (code == 180 && !established)
            notify(QStringLiteral("progress"), caller);
        return;
    }
    if (established) {
        // A repeated 2xx means our ACK was lost; the answer is applied already.
        if (code < 300)
            sendFrame(buildAck(inviteSeq));
        return;
    }

    remote = response.header(QStringLiteral("To"));
    target = uri(response.header(QStringLiteral("Contact")));
    if (target.isEmpty())
        target = outgoingURI;
    routes = response.values(QStringLiteral("Record-Route"));
    std::reverse(routes.begin(), routes.end());

    const QString challengeText = response.header(QStringLiteral("WWW-Authenticate"));
    // Answered once; a challenge we cannot read, or one after the user hung
    // up, ends the call instead of sending yet another INVITE.
    if (code == 401 && outgoingAuth.isEmpty() && !challengeText.isEmpty() && !cancelled) {
        sendFailureAck(response);
        outgoingAuth = challengeText;
        sendInvite();
        return;
    }

    if (code < 300) {
        established = true;
        sendFrame(buildAck(inviteSeq));
        if (cancelled) {
            hangUp();
            return;
        }
        if (!peer)
            return;
        const int started = epoch;
        QPointer<SIP> self(this);
        peer->setRemoteDescription(MediaSession::SdpType::Answer, response.body, [this, self, started](bool ok) {
            if (!self || epoch != started)
                return;
            if (!ok) {
                mediaFailed();
                return;
            }
            notify(QStringLiteral("active"), caller);
        });
        return;
    }

    sendFailureAck(response);
    QPointer<SIP> self(this);
    notify(QStringLiteral("error"), QStringLiteral("Arama kurulamadı (") + QString::number(code) + QStringLiteral(")."));
    if (self)
        finish(QStringLiteral("failed"));
}

void SIP::cancelOutgoing()
{
    // An INVITE that never left needs no CANCEL, and its pending send must
    // not go out after the user hung up.
    if (inviteVia.isEmpty()) {
        finish(QStringLiteral("ended"));
        return;
    }
    if (cancelled)
        return;
    cancelled = true;
    QString text = QStringLiteral("CANCEL ") + outgoingURI + QStringLiteral(" SIP/2.0\r\n");
    text += QStringLiteral("Via: ") + inviteVia + QStringLiteral("\r\n");
    text += QStringLiteral("Max-Forwards: 70\r\n");
    text += QStringLiteral("From: ") + local + QStringLiteral("\r\n");
    text += QStringLiteral("To: <") + outgoingURI + QStringLiteral(">\r\n");
    text += QStringLiteral("Call-ID: ") + dialog + QStringLiteral("\r\n");
    text += QStringLiteral("CSeq: ") + QString::number(inviteSeq) + QStringLiteral(" CANCEL\r\n");
    text += QStringLiteral("Content-Length: 0\r\n\r\n");
    sendFrame(text);

    // The epoch keeps this give-up away from a later call.
    const int forEpoch = epoch;
    QTimer::singleShot(options.cancelGiveUpMs, this, [this, forEpoch] {
        if (epoch == forEpoch && cancelled)
            finish(QStringLiteral("ended"));
    });
}

} // namespace kavira
