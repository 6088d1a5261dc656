/*
 * Keeps calls as rows of one SQLite table and gives them back as CallRecords. The constructor does
 * all the opening: connection, file permissions, integrity check, table. If that fails and a file
 * exists, the file is renamed and the same steps run once more on a new one. The outcome stays in
 * m_open, without which reading gives an empty list and writing reports failure. The connection
 * itself sits in Qt's registry under m_connection, and each query fetches it by that name.
 */
#include "history/CallStore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

namespace kavira {

namespace {

constexpr int kSchemaVersion = 1;

QSqlDatabase database(const QString &connection)
{
    // The false stops Qt from opening a closed connection as a side effect of looking it up.
    return QSqlDatabase::database(connection, false);
}

// Runs one statement with bound values; values never become SQL text.
bool run(const QString &connection, const QString &sql, const QVariantList &values = {})
{
    QSqlQuery query(database(connection));
    if (!query.prepare(sql)) {
        qWarning("Kavira: call history: %s", qUtf8Printable(query.lastError().text()));
        return false;
    }
    // Values go to the ? marks in the order of the list.
    for (const QVariant &value : values)
        query.addBindValue(value);
    if (!query.exec()) {
        qWarning("Kavira: call history: %s", qUtf8Printable(query.lastError().text()));
        return false;
    }
    return true;
}

// An empty text is still a text: a null QString would bind as SQL NULL.
QString text(const QString &value)
{
    return value.isNull() ? QStringLiteral("") : value;
}

} // namespace

// Qt's registry is shared by the whole process, so each store needs a connection name of its own;
// adding a second connection under the same name would replace the first.
CallStore::CallStore(QString path, int limit)
    : m_path(std::move(path)), m_limit(limit),
      m_connection(QStringLiteral("kavira-history-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    // SQLite creates a missing file but not the folder around it.
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    if (openFile() && prepareSchema()) {
        m_open = true;
        return;
    }
    // The connection has to let go of the file before it is renamed below, and the second attempt
    // registers the same name afresh.
    closeConnection();
    // With no file there is nothing to set aside, and a second attempt would meet the same
    // obstacle; the store stays closed.
    if (!QFileInfo::exists(m_path))
        return;
    // Whatever the file holds is the user's: it goes aside, not away.
    const QString aside = m_path + QStringLiteral(".damaged-")
                        + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // QFile::rename() does not overwrite, so a file set aside earlier under the same name survives
    // and this store stays closed instead.
    if (!QFile::rename(m_path, aside)) {
        qWarning("Kavira: call history: %s cannot be read nor moved aside; calls are not kept", qUtf8Printable(m_path));
        return;
    }
    m_movedAside = aside;
    qWarning("Kavira: call history: %s was damaged and is kept as %s; a new history begins",
             qUtf8Printable(m_path), qUtf8Printable(aside));
    m_open = openFile() && prepareSchema();
    if (!m_open)
        closeConnection();
}

CallStore::~CallStore()
{
    closeConnection();
}

bool CallStore::openFile()
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    db.setDatabaseName(m_path);
    if (!db.open()) {
        qWarning("Kavira: call history: %s", qUtf8Printable(db.lastError().text()));
        return false;
    }
    // Who called whom is the user's own: no one else on the machine reads it.
    QFile::setPermissions(m_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}

bool CallStore::prepareSchema()
{
    // SQLite opens any file; a damaged one shows itself on the first read.
    QSqlQuery check(database(m_connection));
    // quick_check answers with the single row "ok" for a sound database and with descriptions of
    // the problems otherwise. A file just created is empty and passes.
    if (!check.exec(QStringLiteral("PRAGMA quick_check")) || !check.next()
        || check.value(0).toString() != QLatin1String("ok")) {
        qWarning("Kavira: call history: %s does not read as a database (%s)", qUtf8Printable(m_path),
                 qUtf8Printable(check.lastError().text()));
        return false;
    }
    // Ends the reading statement before the same connection writes the schema.
    check.finish();
    // AUTOINCREMENT does not hand out an id again, even after clear(), so a higher id is a later
    // insert. add() and recent() rely on this to tell the newest calls without trusting the clock.
    return run(m_connection, QStringLiteral("CREATE TABLE IF NOT EXISTS calls ("
                                            "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                            "direction TEXT NOT NULL, "
                                            "number TEXT NOT NULL, "
                                            "customer TEXT NOT NULL DEFAULT '', "
                                            "started INTEGER NOT NULL, "
                                            "duration INTEGER NOT NULL DEFAULT 0, "
                                            "ending TEXT NOT NULL, "
                                            "seen INTEGER NOT NULL DEFAULT 1)"))
        && run(m_connection, QStringLiteral("PRAGMA user_version = %1").arg(kSchemaVersion));
}

void CallStore::closeConnection()
{
    // The constructor may have closed the connection already when the destructor comes here.
    if (!QSqlDatabase::contains(m_connection))
        return;
    // The handle is a temporary that is gone by the next line; Qt wants no handle or query left in
    // use when a connection is removed.
    database(m_connection).close();
    QSqlDatabase::removeDatabase(m_connection);
}

std::optional<CallRecord> CallStore::add(CallRecord record)
{
    if (!m_open)
        return std::nullopt;
    QSqlQuery insert(database(m_connection));
    insert.prepare(QStringLiteral("INSERT INTO calls (direction, number, customer, started, duration, ending, seen) "
                                  "VALUES (?, ?, ?, ?, ?, ?, ?)"));
    insert.addBindValue(CallRecord::directionName(record.direction));
    insert.addBindValue(text(record.number));
    insert.addBindValue(text(record.customer));
    // Milliseconds since the epoch carry no time zone; recent() builds the time from them in UTC.
    insert.addBindValue(record.started.toMSecsSinceEpoch());
    insert.addBindValue(record.durationSeconds);
    insert.addBindValue(CallRecord::endingName(record.ending));
    insert.addBindValue(record.seen ? 1 : 0);
    if (!insert.exec()) {
        qWarning("Kavira: call history: %s", qUtf8Printable(insert.lastError().text()));
        return std::nullopt;
    }
    record.id = insert.lastInsertId().toLongLong();
    // With a limit of 1000 and ids 1 to 1001, id 1 goes. A failure here is only logged: the call
    // is already stored, and the next add() trims again.
    run(m_connection, QStringLiteral("DELETE FROM calls WHERE id NOT IN (SELECT id FROM calls ORDER BY id DESC LIMIT ?)"),
        {m_limit});
    return record;
}

QList<CallRecord> CallStore::recent() const
{
    QList<CallRecord> records;
    if (!m_open)
        return records;
    QSqlQuery query(database(m_connection));
    query.prepare(QStringLiteral("SELECT id, direction, number, customer, started, duration, ending, seen "
                                 "FROM calls ORDER BY id DESC LIMIT ?"));
    query.addBindValue(m_limit);
    if (!query.exec()) {
        qWarning("Kavira: call history: %s", qUtf8Printable(query.lastError().text()));
        return records;
    }
    while (query.next()) {
        const auto direction = CallRecord::directionNamed(query.value(1).toString());
        const auto ending = CallRecord::endingNamed(query.value(6).toString());
        // Such rows have already counted towards the LIMIT, so the list can be shorter than the
        // limit although more rows exist.
        if (!direction || !ending)
            continue; // written by a later version: not ours to show
        CallRecord record;
        record.id = query.value(0).toLongLong();
        record.direction = *direction;
        record.number = query.value(2).toString();
        record.customer = query.value(3).toString();
        record.started = QDateTime::fromMSecsSinceEpoch(query.value(4).toLongLong(), Qt::UTC);
        record.durationSeconds = query.value(5).toInt();
        record.ending = *ending;
        record.seen = query.value(7).toInt() != 0;
        records.append(record);
    }
    return records;
}

bool CallStore::clear()
{
    return m_open && run(m_connection, QStringLiteral("DELETE FROM calls"));
}

bool CallStore::markMissedSeen()
{
    // Goes by the seen flag alone, whatever the ending, and leaves rows already seen untouched.
    return m_open && run(m_connection, QStringLiteral("UPDATE calls SET seen = 1 WHERE seen = 0"));
}

} // namespace kavira
