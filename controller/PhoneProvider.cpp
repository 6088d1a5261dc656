#include "controller/Phone.h"

namespace kavira {

void Phone::providerDidReset()
{
    if (m_macNativeOutgoing)
        return;
    stopRinging();
    qInfo("Kavira CallKit reset");
    if (SIP *agent = callAgent())
        agent->hangUp();
    m_callID = QUuid();
}

bool Phone::performAnswerCall(const QUuid &)
{
    stopRinging();
    setMessage(QString());
    m_answerRequested = true;
    setPhase(QStringLiteral("connecting"));
    // Without the INVITE yet, its ringing report answers it.
    if (m_incoming && m_incoming->hasInvite())
        m_incoming->answer();
    return true;
}

bool Phone::performEndCall(const QUuid &)
{
    // Our own outgoing calls are not the call interface's to end.
    if (m_macNativeOutgoing)
        return false;
    stopRinging();
    qInfo("Kavira CallKit end");
    if (SIP *agent = callAgent())
        agent->hangUp();
    // Cleared first, so the agent's end report does not report it again.
    m_callID = QUuid();
    return true;
}

bool Phone::performStartCall(const QUuid &)
{
    return true;
}

bool Phone::performSetHeldCall(const QUuid &, bool onHold)
{
    if (SIP *agent = callAgent())
        agent->hold(onHold);
    return true;
}

bool Phone::performSetMutedCall(const QUuid &, bool muted)
{
    setMuted(muted);
    if (SIP *agent = callAgent())
        agent->setMuted(m_muted);
    return true;
}

bool Phone::performPlayDTMFCall(const QUuid &, const QString &digits)
{
    if (SIP *agent = callAgent())
        agent->sendDTMF(digits);
    return true;
}

void Phone::didActivateAudioSession()
{
    qInfo("Kavira CallKit audio activated");
}

} // namespace kavira
