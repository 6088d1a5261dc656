#include "controller/Phone.h"

namespace kavira {

namespace {

template<typename T, typename Signal>
void assign(Phone *phone, T &field, const T &value, Signal changed)
{
    if (field == value)
        return;
    field = value;
    emit(phone->*changed)();
}

} // namespace

void Phone::setPhase(const QString &phase) { assign(this, m_phase, phase, &Phone::phaseChanged); }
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
void Phone::setExtensionLabel(const QString &label)
{
    assign(this, m_extensionLabel, label, &Phone::extensionLabelChanged);
}
void Phone::setUsage(const QVariantMap &usage) { assign(this, m_usage, usage, &Phone::usageChanged); }
void Phone::setSenders(const QStringList &senders) { assign(this, m_senders, senders, &Phone::sendersChanged); }
void Phone::setSelectedSender(const QString &sender)
{
    assign(this, m_selectedSender, sender, &Phone::selectedSenderChanged);
}
void Phone::setMuted(bool muted) { assign(this, m_muted, muted, &Phone::mutedChanged); }
void Phone::setHeld(bool held) { assign(this, m_held, held, &Phone::heldChanged); }
void Phone::setSpeaker(bool speaker) { assign(this, m_speaker, speaker, &Phone::speakerChanged); }

} // namespace kavira
