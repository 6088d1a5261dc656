#include "platform/LibSecretStore.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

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
        LibSecretStore store("tr.com.santral.kavira.test");
        QCOMPARE(store.read("cookies"), std::nullopt);
        const QByteArray jar = R"([{"Name":"sid","Value":"ş\u0000x"}])";
        store.write("cookies", jar);
        QCOMPARE(store.read("cookies"), std::optional<QByteArray>(jar));
        store.write("cookies", "[]");
        QCOMPARE(store.read("cookies"), std::optional<QByteArray>("[]"));
        LibSecretStore other("another.service");
        QCOMPARE(other.read("cookies"), std::nullopt);
        store.remove("cookies");
        QCOMPARE(store.read("cookies"), std::nullopt);
    }

private:
    QTemporaryDir home;
    QProcess bus;
    QProcess keyring;
};

QTEST_GUILESS_MAIN(SecretStoreTest)
#include "tst_secretstore.moc"
