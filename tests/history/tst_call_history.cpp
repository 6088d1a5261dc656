// The call history against real SQLite files in a folder of the test's own.
#include "history/CallHistory.h"
#include "history/CallStore.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace kavira;

// Test data travels through QVariant, so addColumn and QFETCH can carry a whole CallRecord in
// rowTexts only once the type is declared here. The macro has to stand outside any namespace,
// hence the full name.
Q_DECLARE_METATYPE(kavira::CallRecord)

namespace {

using Ending = CallRecord::Ending;
using Direction = CallRecord::Direction;

constexpr qint64 kCompany = 3;
const QString kUser = QStringLiteral("12");

// Each record gets the same fixed start, 17 December 2026 09:30 UTC. Where a test expects the
// newest first, the order therefore comes from the order of the add() calls, as the times are all
// equal.
CallRecord call(const QString &number, Ending ending, Direction direction = Direction::Incoming,
                const QString &customer = {}, int seconds = 0)
{
    CallRecord record;
    record.direction = direction;
    record.number = number;
    record.customer = customer;
    record.started = QDateTime(QDate(2026, 12, 17), QTime(9, 30), Qt::UTC);
    record.durationSeconds = seconds;
    record.ending = ending;
    return record;
}

// What a user sees of a row, for comparing histories.
QString described(const CallRecord &r)
{
    // The start goes in as milliseconds since the epoch, so the same instant read back in another
    // time zone still counts as equal. A field of CallRecord that is left out here can differ
    // without a comparison noticing.
    return QStringLiteral("%1|%2|%3|%4|%5|%6|%7")
        .arg(CallRecord::directionName(r.direction), r.number, r.customer)
        .arg(r.started.toMSecsSinceEpoch())
        .arg(r.durationSeconds)
        .arg(CallRecord::endingName(r.ending))
        .arg(r.seen);
}

// With lists of strings QCOMPARE prints the first row that differs, which a bare comparison of
// records would not.
QStringList described(const QList<CallRecord> &records)
{
    QStringList list;
    for (const auto &r : records)
        list << described(r);
    return list;
}

QStringList damagedFiles(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.damaged-*")}, QDir::Files);
}

} // namespace

class CallHistoryTest : public QObject
{
    Q_OBJECT

private slots:
    void keptAcrossOpenings()
    {
        QTemporaryDir folder;
        QStringList before;
        {
            // The block ends the first history before the file is opened again, so the second one
            // has nothing but the file to read from.
            CallHistory history;
            history.open(folder.path(), kCompany, kUser);
            QVERIFY(history.isOpen());
            history.add(call("05321234567", Ending::Answered, Direction::Incoming, "Ayşe Yılmaz", 135));
            history.add(call("05321234567", Ending::Missed));
            history.add(call("202", Ending::NotAnswered, Direction::Outgoing));
            history.add(call("05559876543", Ending::Busy));
            history.add(call("203", Ending::AnsweredElsewhere));
            QCOMPARE(history.rowCount(), 5);
            QCOMPARE(history.records().first().number, QString("203")); // newest first
            // Of the five calls two count as missed: the Missed one and the Busy one. An outgoing
            // call that was not answered and one taken elsewhere do not.
            QCOMPARE(history.missedCount(), 2);
            QCOMPARE(history.unseenMissed(), 2);
            before = described(history.records());
        }
        CallHistory again;
        again.open(folder.path(), kCompany, kUser);
        QCOMPARE(described(again.records()), before);
        QCOMPARE(again.unseenMissed(), 2);

        // Seen in the window: no longer new, now and at the next start.
        again.markMissedSeen();
        QCOMPARE(again.unseenMissed(), 0);
        QCOMPARE(again.missedCount(), 2);
        // Opened while the second history is still open, so the seen mark has to be in the file by
        // now and cannot wait for that history to close.
        CallHistory third;
        third.open(folder.path(), kCompany, kUser);
        QCOMPARE(third.unseenMissed(), 0);
        QCOMPARE(third.missedCount(), 2);
    }

    // Whatever the caller's number and the panel's name hold comes back as
    // it went in, and none of it is read as SQL.
    void textsKeptFaithfully_data()
    {
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("customer");
        QTest::newRow("spaces and plus") << "+90 532 123 45 67" << "Mehmet Öztürk";
        QTest::newRow("emoji") << "05321234567" << "Çiçekçi 🌷 Gül & Oğul";
        QTest::newRow("very long name") << "0850 555 01 00" << QString(5000, QChar(u'ş'));
        QTest::newRow("quotes and SQL") << "1'); DROP TABLE calls;--" << "O'Brien \"Ltd\"; DELETE FROM calls";
        // The NUL stands before the last word, so a text cut at the NUL on its way in or out would
        // lose "son" and fail the comparison.
        QTest::newRow("line breaks and NUL") << "202" << QStringLiteral("Satır\nikinci\tsatır") + QChar(0) + "son";
        QTest::newRow("empty") << "" << "";
    }

    void textsKeptFaithfully()
    {
        QFETCH(QString, number);
        QFETCH(QString, customer);
        QTemporaryDir folder;
        {
            CallHistory history;
            history.open(folder.path(), kCompany, kUser);
            // A plain call goes in first: had a number or name run as SQL and dropped or emptied
            // the table, the count of 2 below would not hold.
            history.add(call("100", Ending::Answered));
            history.add(call(number, Ending::Missed, Direction::Incoming, customer));
        }
        CallHistory again;
        again.open(folder.path(), kCompany, kUser);
        QCOMPARE(again.rowCount(), 2);
        QCOMPARE(again.records().first().number, number);
        QCOMPARE(again.records().first().customer, customer);
        const QModelIndex row = again.index(0);
        // The title is the customer's name, or the number when there is no name. In the "empty"
        // row both are empty, and so is the title.
        QCOMPARE(again.data(row, CallHistory::TitleRole).toString(), customer.isEmpty() ? number : customer);
        QCOMPARE(again.data(row, CallHistory::NumberRole).toString(), number);
    }

    void keepsOnlyTheNewest()
    {
        QTemporaryDir folder;
        constexpr int limit = 5;
        {
            CallHistory history;
            history.open(folder.path(), kCompany, kUser, limit);
            // Eight calls against a limit of 5: numbers 1 to 3 fall out and 8, 7, 6, 5, 4 remain,
            // newest first.
            for (int i = 1; i <= 8; ++i)
                history.add(call(QString::number(i), Ending::Answered));
            QCOMPARE(history.rowCount(), limit);
            QCOMPARE(history.records().first().number, QString("8"));
            QCOMPARE(history.records().last().number, QString("4"));
        }
        // Read with a limit of 1000, so that rows left over in the file would show up here and not
        // be hidden by the same limit of 5.
        CallStore store(QDir(folder.path()).filePath(CallHistory::fileName(kCompany, kUser)), 1000);
        QCOMPARE(store.recent().size(), limit); // the file holds no more either
    }

    void clearEmptiesIt()
    {
        QTemporaryDir folder;
        CallHistory history;
        history.open(folder.path(), kCompany, kUser);
        history.add(call("202", Ending::Missed));
        history.clear();
        QCOMPARE(history.rowCount(), 0);
        QCOMPARE(history.unseenMissed(), 0);
        // The history has to stay usable after clear(). The second one then finds only this call,
        // which shows that the cleared one left the file as well as the list.
        history.add(call("203", Ending::Answered));
        CallHistory again;
        again.open(folder.path(), kCompany, kUser);
        QCOMPARE(described(again.records()), described(history.records()));
        QCOMPARE(again.rowCount(), 1);
    }

    // Each company's user has a file of their own; the user's id (the
    // panel's text) never reaches the path.
    void usersKeptApart()
    {
        QTemporaryDir folder;
        const QString escaping = QStringLiteral("../../etc/x");
        {
            CallHistory a;
            a.open(folder.path(), kCompany, kUser);
            a.add(call("202", Ending::Answered));
            CallHistory other;
            // The same company with another user, while the first user's history is open and
            // already holds a call. It must begin empty, as must the one of the next company
            // below.
            other.open(folder.path(), kCompany, escaping);
            QCOMPARE(other.rowCount(), 0);
            other.add(call("203", Ending::Answered));
            CallHistory otherCompany;
            otherCompany.open(folder.path(), kCompany + 1, kUser);
            QCOMPARE(otherCompany.rowCount(), 0);
            // The file has to lie directly in the test's folder. An id used as it is would lead
            // the path out through its "../" parts.
            QCOMPARE(QFileInfo(other.path()).absolutePath(), QFileInfo(folder.path()).absoluteFilePath());
        }
        // One file for each pair: company 3 with user 12, company 3 with the path-like id, and
        // company 4 with user 12.
        QCOMPARE(QDir(folder.path()).entryList({"*.sqlite"}, QDir::Files).size(), 3);
        CallHistory again;
        again.open(folder.path(), kCompany, kUser);
        QCOMPARE(again.rowCount(), 1);
        QCOMPARE(again.records().first().number, QString("202"));
    }

    void closedKeepsNothing()
    {
        QTemporaryDir folder;
        CallHistory history;
        history.add(call("202", Ending::Missed)); // no one signed in
        QCOMPARE(history.rowCount(), 0);
        history.open(folder.path(), kCompany, kUser);
        history.add(call("203", Ending::Missed));
        history.close();
        QCOMPARE(history.rowCount(), 0);
        QCOMPARE(history.unseenMissed(), 0);
        // Opening again brings back call 203, which close() took from the list but not from the
        // file. The count of 1 also shows that call 202, added before any open(), was not held
        // back and written later.
        history.open(folder.path(), kCompany, kUser);
        QCOMPARE(history.rowCount(), 1);
    }

    // A damaged file is moved aside whole and a new history begins; the
    // log says where the old one went.
    void damagedFileMovedAside_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not a database") << QByteArray("this is no database, just text\n").repeated(200);
        // An SQLite file begins with these 15 characters and a NUL, 16 bytes in all. The NUL is
        // appended on its own because a QByteArray made from a literal stops at it. This row gets
        // past a check of the header alone and has to fail further in.
        QByteArray header("SQLite format 3");
        header.append('\0');
        QTest::newRow("header, then garbage") << header + QByteArray(4096, '\xa5');
    }

    void damagedFileMovedAside()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir folder;
        const QString path = QDir(folder.path()).filePath(CallHistory::fileName(kCompany, kUser));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();

        // Both messages must be announced before open() logs them. An announced message that does
        // not come fails the test, so these lines also check that the two warnings are given.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("call history: .* does not read as a database"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("call history: .* was damaged and is kept as .*\\.damaged-"));
        CallHistory history;
        history.open(folder.path(), kCompany, kUser);
        QVERIFY(history.isOpen());
        QCOMPARE(history.rowCount(), 0);
        history.add(call("202", Ending::Missed));
        QCOMPARE(history.rowCount(), 1);

        const QStringList aside = damagedFiles(folder.path());
        QCOMPARE(aside.size(), 1);
        QFile kept(QDir(folder.path()).filePath(aside.first()));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        // Byte for byte the content written above: the damaged file is neither repaired nor cut
        // short when it is moved.
        QCOMPARE(kept.readAll(), content);

        CallHistory again;
        again.open(folder.path(), kCompany, kUser);
        QCOMPARE(again.rowCount(), 1);
        // Still one file aside, so the second opening took the new history for a sound database
        // and did not move it too.
        QCOMPARE(damagedFiles(folder.path()).size(), 1);
    }

    // Only the owner reads who called whom.
    void fileIsTheUsersAlone()
    {
        QTemporaryDir folder;
        CallHistory history;
        history.open(folder.path(), kCompany, kUser);
        history.add(call("202", Ending::Answered));
        const QFile::Permissions permissions = QFileInfo(history.path()).permissions();
        QVERIFY(permissions & QFile::ReadOwner);
        // Read while the history is open, after a call was written. Group and others may neither
        // read nor write; the execute bits are not looked at.
        QVERIFY(!(permissions & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther)));
    }

    void rowTexts_data()
    {
        QTest::addColumn<CallRecord>("record");
        QTest::addColumn<QString>("detail");
        QTest::newRow("answered in") << call("1", Ending::Answered, Direction::Incoming, {}, 135) << "Gelen · 02:15";
        // Minutes run on past the hour: 3725 seconds are 62 minutes and 5 seconds, shown as 62:05
        // and not as 1:02:05. The row above has 135 seconds, 2 minutes and 15 seconds, with a
        // leading zero.
        QTest::newRow("answered out, long") << call("1", Ending::Answered, Direction::Outgoing, {}, 3725) << "Giden · 62:05";
        QTest::newRow("missed") << call("1", Ending::Missed) << "Cevapsız";
        QTest::newRow("busy") << call("1", Ending::Busy) << "Cevapsız · görüşmedeyken";
        QTest::newRow("declined") << call("1", Ending::Declined) << "Reddedildi";
        QTest::newRow("elsewhere") << call("1", Ending::AnsweredElsewhere) << "Başka yerde cevaplandı";
        QTest::newRow("failed out") << call("1", Ending::Failed, Direction::Outgoing) << "Giden · kurulamadı";
        QTest::newRow("not answered") << call("1", Ending::NotAnswered, Direction::Outgoing) << "Giden · cevaplanmadı";
    }

    void rowTexts()
    {
        QFETCH(CallRecord, record);
        QFETCH(QString, detail);
        QCOMPARE(CallHistory::detailText(record), detail);
    }

    void timeTexts()
    {
        const QDateTime now(QDate(2026, 12, 17), QTime(15, 0));
        QCOMPARE(CallHistory::timeText(QDateTime(QDate(2026, 12, 17), QTime(9, 5)), now), QString("09:05"));
        // Yesterday goes by the calendar day and not by 24 hours: 23:59 is only 15 hours and 1
        // minute before now. Now is passed in, so the results do not hang on the day the test
        // runs.
        QCOMPARE(CallHistory::timeText(QDateTime(QDate(2026, 12, 16), QTime(23, 59)), now), QString("Dün 23:59"));
        QCOMPARE(CallHistory::timeText(QDateTime(QDate(2026, 11, 2), QTime(8, 0)), now), QString("02.11.2026 08:00"));
    }
};

// Runs with a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(CallHistoryTest)
#include "tst_call_history.moc"
