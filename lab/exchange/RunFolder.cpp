/*
 * Guards a working folder so that one live process uses it at a time, with a pid file as the mark
 * of ownership. claim() asks owner() whether the recorded process still runs, clears what a dead
 * one left, and writes its own pid; the destructor removes the folder only after a successful
 * claim. Since pids get reused, both the owner check and the ending of a stray server also compare
 * the program behind the pid.
 */
#include "lab/exchange/RunFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace kavira::lab {

namespace {

QString pidFile(const QString &path)
{
    return path + QStringLiteral("/lab.pid");
}

// The program a live process runs, by its /proc entry.
QString programOf(qint64 pid)
{
    return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
}

// Signal 0 only tests for existence, and EPERM means the process exists but belongs to someone
// else. Requiring a positive pid matters because kill() treats 0 and negative values as process
// groups, and unreadable pid text parses to 0.
bool alive(qint64 pid)
{
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// Kills a process only when it still runs the program named (the pid may have
// been reused since it was written).
void endStray(const QString &pidPath, const QString &program)
{
    QFile file(pidPath);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const qint64 pid = file.readAll().trimmed().toLongLong();
    if (alive(pid) && QFileInfo(programOf(pid)).fileName() == program)
        ::kill(pid_t(pid), SIGTERM);
}

} // namespace

QString RunFolder::defaultPath()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return base + QStringLiteral("/kavira-lab");
}

qint64 RunFolder::owner(const QString &path)
{
    QFile file(pidFile(path));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const qint64 pid = file.readAll().trimmed().toLongLong();
    // Our own pid does not count, so a process never refuses a folder because of itself.
    if (!alive(pid) || pid == QCoreApplication::applicationPid())
        return 0;
    // A reused pid of some other program is no owner.
    const QString program = QFileInfo(programOf(pid)).fileName();
    // If the program cannot be read, the pid is taken as an owner, which refuses the folder rather
    // than wiping one in use. The prefix test also accepts "kavira-lab (deleted)", which Linux
    // shows when the binary was replaced during the run.
    return program.isEmpty() || program.startsWith(QStringLiteral("kavira-lab")) ? pid : 0;
}

// The order matters: the owner check has to come before any cleaning, or a running exchange would
// lose its files.
bool RunFolder::claim(QString &error, QString &note)
{
    const QFileInfo info(m_path);
    if (info.exists() && (!info.isDir() || !info.isWritable())) {
        error = QStringLiteral("çalışma klasörü kullanılamıyor: ") + m_path;
        return false;
    }
    if (const qint64 pid = owner(m_path)) {
        error = QStringLiteral("yerel santral zaten çalışıyor (pid %1, klasör %2); önce onu durdurun").arg(pid).arg(m_path);
        return false;
    }
    if (info.exists() && !QDir(m_path).isEmpty()) {
        // Kamailio dies with its owner; should one have survived, it would
        // still hold its ports.
        endStray(kamailioFolder() + QStringLiteral("/kamailio.pid"), QStringLiteral("kamailio"));
        if (!QDir(m_path).removeRecursively()) {
            error = QStringLiteral("eski çalışma klasörü temizlenemedi: ") + m_path;
            return false;
        }
        note = QStringLiteral("eski çalışma klasörü temizlendi: ") + m_path;
    }
    if (!QDir().mkpath(m_path)) {
        error = QStringLiteral("çalışma klasörü oluşturulamadı: ") + m_path;
        return false;
    }
    QFile::setPermissions(m_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile file(pidFile(m_path));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(QByteArray::number(QCoreApplication::applicationPid()) + '\n') < 0) {
        error = QStringLiteral("pid dosyası yazılamadı: ") + file.fileName();
        return false;
    }
    // Set last, so a refused or failed claim leaves the folder alone on destruction.
    m_claimed = true;
    return true;
}

RunFolder::~RunFolder()
{
    if (m_claimed)
        QDir(m_path).removeRecursively();
}

} // namespace kavira::lab
