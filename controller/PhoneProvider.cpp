#include "controller/Phone.h"

namespace kavira {

void Phone::providerDidReset()
{
    if (m_macNativeOutgoing)
        return;
    stopRinging();
    qInfo("Kavira CallKit reset");
    // Forgotten first: the agent may report the end while it hangs up, and
    // the interface has no call left to hear about.
    m_callID = QUuid();
    hangUpAgentCall();
}

bool Phone::performAnswerCall(const QUuid &)
{
    stopRinging();
    setMessage(QString());
    m_answerRequested = true;
    setPhase(Phase::Connecting);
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
    // Cleared before the hang-up, whose end report may come at once: the
    // interface ends this call itself and must not hear of it again.
    m_callID = QUuid();
    const bool inviteCame = m_incoming && (m_incoming->hasInvite() || m_incoming->hasPeer());
    if (!m_wakeUUID.isEmpty() && !inviteCame && !m_outgoing) {
        refusePushedCall();
        return true;
    }
    hangUpAgentCall();
    return true;
}

void Phone::refusePushedCall()
{
    // Its INVITE is still on the way: it is refused when it comes, and the
    // wake-up must not tell the panel we are ready for it.
    setCallEnding(CallRecord::Ending::Declined);
    closeCallRecord();
    m_pushRefusal.start();
    m_wakeTimer.stop();
    m_wakeUUID.clear();
    m_answerRequested = false;
    setPhase(m_incoming ? Phase::Ready : m_api.companyID() > 0 ? Phase::Select : Phase::Login);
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
