#include "controller/Phone.h"
#include "controller/FailureText.h"

#include "panel/PhoneError.h"

#include <QPointer>

namespace kavira {

bool Phone::stillPreparing() const
{
    return m_phase == Phase::Preparing;
}

QCoro::Task<> Phone::dial(QString number)
{
    if (m_phase != Phase::Ready)
        co_return;
    QPointer<Phone> self(this);
    setPhase(Phase::Preparing);
    setMessage(QString());

    co_await loadUsage();
    // A call that came in meanwhile, or a stop, has the phone now: dialling
    // on would hide it behind our call and turn its reports away.
    if (!self || !stillPreparing())
        co_return;
    if (!usageEnabled(QStringLiteral("voice"))) {
        m_callID = QUuid();
        m_macNativeOutgoing = false;
        setPhase(Phase::Ready);
        throw PhoneError(usageReason(QStringLiteral("voice")));
    }

    QJsonObject credentials;
    try {
        credentials = co_await panel(QStringLiteral("outbound_credentials"), {}, API::consoleEndpoint);
    } catch (const std::exception &) {
        if (self && stillPreparing()) {
            m_callID = QUuid();
            m_macNativeOutgoing = false;
            setPhase(Phase::Ready);
        }
        throw;
    }
    if (!self || !stillPreparing())
        co_return;

    setCaller(number);
    // This call's own: an end before its "ringing" went out reports nothing,
    // and nothing under the previous call's reference.
    m_direction = QStringLiteral("outgoing");
    m_reference.clear();
    setCustomer(QStringLiteral("Aranıyor"));
    setTrace(QString());
    setPhase(Phase::Dialing);
    beginCallRecord(CallRecord::Direction::Outgoing, number);
    m_callID = QUuid::createUuid();
    m_macNativeOutgoing = true;
    if (m_outgoing)
        retire(std::move(m_outgoing));
    m_outgoing = makeAgent(credentials, true);
    m_outgoing->connect();
    m_dialSetup.start();
}

void Phone::dialNotSetUp()
{
    // Its "ringing" went out once the INVITE did: that call has begun.
    if (!m_macNativeOutgoing || m_phase != Phase::Dialing || !m_reference.isEmpty())
        return;
    qInfo("Kavira: the outgoing agent did not get its call out in time");
    setMessage(QStringLiteral("Arama kurulamadı (408)."));
    setCallEnding(CallRecord::Ending::Failed);
    if (m_outgoing)
        dropOutgoing();
    resetCallState();
}

} // namespace kavira
