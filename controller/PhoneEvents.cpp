#include "controller/Phone.h"

#include "platform/Settings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QPointer>

namespace kavira {

namespace {

// The agents' events that are phases of the view carry their names.
Phone::Phase eventPhase(const QString &name)
{
    return Phone::phaseNamed(name).value_or(Phone::Phase::Ready);
}

QString newCallReference()
{
    return QStringLiteral("native-ios-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

bool isCallEnd(const QString &name)
{
    return name == QLatin1String("ended") || name == QLatin1String("missed") || name == QLatin1String("rejected")
        || name == QLatin1String("failed") || name == QLatin1String("answered_elsewhere");
}

} // namespace

void Phone::recordSIPEvent(const QString &name)
{
    bool foreground = false;
    if (m_isForeground)
        foreground = m_isForeground();
    else if (const auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        foreground = app->applicationState() == Qt::ApplicationActive;
    m_settings.setValue(QStringLiteral("macLastSIPEvent"),
                        QVariantMap{{QStringLiteral("state"), name},
                                    {QStringLiteral("at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)},
                                    {QStringLiteral("foreground"), foreground}});
    qInfo("Kavira event %s", qUtf8Printable(name));
}

void Phone::handleSIPEvent(const QString &name, const QString &detail, bool outgoing)
{
    recordSIPEvent(name);

    // While our own outgoing call runs, the receiving agent only gets to turn
    // a new caller away.
    if (!outgoing && m_macNativeOutgoing) {
        if (name == QLatin1String("ringing") && m_incoming) {
            if (const auto &invite = m_incoming->pendingInvite())
                m_incoming->respond(*invite, 486, QStringLiteral("Busy Here"));
            m_incoming->finish(QStringLiteral("rejected"));
            reportMissedCall(detail);
        } else if (name == QLatin1String("busy")) {
            reportMissedCall(detail);
        }
        return;
    }
    if (!outgoing && name == QLatin1String("busy")) {
        reportMissedCall(detail);
        return;
    }

    if (!outgoing && refuseIfRefusedBefore(name, detail))
        return;

    // An outgoing call ended here may still hear from the far end (a cancel
    // waits for its final answer); once another call has begun, that news
    // belongs to no call shown, and only the agent goes.
    if (outgoing && !m_macNativeOutgoing && m_direction != QLatin1String("outgoing")) {
        if (isCallEnd(name) && m_outgoing)
            dropOutgoing();
        return;
    }

    if (name == QLatin1String("ready")) {
        if (outgoing) {
            if (m_outgoing)
                m_outgoing->call(m_caller);
            return;
        }
        // Registered (again): the panel learns where pushes go, then a pushed
        // call waiting for this agent is acknowledged.
        [](QPointer<Phone> self) -> QCoro::Task<> {
            co_await self->registerPush();
            if (self)
                co_await self->acknowledgeWakeReady();
        }(QPointer<Phone>(this));
        if (!inCall())
            setPhase(eventPhase(name));
    } else if (name == QLatin1String("registering") || name == QLatin1String("offline")) {
        if (!outgoing && !inCall())
            setPhase(eventPhase(name));
    } else if (name == QLatin1String("ringing") || name == QLatin1String("dialing")) {
        beginCall(name, detail, outgoing);
    } else if (name == QLatin1String("connecting")) {
        stopRinging();
        setPhase(eventPhase(name));
    } else if (name == QLatin1String("active")) {
        stopRinging();
        noteCallAnswered();
        // A re-INVITE's "active" after hold keeps the first answer's time.
        if (!m_answeredAt.isValid())
            setAnsweredAt(QDateTime::currentDateTimeUtc());
        m_answerRequested = false;
        setPhase(eventPhase(name));
        reportCallEvent(QStringLiteral("answered"));
        if (outgoing && !m_macNativeOutgoing && !m_callID.isNull() && m_callProvider)
            m_callProvider->reportOutgoingCallConnected(m_callID);
    } else if (name == QLatin1String("held")) {
        setHeld(detail == QLatin1String("true"));
    } else if (isCallEnd(name)) {
        endCall(name, outgoing);
    } else if (name == QLatin1String("error")) {
        setMessage(detail);
    }
}

void Phone::reportMissedCall(const QString &caller, std::function<void()> done, QUuid call)
{
    qInfo("Kavira: a caller was turned away during a call");
    // The push and the INVITE of one turned-away call each tell of it.
    if (m_lastMissed.isValid() && !m_lastMissed.hasExpired(30000) && sameCaller(caller, m_lastMissedCaller)) {
        if (done)
            done();
        return;
    }
    m_lastMissed.start();
    m_lastMissedCaller = caller;
    CallRecord record;
    record.direction = CallRecord::Direction::Incoming;
    record.number = caller;
    record.started = QDateTime::currentDateTimeUtc();
    record.ending = CallRecord::Ending::Busy;
    m_history.add(std::move(record));
    if (!m_callProvider) {
        if (done)
            done();
        return;
    }
    // Shown for a moment and ended unanswered at once: the desktop keeps a
    // missed call with the number, the call in progress is left alone.
    if (call.isNull())
        call = QUuid::createUuid();
    QPointer<Phone> self(this);
    m_callProvider->reportNewIncomingCall(call, caller, [self, call, done = std::move(done)](const QString &) {
        if (self && self->m_callProvider)
            self->m_callProvider->reportCallEnded(call, CallProvider::EndedReason::Unanswered);
        if (done)
            done();
    });
}

bool Phone::refuseIfRefusedBefore(const QString &name, const QString &detail)
{
    if (name != QLatin1String("ringing") || !m_pushRefusal.isActive() || !m_incoming || !m_incoming->pendingInvite())
        return false;
    m_pushRefusal.stop();
    // Reported once, under a reference of its own; the agent's own report of
    // the refusal then finds none and sends nothing more.
    setCaller(detail);
    m_direction = QStringLiteral("incoming");
    m_reference = newCallReference();
    reportCallEvent(QStringLiteral("rejected"));
    m_reference.clear();
    m_incoming->respond(*m_incoming->pendingInvite(), 486, QStringLiteral("Busy Here"));
    m_incoming->finish(QStringLiteral("rejected"));
    return true;
}

void Phone::beginCall(const QString &name, const QString &detail, bool outgoing)
{
    setPhase(eventPhase(name));
    // A pushed call already shows the number the push brought.
    if (outgoing || m_wakeUUID.isEmpty() || m_caller.isEmpty())
        setCaller(detail);
    setCustomer(name == QLatin1String("ringing") ? QStringLiteral("Gelen çağrı") : QStringLiteral("Aranıyor"));
    // Until its own lookup answers, nothing of the previous caller shows.
    setTrace(QString());
    m_direction = outgoing ? QStringLiteral("outgoing") : QStringLiteral("incoming");
    beginCallRecord(outgoing ? CallRecord::Direction::Outgoing : CallRecord::Direction::Incoming, m_caller);
    m_reference = newCallReference();
    reportCallEvent(QStringLiteral("ringing"));
    lookupCustomer(m_caller);
    if (outgoing)
        return;
    if (m_callID.isNull())
        reportIncomingCall(m_caller);
    if (m_answerRequested && m_incoming)
        m_incoming->answer();
}

void Phone::endCall(const QString &name, bool outgoing)
{
    stopRinging();
    // The panel knows a call answered by a colleague as one that ended, not
    // as missed; the desktop shows no missed call for it.
    const bool elsewhere = name == QLatin1String("answered_elsewhere");
    if (elsewhere)
        setCallEnding(CallRecord::Ending::AnsweredElsewhere);
    else if (name == QLatin1String("missed"))
        setCallEnding(CallRecord::Ending::Missed);
    else if (name == QLatin1String("failed"))
        setCallEnding(CallRecord::Ending::Failed);
    else if (name == QLatin1String("rejected"))
        setCallEnding(outgoing ? CallRecord::Ending::NotAnswered : CallRecord::Ending::Declined);
    reportCallEvent(elsewhere ? QStringLiteral("ended") : name);
    if (!m_macNativeOutgoing && !m_callID.isNull() && m_callProvider)
        m_callProvider->reportCallEnded(m_callID, name == QLatin1String("failed") ? CallProvider::EndedReason::Failed
                                                  : elsewhere ? CallProvider::EndedReason::AnsweredElsewhere
                                                              : CallProvider::EndedReason::RemoteEnded);
    resetCallState();
    if (outgoing && m_outgoing)
        dropOutgoing();
}

void Phone::dropOutgoing()
{
    // The agent is still inside its report: close it on a later turn.
    SIP *agent = m_outgoing.release();
    agent->setParent(this);
    QMetaObject::invokeMethod(
        agent,
        [agent] {
            agent->close();
            agent->deleteLater();
        },
        Qt::QueuedConnection);
}

} // namespace kavira
