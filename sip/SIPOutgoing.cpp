#include "sip/SIP.h"
#include "sip/MediaStep.h"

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

void SIPCall::call(const QString &number)
{
    if (!agent.isRegistered() || peer || invite || outbound)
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

    outgoingURI = QStringLiteral("sip:") + userPart(number) + u'@' + agent.m_account.domain;
    dialog.callID = newToken();
    dialog.local = QStringLiteral("<sip:") + agent.m_account.user + u'@' + agent.m_account.domain + QStringLiteral(">;tag=") + agent.m_account.tag;
    dialog.remote = QStringLiteral("<") + outgoingURI + u'>';
    dialog.target = outgoingURI;
    dialog.routes.clear();

    QPointer<SIPCall> self(this);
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

    offerAndInvite();
}

QCoro::Task<> SIPCall::offerAndInvite()
{
    // After every step: still this call, of an agent that still exists.
    const QPointer<SIPCall> self(this);
    const int started = epoch;
    const auto sameCall = [&] { return self && epoch == started && peer; };
    const std::optional<QString> sdp = co_await makeOffer(peer.get());
    if (!sameCall())
        co_return;
    if (!sdp) {
        mediaFailed();
        co_return;
    }
    const bool set = co_await setLocal(peer.get(), MediaSession::SdpType::Offer, *sdp);
    if (!sameCall())
        co_return;
    if (!set) {
        mediaFailed();
        co_return;
    }
    waitForCandidates([this] {
        outgoingSDP = localSDP();
        sendInvite();
    });
}

// The INVITE's own transaction: its request URI and To stay those of the
// first INVITE, whatever a 401 said; it has no route set yet.
SIPDialog::Request SIPCall::inviteTransaction(const QString &method) const
{
    SIPDialog::Request r;
    r.method = method;
    r.cseq = inviteSeq;
    r.via = inviteVia;
    r.withContact = method == QLatin1String("INVITE");
    r.withRoutes = false;
    r.uri = outgoingURI;
    r.to = QStringLiteral("<") + outgoingURI + u'>';
    return r;
}

void SIPCall::sendInvite()
{
    inviteSeq = agent.m_account.takeSeq();
    inviteVia = newVia();
    SIPDialog::Request invite = inviteTransaction(QStringLiteral("INVITE"));
    if (!outgoingAuth.isEmpty())
        invite.headers.append({QStringLiteral("Authorization"), agent.m_account.authorization(outgoingAuth, QStringLiteral("INVITE"), outgoingURI)});
    invite.body = outgoingSDP;
    sendFrame(dialog.request(invite));
}

void SIPCall::sendFailureAck(const SIPMessage &response)
{
    // Same branch as the INVITE: this ACK belongs to its transaction.
    SIPDialog::Request ack = inviteTransaction(QStringLiteral("ACK"));
    ack.to = response.header(QStringLiteral("To"));
    sendFrame(dialog.request(ack));
}

void SIPCall::handleOutgoingResponse(const SIPMessage &response, int code)
{
    // Only the INVITE now under way: a late answer to the one a 401 replaced,
    // or to a re-INVITE of the call, is not about this transaction.
    if (inviteVia.isEmpty() || cseqNumber(response) != inviteSeq)
        return;

    if (options().settings)
        options().settings->setValue(QStringLiteral("macOutgoingSIPResponse"),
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

    dialog.remote = response.header(QStringLiteral("To"));
    dialog.target = uri(response.header(QStringLiteral("Contact")));
    if (dialog.target.isEmpty())
        dialog.target = outgoingURI;
    dialog.routes = response.values(QStringLiteral("Record-Route"));
    std::reverse(dialog.routes.begin(), dialog.routes.end());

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
        if (peer)
            takeAnswer(response.body);
        return;
    }

    sendFailureAck(response);
    // The user's own cancel is no failure to report.
    if (cancelled && code == 487) {
        finish(QStringLiteral("ended"));
        return;
    }
    QPointer<SIPCall> self(this);
    notify(QStringLiteral("error"), QStringLiteral("Arama kurulamadı (") + QString::number(code) + QStringLiteral(")."));
    if (self)
        finish(QStringLiteral("failed"));
}

QCoro::Task<> SIPCall::takeAnswer(QString sdp)
{
    const QPointer<SIPCall> self(this);
    const int started = epoch;
    const bool applied = co_await setRemote(peer.get(), MediaSession::SdpType::Answer, sdp);
    if (!self || epoch != started)
        co_return;
    if (!applied) {
        mediaFailed();
        co_return;
    }
    notify(QStringLiteral("active"), caller);
}

void SIPCall::cancelOutgoing()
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
    sendFrame(dialog.request(inviteTransaction(QStringLiteral("CANCEL"))));

    // The epoch keeps this give-up away from a later call.
    const int forEpoch = epoch;
    QTimer::singleShot(options().cancelGiveUpMs, this, [this, forEpoch] {
        if (epoch == forEpoch && cancelled)
            finish(QStringLiteral("ended"));
    });
}

} // namespace kavira
