/*
 * Runs a Kamailio SIP server as a child process and queries it through its control socket. A start
 * picks free ports, writes them into the configuration made from a built-in template, launches the
 * program and succeeds only once the control socket file exists and both WebSocket ports accept
 * connections. Ports and run folder stay in the object after a stop, so a restart comes back at
 * the same URLs. Starting, stopping and querying block the calling thread while they wait. Without
 * a running server, queries give an empty result or -1.
 */
#include "lab/exchange/Kamailio.h"

#include <QDir>
#include <QFileInfo>

#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>

namespace kavira::lab {

namespace {

// Binding to port 0 lets the system choose. The probe closes on return, so the port is only likely
// to be free afterwards, and two calls in a row may give the same one. 0 means failure.
quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

quint16 freeUdpPort(const QString &address)
{
    QUdpSocket probe;
    if (!probe.bind(QHostAddress(address), 0))
        return 0;
    return probe.localPort();
}

QString findTool(const QString &name)
{
    QString path = QStandardPaths::findExecutable(name);
    // The server's programs often live in sbin folders, which an ordinary user's PATH may leave
    // out.
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
    return path;
}

// Names and passwords go into the configuration text; keep them plain.
bool plain(const QString &text)
{
    // Quotes, spaces, backslashes and "@" do not match, and neither does an empty text, since at
    // least one character is required.
    static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9_.+-]+$"));
    return allowed.match(text).hasMatch();
}

} // namespace

Kamailio::Kamailio(QString certsDir, QString runDir)
    : m_certsDir(std::move(certsDir)), m_runDir(std::move(runDir))
{
}

QString Kamailio::binary()
{
    // KAVIRA_KAMAILIO names another build of the server.
    const QString chosen = qEnvironmentVariable("KAVIRA_KAMAILIO");
    // A chosen program that is not executable gives an empty path; there is no fallback to the
    // installed one, so a mistyped setting shows up as a failed start.
    if (!chosen.isEmpty())
        return QFileInfo(chosen).isExecutable() ? QFileInfo(chosen).absoluteFilePath() : QString();
    return findTool(QStringLiteral("kamailio"));
}

qint64 Kamailio::pid() const
{
    return isRunning() ? m_process->processId() : 0;
}

Kamailio::~Kamailio()
{
    stop();
}

QUrl Kamailio::wsUrl() const
{
    return QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(m_wsPort));
}

QUrl Kamailio::wssUrl() const
{
    return QUrl(QStringLiteral("wss://127.0.0.1:%1").arg(m_wssPort));
}

QJsonObject Kamailio::credentials(const QString &user, bool secure) const
{
    // A user outside the configured list gets the shared caller password, the one writeConfig()
    // accepts for names of 2 to 15 digits.
    return QJsonObject{
        {QStringLiteral("sip_username"), user},
        {QStringLiteral("sip_domain"), domain()},
        {QStringLiteral("sip_password"), m_config.users.contains(user) ? m_config.users.value(user) : m_numberPassword},
        {QStringLiteral("websocket_url"), (secure ? wssUrl() : wsUrl()).toString()},
    };
}

bool Kamailio::writeConfig()
{
    QFile templateFile(QStringLiteral(":/kavira-lab/kamailio.cfg"));
    if (!templateFile.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("cannot read the built-in kamailio.cfg");
        return false;
    }
    QString text = QString::fromUtf8(templateFile.readAll());

    QString passwords;
    // Callers first: a listed user's own password below takes precedence.
    if (!m_numberPassword.isEmpty()) {
        if (!plain(m_numberPassword)) {
            m_error = QStringLiteral("the caller password must be plain");
            return false;
        }
        passwords += QStringLiteral("\tif ($au =~ \"^[0-9]{2,15}$\") { $var(password) = \"%1\"; }\n").arg(m_numberPassword);
    }
    // Each user becomes one more "if" line that overwrites the password variable, so the last
    // match wins. If 2001 is listed, the caller rule sets the shared password first and the line
    // for 2001 then replaces it.
    for (auto it = m_config.users.cbegin(); it != m_config.users.cend(); ++it) {
        if (!plain(it.key()) || !plain(it.value())) {
            m_error = QStringLiteral("user names and passwords must be plain: ") + it.key();
            return false;
        }
        passwords += QStringLiteral("\tif ($au == \"%1\") { $var(password) = \"%2\"; }\n").arg(it.key(), it.value());
    }
    const QString &certs = m_certsDir;
    text.replace(QLatin1String("@WS_PORT@"), QString::number(m_wsPort));
    text.replace(QLatin1String("@WSS_PORT@"), QString::number(m_wssPort));
    text.replace(QLatin1String("@RUN_DIR@"), m_runDir);
    text.replace(QLatin1String("@CERT_FILE@"), certs + QStringLiteral("/server.pem"));
    text.replace(QLatin1String("@KEY_FILE@"), certs + QStringLiteral("/server.key"));
    // Replacements run one after another over the whole text. Names and passwords cannot hold "@",
    // so the ones inserted here cannot form a placeholder for the two steps below.
    text.replace(QLatin1String("@PASSWORDS@"), passwords);
    text.replace(QLatin1String("@UDP_LISTEN@"), QStringLiteral("%1:%2").arg(m_udpAddress).arg(m_udpPort));
    text.replace(QLatin1String("@RTPENGINE_SOCK@"), QStringLiteral("udp:127.0.0.1:%1").arg(m_rtpenginePort));

    QFile out(QDir(m_runDir).filePath(QStringLiteral("kamailio.cfg")));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(text.toUtf8()) < 0) {
        m_error = QStringLiteral("cannot write the configuration");
        return false;
    }
    return true;
}

bool Kamailio::start(const Config &config)
{
    // A port found free may be taken by another server starting at the same
    // moment, before ours binds it: ports we picked are picked again.
    const bool pickedPorts = m_wsPort == 0;
    // Noted before the first attempt, because startOnce() fills the ports in and a picked port
    // then looks like a given one.
    const bool pickedUdp = m_udpPort == 0;
    constexpr int attempts = 3;
    for (int attempt = 1;; ++attempt) {
        if (startOnce(config))
            return true;
        // Ports that were already set, by a caller or an earlier start, are kept, and one failure
        // is final. A missing program ends the loop too, as other ports would not help.
        if (!pickedPorts || attempt == attempts || binary().isEmpty())
            return false;
        // Zero makes startOnce() pick again; it looks at the WebSocket port alone to decide for
        // both, so the two are reset together.
        m_wsPort = m_wssPort = 0;
        if (pickedUdp)
            m_udpPort = 0;
    }
}

bool Kamailio::startOnce(const Config &config)
{
    // The old server must be gone before its configuration is overwritten and its ports are used
    // again.
    stop();
    m_config = config;
    m_error.clear();
    if (m_runDir.isEmpty()) {
        // The member keeps the temporary folder alive, as it is deleted along with its
        // QTemporaryDir. Later starts find m_runDir set and use the same folder.
        m_tempDir = std::make_unique<QTemporaryDir>();
        if (!m_tempDir->isValid()) {
            m_error = QStringLiteral("no temporary folder");
            return false;
        }
        m_runDir = m_tempDir->path();
    }
    if (!QDir().mkpath(m_runDir)) {
        m_error = QStringLiteral("cannot create the run folder ") + m_runDir;
        return false;
    }
    if (m_wsPort == 0) {
        m_wsPort = freePort();
        m_wssPort = freePort();
        // The first probe is closed by the time of the second, so both may name the same port. A
        // failed first probe skips the loop, and the check below reports it.
        while (m_wssPort == m_wsPort && m_wsPort != 0)
            m_wssPort = freePort();
        if (m_wsPort == 0 || m_wssPort == 0) {
            m_error = QStringLiteral("no free port");
            return false;
        }
    }
    const bool udp = !m_udpAddress.isEmpty();
    // The relay needs a UDP address as well: an rtpengine port alone turns nothing on.
    const bool relay = udp && m_rtpenginePort != 0;
    if (udp && m_udpPort == 0) {
        if (QHostAddress(m_udpAddress).isNull() || (m_udpPort = freeUdpPort(m_udpAddress)) == 0) {
            m_error = QStringLiteral("no free UDP port on ") + m_udpAddress;
            return false;
        }
    }
    // Only now are all the ports known that go into the text.
    if (!writeConfig())
        return false;

    const QString program = binary();
    if (program.isEmpty()) {
        m_error = QStringLiteral("kamailio is not installed (Debian packages kamailio, kamailio-websocket-modules, kamailio-tls-modules)");
        return false;
    }
    // The server stays in the foreground and logs to stderr. That keeps the process we started as
    // the one that pid() reports and stop() ends, and brings its messages into m_log.
    QStringList arguments{
        QStringLiteral("-f"), QDir(m_runDir).filePath(QStringLiteral("kamailio.cfg")),
        QStringLiteral("-DD"), QStringLiteral("-E"),
        QStringLiteral("-Y"), m_runDir,
        QStringLiteral("-w"), m_runDir,
        QStringLiteral("-P"), QDir(m_runDir).filePath(QStringLiteral("kamailio.pid")),
        QStringLiteral("-m"), QStringLiteral("64"),
        QStringLiteral("-M"), QStringLiteral("8"),
    };
    if (m_config.challengeInvites)
        arguments << QStringLiteral("-A") << QStringLiteral("WITH_INVITE_AUTH");
    // The relay's shape has the UDP listener too.
    if (relay)
        arguments << QStringLiteral("-A") << QStringLiteral("WITH_RELAY");
    else if (udp)
        arguments << QStringLiteral("-A") << QStringLiteral("WITH_UDP");

    m_log.clear();
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // An owner that dies must not leave a server behind on its ports.
    m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // Linux ties that death signal to the thread that creates the child, not to the whole process:
    // the thread calling start() must live as long as the server should.
    m_process->start(program, arguments);
    if (!m_process->waitForStarted(5000)) {
        m_error = QStringLiteral("kamailio did not start: ") + m_process->errorString();
        m_process.reset();
        return false;
    }
    if (!waitForListeners(15000)) {
        m_error = QStringLiteral("kamailio did not listen in time:\n") + log();
        stop();
        return false;
    }
    return true;
}

bool Kamailio::restart()
{
    // startOnce() assigns its argument to m_config, so a copy is passed rather than a reference to
    // that same member.
    return start(Config(m_config));
}

bool Kamailio::waitForListeners(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    const QString control = QDir(m_runDir).filePath(QStringLiteral("kamailio_ctl"));
    while (!deadline.hasExpired()) {
        if (!isRunning())
            return false;
        // The control socket file comes first; until it exists no port is tried. The UDP listener
        // is not probed. A connection attempt may take 500 ms by itself, so the wait can run
        // somewhat past its deadline.
        bool all = QFile::exists(control);
        for (quint16 port : {m_wsPort, m_wssPort}) {
            if (!all)
                break;
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            all = probe.waitForConnected(500);
            probe.abort();
        }
        if (all)
            return true;
        QThread::msleep(100);
    }
    return false;
}

void Kamailio::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        // Asks politely first, then kills: in the worst case this blocks for about 15 seconds.
        if (!m_process->waitForFinished(10000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    // Output left in the process would go with it, so it is saved for log() before the reset.
    m_log += m_process->readAll();
    m_process.reset();
    // waitForListeners() takes this file as a sign of readiness; one left behind by the old server
    // would count for the next.
    if (!m_runDir.isEmpty())
        QFile::remove(QDir(m_runDir).filePath(QStringLiteral("kamailio_ctl")));
}

bool Kamailio::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

QString Kamailio::log() const
{
    // Reading drains the process, so the output is collected in m_log and a second call still
    // returns the whole text.
    if (m_process)
        m_log += m_process->readAll();
    return QString::fromUtf8(m_log);
}

QString Kamailio::control(const QStringList &command) const
{
    // An empty answer can mean no server, no kamcmd, a timeout or simply no output; callers cannot
    // tell these apart.
    if (!isRunning())
        return {};
    const QString tool = findTool(QStringLiteral("kamcmd"));
    if (tool.isEmpty())
        return {};
    // Arguments that look like numbers would go as integers unless marked "s:".
    QProcess kamcmd;
    kamcmd.start(tool, QStringList{QStringLiteral("-s"), QStringLiteral("unix:") + QDir(m_runDir).filePath(QStringLiteral("kamailio_ctl"))} + command);
    if (!kamcmd.waitForFinished(5000)) {
        kamcmd.kill();
        kamcmd.waitForFinished(1000);
        return {};
    }
    return QString::fromUtf8(kamcmd.readAllStandardOutput());
}

QStringList Kamailio::contacts(const QString &user) const
{
    if (!plain(user))
        return {};
    // The "s:" mark keeps a user such as 2001 a string.
    const QString output = control({QStringLiteral("ul.lookup"), QStringLiteral("location"), QStringLiteral("s:") + user});
    QStringList result;
    static const QRegularExpression address(QStringLiteral("Address:\\s*(\\S+)"));
    for (auto it = address.globalMatch(output); it.hasNext();)
        result.append(it.next().captured(1));
    return result;
}

qint64 Kamailio::statistic(const QString &name) const
{
    // The name must be "group:name" with exactly one colon: without it the second part is empty,
    // and with two it contains a colon, and both fail the check.
    if (!plain(name.section(u':', 0, 0)) || !plain(name.section(u':', 1)))
        return -1;
    // The control command wants the name without its group.
    const QString output = control({QStringLiteral("stats.get_statistics"), name.section(u':', -1)});
    // The answer is searched for the full name, group included: for "a:b", the line "a:b = 42"
    // gives 42. -1 stands for no answer, so that it differs from a counter at 0.
    const QRegularExpression value(QRegularExpression::escape(name) + QStringLiteral("\\s*=\\s*(\\d+)"));
    const auto match = value.match(output);
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

} // namespace kavira::lab
