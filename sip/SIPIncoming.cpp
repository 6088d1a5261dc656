#include "sip/SIP.h"

namespace kavira {

void SIP::handleInvite(const SIPMessage &request)
{
    const QString callID = request.header(QStringLiteral("Call-ID"));
    if (callID == dialog && invite) {
        // A retransmission gets the last answer again; a re-INVITE inside the
        // call is not supported.
        if (request.header(QStringLiteral("CSeq")) == invite->header(QStringLiteral("CSeq")) && !lastResponse.isEmpty())
            sendFrame(lastResponse);
        else
            respond(request, 488, QStringLiteral("Not Acceptable Here"));
        return;
    }
    if (invite || hasPeer()) {
        respond(request, 486, QStringLiteral("Busy Here"));
        return;
    }

    callTiming.clear();
    invite = request;
    dialog = callID;
    toTag = newToken();
    outbound = false;
    const QString from = request.header(QStringLiteral("From"));
    caller = firstGroup(QStringLiteral("sip:([^@;>]+)"), from);
    remote = from;
    local = request.header(QStringLiteral("To")) + QStringLiteral(";tag=") + toTag;
    target = uri(request.header(QStringLiteral("Contact")));
    if (target.isEmpty())
        target = uri(remote);
    routes = request.values(QStringLiteral("Record-Route"));
    respond(request, 100, QStringLiteral("Trying"));
    respond(request, 180, QStringLiteral("Ringing"));
    notify(QStringLiteral("ringing"), caller);
}

void SIP::handleAck(const SIPMessage &request)
{
    if (request.header(QStringLiteral("Call-ID")) != dialog || response200.isEmpty())
        return;
    response200.clear();
    notify(QStringLiteral("active"), caller);
}

void SIP::handleCancel(const SIPMessage &request)
{
    respond(request, 200, QStringLiteral("OK"));
    if (request.header(QStringLiteral("Call-ID")) != dialog || !response200.isEmpty())
        return;
    if (invite)
        respond(*invite, 487, QStringLiteral("Request Terminated"));
    finish(QStringLiteral("missed"));
}

void SIP::handleBye(const SIPMessage &request)
{
    respond(request, 200, QStringLiteral("OK"));
    if (request.header(QStringLiteral("Call-ID")) == dialog)
        finish(QStringLiteral("ended"));
}

void SIP::answer()
{
}

void SIP::hangUp()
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
    if (!dialog.isEmpty() && !target.isEmpty())
        sendFrame(buildRequest(QStringLiteral("BYE"), QString(), QString()));
    finish(QStringLiteral("ended"));
}

void SIP::finish(const QString &name)
{
    ++epoch;
    invite.reset();
    dialog.clear();
    response200.clear();
    lastResponse.clear();
    outbound = false;
    established = false;
    cancelled = false;
    held = false;
    holding = false;
    notify(name, caller);
}

} // namespace kavira
