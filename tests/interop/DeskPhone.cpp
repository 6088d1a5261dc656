/*
 * Runs baresip as a child process and steers it over a TCP control connection on the loopback
 * address. start() writes its configuration into a temporary folder, opens the socket that hears
 * its audio, launches it, connects, and only then hands over the account and waits for the
 * registration. Commands go out as JSON in netstrings. readControl() takes the answers apart into
 * events, which waitFor() and all() search, and responses, which run() matches by token. The waits
 * poll while Qt delivers the socket's data, so no thread is involved.
 */
#include "DeskPhone.h"

#include "tests/support/lab/SipClient.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTcpServer>

#include <algorithm>
#include <functional>
#include <csignal>
#include <sys/prctl.h>

namespace kavira::interop {

namespace {

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    return testlab::SipClient::waitUntil(condition, timeoutMs);
}

// The phone's RTP ports: below the kernel's ephemeral range, where neither
// the relay (40000-40999) nor a WebRTC agent takes ports.
constexpr quint16 firstRtpPort = 30000;
// The same two bounds go to the listening socket and into the phone's configuration. They have to
// agree, or the phone would send from ports that are not listened to.
constexpr quint16 lastRtpPort = 30999;

// Listening on port 0 lets the kernel choose a free port. The probe closes on return, which leaves
// the number for baresip to listen on; 0 means that none was found.
quint16 freeTcpPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// The length counts bytes and leaves out the colon and the comma: hello becomes 5:hello, with the
// comma as part of the frame.
QByteArray netstring(const QByteArray &payload)
{
    return QByteArray::number(payload.size()) + ':' + payload + ',';
}

} // namespace

DeskPhone::DeskPhone(QObject *parent)
    : QObject(parent)
{
    // The socket lives as long as this object and is used again by each start(), so it is
    // connected once here. The process is new each time and is connected in start().
    QObject::connect(&m_control, &QTcpSocket::readyRead, this, &DeskPhone::readControl);
}

DeskPhone::~DeskPhone()
{
    stop();
}

bool DeskPhone::start(const Account &account, int timeoutMs)
{
    stop();
    m_error.clear();
    // A REGISTER_OK left from an earlier run would end the wait for the new registration at once.
    m_events.clear();
    const QString program = QStandardPaths::findExecutable(QStringLiteral("baresip"));
    if (program.isEmpty()) {
        m_error = QStringLiteral("baresip is not installed (Debian package baresip)");
        return false;
    }
    m_dir = std::make_unique<QTemporaryDir>();
    const quint16 controlPort = freeTcpPort();
    if (!m_dir->isValid() || controlPort == 0) {
        m_error = QStringLiteral("no folder or port for the desk phone");
        return false;
    }
    const QDir dir(m_dir->path());
    // Listens before the phone is launched, so that its first packets are not missed.
    if (!m_ear.start(firstRtpPort, lastRtpPort)) {
        m_error = QStringLiteral("no packet socket to hear the desk phone's audio (root in the test's network namespace is needed)");
        return false;
    }
    // Port 0: the phone takes a free one and puts it into its Contact.
    const QString config = QStringLiteral(
        "poll_method epoll\n"
        "sip_listen %1:0\n"
        "rtp_ports %3-%4\n"
        "audio_source ausine,1000\n"
        // The tone is made at 48 kHz in stereo only; G.711 gets it resampled.
        "ausrc_srate 48000\n"
        "ausrc_channels 2\n"
        // Nothing needs to hear the phone's speaker: what reaches it is
        // measured on the wire.
        "audio_player aubridge,speaker\n"
        "audio_alert aubridge,alert\n"
        "module_path /usr/lib/baresip/modules\n"
        "module g711.so\n"
        "module opus.so\n"
        "module ausine.so\n"
        "module aubridge.so\n"
        "module_app account.so\n"
        "module_app menu.so\n"
        "module_app ctrl_tcp.so\n"
        "statmode_default off\n"
        "ctrl_tcp_listen 127.0.0.1:%2\n")
        .arg(account.address)
        .arg(controlPort)
        .arg(firstRtpPort)
        .arg(lastRtpPort);
    // The account comes over the control connection once it is open (see
    // below): a registration made before that would go unseen.
    const QString accountLine = QStringLiteral("<sip:%1@%2;transport=udp>;auth_pass=%3;regint=300;audio_codecs=%4")
                                    .arg(account.user, account.registrar, account.password, account.codecs);
    QFile configFile(dir.filePath(QStringLiteral("config")));
    // Created but left empty, as the account is sent with uanew later.
    QFile accountsFile(dir.filePath(QStringLiteral("accounts")));
    if (!configFile.open(QIODevice::WriteOnly) || configFile.write(config.toUtf8()) < 0
        || !accountsFile.open(QIODevice::WriteOnly)) {
        m_error = QStringLiteral("cannot write the desk phone's configuration");
        return false;
    }
    // Closing writes out what is still buffered, which has to happen before baresip reads the
    // files.
    configFile.close();
    accountsFile.close();

    // Cleared here and not in stop(), so the log of a phone that has ended can be read until the
    // next start.
    m_log.clear();
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // Runs in the child before baresip takes its place, and stays in force after that: the phone
    // gets SIGTERM when the thread that started it ends, even in a crash.
    m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    QObject::connect(m_process.get(), &QProcess::readyRead, this, [this] {
        m_log += m_process->readAll();
        if (m_log.size() > 400000)
            m_log.remove(0, m_log.size() - 200000);
    });
    m_process->start(program, {QStringLiteral("-f"), m_dir->path()});
    if (!m_process->waitForStarted(5000)) {
        m_error = QStringLiteral("baresip did not start: ") + m_process->errorString();
        m_process.reset();
        return false;
    }
    // The phone opens its control port some time after it has started. A refused connection puts
    // the socket back to unconnected, and the next round tries again, for 5 seconds at most. The
    // wait also ends when the process exits, so the socket's state is checked once more behind it.
    const bool connected = waitUntil([&] {
        if (m_control.state() == QAbstractSocket::ConnectedState)
            return true;
        if (m_control.state() == QAbstractSocket::UnconnectedState)
            m_control.connectToHost(QHostAddress::LocalHost, controlPort);
        return m_process->state() != QProcess::Running;
    }, 5000) && m_control.state() == QAbstractSocket::ConnectedState;
    // The order matters: the connection must be up for the command, and the command must succeed
    // before a registration can follow. The caller's timeout covers only this last wait.
    if (!connected || !command(QStringLiteral("uanew"), accountLine) || !waitFor(QStringLiteral("REGISTER_OK"), timeoutMs)) {
        m_error = QStringLiteral("the desk phone did not register:\n") + log();
        stop();
        return false;
    }
    return true;
}

void DeskPhone::stop()
{
    m_control.abort();
    // Half a frame from the old connection would spoil the reading of the first frame on the next
    // one.
    m_pending.clear();
    if (m_process) {
        if (m_process->state() != QProcess::NotRunning) {
            m_process->terminate();
            if (!m_process->waitForFinished(5000)) {
                m_process->kill();
                m_process->waitForFinished(2000);
            }
        }
        // The last output has to be fetched before the process object goes; it often tells why the
        // phone ended.
        m_log += m_process->readAll();
        m_process.reset();
    }
    // Deleted last, when the process that was given this folder has ended.
    m_dir.reset();
}

void DeskPhone::readControl()
{
    m_pending += m_control.readAll();
    for (;;) {
        const qsizetype colon = m_pending.indexOf(':');
        if (colon <= 0)
            return;
        bool ok = false;
        const qsizetype length = m_pending.left(colon).toLongLong(&ok);
        // Without a readable length there is no telling where the next frame begins, so all that
        // has been received is dropped.
        if (!ok || length < 0) {
            m_pending.clear();
            return;
        }
        // Waits for the whole frame, comma included. For 5:hello, the colon is at 1 and the length
        // is 5, so 1 + 1 + 5 + 1 = 8 bytes are needed. A shorter rest stays until more arrives.
        if (m_pending.size() < colon + 1 + length + 1)
            return;
        const QJsonObject object = QJsonDocument::fromJson(m_pending.mid(colon + 1, length)).object();
        m_pending.remove(0, colon + 1 + length + 1);
        if (object.value(QLatin1String("event")).toBool())
            m_events.append({object.value(QLatin1String("type")).toString(),
                             object.value(QLatin1String("param")).toString(), object});
        else if (object.value(QLatin1String("response")).toBool())
            m_responses.append(object);
    }
}

std::optional<QJsonObject> DeskPhone::run(const QString &name, const QString &params, int timeoutMs)
{
    if (m_control.state() != QAbstractSocket::ConnectedState)
        return std::nullopt;
    // The phone returns the token with its response, which is how run() knows its own. It goes out
    // as text and is compared as text.
    const QString token = QString::number(m_nextToken++);
    QJsonObject request{{QStringLiteral("command"), name}, {QStringLiteral("token"), token}};
    if (!params.isEmpty())
        request.insert(QStringLiteral("params"), params);
    m_control.write(netstring(QJsonDocument(request).toJson(QJsonDocument::Compact)));
    std::optional<QJsonObject> response;
    (void)waitUntil([&] {
        for (qsizetype i = 0; i < m_responses.size(); ++i)
            if (m_responses[i].value(QLatin1String("token")).toString() == token) {
                response = m_responses.takeAt(i);
                return true;
            }
        return false;
    }, timeoutMs);
    // Empty when no response came in time, just as when there was no connection to begin with.
    return response;
}

bool DeskPhone::command(const QString &name, const QString &params, int timeoutMs)
{
    const std::optional<QJsonObject> response = run(name, params, timeoutMs);
    // False for a refused command as well as for one that got no response.
    return response && response->value(QLatin1String("ok")).toBool();
}

QString DeskPhone::output(const QString &name, const QString &params, int timeoutMs)
{
    const std::optional<QJsonObject> response = run(name, params, timeoutMs);
    // An empty string can mean a failure or a command that had nothing to say; command() tells
    // whether one succeeded.
    return response && response->value(QLatin1String("ok")).toBool() ? response->value(QLatin1String("data")).toString()
                                                                       : QString();
}

bool DeskPhone::seen(const QString &type) const
{
    return std::any_of(m_events.cbegin(), m_events.cend(), [&](const Event &e) { return e.type == type; });
}

bool DeskPhone::waitFor(const QString &type, int timeoutMs) const
{
    // Events received earlier count too, so this can return at once.
    return waitUntil([&] { return seen(type); }, timeoutMs);
}

QList<DeskPhone::Event> DeskPhone::all(const QString &type) const
{
    QList<Event> list;
    for (const Event &e : m_events)
        if (e.type == type)
            list << e;
    return list;
}

QStringList DeskPhone::types() const
{
    QStringList list;
    for (const Event &e : m_events)
        list << e.type;
    return list;
}

QString DeskPhone::log() const
{
    // Fetches what the process has written since the last signal, so that a message made right
    // after a failure has the latest lines.
    if (m_process)
        m_log += m_process->readAll();
    return QString::fromUtf8(m_log.right(8000));
}

} // namespace kavira::interop
