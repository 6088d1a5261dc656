#pragma once

#include "history/CallRecord.h"

#include <QAbstractListModel>
#include <QDateTime>

#include <functional>
#include <memory>

namespace kavira {

class CallStore;

// The signed-in user's recent calls for the screens and the tray, newest
// first, over the store of that company and user. Without a user it is empty
// and keeps nothing.
class CallHistory : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY changed)
    Q_PROPERTY(int missedCount READ missedCount NOTIFY changed)
    Q_PROPERTY(int unseenMissed READ unseenMissed NOTIFY changed)

public:
    enum Role {
        NumberRole = Qt::UserRole + 1,
        TitleRole,  // the customer's name, else the number
        DetailRole, // direction and talk time, or how the call ended
        TimeRole,   // when it began, as people say it
        MissedRole,
        OutgoingRole,
        AccessibleRole, // all of it in one sentence for a screen reader
    };

    explicit CallHistory(QObject *parent = nullptr);
    ~CallHistory() override;

    // The store of this company's user under folder; the old one closes.
    void open(const QString &folder, qint64 companyID, const QString &userID, int limit = 1000);
    void close();
    [[nodiscard]] bool isOpen() const;
    [[nodiscard]] QString path() const;

    void add(CallRecord record);
    Q_INVOKABLE void clear();
    // The user has seen the list: the missed calls stop counting as new.
    Q_INVOKABLE void markMissedSeen();

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;
    [[nodiscard]] const QList<CallRecord> &records() const { return m_records; }
    [[nodiscard]] int missedCount() const;
    [[nodiscard]] int unseenMissed() const;

    // The file of one company's user: the user's id is the panel's text and
    // never becomes part of a path.
    static QString fileName(qint64 companyID, const QString &userID);
    // "14:05", "Dün 14:05", "12.12.2026 14:05", in local time.
    static QString timeText(const QDateTime &started, const QDateTime &now);
    static QString detailText(const CallRecord &record);
    // "02:15", "62:05": minutes and seconds of talk.
    static QString talkTime(int seconds);

    // For tests: what "now" is.
    void setClock(std::function<QDateTime()> clock) { m_now = std::move(clock); }

signals:
    void changed();

private:
    void reload();

    std::unique_ptr<CallStore> m_store;
    QList<CallRecord> m_records;
    int m_limit = 1000;
    std::function<QDateTime()> m_now;
};

} // namespace kavira
