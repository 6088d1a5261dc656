#include "sip/SIP.h"

namespace kavira {

namespace {

// A response must name the request it answers; without these it would be
// malformed and the proxy drops our connection over it.
bool answerable(const SIPMessage &request)
{
    for (const char *name : {"Via", "From", "To", "Call-ID", "CSeq"}) {
        if (request.header(QLatin1String(name)).isEmpty())
            return false;
    }
    return true;
}

// The methods we take, for the Allow header of a 405.
const QString allowed = QStringLiteral("INVITE, ACK, CANCEL, BYE, OPTIONS, NOTIFY, UPDATE");

} // namespace

bool SIP::inDialog(const SIPMessage &message) const
{
    const QString callID = message.header(QStringLiteral("Call-ID"));
    return !callID.isEmpty() && callID == dialog.callID;
}

bool SIP::isCurrentInvite(const SIPMessage &request) const
{
    return invite && inDialog(request) && request.method() == QLatin1String("INVITE")
        && request.header(QStringLiteral("CSeq")) == invite->header(QStringLiteral("CSeq"));
}

void SIP::handle(const SIPMessage &message)
{
    if (message.isResponse()) {
        const int code = message.statusCode();
        const QString method = message.method();
        qInfo("Kavira SIP %d %s", code, qPrintable(method));
        const QString callID = message.header(QStringLiteral("Call-ID"));
        const int number = message.cseqNumber();
        if (method == QLatin1String("REGISTER")) {
            if (callID == regCall && number == registerSeq)
                handleRegisterResponse(message, code);
        } else if (method == QLatin1String("INVITE") && inDialog(message)) {
            if (holding && number == holdSeq)
                handleHoldResponse(message, code);
            else if (outbound && number == inviteSeq)
                handleOutgoingResponse(message, code);
        }
        return;
    }

    if (!answerable(message)) {
        qInfo("Kavira SIP request without Via, From, To, Call-ID or CSeq dropped");
        return;
    }
    const QString method = message.method();
    if (method == QLatin1String("OPTIONS") || method == QLatin1String("NOTIFY"))
        respond(message, 200, QStringLiteral("OK"));
    else if (method == QLatin1String("INVITE"))
        handleInvite(message);
    else if (method == QLatin1String("ACK"))
        handleAck(message);
    else if (method == QLatin1String("CANCEL"))
        handleCancel(message);
    else if (method == QLatin1String("BYE"))
        handleBye(message);
    else if (method == QLatin1String("UPDATE"))
        handleUpdate(message);
    else
        respond(message, 405, QStringLiteral("Method Not Allowed"));
}

QString SIP::buildResponse(const SIPMessage &request, int code, const QString &reason, const QString &body) const
{
    return responseText(request, code, reason, body, {});
}

QString SIP::responseText(const SIPMessage &request, int code, const QString &reason, const QString &body,
                          const SIPHeaders &headers) const
{
    SIPHeaders all;
    if (code == 405)
        all.append({QStringLiteral("Allow"), allowed});
    all += headers;
    // Before the first call there is no dialog tag yet; an empty tag would be
    // malformed, so such responses carry the agent's own.
    return responseTo(request, code, reason, toTag.isEmpty() ? tag : toTag, contact, body, all);
}

void SIP::respond(const SIPMessage &request, int code, const QString &reason)
{
    const QString text = buildResponse(request, code, reason, QString());
    // Only the INVITE's own responses are repeated for its retransmissions;
    // those to later requests of the call must not replace them.
    if (isCurrentInvite(request)) {
        lastResponse = text;
        if (code >= 200)
            inviteAnswered = true;
    }
    sendFrame(text);
}

QString SIP::buildRequest(const QString &method, const QString &body, const SIPHeaders &headers)
{
    return dialog.request(method, seq++, body, headers);
}

QString SIP::buildAck(int cseq) const
{
    return dialog.ack(cseq);
}

} // namespace kavira
