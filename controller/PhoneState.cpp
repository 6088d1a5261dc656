/*
 * Keeps the phone's observable state and turns phases and extensions into text. The setters hand
 * their field and its change signal to one helper, which stores and signals only when the value
 * differs, so a slot that sets the same value again starts no loop. Phase names are read both ways
 * from one table. A setter checks no order between phases or fields; that is left to its callers.
 */
#include "controller/Phone.h"

#include "panel/RecordValues.h"

#include <array>
#include <utility>

namespace kavira {

namespace {

template<typename T, typename Signal>
void assign(Phone *phone, T &field, const T &value, Signal changed)
{
    if (field == value)
        return;
    // Stored before the signal goes out, so a slot that reads the field back gets the new value.
    field = value;
    emit(phone->*changed)();
}

} // namespace

namespace {

// A new phase needs a row here and a larger count: without its row phaseName() gives an empty
// string and phaseNamed() cannot find it.
const std::array<std::pair<Phone::Phase, const char *>, 12> phaseNames{{
    {Phone::Phase::Loading, "loading"},
    {Phone::Phase::Login, "login"},
    {Phone::Phase::Password, "password"},
    {Phone::Phase::Select, "select"},
    {Phone::Phase::Registering, "registering"},
    {Phone::Phase::Ready, "ready"},
    {Phone::Phase::Offline, "offline"},
    {Phone::Phase::Preparing, "preparing"},
    {Phone::Phase::Dialing, "dialing"},
    {Phone::Phase::Ringing, "ringing"},
    {Phone::Phase::Connecting, "connecting"},
    {Phone::Phase::Active, "active"},
}};

} // namespace

QString Phone::phaseName(Phase phase)
{
    for (const auto &[value, name] : phaseNames)
        if (value == phase)
            return QLatin1String(name);
    return {};
}

// The match is exact and case-sensitive: "ready" gives Phase::Ready, "Ready" gives nothing.
std::optional<Phone::Phase> Phone::phaseNamed(const QString &name)
{
    for (const auto &[value, text] : phaseNames)
        if (name == QLatin1String(text))
            return value;
    return std::nullopt;
}

// Preparing is not a call phase here, although a call may follow it.
bool Phone::isCallPhase(Phase phase)
{
    return phase == Phase::Ringing || phase == Phase::Connecting || phase == Phase::Active || phase == Phase::Dialing;
}

QString Phone::extensionLabel(const QString &number, const QString &name)
{
    return number + QStringLiteral(" · ") + name;
}

QString Phone::extensionLabelOf(const QVariant &record) const
{
    const QJsonObject object = QJsonObject::fromVariantMap(record.toMap());
    return extensionLabel(textOf(object.value(QLatin1String("extension_number"))), textOf(object.value(QLatin1String("label"))));
}

void Phone::setPhase(Phase phase) { assign(this, m_phase, phase, &Phone::phaseChanged); }
void Phone::setMessage(const QString &message) { assign(this, m_message, message, &Phone::messageChanged); }
void Phone::setCompany(const QString &company) { assign(this, m_company, company, &Phone::companyChanged); }
void Phone::setUsers(const QVariantList &users) { assign(this, m_users, users, &Phone::usersChanged); }
void Phone::setExtensions(const QVariantList &extensions)
{
    assign(this, m_extensions, extensions, &Phone::extensionsChanged);
}
void Phone::setCaller(const QString &caller) { assign(this, m_caller, caller, &Phone::callerChanged); }
void Phone::setCustomer(const QString &customer) { assign(this, m_customer, customer, &Phone::customerChanged); }
void Phone::setTrace(const QString &trace) { assign(this, m_trace, trace, &Phone::traceChanged); }
void Phone::setExtension(const QString &number, const QString &name)
{
    // The number has no signal of its own in this setter, so it is set first: a slot on
    // extensionLabelChanged then sees number and label together.
    m_extensionNumber = number;
    assign(this, m_extensionLabel, extensionLabel(number, name), &Phone::extensionLabelChanged);
}
void Phone::setUsage(const QVariantMap &usage) { assign(this, m_usage, usage, &Phone::usageChanged); }
void Phone::setSenders(const QStringList &senders) { assign(this, m_senders, senders, &Phone::sendersChanged); }
void Phone::setSelectedSender(const QString &sender)
{
    assign(this, m_selectedSender, sender, &Phone::selectedSenderChanged);
}
void Phone::setMuted(bool muted) { assign(this, m_muted, muted, &Phone::mutedChanged); }
void Phone::setHeld(bool held) { assign(this, m_held, held, &Phone::heldChanged); }
// Times are compared as moments, so the same instant in another time zone signals nothing. An
// invalid time makes talkTimeText() empty again.
void Phone::setAnsweredAt(const QDateTime &at) { assign(this, m_answeredAt, at, &Phone::answeredAtChanged); }

QString Phone::talkTimeText() const
{
    if (!m_answeredAt.isValid())
        return {};
    // Counted afresh at each call, with no signal as time passes. An answer 135 seconds ago passes
    // 135 on; a clock set back since then would give a negative span, which becomes 0.
    return CallHistory::talkTime(int(std::max<qint64>(0, m_answeredAt.secsTo(QDateTime::currentDateTimeUtc()))));
}
void Phone::setSpeaker(bool speaker) { assign(this, m_speaker, speaker, &Phone::speakerChanged); }
void Phone::setCallQuality(const QString &level) { assign(this, m_callQuality, level, &Phone::callQualityChanged); }

} // namespace kavira
