#include "sip/SIP.h"

namespace kavira {

namespace {

QString contentLength(const QString &body)
{
    return QStringLiteral("Content-Length: ") + QString::number(body.toUtf8().size()) + QStringLiteral("\r\n");
}

QString newVia()
{
    return QStringLiteral("Via: SIP/2.0/WSS ") + newToken() + QStringLiteral(".invalid;branch=z9hG4bK") + newToken() + QStringLiteral("\r\n");
}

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
    return !callID.isEmpty() && callID == dialog;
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
    return responseText(request, code, reason, body, QString());
}

QString SIP::responseText(const SIPMessage &request, int code, const QString &reason, const QString &body,
                          const QString &extraHeaders) const
{
    QString text = QStringLiteral("SIP/2.0 ") + QString::number(code) + u' ' + reason + QStringLiteral("\r\n");
    for (const QString &via : request.values(QStringLiteral("Via")))
        text += QStringLiteral("Via: ") + via + QStringLiteral("\r\n");
    text += QStringLiteral("From: ") + request.header(QStringLiteral("From")) + QStringLiteral("\r\n");
    QString to = request.header(QStringLiteral("To"));
    // Before the first call there is no dialog tag yet; an empty tag would be
    // malformed, so such responses carry the agent's own.
    if (code > 100 && !to.contains(QLatin1String(";tag=")))
        to += QStringLiteral(";tag=") + (toTag.isEmpty() ? tag : toTag);
    text += QStringLiteral("To: ") + to + QStringLiteral("\r\n");
    text += QStringLiteral("Call-ID: ") + request.header(QStringLiteral("Call-ID")) + QStringLiteral("\r\n");
    text += QStringLiteral("CSeq: ") + request.header(QStringLiteral("CSeq")) + QStringLiteral("\r\n");
    text += QStringLiteral("Contact: ") + contact + QStringLiteral("\r\n");
    for (const QString &route : request.values(QStringLiteral("Record-Route")))
        text += QStringLiteral("Record-Route: ") + route + QStringLiteral("\r\n");
    if (code == 405)
        text += QStringLiteral("Allow: ") + allowed + QStringLiteral("\r\n");
    text += extraHeaders;
    if (!body.isEmpty())
        text += QStringLiteral("Content-Type: application/sdp\r\n");
    text += contentLength(body);
    text += QStringLiteral("\r\n") + body;
    return text;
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

QString SIP::buildRequest(const QString &method, const QString &body, const QString &extraHeaders)
{
    const int number = seq++;
    QString text = method + u' ' + target + QStringLiteral(" SIP/2.0\r\n");
    text += newVia();
    text += QStringLiteral("Max-Forwards: 70\r\n");
    text += QStringLiteral("From: ") + local + QStringLiteral("\r\n");
    text += QStringLiteral("To: ") + remote + QStringLiteral("\r\n");
    text += QStringLiteral("Call-ID: ") + dialog + QStringLiteral("\r\n");
    text += QStringLiteral("CSeq: ") + QString::number(number) + u' ' + method + QStringLiteral("\r\n");
    text += QStringLiteral("Contact: ") + contact + QStringLiteral("\r\n");
    for (const QString &route : routes)
        text += QStringLiteral("Route: ") + route + QStringLiteral("\r\n");
    if (!body.isEmpty())
        text += QStringLiteral("Content-Type: application/sdp\r\n");
    text += extraHeaders;
    text += contentLength(body);
    text += QStringLiteral("\r\n") + body;
    return text;
}

QString SIP::buildAck(int cseq) const
{
    QString text = QStringLiteral("ACK ") + target + QStringLiteral(" SIP/2.0\r\n");
    text += newVia();
    text += QStringLiteral("Max-Forwards: 70\r\n");
    text += QStringLiteral("From: ") + local + QStringLiteral("\r\n");
    text += QStringLiteral("To: ") + remote + QStringLiteral("\r\n");
    text += QStringLiteral("Call-ID: ") + dialog + QStringLiteral("\r\n");
    text += QStringLiteral("CSeq: ") + QString::number(cseq) + QStringLiteral(" ACK\r\n");
    for (const QString &route : routes)
        text += QStringLiteral("Route: ") + route + QStringLiteral("\r\n");
    text += QStringLiteral("Content-Length: 0\r\n\r\n");
    return text;
}

} // namespace kavira
