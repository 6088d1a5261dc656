// The login entry the tray menu turns on and off, in a folder of the test's
// own: what the desktop reads from it, and what the user did to it.
#include "platform/Autostart.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace kavira;

namespace {

const QString appID = QStringLiteral("tr.com.santral.Kavira");

QString read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void write(const QString &path, const QString &text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
}

} // namespace

class AutostartTest : public QObject
{
    Q_OBJECT

private slots:
    // Written, read back, validated as the desktop's tools do, and removed;
    // the program's path survives the entry's quoting rules.
    void onAndOff_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("exec");
        QTest::newRow("installed") << "/usr/bin/kavira" << "Exec=\"/usr/bin/kavira\" --hidden";
        QTest::newRow("spaces") << "/home/ayşe/Kavira Uygulama/kavira" << "Exec=\"/home/ayşe/Kavira Uygulama/kavira\" --hidden";
        // Inside the quotes " ` $ and the backslash take a backslash, then every backslash
        // is doubled as in any string value, and % is doubled for Exec.
        QTest::newRow("reserved characters") << "/opt/a$b\"c`d\\e%f/kavira"
                                             << "Exec=\"/opt/a\\\\$b\\\\\"c\\\\`d\\\\\\\\e%%f/kavira\" --hidden";
    }
    void onAndOff()
    {
        QFETCH(QString, program);
        QFETCH(QString, exec);
        QTemporaryDir home;
        const QString folder = home.filePath(QStringLiteral("config/autostart"));
        Autostart autostart(folder, appID, program);
        QVERIFY(!autostart.isEnabled());
        QVERIFY(autostart.setEnabled(true)); // the folder is made
        QVERIFY(autostart.isEnabled());
        QCOMPARE(autostart.path(), folder + QStringLiteral("/tr.com.santral.Kavira.desktop"));
        const QStringList lines = read(autostart.path()).split(QLatin1Char('\n'));
        QVERIFY2(lines.contains(exec), qPrintable(lines.join(QLatin1Char('\n'))));
        if (const QString validate = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate")); !validate.isEmpty()) {
            QProcess check;
            check.start(validate, {autostart.path()});
            QVERIFY(check.waitForFinished(10000));
            const QString said = QString::fromUtf8(check.readAllStandardOutput() + check.readAllStandardError());
            QVERIFY2(check.exitCode() == 0 && said.trimmed().isEmpty(), qPrintable(said));
        }
        QVERIFY(autostart.setEnabled(true)); // again: the same entry
        QVERIFY(autostart.setEnabled(false));
        QVERIFY(!QFile::exists(autostart.path()));
        QVERIFY(!autostart.isEnabled());
        QVERIFY(autostart.setEnabled(false)); // nothing to remove is no failure
    }

    // The user turned the entry off in the desktop's settings: it reads as
    // off, and turning it on from the tray writes ours over it.
    void turnedOffByTheDesktop_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("hidden") << "[Desktop Entry]\nType=Application\nExec=kavira\nHidden=true\n" << false;
        QTest::newRow("GNOME off") << "[Desktop Entry]\nExec=kavira\nX-GNOME-Autostart-enabled=false\n" << false;
        QTest::newRow("GNOME on") << "[Desktop Entry]\nExec=kavira\nX-GNOME-Autostart-enabled=true\n" << true;
        QTest::newRow("hidden in another group") << "[Desktop Entry]\nExec=kavira\n[Desktop Action x]\nHidden=true\n" << true;
    }
    void turnedOffByTheDesktop()
    {
        QFETCH(QString, entry);
        QFETCH(bool, enabled);
        QTemporaryDir home;
        Autostart autostart(home.path(), appID, QStringLiteral("/usr/bin/kavira"));
        write(autostart.path(), entry);
        QCOMPARE(autostart.isEnabled(), enabled);
        QVERIFY(autostart.setEnabled(true));
        QVERIFY(autostart.isEnabled());
        QCOMPARE(read(autostart.path()), autostart.entry());
    }

    // A folder that cannot be made: the failure is reported, nothing claims
    // the entry is on.
    void folderCannotBeMade()
    {
        QTemporaryDir home;
        write(home.filePath(QStringLiteral("autostart")), QStringLiteral("a file where the folder goes"));
        Autostart autostart(home.filePath(QStringLiteral("autostart")), appID, QStringLiteral("/usr/bin/kavira"));
        QVERIFY(!autostart.setEnabled(true));
        QVERIFY(!autostart.isEnabled());
    }
};

QTEST_GUILESS_MAIN(AutostartTest)
#include "tst_autostart.moc"
