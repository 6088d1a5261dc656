/*
 * Presents one user's call records as a list model backed by a CallStore. open() chooses the file
 * by company and user, add() writes to the store first and then mirrors the stored record at the
 * top of m_records, and data() turns a record into texts and flags. Without an open store, add()
 * and clear() do nothing. changed() accompanies changes to the records, so that the missed-call
 * counts can be read again.
 */
#include "history/CallHistory.h"

#include "history/CallStore.h"

#include <QCryptographicHash>
#include <QDir>

#include <algorithm>

namespace kavira {

// The clock is a function called whenever a time text is built, so "today" follows the current
// date without a reload.
CallHistory::CallHistory(QObject *parent)
    : QAbstractListModel(parent), m_now([] { return QDateTime::currentDateTime(); })
{
}

CallHistory::~CallHistory() = default;

QString CallHistory::fileName(qint64 companyID, const QString &userID)
{
    // The first 16 hex digits of the hash give a fixed-length name whatever characters the ID
    // contains. Company 7 gives "calls-7-", those 16 digits and ".sqlite". Changing this would
    // leave existing histories unfound.
    const QByteArray user = QCryptographicHash::hash(userID.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return QStringLiteral("calls-%1-%2.sqlite").arg(companyID).arg(QString::fromLatin1(user));
}

void CallHistory::open(const QString &folder, qint64 companyID, const QString &userID, int limit)
{
    const QString path = QDir(folder).filePath(fileName(companyID, userID));
    // Reopening the same file does nothing, so a different limit passed with it has no effect.
    if (m_store && m_store->path() == path)
        return;
    m_limit = limit;
    m_store.reset(); // one connection to a file at a time
    m_store = std::make_unique<CallStore>(path, limit);
    reload();
}

void CallHistory::close()
{
    // With the store gone, reload() empties the list; nothing here deletes the file's records.
    m_store.reset();
    reload();
}

bool CallHistory::isOpen() const
{
    return m_store && m_store->isOpen();
}

QString CallHistory::path() const
{
    return m_store ? m_store->path() : QString();
}

void CallHistory::add(CallRecord record)
{
    if (!isOpen())
        return;
    // Only a missed call starts as unseen, whatever the caller had set.
    record.seen = !record.missed();
    const auto stored = m_store->add(std::move(record));
    // If the store returns no record, the model stays as it was and nothing is signalled.
    if (!stored)
        return;
    beginInsertRows({}, 0, 0);
    m_records.prepend(*stored);
    endInsertRows();
    // With a limit of 3, a fourth record makes row 3, the last one, go. Qt requires the range to
    // be announced before the list shrinks.
    if (m_records.size() > m_limit) {
        beginRemoveRows({}, m_limit, int(m_records.size()) - 1);
        m_records.resize(m_limit);
        endRemoveRows();
    }
    emit changed();
}

void CallHistory::clear()
{
    if (!isOpen() || !m_store->clear())
        return;
    reload();
}

void CallHistory::markMissedSeen()
{
    if (unseenMissed() == 0 || !m_store->markMissedSeen())
        return;
    // Marking all records is harmless, since unseenMissed() counts only missed ones. No role in
    // data() returns this flag, so no dataChanged() is needed.
    for (CallRecord &record : m_records)
        record.seen = true;
    emit changed();
}

void CallHistory::reload()
{
    beginResetModel();
    m_records = m_store ? m_store->recent() : QList<CallRecord>();
    endResetModel();
    emit changed();
}

int CallHistory::rowCount(const QModelIndex &parent) const
{
    // A flat list: Qt asks for the children of a row too, and the answer must be 0.
    return parent.isValid() ? 0 : int(m_records.size());
}

int CallHistory::missedCount() const
{
    return int(std::count_if(m_records.cbegin(), m_records.cend(), [](const CallRecord &r) { return r.missed(); }));
}

int CallHistory::unseenMissed() const
{
    return int(std::count_if(m_records.cbegin(), m_records.cend(),
                             [](const CallRecord &r) { return r.missed() && !r.seen; }));
}

// Minutes are not carried into hours: 3725 seconds give 62:05.
QString CallHistory::talkTime(int seconds)
{
    return QStringLiteral("%1:%2").arg(seconds / 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// Both times become local before their dates are compared, so the calendar day decides, not the
// hours passed: a call at 23:50 viewed at 00:10 reads "Dün 23:50".
QString CallHistory::timeText(const QDateTime &started, const QDateTime &now)
{
    const QDateTime local = started.toLocalTime();
    const QDate day = local.date();
    const QDate today = now.toLocalTime().date();
    const QString time = local.toString(QStringLiteral("HH:mm"));
    if (day == today)
        return time;
    if (day == today.addDays(-1))
        return QStringLiteral("Dün ") + time;
    return local.toString(QStringLiteral("dd.MM.yyyy ")) + time;
}

QString CallHistory::detailText(const CallRecord &record)
{
    const bool outgoing = record.direction == CallRecord::Direction::Outgoing;
    // Without a default label, a compiler with switch warnings can point out an Ending that has no
    // text.
    switch (record.ending) {
    case CallRecord::Ending::Answered:
        return (outgoing ? QStringLiteral("Giden · ") : QStringLiteral("Gelen · ")) + talkTime(record.durationSeconds);
    case CallRecord::Ending::Missed:
        return QStringLiteral("Cevapsız");
    case CallRecord::Ending::Busy:
        return QStringLiteral("Cevapsız · görüşmedeyken");
    case CallRecord::Ending::Declined:
        return QStringLiteral("Reddedildi");
    case CallRecord::Ending::AnsweredElsewhere:
        return QStringLiteral("Başka yerde cevaplandı");
    case CallRecord::Ending::Failed:
        return outgoing ? QStringLiteral("Giden · kurulamadı") : QStringLiteral("Gelen · kurulamadı");
    case CallRecord::Ending::NotAnswered:
        return QStringLiteral("Giden · cevaplanmadı");
    }
    return {};
}

QVariant CallHistory::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_records.size())
        return {};
    const CallRecord &record = m_records.at(index.row());
    // An unknown customer is shown by number.
    const QString title = record.customer.isEmpty() ? record.number : record.customer;
    switch (role) {
    case NumberRole:
        return record.number;
    case Qt::DisplayRole:
    case TitleRole:
        return title;
    case DetailRole:
        return detailText(record);
    case TimeRole:
        return timeText(record.started, m_now());
    case MissedRole:
        return record.missed();
    case OutgoingRole:
        return record.direction == CallRecord::Direction::Outgoing;
    case AccessibleRole: {
        QStringList parts{title};
        // The number is added only when the title is the customer's name; otherwise it would be
        // spoken twice.
        if (!record.customer.isEmpty())
            parts << record.number;
        parts << detailText(record) << timeText(record.started, m_now());
        return parts.join(QStringLiteral(", "));
    }
    default:
        return {};
    }
}

QHash<int, QByteArray> CallHistory::roleNames() const
{
    // QML delegates use these names, so renaming one breaks its bindings. Qt's default names are
    // replaced, not extended.
    return {{NumberRole, "number"},   {TitleRole, "title"},       {DetailRole, "detail"},
            {TimeRole, "time"},       {MissedRole, "missed"},     {OutgoingRole, "outgoing"},
            {AccessibleRole, "spoken"}};
}

} // namespace kavira
