#include "platform/LibSecretStore.h"

#include <QDir>
#include <QProcess>
#include <QTimer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/types.h>

using namespace kavira;

// The Secret Service layer against a real gnome-keyring on a private session
// bus, and its behaviour when no secret service answers at all.
class SecretStoreTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable("dbus-daemon").isEmpty()
            || QStandardPaths::findExecutable("gnome-keyring-daemon").isEmpty())
            QSKIP("dbus-daemon or gnome-keyring-daemon missing");
        QVERIFY(home.isValid());
        qputenv("HOME", home.path().toUtf8());
        QVERIFY(QDir().mkpath(home.path() + "/data/keyrings"));
        qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
        qputenv("XDG_RUNTIME_DIR", home.path().toUtf8());

        bus.setProgram("dbus-daemon");
        bus.setArguments({"--session", "--nofork", "--print-address=1"});
        bus.start();
        QVERIFY(bus.waitForStarted());
        QTRY_VERIFY(bus.canReadLine());
        const QByteArray address = bus.readLine().trimmed();
        QVERIFY(address.startsWith("unix:"));
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);

        keyring.setProgram("gnome-keyring-daemon");
        keyring.setArguments({"--unlock", "--foreground", "--components=secrets"});
        keyring.start();
        QVERIFY(keyring.waitForStarted());
        // A throw-away password makes and unlocks a new login keyring.
        keyring.write("kavira-test");
        keyring.closeWriteChannel();
        QTest::qWait(500);
    }

    void cleanupTestCase()
    {
        for (QProcess *process : {&keyring, &bus}) {
            process->terminate();
            if (!process->waitForFinished(3000))
                process->kill();
        }
    }

    void writeReadReplaceRemove()
    {
        const QString service = "tr.com.santral.kavira.test";
        // What the keyring itself holds, read by a store with nothing queued.
        const auto stored = [&service](const QString &account) { return LibSecretStore(service).read(account); };
        LibSecretStore store(service);
        QCOMPARE(store.read("cookies"), std::nullopt);
        const QByteArray jar = R"([{"Name":"sid","Value":"ş\u0000x"}])";
        store.write("cookies", jar);
        QVERIFY(store.waitUntilIdle(std::chrono::seconds(20)));
        QCOMPARE(stored("cookies"), std::optional<QByteArray>(jar));
        store.write("cookies", "[]");
        QVERIFY(store.waitUntilIdle(std::chrono::seconds(20)));
        QCOMPARE(stored("cookies"), std::optional<QByteArray>("[]"));
        QCOMPARE(LibSecretStore("another.service").read("cookies"), std::nullopt);
        store.remove("cookies");
        QVERIFY(store.waitUntilIdle(std::chrono::seconds(20)));
        QCOMPARE(stored("cookies"), std::nullopt);
    }

    // A keyring that does not answer (locked, waiting for the user) holds up
    // no caller; what was queued meanwhile lands once it answers, newest
    // value per item, without a write for every value in between.
    void frozenKeyringHoldsNobodyUp()
    {
        const QString service = "tr.com.santral.kavira.frozen";
        LibSecretStore store(service);
        store.write("cookies", "A");
        store.write("other", "kept");
        QVERIFY(store.waitUntilIdle(std::chrono::seconds(20)));
        const int changesBefore = store.keyringChanges();

        const pid_t keyringPid = static_cast<pid_t>(keyring.processId());
        QCOMPARE(::kill(keyringPid, SIGSTOP), 0);
        auto resume = qScopeGuard([keyringPid] { ::kill(keyringPid, SIGCONT); });

        // The event loop keeps turning while the keyring is frozen.
        int ticks = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
        ticker.start(10);
        store.write("cookies", "B");
        store.write("cookies", "C");
        store.remove("cookies");
        store.write("cookies", "D");
        store.write("other", "gone");
        store.remove("other"); // a removal after a write wins
        QTRY_VERIFY(ticks >= 3);
        QVERIFY(store.busy());
        // Reads see what is about to be stored, without the keyring.
        QCOMPARE(store.read("cookies"), std::optional<QByteArray>("D"));
        QCOMPARE(store.read("other"), std::nullopt);

        resume.dismiss();
        QCOMPARE(::kill(keyringPid, SIGCONT), 0);
        QVERIFY(store.waitUntilIdle(std::chrono::seconds(20)));
        // At most the one change in flight when the keyring froze, then the
        // newest of each item.
        QVERIFY2(store.keyringChanges() - changesBefore <= 3, qPrintable(QString::number(store.keyringChanges())));
        LibSecretStore fresh(service);
        QCOMPARE(fresh.read("cookies"), std::optional<QByteArray>("D"));
        QCOMPARE(fresh.read("other"), std::nullopt);
    }

    // Changes still queued when the store goes away are not lost.
    void queuedChangesLandAtShutdown()
    {
        const QString service = "tr.com.santral.kavira.shutdown";
        {
            LibSecretStore store(service);
            for (int i = 0; i < 20; ++i)
                store.write("cookies", QByteArray::number(i));
        }
        LibSecretStore fresh(service);
        QCOMPARE(fresh.read("cookies"), std::optional<QByteArray>("19"));
    }

private:
    QTemporaryDir home;
    QProcess bus;
    QProcess keyring;
};

QTEST_GUILESS_MAIN(SecretStoreTest)
#include "tst_secretstore.moc"
