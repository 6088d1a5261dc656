/*
 * Assembles the SIP messages of one call at a time and sends them through the client, with the
 * call's media in a CallMedia. invite draws new identifiers and forgets the previous dialog.
 * acknowledge then takes the remote tag, target and routes from the 2xx, and later requests in the
 * dialog reuse them. cancel and acknowledgeFailure go back to the INVITE's own URI, CSeq and
 * branch.
 */
#include "lab/parties/Caller.h"

#include "sip/SIPDialog.h"

#include <algorithm>

namespace kavira::lab {

Caller::Caller(QObject *parent, MediaOptions media)
    : QObject(parent), m_mediaOptions(std::move(media))
{
}

Caller::~Caller() = default;

MediaOptions Caller::defaultMedia()
{
    MediaOptions options;
    options.audio = AudioDevices::Mode::TestTone;
    options.loopbackOnly = true;
    // Unlike the exchange's tone extension, so the two are told apart by ear.
    options.toneFrequency = 660.0;
    return options;
}

void Caller::start(const QUrl &url, const NetworkConfig &network, const QString &user, const QString &domain,
                   const QString &password, const Done &done)
{
    m_domain = domain;
    // Registration waits for the open socket. done gets false if opening fails, otherwise the
    // result of the registration, which asks for 300 seconds.
    m_client.open(url, network, [this, user, domain, password, done](bool ok) {
        if (!ok)
            return done(false);
        m_client.registerUser(user, domain, password, 300, done);
    });
}

QString Caller::request(const QString &method, const QString &uri, int cseq, const QString &branch,
                        const QString &to, const QStringList &routes, const QString &body) const
{
    SIPDialog dialog;
    dialog.callID = m_callID;
    dialog.local = QStringLiteral("<sip:%1@%2>;tag=%3").arg(m_client.user(), m_domain, m_fromTag);
    dialog.remote = to;
    dialog.target = uri;
    dialog.routes = routes;
    dialog.contact = m_client.contact();
    SIPDialog::Request r;
    r.method = method;
    r.cseq = cseq;
    // CANCEL and the ACK of a failure name the INVITE's transaction: same
    // sent-by and branch.
    const QString host = branch == m_branch ? m_viaHost : newToken();
    // A WebSocket client has no reachable address to name, so a token under .invalid fills the
    // sent-by. z9hG4bK is the fixed prefix SIP requires of a branch.
    r.via = QStringLiteral("SIP/2.0/WSS %1.invalid;branch=z9hG4bK%2").arg(host, branch);
    r.withContact = method != QLatin1String("ACK") && method != QLatin1String("CANCEL");
    r.body = body;
    return dialog.request(r);
}

void Caller::makeOffer(const Sdp &done)
{
    // Replaces and so ends the media of an earlier call. Without this step acknowledge has no
    // media to apply an answer to and reports false.
    m_media = std::make_unique<CallMedia>(m_mediaOptions);
    m_media->offer(done);
}

void Caller::invite(const QString &callee, const QString &body)
{
    m_requestURI = QStringLiteral("sip:%1@%2").arg(callee, m_domain);
    m_callID = newToken();
    m_fromTag = newToken();
    m_branch = newToken();
    m_viaHost = newToken();
    // There is no tag yet, since the callee adds its own; acknowledge later replaces this value
    // with the To of the 2xx.
    m_remoteTo = QStringLiteral("<%1>").arg(m_requestURI);
    m_remoteTarget.clear();
    m_routeSet.clear();
    // cancel, acknowledgeFailure and isInviteResponse rely on the INVITE having CSeq 1. Requests
    // in the dialog continue from 2.
    m_cseq = 1;
    m_inviteBody = body;
    m_client.send(request(QStringLiteral("INVITE"), m_requestURI, m_cseq, m_branch, m_remoteTo, {}, body));
}

bool Caller::isOurs(const SIPMessage &message) const
{
    // Before the first invite the Call-ID is empty, and then nothing counts as ours.
    return !m_callID.isEmpty() && message.header(QStringLiteral("Call-ID")) == m_callID;
}

bool Caller::isInviteResponse(const SIPMessage &message)
{
    // "1 INVITE" matches, while the answer to a later re-INVITE, say "3 INVITE", does not.
    return message.isResponse() && message.method() == QLatin1String("INVITE")
           && message.header(QStringLiteral("CSeq")).section(u' ', 0, 0).toInt() == 1;
}

void Caller::acknowledge(const SIPMessage &ok, const Done &done)
{
    m_remoteTo = ok.header(QStringLiteral("To"));
    m_remoteTarget = uri(ok.header(QStringLiteral("Contact")));
    m_routeSet = ok.values(QStringLiteral("Record-Route"));
    // The calling side must walk the recorded proxies in reverse: a 200 listing P2, P1 gives the
    // route P1, P2.
    std::reverse(m_routeSet.begin(), m_routeSet.end());
    const int cseq = ok.header(QStringLiteral("CSeq")).section(u' ', 0, 0).toInt();
    // The ACK goes out even when the answer could not be applied or there is no media, because the
    // callee repeats its 200 until it gets one. It is a transaction of its own, hence the new
    // branch.
    auto ack = [this, cseq, done](bool applied) {
        m_client.send(request(QStringLiteral("ACK"), m_remoteTarget, cseq, newToken(), m_remoteTo, m_routeSet, {}));
        if (done)
            done(applied);
    };
    if (!m_media)
        return ack(false);
    m_media->applyAnswer(ok.body, ack);
}

void Caller::acknowledgeFailure(const SIPMessage &failure)
{
    // To comes from the failure because it holds the tag added by the answering side; the other
    // values must match the INVITE.
    m_client.send(request(QStringLiteral("ACK"), m_requestURI, 1, m_branch, failure.header(QStringLiteral("To")), {}, {}));
}

void Caller::cancel()
{
    // To goes without a tag, as in the INVITE, because a CANCEL must repeat the fields of the
    // request it cancels.
    m_client.send(request(QStringLiteral("CANCEL"), m_requestURI, 1, m_branch, QStringLiteral("<%1>").arg(m_requestURI), {}, {}));
}

void Caller::bye()
{
    m_client.send(request(QStringLiteral("BYE"), m_remoteTarget, ++m_cseq, newToken(), m_remoteTo, m_routeSet, {}));
    // A hung-up caller sends and hears nothing more: its media would run
    // on beside whatever comes next.
    m_media.reset();
}

Caller::Sent Caller::sendInDialog(const QString &method, const QString &body)
{
    const Sent sent{++m_cseq, newToken()};
    m_client.send(request(method, m_remoteTarget, sent.cseq, sent.branch, m_remoteTo, m_routeSet, body));
    return sent;
}

void Caller::acknowledgeInDialog(const Sent &invite)
{
    m_client.send(request(QStringLiteral("ACK"), m_remoteTarget, invite.cseq, invite.branch, m_remoteTo, m_routeSet, {}));
}

void Caller::offerAgain(const Sdp &done)
{
    if (!m_media)
        return done(std::nullopt);
    m_media->offer(done);
}

void Caller::applyAnswer(const QString &sdp, const Done &done)
{
    if (!m_media)
        return done(false);
    m_media->applyAnswer(sdp, done);
}

void Caller::answerOffer(const SIPMessage &offer, const Done &done)
{
    // The request is copied into the callback, because the answer waits for candidates and can
    // come after the reference has ended.
    auto reply = [this, offer, done](std::optional<QString> sdp) {
        if (sdp)
            m_client.send(m_client.response(offer, 200, QStringLiteral("OK"), m_fromTag, *sdp));
        else
            m_client.send(m_client.response(offer, 488, QStringLiteral("Not Acceptable Here"), m_fromTag));
        if (done)
            done(sdp.has_value());
    };
    if (!m_media)
        return reply(std::nullopt);
    m_media->answer(offer.body, reply);
}

void Caller::respond(const SIPMessage &request, int code, const QString &reason)
{
    // The tag from our From names our end of the dialog, so responses to the callee carry the same
    // one.
    m_client.send(m_client.challengingResponse(request, code, reason, m_fromTag));
}

} // namespace kavira::lab
