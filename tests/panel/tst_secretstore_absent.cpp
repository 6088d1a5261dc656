/*
 * Runs the secret store with a session bus address that leads nowhere and checks that a written
 * secret can neither be read back nor found on disk. The setup points the home and XDG folders
 * into one temporary folder before the store is made, so the scan at the end covers them all.
 */
#include "platform/LibSecretStore.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace kavira;

// Without any secret service the store holds nothing and drops writes
// quietly: the secret never lands in a file instead.
class SecretStoreAbsentTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        // Every place a fallback could write to lies inside the test's folder.
        qputenv("HOME", home.path().toUtf8());
        for (const char *name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
            const QString path = home.path() + "/" + QString::fromLatin1(name).toLower();
            QVERIFY(QDir().mkpath(path));
            qputenv(name, path.toUtf8());
        }
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kavira-bus");
    }

    void nothingIsKept()
    {
        // An unusual text, so that a hit in the scan points to the store.
        const QByteArray secret = "sid=kavira-absent-store-marker-7f3a";
        LibSecretStore store("tr.com.santral.kavira.test");
        store.write("cookies", secret);
        QVERIFY(store.waitUntilIdle(std::chrono::seconds(20)));
        QCOMPARE(store.read("cookies"), std::nullopt);
        store.remove("cookies");
        QVERIFY(store.waitUntilIdle(std::chrono::seconds(20)));
        QCOMPARE(store.read("cookies"), std::nullopt);

        QStringList holding;
        // Hidden files and subfolders count too: a fallback could be a dot file deep in a data
        // folder.
        QDirIterator files(home.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(secret))
                holding.append(file.fileName());
        }
        QVERIFY2(holding.isEmpty(), qPrintable(holding.join(", ")));
    }

private:
    QTemporaryDir home;
};

QTEST_GUILESS_MAIN(SecretStoreAbsentTest)
#include "tst_secretstore_absent.moc"
