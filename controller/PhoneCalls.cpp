/*
 * Drives the current call from the view's side: it answers, ends, mutes, holds and sends tones,
 * announces incoming calls and fills in the customer's name. Where a call interface knows the
 * call, answer, hang-up and hold go to it as requests; otherwise they act on the agent or end the
 * call directly. m_callID, m_direction and m_caller tie the steps together, and replies that
 * arrive late are checked against them. An ending passes through finishCall, which needs that
 * state intact until resetCallState clears it.
 */
#include "controller/Phone.h"

#include <QJsonObject>
#include <QPointer>

namespace kavira {

namespace {

// The order is the priority: the first key with a usable text wins, so "full_name" beats "name"
// when both are filled.
const QStringList kFullNameKeys{QStringLiteral("full_name"), QStringLiteral("ad_soyad"), QStringLiteral("name"),
                                QStringLiteral("customer_name"), QStringLiteral("musteri_adi"),
                                QStringLiteral("isim")};
const QStringList kFirstNameKeys{QStringLiteral("first_name"), QStringLiteral("name_first"), QStringLiteral("ad")};
const QStringList kLastNameKeys{QStringLiteral("last_name"), QStringLiteral("name_last"), QStringLiteral("soyad")};

// The first value among keys that is a text with something in it once
// trimmed; the panel writes a missing name as the text "null".
QString firstUsable(const QJsonObject &record, const QStringList &keys)
{
    for (const QString &key : keys) {
        const QJsonValue value = record.value(key);
        // Numbers, objects and absent keys are skipped. With full_name "null" and name " Ada ",
        // the result is "Ada".
        if (!value.isString())
            continue;
        const QString text = value.toString().trimmed();
        if (!text.isEmpty() && text != QLatin1String("null"))
            return text;
    }
    return {};
}

} // namespace

SIP *Phone::callAgent() const
{
    return m_outgoing ? m_outgoing.get() : m_incoming.get();
}

void Phone::reportCallEvent(const QString &event)
{
    // Without a reference the panel could not tell which call the event belongs to, so nothing is
    // sent.
    if (m_reference.isEmpty())
        return;
    // m_caller holds the other party in both directions. An outgoing call to 100 sends an empty
    // caller_number and called_number 100.
    const bool incoming = m_direction == QLatin1String("incoming");
    API::Parameters parameters{
        {QStringLiteral("call_reference"), m_reference},
        {QStringLiteral("event"), event},
        {QStringLiteral("extension_id"), m_extensionID},
        {QStringLiteral("caller_number"), incoming ? m_caller : QString()},
        {QStringLiteral("called_number"), incoming ? QString() : m_caller},
        {QStringLiteral("direction"), m_direction},
    };
    // Runs detached, so the caller does not wait for the panel. The lambda takes its values as
    // parameters because these live in the coroutine's frame, whereas captures would vanish with
    // the temporary lambda at the first suspension.
    [](Phone *phone, API::Parameters parameters) -> QCoro::Task<> {
        try {
            co_await phone->panel(QStringLiteral("call_event"), std::move(parameters), API::consoleEndpoint);
        } catch (const std::exception &) {
            // The call goes on whether or not the panel heard of it.
        }
    }(this, std::move(parameters));
}

QCoro::Task<> Phone::lookupCustomer(QString number)
{
    // The controller may be destroyed while the panel is awaited, so members are touched after
    // that only once self has been checked.
    QPointer<Phone> self(this);
    API::Parameters parameters{
        {QStringLiteral("phone"), number},
        {QStringLiteral("extension_number"), m_extensionNumber},
    };
    QJsonObject reply;
    try {
        reply = co_await panel(QStringLiteral("customer_lookup"), std::move(parameters), API::consoleEndpoint);
    } catch (const std::exception &) {
        co_return; // the placeholder stays
    }
    // Another call may have begun while the panel answered.
    if (!self || m_caller != number)
        co_return;

    const QJsonValue customerValue = reply.value(QLatin1String("customer"));
    const QJsonObject customer = customerValue.isObject() ? customerValue.toObject() : QJsonObject();
    QString name = firstUsable(customer, kFullNameKeys);
    // Falls back to first and last name, leaving out an unusable part: "Ada" with "null" gives
    // "Ada" without a trailing space.
    if (name.isEmpty()) {
        QStringList parts;
        for (const QString &part : {firstUsable(customer, kFirstNameKeys), firstUsable(customer, kLastNameKeys)})
            if (!part.isEmpty())
                parts.append(part);
        name = parts.join(QLatin1Char(' '));
    }
    const QJsonValue foundValue = reply.value(QLatin1String("found"));
    // Only a JSON true counts; a text "true" or a 1 is taken as not found.
    const bool found = foundValue.isBool() && foundValue.toBool();
    setCustomer(found && !name.isEmpty() ? name : number);
    if (found && !name.isEmpty())
        nameCallRecord(number, name);

    QString trace;
    if (const QJsonValue ivr = reply.value(QLatin1String("ivr_trace")); ivr.isObject()) {
        if (const QJsonValue path = ivr.toObject().value(QLatin1String("display_path")); path.isString())
            trace = path.toString();
    }
    // Set even when empty, so a reply without a path clears the previous trace.
    setTrace(trace);

    if (!m_macNativeOutgoing && !m_callID.isNull() && m_callProvider)
        m_callProvider->reportCallUpdated(m_callID, found ? m_customer : number);
}

void Phone::reportIncomingCall(const QString &caller)
{
    // With no call interface there is nothing to wait for: the call rings.
    if (!m_callProvider) {
        startRinging();
        return;
    }
    const QUuid call = QUuid::createUuid();
    // Stored before the report, so the callback's comparison holds even if it runs immediately.
    m_callID = call;
    QPointer<Phone> self(this);
    m_callProvider->reportNewIncomingCall(call, caller, [self, call](const QString &error) {
        if (!self)
            return;
        // A desktop without a notification service still rings: the window
        // can answer the call, and a silent one would be missed.
        if (!error.isEmpty())
            self->setMessage(QStringLiteral("Çağrı ekranı: ") + error);
        // The answer may come after this call ended or another took its place; only the same call,
        // still ringing, starts the ringtone.
        if (self->m_callID == call && self->m_phase == Phase::Ringing)
            self->startRinging();
    });
}

void Phone::answer()
{
    if (m_callID.isNull() || !m_callProvider) {
        if (m_incoming)
            m_incoming->answer();
        return;
    }
    QPointer<Phone> self(this);
    m_callProvider->requestAnswer(m_callID, [self](const QString &error) {
        if (self && !error.isEmpty())
            self->setMessage(error);
    });
}

// With a call interface, only a refused request ends the call here; on success this method changes
// nothing itself.
void Phone::hangUp()
{
    if (m_macNativeOutgoing || m_callID.isNull() || !m_callProvider) {
        finishCall();
        return;
    }
    QPointer<Phone> self(this);
    m_callProvider->requestEnd(m_callID, [self](const QString &error) {
        if (self && !error.isEmpty())
            self->finishCall();
    });
}

void Phone::toggleMute()
{
    setMuted(!m_muted);
    if (SIP *agent = callAgent())
        agent->setMuted(m_muted);
}

void Phone::toggleHold()
{
    // m_held is not changed here: the agent or the interface is asked for the opposite state, and
    // the property keeps its value until setHeld is called.
    if (m_macNativeOutgoing) {
        if (m_outgoing)
            m_outgoing->hold(!m_held);
        return;
    }
    if (!m_callID.isNull() && m_callProvider)
        m_callProvider->requestSetHeld(m_callID, !m_held, [](const QString &) {});
}

void Phone::toggleSpeaker()
{
    setSpeaker(!m_speaker);
    if (SIP *agent = callAgent())
        agent->setSpeaker(m_speaker);
}

void Phone::sendDTMF(const QString &digits)
{
    if (SIP *agent = callAgent())
        agent->sendDTMF(digits);
}

void Phone::resetCallState()
{
    // Must come first, while the call's details are still in place for the record.
    closeCallRecord();
    m_callID = QUuid();
    m_macNativeOutgoing = false;
    m_wakeTimer.stop();
    m_wakeUUID.clear();
    m_answerRequested = false;
    setPhase(Phase::Ready);
    setHeld(false);
    setAnsweredAt({});
    setMuted(false);
    setSpeaker(false);
    setCallQuality(QString());
}

void Phone::hangUpAgentCall()
{
    if (m_outgoing)
        m_outgoing->hangUp();
    else if (m_incoming && (m_incoming->hasPeer() || m_incoming->hasInvite()))
        m_incoming->hangUp();
}

void Phone::finishCall()
{
    // Noted before resetCallState closes the record; a call that was still ringing would otherwise
    // not count as declined.
    if (m_phase == Phase::Ringing && m_direction == QLatin1String("incoming"))
        setCallEnding(CallRecord::Ending::Declined);
    stopRinging();
    hangUpAgentCall();
    // Needs m_callID, so it has to precede the reset.
    if (!m_macNativeOutgoing && !m_callID.isNull() && m_callProvider)
        m_callProvider->reportCallEnded(m_callID, CallProvider::EndedReason::RemoteEnded);
    resetCallState();
}

void Phone::startRinging()
{
    // A late request must not start the ringtone for a call that has moved on or ended.
    if (m_phase != Phase::Ringing)
        return;
    const QString error = m_ringer.start();
    if (!error.isEmpty())
        setMessage(QStringLiteral("Çağrı zili: ") + error);
}

void Phone::stopRinging()
{
    m_ringer.stop();
}

} // namespace kavira
