#include "sip/SIPCall.h"

#include "sip/SIP.h"

namespace kavira {

namespace {

// The methods we take, for the Allow header of a 405.
const QString allowed = QStringLiteral("INVITE, ACK, CANCEL, BYE, OPTIONS, NOTIFY, UPDATE");

} // namespace

SIPCall::SIPCall(SIP &agent)
    : agent(agent), callQuality(agent.options.quality)
{
    dialog.contact = agent.m_account.contact;
}

SIPCall::~SIPCall() = default;

const SIPOptions &SIPCall::options() const
{
    return agent.options;
}

void SIPCall::notify(const QString &name, const QString &detail)
{
    agent.notify(name, detail);
}

void SIPCall::sendFrame(const QString &text)
{
    agent.sendFrame(text);
}

bool SIPCall::inDialog(const SIPMessage &message) const
{
    const QString callID = message.header(QStringLiteral("Call-ID"));
    return !callID.isEmpty() && callID == dialog.callID;
}

bool SIPCall::isCurrentInvite(const SIPMessage &request) const
{
    return invite && inDialog(request) && request.method() == QLatin1String("INVITE")
        && request.header(QStringLiteral("CSeq")) == invite->header(QStringLiteral("CSeq"));
}

QString SIPCall::buildResponse(const SIPMessage &request, int code, const QString &reason, const QString &body) const
{
    return responseText(request, code, reason, body, {});
}

QString SIPCall::responseText(const SIPMessage &request, int code, const QString &reason, const QString &body,
                          const SIPHeaders &headers) const
{
    SIPHeaders all;
    if (code == 405)
        all.append({QStringLiteral("Allow"), allowed});
    all += headers;
    // Before the first call there is no dialog tag yet; an empty tag would be
    // malformed, so such responses carry the agent's own.
    return responseTo(request, code, reason, toTag.isEmpty() ? agent.m_account.tag : toTag, agent.m_account.contact, body, all);
}

void SIPCall::respond(const SIPMessage &request, int code, const QString &reason)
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

QString SIPCall::buildRequest(const QString &method, const QString &body, const SIPHeaders &headers)
{
    return dialog.request(method, agent.m_account.takeSeq(), body, headers);
}

QString SIPCall::buildAck(int cseq) const
{
    return dialog.ack(cseq);
}

void SIPCall::handleInviteResponse(const SIPMessage &response)
{
    if (!inDialog(response))
        return;
    const int number = response.cseqNumber();
    if (holding && number == holdSeq)
        handleHoldResponse(response, response.statusCode());
    else if (outbound && number == inviteSeq)
        handleOutgoingResponse(response, response.statusCode());
}

void SIPCall::connectionLost()
{
    if (hasPeer() || invite)
        finish(QStringLiteral("failed"));
}

} // namespace kavira
