#include "controller/Phone.h"

#include "platform/Settings.h"

#include <utility>

namespace kavira {

void Phone::openHistory()
{
    const qint64 company = m_api.companyID();
    if (company <= 0) {
        m_history.close();
        return;
    }
    // The user who signed in last on this machine; a session restored from
    // before such a user was kept goes to the company's own file.
    m_history.open(m_historyFolder, company, m_settings.string(QStringLiteral("user")).value_or(QString()));
}

void Phone::beginCallRecord(CallRecord::Direction direction, const QString &number)
{
    // A push and its INVITE, or a dial and its INVITE, are one call.
    if (m_record && m_record->direction == direction && sameCaller(number, m_record->number)) {
        if (m_record->number.isEmpty())
            m_record->number = number;
        return;
    }
    closeCallRecord();
    CallRecord record;
    record.direction = direction;
    record.number = number;
    record.started = QDateTime::currentDateTimeUtc();
    m_record = std::move(record);
}

void Phone::noteCallAnswered()
{
    if (m_record && !m_talk.isValid())
        m_talk.start();
}

void Phone::setCallEnding(CallRecord::Ending ending)
{
    if (m_record && !m_recordEnding)
        m_recordEnding = ending;
}

void Phone::nameCallRecord(const QString &number, const QString &customer)
{
    if (m_record && m_record->number == number)
        m_record->customer = customer;
}

void Phone::closeCallRecord()
{
    if (!m_record)
        return;
    CallRecord record = *std::exchange(m_record, std::nullopt);
    const bool answered = m_talk.isValid();
    const bool incoming = record.direction == CallRecord::Direction::Incoming;
    record.durationSeconds = answered ? int(m_talk.elapsed() / 1000) : 0;
    CallRecord::Ending ending = m_recordEnding.value_or(
        answered ? CallRecord::Ending::Answered : incoming ? CallRecord::Ending::Missed : CallRecord::Ending::NotAnswered);
    // A call that broke after the answer was still a conversation.
    if (answered && ending == CallRecord::Ending::Failed)
        ending = CallRecord::Ending::Answered;
    record.ending = ending;
    m_recordEnding.reset();
    m_talk.invalidate();
    m_history.add(std::move(record));
}

} // namespace kavira
