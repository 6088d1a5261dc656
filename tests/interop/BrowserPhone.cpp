/*
 * Runs the browser phone's driver as a child process and talks to it in lines of JSON. start()
 * launches it and waits for its "up" event. From then on readLines() sorts the driver's output
 * into replies, which command() picks out by id, and events, which seen(), find(), all() and
 * waitFor() look through. There is no thread of its own: the waits let Qt deliver the child's
 * output while they poll their condition. stop() ends the child, and both start() and the
 * destructor go through it.
 */
#include "BrowserPhone.h"

#include "tests/support/lab/SipClient.h"

#include <QJsonDocument>
#include <QStandardPaths>

#include <csignal>
#include <functional>
#include <optional>
#include <sys/prctl.h>

namespace kavira::interop {

namespace {

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    return testlab::SipClient::waitUntil(condition, timeoutMs);
}

} // namespace

BrowserPhone::BrowserPhone(QObject *parent)
    : QObject(parent)
{
}

BrowserPhone::~BrowserPhone()
{
    stop();
}

bool BrowserPhone::start(int timeoutMs)
{
    stop();
    m_error.clear();
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty()) {
        m_error = QStringLiteral("node is not installed (scripts/install-deps.sh)");
        return false;
    }
    m_process = std::make_unique<QProcess>();
    // The script's name passed to node below is relative and is found from this folder.
    m_process->setWorkingDirectory(QStringLiteral(KAVIRA_SOURCE_DIR "/tests/interop/phone"));
    // A test that crashes must not leave a browser behind.
    m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    QObject::connect(m_process.get(), &QProcess::readyReadStandardOutput, this, &BrowserPhone::readLines);
    // Past 200000 bytes the log is cut to its last 100000, so the cutting is done once in a while
    // and not at each read.
    QObject::connect(m_process.get(), &QProcess::readyReadStandardError, this, [this] {
        m_log += m_process->readAllStandardError();
        // Keep the end: that is where a failure shows.
        if (m_log.size() > 200000)
            m_log.remove(0, m_log.size() - 100000);
    });
    m_process->start(node, {QStringLiteral("driver.mjs")});
    if (!m_process->waitForStarted(10000)) {
        m_error = QStringLiteral("the driver did not start: ") + m_process->errorString();
        m_process.reset();
        return false;
    }
    // The wait also ends when the driver exits, so a crash at the start is reported at once and
    // not after the whole timeout. That is why m_up is asked again afterwards. log() comes before
    // stop(), which drops the process along with any stderr still unread.
    if (!waitUntil([this] { return m_up || m_process->state() == QProcess::NotRunning; }, timeoutMs) || !m_up) {
        m_error = QStringLiteral("the browser phone did not come up:\n") + log();
        stop();
        return false;
    }
    return true;
}

void BrowserPhone::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        // The end of its stdin tells the driver to leave. It has 10 seconds for that, then it is
        // killed.
        m_process->closeWriteChannel(); // the driver closes the browser and leaves
        if (!m_process->waitForFinished(10000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    m_process.reset();
    m_up = false;
}

void BrowserPhone::readLines()
{
    m_pending += m_process->readAllStandardOutput();
    qsizetype end;
    // A read can end in the middle of a line: after {"id":1}, a line break and {"ev the first
    // object is handled, and {"ev stays in m_pending until the rest arrives.
    while ((end = m_pending.indexOf('\n')) >= 0) {
        const QByteArray line = m_pending.left(end);
        m_pending.remove(0, end + 1);
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        // Lines that are not a JSON object, and empty objects, go to the log.
        if (object.isEmpty()) {
            m_log += "[stdout] " + line + '\n';
        } else if (object.contains(QLatin1String("id"))) {
            m_replies.append(object);
        } else if (object.value(QLatin1String("event")).toString() == QLatin1String("up")) {
            // This event only sets the flag and is not added to m_events, so waitFor() does not
            // find it.
            m_up = true;
        } else if (object.contains(QLatin1String("event"))) {
            m_events.append({object.value(QLatin1String("event")).toString(), object});
        }
    }
}

QJsonValue BrowserPhone::command(const QString &name, const QJsonArray &arguments, int timeoutMs)
{
    m_error.clear();
    if (!m_process || m_process->state() != QProcess::Running) {
        m_error = QStringLiteral("the browser phone is not running");
        return QJsonValue::Undefined;
    }
    const int id = m_nextId++;
    const QJsonObject request{{QStringLiteral("id"), id}, {QStringLiteral("cmd"), name}, {QStringLiteral("args"), arguments}};
    m_process->write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    std::optional<QJsonObject> reply;
    const bool answered = waitUntil([&] {
        for (qsizetype i = 0; i < m_replies.size(); ++i) {
            if (m_replies[i].value(QLatin1String("id")).toInt() == id) {
                // Only the reply with this id is taken out. One that arrives after its command
                // timed out stays in the list, and as ids are not used twice within this object,
                // it cannot answer a later command.
                reply = m_replies.takeAt(i);
                return true;
            }
        }
        return m_process->state() != QProcess::Running;
    }, timeoutMs);
    if (!answered || !reply) {
        m_error = QStringLiteral("no answer to %1").arg(name);
        return QJsonValue::Undefined;
    }
    if (reply->contains(QLatin1String("error"))) {
        m_error = reply->value(QLatin1String("error")).toString();
        return QJsonValue::Undefined;
    }
    // A reply without a result is undefined too, but leaves errorText() empty, which tells it from
    // a failure.
    return reply->value(QLatin1String("result"));
}

BrowserPhone::Audio BrowserPhone::audio()
{
    // When the command fails, the object is empty and the fields come out as false, zero and
    // empty.
    const QJsonObject o = command(QStringLiteral("stats")).toObject();
    Audio a;
    a.call = o.value(QLatin1String("call")).toBool();
    a.inboundEnergy = o.value(QLatin1String("inboundEnergy")).toDouble();
    a.inboundBytes = o.value(QLatin1String("inboundBytes")).toDouble();
    a.sourceEnergy = o.value(QLatin1String("sourceEnergy")).toDouble();
    a.outboundBytes = o.value(QLatin1String("outboundBytes")).toDouble();
    a.iceState = o.value(QLatin1String("iceState")).toString();
    return a;
}

bool BrowserPhone::seen(const QString &name) const
{
    return find(name).has_value();
}

std::optional<BrowserPhone::Event> BrowserPhone::find(const QString &name) const
{
    for (const Event &e : m_events)
        if (e.name == name)
            return e;
    return std::nullopt;
}

QList<BrowserPhone::Event> BrowserPhone::all(const QString &name) const
{
    QList<Event> list;
    for (const Event &e : m_events)
        if (e.name == name)
            list << e;
    return list;
}

bool BrowserPhone::waitFor(const QString &name, int timeoutMs) const
{
    // An event that came earlier counts at once; call clearEvents() before the action whose event
    // is awaited.
    return waitUntil([&] { return seen(name); }, timeoutMs);
}

QStringList BrowserPhone::names() const
{
    QStringList list;
    for (const Event &e : m_events)
        list << e.name;
    return list;
}

QString BrowserPhone::log() const
{
    if (m_process)
        m_log += m_process->readAllStandardError();
    // The cut goes by bytes, so the first character may come out broken.
    return QString::fromUtf8(m_log.right(8000));
}

} // namespace kavira::interop
