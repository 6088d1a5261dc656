/*
 * Runs rtpengine as a child process and finds out when it is ready for use. start() locates the
 * program, picks a control port, launches the relay and pings that port until a reply comes, the
 * process ends or ten seconds pass. Output gathers in m_log, which both log() and stop() fill, so
 * the text outlives the process. A failed start leaves its reason in m_error and no process
 * behind.
 */
#include "MediaRelay.h"

#include <QDeadlineTimer>
#include <QStandardPaths>
#include <QThread>
#include <QUdpSocket>

#include <csignal>
#include <sys/prctl.h>

namespace kavira::interop {

namespace {

QString findRelay()
{
    QString path = QStandardPaths::findExecutable(QStringLiteral("rtpengine"));
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(QStringLiteral("rtpengine"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    return path;
}

// Port 0 lets the kernel choose; the probe gives the port back when it goes out of scope, so the
// relay can bind it. 0 means none was found.
quint16 freeUdpPort()
{
    QUdpSocket probe;
    return probe.bind(QHostAddress::LocalHost, 0) ? probe.localPort() : 0;
}

} // namespace

MediaRelay::~MediaRelay()
{
    stop();
}

bool MediaRelay::start(const QString &mediaAddress)
{
    stop();
    m_error.clear();
    const QString program = findRelay();
    if (program.isEmpty()) {
        m_error = QStringLiteral("rtpengine is not installed (Debian package rtpengine-daemon)");
        return false;
    }
    m_controlPort = freeUdpPort();
    if (m_controlPort == 0) {
        m_error = QStringLiteral("no free UDP port for the relay's control");
        return false;
    }
    m_log.clear();
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // Runs in the child before exec, so the relay gets SIGTERM even if the test dies without
    // running any destructor.
    m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // No configuration file (the package's would name other interfaces), no
    // kernel forwarding: everything in userspace, on the given address only.
    m_process->start(program, {QStringLiteral("--config-file=none"), QStringLiteral("--foreground"),
                               QStringLiteral("--log-stderr"), QStringLiteral("--table=-1"),
                               QStringLiteral("--interface=") + mediaAddress,
                               QStringLiteral("--listen-ng=127.0.0.1:%1").arg(m_controlPort),
                               QStringLiteral("--port-min=40000"), QStringLiteral("--port-max=40999"),
                               QStringLiteral("--log-level=6")});
    if (!m_process->waitForStarted(5000)) {
        m_error = QStringLiteral("rtpengine did not start: ") + m_process->errorString();
        m_process.reset();
        return false;
    }
    // An unanswered round takes about 400 ms (300 waiting, 100 pausing), so some 25 pings fit. A
    // relay that exits early ends the loop at once.
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && m_process->state() == QProcess::Running) {
        if (answersPing())
            return true;
        QThread::msleep(100);
    }
    m_error = QStringLiteral("rtpengine did not answer on its control port:\n") + log();
    stop();
    return false;
}

bool MediaRelay::answersPing() const
{
    QUdpSocket socket;
    // The ng protocol: a cookie, a space and a bencoded dictionary.
    socket.writeDatagram(QByteArrayLiteral("kv1 d7:command4:pinge"), QHostAddress::LocalHost, m_controlPort);
    if (!socket.waitForReadyRead(300))
        return false;
    QByteArray reply(int(socket.pendingDatagramSize()), '\0');
    socket.readDatagram(reply.data(), reply.size());
    // The reply repeats the cookie before its dictionary, so a search for the word is enough.
    return reply.contains("pong");
}

void MediaRelay::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(2000);
        }
    }
    // Takes what is left of the output before the QProcess goes, so that log() still works after
    // stop().
    m_log += m_process->readAll();
    m_process.reset();
}

QString MediaRelay::log() const
{
    if (m_process)
        m_log += m_process->readAll();
    return QString::fromUtf8(m_log.right(8000));
}

} // namespace kavira::interop
