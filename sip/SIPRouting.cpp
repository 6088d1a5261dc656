/*
 * Sends each parsed SIP message to the part that handles it. Responses go by method to the
 * registration or the call, and those to other methods are only logged. Requests must first pass
 * answerable(), then go to the matching call handler or get a direct reply.
 */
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

} // namespace

void SIP::handle(const SIPMessage &message)
{
    if (message.isResponse()) {
        const int code = message.statusCode();
        const QString method = message.method();
        qInfo("Kavira SIP %d %s", code, qPrintable(method));
        // A late response to an earlier REGISTER fails answers() and is ignored, so it cannot
        // settle the current one.
        if (method == QLatin1String("REGISTER")) {
            if (m_registration.answers(message))
                m_registration.handle(message);
        } else if (method == QLatin1String("INVITE")) {
            m_call.handleInviteResponse(message);
        }
        return;
    }

    // Checked before the dispatch because a reply to such a request could not be built properly.
    if (!answerable(message)) {
        qInfo("Kavira SIP request without Via, From, To, Call-ID or CSeq dropped");
        return;
    }
    const QString method = message.method();
    // Answered 200 without looking at the content.
    if (method == QLatin1String("OPTIONS") || method == QLatin1String("NOTIFY"))
        m_call.respond(message, 200, QStringLiteral("OK"));
    else if (method == QLatin1String("INVITE"))
        m_call.handleInvite(message);
    else if (method == QLatin1String("ACK"))
        m_call.handleAck(message);
    else if (method == QLatin1String("CANCEL"))
        m_call.handleCancel(message);
    else if (method == QLatin1String("BYE"))
        m_call.handleBye(message);
    else if (method == QLatin1String("UPDATE"))
        m_call.handleUpdate(message);
    else
        m_call.respond(message, 405, QStringLiteral("Method Not Allowed"));
}

} // namespace kavira
