/*
 * Builds the private network by moving the process with unshare() and then running the ip tool,
 * whose child processes inherit the new namespace. The steps depend on each other: loopback up, a
 * second interface created, its address set, then that interface brought up. The first step that
 * fails ends enter() with its text. There is no way back to the old namespace, so a failure after
 * unshare() leaves the process in an incomplete one.
 */
#include "PrivateNetwork.h"

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <sched.h>

namespace kavira::interop {

namespace {

QString findIp()
{
    QString path = QStandardPaths::findExecutable(QStringLiteral("ip"));
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(QStringLiteral("ip"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return path;
}

// Runs ip with the arguments; the error text, or nothing on success.
QString ip(const QString &tool, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(tool, arguments);
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(1000);
        return QStringLiteral("ip %1: no answer").arg(arguments.join(u' '));
    }
    // The text starts with the command itself, so it is never empty on failure and callers can
    // test for success with isEmpty().
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("ip %1: %2").arg(arguments.join(u' '), QString::fromLocal8Bit(process.readAll()).trimmed());
    return {};
}

} // namespace

PrivateNetwork PrivateNetwork::enter()
{
    // Looked up before unshare(), so a missing tool leaves the process where it was.
    const QString tool = findIp();
    if (tool.isEmpty())
        return {Result::Failed, QStringLiteral("the ip tool (iproute2) is not installed")};
    if (::unshare(CLONE_NEWNET) != 0) {
        const int error = errno;
        const QString why = QString::fromLocal8Bit(std::strerror(error));
        // These mean that the kernel or the user's rights rule a namespace out; the tests skip on
        // this result, while Failed makes them fail.
        if (error == EPERM || error == EINVAL || error == ENOSYS || error == EACCES)
            return {Result::NotPermitted, QStringLiteral("a private network namespace is not permitted here (unshare: %1)").arg(why)};
        return {Result::Failed, QStringLiteral("unshare: ") + why};
    }
    if (QString error = ip(tool, {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")});
        !error.isEmpty())
        return {Result::Failed, error};
    // Some kernels lack the dummy type; a veth pair (both ends in here) does as well.
    const QString name = QStringLiteral("kvi0");
    // Any error here leads to the veth attempt, and its text is dropped; if veth fails too, that
    // error is the one reported.
    if (!ip(tool, {QStringLiteral("link"), QStringLiteral("add"), name, QStringLiteral("type"), QStringLiteral("dummy")}).isEmpty()) {
        const QString peer = QStringLiteral("kvi1");
        if (QString error = ip(tool, {QStringLiteral("link"), QStringLiteral("add"), name, QStringLiteral("type"),
                                      QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"), peer});
            !error.isEmpty())
            return {Result::Failed, error};
        // A veth end has no carrier until its peer is up as well.
        if (QString error = ip(tool, {QStringLiteral("link"), QStringLiteral("set"), peer, QStringLiteral("up")}); !error.isEmpty())
            return {Result::Failed, error};
    }
    if (QString error = ip(tool, {QStringLiteral("addr"), QStringLiteral("add"), QLatin1String(address) + QStringLiteral("/24"),
                                  QStringLiteral("dev"), name});
        !error.isEmpty())
        return {Result::Failed, error};
    if (QString error = ip(tool, {QStringLiteral("link"), QStringLiteral("set"), name, QStringLiteral("up")}); !error.isEmpty())
        return {Result::Failed, error};
    return {Result::Ready, {}};
}

} // namespace kavira::interop
