#pragma once

#include "history/CallRecord.h"

#include <QList>
#include <QString>

#include <optional>

namespace kavira {

// The calls of one company's user in an SQLite file of their own. A file
// that is not a readable database is moved aside, never deleted, and a new
// one started; the store then says where the old one went.
class CallStore
{
public:
    static constexpr int defaultLimit = 1000;

    explicit CallStore(QString path, int limit = defaultLimit);
    ~CallStore();
    CallStore(const CallStore &) = delete;
    CallStore &operator=(const CallStore &) = delete;

    [[nodiscard]] bool isOpen() const { return m_open; }
    [[nodiscard]] const QString &path() const { return m_path; }
    // Where a damaged file was moved at opening; empty when none was.
    [[nodiscard]] const QString &movedAside() const { return m_movedAside; }

    // Stores the call and keeps only the newest `limit`; the record with its
    // id, or nothing when it could not be written.
    std::optional<CallRecord> add(CallRecord record);
    // Newest first.
    [[nodiscard]] QList<CallRecord> recent() const;
    bool clear();
    bool markMissedSeen();

private:
    bool openFile();
    bool prepareSchema();
    void closeConnection();

    QString m_path;
    int m_limit;
    QString m_connection;
    QString m_movedAside;
    bool m_open = false;
};

} // namespace kavira
