/*
 * Measures the CPU two baresip processes use while they talk to each other through the lab's
 * Kamailio. baresipCall starts the answering phone first, waits for its registration, then starts
 * the calling one with a dial command. It follows both through the text they print, which Baresip
 * collects and waitFor searches. Once both report an encrypted call, two readings of each
 * process's CPU time around the talk give the cost. The destructor stops the children on every
 * return.
 */
#include "benchmarks/BaresipPair.h"

#include "tests/support/lab/Kamailio.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <memory>
#include <sys/prctl.h>
#include <unistd.h>

namespace kavira::bench {

namespace {

// Used for the module_path of the configuration and by baresipMissing, so the check looks where
// the process will load from.
const QString moduleDir = QStringLiteral("/usr/lib/baresip/modules");

void idle(int seconds)
{
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
}

// One baresip process with a configuration folder of its own.
class Baresip
{
public:
    Baresip() = default;
    Baresip(const Baresip &) = delete;
    Baresip &operator=(const Baresip &) = delete;
    // Runs before the members are destroyed, so the process is told to end while its configuration
    // folder still exists.
    ~Baresip() { stop(); }

    // Writes the configuration, then launches the process. True means only that it is running;
    // registration and calls are followed with waitFor. On false, *error holds the reason, so
    // error must not be null.
    bool start(double frequency, const QString &account, const QStringList &commands, QString *error)
    {
        if (!m_dir.isValid()) {
            *error = QStringLiteral("no folder for baresip");
            return false;
        }
        // RTP ports below the kernel's ephemeral range, where the WebRTC
        // agents and the other tests' relays take none.
        const QString config = QStringLiteral(
                                   "poll_method epoll\n"
                                   "sip_listen 127.0.0.1:0\n"
                                   "rtp_ports 31000-31999\n"
                                   "audio_source ausine,%1\n"
                                   // ausine makes 48 kHz stereo only; the encoder gets it as mono.
                                   "ausrc_srate 48000\n"
                                   "ausrc_channels 2\n"
                                   // No sound card: the player is a bridge end nothing reads.
                                   "audio_player aubridge,speaker\n"
                                   "audio_alert aubridge,alert\n"
                                   "module_path %2\n"
                                   "module opus.so\n"
                                   "module ausine.so\n"
                                   "module aubridge.so\n"
                                   "module dtls_srtp.so\n"
                                   "module_app account.so\n"
                                   "module_app menu.so\n"
                                   "opus_stereo no\n"
                                   "opus_sprop_stereo no\n"
                                   "opus_bitrate 64000\n"
                                   "statmode_default off\n")
                                   .arg(frequency)
                                   .arg(moduleDir);
        QFile configFile(QDir(m_dir.path()).filePath(QStringLiteral("config")));
        QFile accountsFile(QDir(m_dir.path()).filePath(QStringLiteral("accounts")));
        if (!configFile.open(QIODevice::WriteOnly) || configFile.write(config.toUtf8()) < 0
            || !accountsFile.open(QIODevice::WriteOnly) || accountsFile.write(account.toUtf8() + '\n') < 0) {
            *error = QStringLiteral("cannot write baresip's configuration");
            return false;
        }
        // Closing flushes QFile's buffer; baresip could otherwise read files that are still
        // incomplete.
        configFile.close();
        accountsFile.close();
        // -n: the only network address it uses is the loopback's.
        QStringList arguments{QStringLiteral("-f"), m_dir.path(), QStringLiteral("-n"), QStringLiteral("127.0.0.1")};
        // Each command is one argument of its own, so the space in "/dial sip:..." needs no
        // quoting.
        for (const QString &command : commands)
            arguments << QStringLiteral("-e") << command;
        // With both channels merged, log() sees what baresip prints to stderr as well as to
        // stdout.
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        // Runs in the child between fork and exec. The kernel then sends it SIGTERM when the
        // thread that started it ends, so a crashed benchmark leaves no baresip behind.
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_process.start(QStandardPaths::findExecutable(QStringLiteral("baresip")), arguments);
        if (!m_process.waitForStarted(5000)) {
            *error = QStringLiteral("baresip did not start: ") + m_process.errorString();
            return false;
        }
        return true;
    }

    // Waits until baresip printed the text; false when it did not in time
    // or ended.
    bool waitFor(const QString &text, int timeoutMs)
    {
        // The whole log is searched, so text printed before this call counts too, and two waits
        // may name texts in either order. The log is read before the state is tested, so what is
        // already in it still counts after the process has ended.
        const QDeadlineTimer deadline(timeoutMs);
        while (!log().contains(text)) {
            if (deadline.hasExpired() || m_process.state() != QProcess::Running)
                return false;
            m_process.waitForReadyRead(50);
        }
        return true;
    }

    // readAll empties the process's buffer, so the output is added up in m_log; otherwise a later
    // search would miss earlier lines.
    QString log()
    {
        m_log += m_process.readAll();
        return QString::fromUtf8(m_log);
    }

    // User and system time of all its threads, from /proc/<pid>/stat.
    [[nodiscard]] std::optional<double> cpuSeconds() const
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(m_process.processId()));
        if (m_process.state() != QProcess::Running || !stat.open(QIODevice::ReadOnly))
            return std::nullopt;
        // The cut starts two characters after the last ')', at field 3, the state. Index 11 is
        // therefore field 14 (user time) and index 12 field 15 (system time), both in clock ticks:
        // 250 + 50 ticks at 100 per second are 3.0 s.
        const QByteArray text = stat.readAll();
        // The name in parentheses may hold spaces; fields 14 and 15 follow it.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13)
            return std::nullopt;
        return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
    }

    // Asks with SIGTERM first and kills after 5 s. Does nothing when no process runs, so it may be
    // called again.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QByteArray m_log;
};

// The caller's line ends at mediaenc=dtls_srtp; the callee's goes on with ;answermode=auto,
// without which nobody would pick up.
QString accountLine(const testlab::Kamailio &lab, const BaresipUser &user, bool answers)
{
    return QStringLiteral("<sip:%1@127.0.0.1:%2;transport=udp>;auth_pass=%3;regint=300;mediaenc=dtls_srtp%4")
        .arg(user.name)
        .arg(lab.udpPort())
        .arg(user.password, answers ? QStringLiteral(";answermode=auto") : QString());
}

// baresip names the addresses it found; anything but the loopback's would
// put another address into its SDP.
bool onLoopbackOnly(Baresip &phone)
{
    const QString log = phone.log();
    const qsizetype at = log.indexOf(QLatin1String("Local network address:"));
    if (at < 0)
        return false;
    // simplified() evens out the spacing, and the comparison takes the whole line, so a second
    // address on it gives false.
    const QString line = log.mid(at, log.indexOf(u'\n', at) - at).simplified();
    return line == QLatin1String("Local network address: IPv4=lo|127.0.0.1");
}

} // namespace

// An empty string means nothing is missing. The modules listed here are the ones start() puts into
// the configuration; a module added there belongs here too.
QString baresipMissing()
{
    if (QStandardPaths::findExecutable(QStringLiteral("baresip")).isEmpty())
        return QStringLiteral("baresip is not installed (Debian package baresip-core)");
    for (const char *module : {"opus.so", "ausine.so", "aubridge.so", "dtls_srtp.so", "account.so", "menu.so"})
        if (!QFileInfo::exists(QDir(moduleDir).filePath(QLatin1String(module))))
            return QStringLiteral("baresip has no module %1").arg(QLatin1String(module));
    return {};
}

std::optional<BaresipCost> baresipCall(const testlab::Kamailio &lab, const BaresipUser &caller,
                                       const BaresipUser &callee, int seconds, QString *error)
{
    if (lab.udpPort() == 0) {
        *error = QStringLiteral("the lab Kamailio has no UDP listener");
        return std::nullopt;
    }
    const QString registered = QStringLiteral("200 OK");
    const QString established = QStringLiteral("Call established");
    const QString secured = QStringLiteral("DTLS-SRTP complete (audio/RTP)");
    // Destroyed in reverse order: the calling phone is stopped first, then the answering one.
    Baresip answering, calling;
    // The callee has to be registered before the caller exists, because the caller is given its
    // dial command at start.
    if (!answering.start(440.0, accountLine(lab, callee, true), {}, error))
        return std::nullopt;
    if (!answering.waitFor(registered, 10000) || !onLoopbackOnly(answering)) {
        *error = QStringLiteral("the answering baresip did not register on 127.0.0.1 alone:\n") + answering.log().right(3000);
        return std::nullopt;
    }
    const QString dial = QStringLiteral("/dial sip:%1@127.0.0.1:%2").arg(callee.name).arg(lab.udpPort());
    if (!calling.start(660.0, accountLine(lab, caller, false), {dial}, error))
        return std::nullopt;
    // Each text has its own 15 s per phone, so this can take up to a minute before it gives up.
    for (Baresip *phone : {&calling, &answering})
        if (!phone->waitFor(established, 15000) || !phone->waitFor(secured, 15000) || !onLoopbackOnly(*phone)) {
            *error = QStringLiteral("no DTLS-SRTP call between the baresip processes:\n") + phone->log().right(3000);
            return std::nullopt;
        }
    // The audio starts once DTLS-SRTP is done; a second for it to settle.
    // The waits keep this process's event loop running for whoever else
    // lives in it.
    idle(1);
    // These are totals since each process started; the difference leaves out start-up,
    // registration and the handshake.
    const auto callerStart = calling.cpuSeconds();
    const auto calleeStart = answering.cpuSeconds();
    idle(seconds);
    const auto callerEnd = calling.cpuSeconds();
    const auto calleeEnd = answering.cpuSeconds();
    if (!callerStart || !calleeStart || !callerEnd || !calleeEnd) {
        *error = QStringLiteral("a baresip process ended during the call:\n") + calling.log().right(2000)
                 + answering.log().right(2000);
        return std::nullopt;
    }
    // 1.5 s of CPU over a 30 s talk is 100 * 1.5 / 30 = 5 %. seconds is the divisor and must be
    // above 0.
    return BaresipCost{100.0 * (*callerEnd - *callerStart) / seconds, 100.0 * (*calleeEnd - *calleeStart) / seconds};
}

} // namespace kavira::bench
