// The Debian package made from this build tree: what it installs, what it
// declares, and that the installed application finds its tray plug-in.
#include "mac/MacIntegration.h"
#include "platform/Settings.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <algorithm>

using namespace kavira;

namespace {

const QString appId = QStringLiteral(KAVIRA_APP_ID);

// The outcome of one child process. The code starts at -1, which is also what a crash or a
// time-out gives, so comparing with 0 is the whole success check.
struct Run
{
    int code = -1;
    QString out;
};

Run run(const QString &program, const QStringList &arguments, const QString &folder = {}, int timeoutMs = 120000)
{
    QProcess process;
    // Standard error joins standard output here, so the text printed by a failed check also holds
    // the tool's own error messages.
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!folder.isEmpty())
        process.setWorkingDirectory(folder);
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(3000);
        return {-1, QStringLiteral("timed out")};
    }
    // After a crash exitCode() holds nothing valid, so only a normal exit passes its own code on.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAll())};
}

} // namespace

// Checks one package in steps that share state: initTestCase() fills the members once, and the
// other slots work from them. Qt Test skips those slots when initTestCase() fails, so they can
// rely on an unpacked package and a filled list.
class TestPackage : public QObject
{
    Q_OBJECT

    QTemporaryDir m_out;
    QTemporaryDir m_root;
    QString m_deb;
    QStringList m_files;

private slots:
    void initTestCase()
    {
        // The -B option names the folder for the finished package, here a temporary one that
        // starts empty. That is why exactly one match is expected below: a package from an earlier
        // build cannot be picked up.
        const Run cpack = run(QStringLiteral("cpack"),
                              {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("--config"),
                               QStringLiteral(KAVIRA_BINARY_DIR "/CPackConfig.cmake"), QStringLiteral("-B"), m_out.path()},
                              m_out.path(), 240000);
        QVERIFY2(cpack.code == 0, qPrintable(cpack.out));
        const QStringList debs = QDir(m_out.path()).entryList({QStringLiteral("kavira_*.deb")});
        QCOMPARE(debs.size(), 1);
        m_deb = m_out.filePath(debs.first());
        const Run list = run(QStringLiteral("dpkg-deb"), {QStringLiteral("--fsys-tarfile"), m_deb});
        QCOMPARE(list.code, 0);
        const Run contents = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-c"), m_deb});
        QCOMPARE(contents.code, 0);
        // The path is the last space-separated field of a listing line, which holds as long as no
        // packaged name contains a space. Folders keep their closing slash, and nothingElse()
        // depends on that to tell them from files.
        for (const QString &line : contents.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            m_files << line.section(QLatin1Char(' '), -1).remove(0, 1); // "./usr/..." → "/usr/..."
        // The -x option only unpacks the files: nothing is installed on the machine and no package
        // scripts run. From here m_root stands for the root of an installed system.
        QCOMPARE(run(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), m_deb, m_root.path()}).code, 0);
    }

    void installsTheApplication_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("program") << QStringLiteral("/usr/bin/kavira");
        // The plug-in folder is given relative to the program's folder, while dpkg-deb lists plain
        // paths. cleanPath() resolves the steps up, so /usr/bin/../lib/x would become /usr/lib/x
        // before the comparison.
        QTest::newRow("tray plug-in") << QDir::cleanPath(QStringLiteral("/usr/bin/" KAVIRA_PLUGIN_RELDIR "/KaviraMenu.so"));
        QTest::newRow("desktop entry") << QStringLiteral("/usr/share/applications/%1.desktop").arg(appId);
        QTest::newRow("AppStream") << QStringLiteral("/usr/share/metainfo/%1.metainfo.xml").arg(appId);
        QTest::newRow("D-Bus service") << QStringLiteral("/usr/share/dbus-1/services/%1.service").arg(appId);
        QTest::newRow("scalable icon") << QStringLiteral("/usr/share/icons/hicolor/scalable/apps/%1.svg").arg(appId);
        // The pattern has %1 twice and one arg() fills both, so size 16 gives 16x16; the next
        // arg() then fills %2 with the id.
        for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512})
            QTest::newRow(qPrintable(QStringLiteral("icon %1").arg(size)))
                << QStringLiteral("/usr/share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(appId);
    }

    void installsTheApplication()
    {
        QFETCH(QString, file);
        QVERIFY2(m_files.contains(file), qPrintable(m_files.join(QLatin1Char('\n'))));
    }

    void nothingElse()
    {
        for (const QString &file : std::as_const(m_files)) {
            if (file.endsWith(QLatin1Char('/')))
                continue;
            QVERIFY2(file.startsWith(QLatin1String("/usr/bin/")) || file.startsWith(QLatin1String("/usr/lib/"))
                         || file.startsWith(QLatin1String("/usr/share/")),
                     qPrintable(file));
            QVERIFY2(!file.contains(QLatin1String("tst_")) && !file.contains(QLatin1String("bench")), qPrintable(file));
        }
    }

    // A push starts the installed program by the bus name the connector owns.
    void busStartsTheInstalledProgram()
    {
        QFile service(m_root.filePath(QStringLiteral("usr/share/dbus-1/services/%1.service").arg(appId)));
        QVERIFY(service.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(service.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // The whole list is compared, so an extra key or another order fails too. Blank lines were
        // dropped, so a closing newline does not matter.
        QCOMPARE(lines, (QStringList{QStringLiteral("[D-BUS Service]"), QStringLiteral("Name=") + appId,
                                     QStringLiteral("Exec=/usr/bin/kavira")}));
    }

    // Browsers and mail clients hand tel:, sip: and callto: links to the
    // entry, and the desktop passes them to the running Kavira on the bus
    // name the service file starts it for.
    void entryTakesCallLinks()
    {
        QFile entry(m_root.filePath(QStringLiteral("usr/share/applications/%1.desktop").arg(appId)));
        QVERIFY(entry.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(entry.readAll()).split(QLatin1Char('\n'));
        QVERIFY(lines.contains(QStringLiteral("Exec=kavira %U")));
        QVERIFY(lines.contains(QStringLiteral("DBusActivatable=true")));
        const auto mime = std::find_if(lines.cbegin(), lines.cend(),
                                       [](const QString &line) { return line.startsWith(QLatin1String("MimeType=")); });
        QVERIFY(mime != lines.cend());
        // The value is a list with semicolons, and a closing one leaves an empty part to skip.
        // Comparing whole entries keeps a longer type name from passing for tel or sip.
        const QStringList types = mime->mid(int(qstrlen("MimeType="))).split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (const char *scheme : {"tel", "sip", "callto"})
            QVERIFY2(types.contains(QStringLiteral("x-scheme-handler/") + QLatin1String(scheme)), scheme);
    }

    void iconsAreTheirSize()
    {
        for (int size : {16, 48, 256}) {
            // An icon that is missing or cannot be read gives a null QImage of size 0x0, so the
            // size check catches it. The centre pixel check then rejects a fully transparent
            // picture.
            const QImage icon(m_root.filePath(QStringLiteral("usr/share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(appId)));
            QCOMPARE(icon.size(), QSize(size, size));
            QVERIFY(icon.pixelColor(size / 2, size / 2).alpha() > 0);
        }
    }

    void declaresItsDependencies()
    {
        const Run fields = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), m_deb, QStringLiteral("Package"),
                                                            QStringLiteral("Version"), QStringLiteral("Depends"),
                                                            QStringLiteral("Recommends")});
        QCOMPARE(fields.code, 0);
        QVERIFY2(fields.out.contains(QLatin1String("Package: kavira")), qPrintable(fields.out));
        // Only the start of the version is fixed: with KAVIRA_VERSION at 1.2, a field of 1.2-1
        // would match too.
        QVERIFY2(fields.out.contains(QLatin1String("Version: " KAVIRA_VERSION)), qPrintable(fields.out));
        // Found by the linker, and what it cannot see.
        for (const char *dependency : {"libqt6core6", "libgstreamer1.0-0", "qml6-module-qtquick-controls",
                                       "gstreamer1.0-nice", "gstreamer1.0-plugins-bad"})
            QVERIFY2(fields.out.contains(QLatin1String(dependency)), dependency);
        // A Secret Service provider keeps the password.
        QVERIFY2(fields.out.contains(QLatin1String("Recommends: gnome-keyring")), qPrintable(fields.out));
    }

    void desktopFilesValidate()
    {
        const Run entry = run(QStringLiteral("desktop-file-validate"),
                              {m_root.filePath(QStringLiteral("usr/share/applications/%1.desktop").arg(appId))});
        // desktop-file-validate can print warnings and still exit with 0, so its output must be
        // empty as well.
        QVERIFY2(entry.code == 0 && entry.out.trimmed().isEmpty(), qPrintable(entry.out));
        const Run metainfo = run(QStringLiteral("appstreamcli"),
                                 {QStringLiteral("validate"), QStringLiteral("--no-net"),
                                  m_root.filePath(QStringLiteral("usr/share/metainfo/%1.metainfo.xml").arg(appId))});
        QVERIFY2(metainfo.code == 0, qPrintable(metainfo.out));
    }

    // The installed program looks for its plug-in where the package put it.
    void installedPluginLoads()
    {
        Settings settings(m_out.filePath(QStringLiteral("defaults.ini")));
        MacIntegration bridge({QDir::cleanPath(m_root.filePath(QStringLiteral("usr/bin/" KAVIRA_PLUGIN_RELDIR)))}, settings);
        QObject phone;
        phone.setProperty("phase", QStringLiteral("ready"));
        QWindow window;
        window.setTitle(QStringLiteral("Kavira"));
        bridge.install(phone, &window);
        QVERIFY(bridge.plugin());
        // No size was set on the window here, so both sizes have to come from install().
        QCOMPARE(window.minimumSize(), QSize(360, 560));
        QCOMPARE(window.size(), QSize(420, 690));
    }
};

// QWindow needs a GUI application object, which the guiless main would not create.
QTEST_MAIN(TestPackage)
#include "tst_package.moc"
