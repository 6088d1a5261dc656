// The idle footprint: Kavira's real window on the sign-in screen (the panel
// says the stored session has ended) and on the ready screen (a stored
// session and extension), with the test panel and the lab Kamailio on
// 127.0.0.1, resident and proportional size once settled; beside them the
// references of footprint_window (an empty Qt Quick window, and a form of
// Qt Quick Controls) and the production controller without a window
// (footprint_controller). Every program runs as a child with the same
// platform plug-in, a private session bus and folders of its own. The
// platform is the environment's: under xvfb-run, xcb (Mesa's software
// OpenGL); without a display, offscreen (Qt Quick's software renderer).
// Usage: bench_footprint [rounds] [settle seconds] [--where]
//   (default 3 rounds, 5 s; --where adds the mappings of the ready screen
//   that outweigh the empty window's most, and those of the sign-in screen
//   over the Controls form's). Prints figures only.
#include "benchmarks/Figures.h"
#include "platform/Settings.h"
#include "tests/support/lab/Kamailio.h"
#include "tests/support/notifications/PrivateBus.h"
#include "tests/support/panel/TestPanel.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QMap>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

using namespace kavira;
using kavira::test::TestPanel;
using kavira::testlab::Kamailio;

namespace {

// Sizes in MiB of one process.
struct Memory {
    double rss = 0;
    double pss = 0;
    double pssAnon = 0; // heaps and other private memory
};

// "Name:   1234 kB" lines of a /proc file, in KiB.
QMap<QByteArray, qint64> kibLines(const QString &path)
{
    // A file that can't be opened gives an empty map, so value() on the result reads as 0 rather
    // than failing.
    QMap<QByteArray, qint64> values;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return values;
    // Files in /proc report a size of 0, so the whole content is read at once instead of relying
    // on the size or on atEnd().
    for (const QByteArray &line : file.readAll().split('\n')) {
        const int colon = line.indexOf(':');
        // Lines without the unit, such as "Threads: 4", are skipped. For "VmRSS:  10240 kB" the
        // key is "VmRSS"; the rest loses its last three characters and its padding and becomes
        // 10240.
        if (colon > 0 && line.endsWith(" kB"))
            values.insert(line.left(colon), line.mid(colon + 1).chopped(3).trimmed().toLongLong());
    }
    return values;
}

// Resident size comes from status and the proportional sizes from the kernel's totals in
// smaps_rollup, read one after the other while the process runs. KiB become MiB: 10240 gives 10.0.
// A process that has gone gives zeros, so the caller checks that it is running first.
Memory memoryOf(qint64 pid)
{
    const QString proc = QStringLiteral("/proc/%1/").arg(pid);
    const auto status = kibLines(proc + QStringLiteral("status"));
    const auto rollup = kibLines(proc + QStringLiteral("smaps_rollup"));
    return {status.value("VmRSS") / 1024.0, rollup.value("Pss") / 1024.0, rollup.value("Pss_Anon") / 1024.0};
}

// Resident size in KiB by what is mapped: a file, or [heap], [stack],
// [anon] for the rest.
QMap<QString, qint64> mappingsOf(qint64 pid)
{
    QMap<QString, qint64> byName;
    QFile file(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return byName;
    // Name of the mapping whose header was read last; the "Rss:" line that follows belongs to it.
    QString current;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        const qsizetype space = line.indexOf(' ');
        const QByteArray range = line.left(space);
        // A header starts with an address range, so its first word holds a '-' and otherwise hex
        // digits only. Attribute lines such as "Rss:" fail on the colon. The cast is needed
        // because isxdigit is undefined for negative char values.
        if (space > 0 && range.contains('-')
            && std::all_of(range.begin(), range.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '-'; })) {
            // "start-end perms offset dev inode [name]"
            const QList<QByteArray> fields = line.simplified().split(' ');
            // Five fields come before the name, so a sixth means that there is one. Joining from
            // there keeps a path with spaces, or a trailing "(deleted)", in one piece.
            current = fields.size() > 5 ? QString::fromUtf8(fields.mid(5).join(' ')) : QStringLiteral("[anon]");
            if (current.startsWith(QLatin1String("[stack")))
                current = QStringLiteral("[stack]");
        } else if (line.startsWith("Rss:")) {
            // A library is usually mapped in several pieces with different permissions; their
            // sizes add up under the one name, starting from 0.
            byName[current] += line.mid(4).chopped(3).trimmed().toLongLong();
        }
    }
    return byName;
}

// Waits in an event loop rather than sleeping, so that sockets and timers of this process are
// still served while a child runs.
void pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Polls about every 100 ms and tests the condition before the deadline, so a condition that
// already holds returns at once. It is not called again after it returns true, which lets callers
// pass conditions that change their own state when they succeed.
template<typename Condition>
bool waitFor(Condition condition, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        pause(100);
    }
    return true;
}

// One program under measurement, with folders of its own but for the cache,
// which a program keeps from round to round as on a desktop (the shader and
// GStreamer registry caches are made once).
class Program
{
public:
    Program(const QString &program, const QStringList &arguments, const QProcessEnvironment &base,
            const QString &cache, const QString &extension)
    {
        QProcessEnvironment environment = base;
        for (const char *folder : {"config", "data", "runtime"})
            QDir().mkpath(m_home.filePath(QLatin1String(folder)));
        // The XDG rules want the runtime folder open to its owner alone, and Qt checks its
        // permissions.
        QFile::setPermissions(m_home.filePath(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
        // The cache lies outside m_home, so it outlives this object and the next round finds it
        // filled.
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), cache);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.filePath(QStringLiteral("runtime")));
        // The stored session must be on disk before the child starts, as the child reads it from
        // its own XDG_CONFIG_HOME. An empty extension leaves the folder without settings.
        if (!extension.isEmpty()) {
            Settings settings(m_home.filePath(QStringLiteral("config/Kavira/Kavira.ini")));
            settings.setValue(QStringLiteral("ready"), true);
            settings.setValue(QStringLiteral("extension"), extension);
            settings.sync();
        }
        m_process.setProcessEnvironment(environment);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        // A file, unlike a pipe, can't fill up and block the child, and errors() can still read it
        // after the child has exited.
        m_process.setStandardErrorFile(m_home.filePath(QStringLiteral("stderr.txt")));
        m_process.start(program, arguments);
        // The result isn't needed here: a program that could not be started shows as not
        // running().
        m_process.waitForStarted(5000);
    }

    ~Program()
    {
        // Asks first and kills after 5 s. This body runs before the members are destroyed, so the
        // child is stopped before its folders are removed.
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }

    [[nodiscard]] bool running() const { return m_process.state() == QProcess::Running; }
    [[nodiscard]] qint64 pid() const { return m_process.processId(); }
    [[nodiscard]] QByteArray errors() const
    {
        QFile file(m_home.filePath(QStringLiteral("stderr.txt")));
        // Only the last 2000 bytes are kept, where the reason for an exit is most likely to be.
        return file.open(QIODevice::ReadOnly) ? file.readAll().right(2000) : QByteArray();
    }

private:
    // Declared before m_process, so it is destroyed after it.
    QTemporaryDir m_home;
    QProcess m_process;
};

// The mappings of `over` that outweigh those of `base` most.
void printExcess(const char *title, const QMap<QString, qint64> &over, const QMap<QString, qint64> &base)
{
    QList<QPair<qint64, QString>> excess;
    // Names from both sides are needed: a mapping found only in `base` counts as 0 in `over` and
    // comes out negative.
    QSet<QString> names(over.keyBegin(), over.keyEnd());
    for (auto it = base.cbegin(); it != base.cend(); ++it)
        names.insert(it.key());
    // With 5000 KiB in `over` and 1200 in `base` the excess is 3800; a file mapped only in `over`
    // counts in full.
    for (const QString &name : names)
        excess.append({over.value(name) - base.value(name), name});
    std::sort(excess.begin(), excess.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    std::printf("\n%s by mapping (last round, resident KiB):\n", title);
    for (const auto &[kib, name] : excess.mid(0, 30))
        std::printf("%8lld  %s\n", static_cast<long long>(kib), qPrintable(name));
}

// The figures of one subject over the rounds. The three vectors grow together, one entry a round,
// and the label is not copied, so it must outlive the series; string literals do.
struct Series {
    explicit Series(const char *label_) : label(label_) {}
    const char *label;
    std::vector<double> rss, pss, anon;
    void add(const Memory &m)
    {
        rss.push_back(m.rss);
        pss.push_back(m.pss);
        anon.push_back(m.pssAnon);
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    // Taking the flag out first lets it stand anywhere: "--where 5 10" still means 5 rounds and 10
    // s.
    const bool where = arguments.removeAll(QStringLiteral("--where")) > 0;
    // Text that is no number converts to 0 and is raised to 1; 50 is cut to 20.
    const int rounds = arguments.size() > 0 ? std::clamp(arguments[0].toInt(), 1, 20) : 3;
    // Clamped in seconds, then turned into milliseconds: 200 becomes 120, thus 120000.
    const int settleMs = (arguments.size() > 1 ? std::clamp(arguments[1].toInt(), 1, 120) : 5) * 1000;
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtInfoMsg && type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });

    Kamailio kamailio;
    if (!kamailio.start(QMap<QString, QString>{{QStringLiteral("201"), QStringLiteral("gizli-201")}})) {
        std::fprintf(stderr, "lab Kamailio did not start: %s\n", qPrintable(kamailio.errorText()));
        return 1;
    }
    TestPanel panel(QStringLiteral(KAVIRA_BENCH_CERTS_DIR));
    // The id "7" is what the stored settings of the ready subjects name; "201" is the number that
    // registers with Kamailio. The two must stay in step with the subjects below.
    panel.setDefault(QStringLiteral("session"),
                     TestPanel::json({{"success", true}, {"authenticated", true}, {"company_id", 3},
                                      {"company_name", "Acme"},
                                      {"extensions", QJsonArray{QJsonObject{{"id", "7"}, {"extension_number", "201"}}}}}));
    QJsonObject credentials = kamailio.credentials(QStringLiteral("201"));
    credentials.insert(QStringLiteral("success"), true);
    panel.setDefault(QStringLiteral("credentials"), TestPanel::json(credentials));
    // A second panel where the stored session has ended: the sign-in screen.
    TestPanel signInPanel(QStringLiteral(KAVIRA_BENCH_CERTS_DIR));
    signInPanel.setDefault(QStringLiteral("session"), TestPanel::json({{"success", true}, {"authenticated", false}}));
    PrivateBus bus;
    if (!panel.isListening() || !signInPanel.isListening() || !bus.isRunning()) {
        std::fprintf(stderr, "the test panel or the private bus did not start\n");
        return 1;
    }

    QProcessEnvironment base = QProcessEnvironment::systemEnvironment();
    // A platform set by the caller wins; otherwise the presence of DISPLAY decides.
    if (!base.contains(QStringLiteral("QT_QPA_PLATFORM")))
        base.insert(QStringLiteral("QT_QPA_PLATFORM"), base.contains(QStringLiteral("DISPLAY")) ? QStringLiteral("xcb")
                                                                                                : QStringLiteral("offscreen"));
    base.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    base.insert(QStringLiteral("KAVIRA_PANEL_HOST"), panel.host());
    base.insert(QStringLiteral("KAVIRA_EXTRA_CA"), QStringLiteral(KAVIRA_BENCH_CERTS_DIR "/ca.pem"));
    base.insert(QStringLiteral("KAVIRA_ICE"), QStringLiteral("loopback"));
    // Values inherited from the caller's shell would otherwise reach the children.
    for (const char *name : {"KAVIRA_AUDIO", "QT_LOGGING_RULES", "GST_DEBUG"})
        base.remove(QLatin1String(name));

    const QString here = QCoreApplication::applicationDirPath();
    // Lives as long as main, so the caches last through all rounds.
    const QTemporaryDir caches;
    // Ready when the extension has a binding no earlier round left.
    QSet<QString> seenContacts;
    // Each contact counts once. If a first run left contact A and the server still lists it, the
    // next run is ready only when another contact, B, appears.
    auto registered = [&] {
        for (const QString &contact : kamailio.contacts(QStringLiteral("201")))
            if (!seenContacts.contains(contact)) {
                seenContacts.insert(contact);
                return true;
            }
        return false;
    };
    // True when the number of session requests has grown since the last call. `before` is kept in
    // the lambda from round to round: with one request seen in the first round, the second waits
    // for the count to reach 2.
    auto askedForSession = [&signInPanel, before = qsizetype(0)]() mutable {
        const qsizetype now = signInPanel.requests(QStringLiteral("session")).size();
        return std::exchange(before, now) < now;
    };
    QProcessEnvironment signInEnvironment = base;
    signInEnvironment.insert(QStringLiteral("KAVIRA_PANEL_HOST"), signInPanel.host());

    enum class Until { Started, SessionAsked, Registered };
    struct Subject {
        Series series;
        QString program;
        QStringList arguments;
        QProcessEnvironment environment;
        Until until;
        QString extension; // stored as the one taking calls at the last run
    };
    // The order matters: the references below pick the first four by index.
    Subject subjects[] = {
        {Series("empty Qt Quick window"), here + QStringLiteral("/footprint_window"), {}, base, Until::Started, {}},
        {Series("Qt Quick Controls form"), here + QStringLiteral("/footprint_window"), {QStringLiteral("--controls")},
         base, Until::Started, {}},
        {Series("Kavira window, sign-in screen"), QStringLiteral(KAVIRA_BINARY), {}, signInEnvironment,
         Until::SessionAsked, {}},
        {Series("Kavira window, ready screen"), QStringLiteral(KAVIRA_BINARY), {}, base, Until::Registered,
         QStringLiteral("7")},
        {Series("controller alone, registered"), here + QStringLiteral("/footprint_controller"), {}, base,
         Until::Registered, QStringLiteral("7")},
    };
    // These refer to the array's own elements, so the loops can tell a subject by comparing
    // addresses.
    const Series &empty = subjects[0].series;
    const Series &form = subjects[1].series;
    const Series &signIn = subjects[2].series;
    const Series &ready = subjects[3].series;
    QMap<QString, qint64> emptyMappings, formMappings, signInMappings, readyMappings;

    // Each round runs every subject once, so a slow change in the machine's load is spread over
    // all of them instead of falling on one.
    for (int round = 0; round < rounds; ++round) {
        for (Subject &subject : subjects) {
            // The cache folder is named after program and arguments: "footprint_window" and
            // "footprint_window--controls" are kept apart, while both Kavira screens share one.
            // The child ends with this loop body, so subjects never run side by side.
            Program program(subject.program, subject.arguments, subject.environment,
                            caches.filePath(QFileInfo(subject.program).fileName() + subject.arguments.join(QString())),
                            subject.extension);
            // An exit also ends the wait, so a crash doesn't cost the full 30 s. `came` is then
            // true although nothing was reached, which is why running() is tested again below.
            const bool came = subject.until == Until::Started      ? program.running()
                              : subject.until == Until::SessionAsked ? waitFor([&] { return askedForSession() || !program.running(); }, 30000)
                                                                     : waitFor([&] { return registered() || !program.running(); }, 30000);
            if (came)
                pause(settleMs);
            // Also catches a child that exited while settling. One failure ends the whole run
            // without figures, so no median rests on missing rounds.
            if (!came || !program.running()) {
                std::fprintf(stderr, "%s did not get there:\n%s\n", subject.series.label, program.errors().constData());
                return 1;
            }
            subject.series.add(memoryOf(program.pid()));
            // Overwritten each round, so the last one remains. The controller matches none of
            // these and gets no mappings.
            if (&subject.series == &empty)
                emptyMappings = mappingsOf(program.pid());
            else if (&subject.series == &form)
                formMappings = mappingsOf(program.pid());
            else if (&subject.series == &signIn)
                signInMappings = mappingsOf(program.pid());
            else if (&subject.series == &ready)
                readyMappings = mappingsOf(program.pid());
        }
    }

    using kavira::bench::median;
    std::printf("Idle footprint, platform %s, %d rounds, %d s after start, sign-in or registration; medians in MiB\n",
                qPrintable(base.value(QStringLiteral("QT_QPA_PLATFORM"))), rounds, settleMs / 1000);
    std::printf("(PSS splits each shared page among the processes mapping it, so it moves with whatever else runs;\n"
                " PSS private, the process's own heaps and stacks, does not)\n");
    std::printf("%-32s %9s %9s %13s\n", "", "resident", "PSS", "PSS private");
    for (const Subject &subject : subjects) {
        const Series &s = subject.series;
        std::printf("%-32s %9.1f %9.1f %13.1f\n", s.label, median(s.rss), median(s.pss), median(s.anon));
    }
    std::printf("against the empty window:\n");
    for (const Subject &subject : subjects) {
        const Series &s = subject.series;
        // Skips the empty window itself, whose ratios would all be 1. A median of 150 MiB against
        // 60 prints as 2.50x.
        if (&s != &empty)
            std::printf("  %-30s %8.2fx %8.2fx %12.2fx\n", s.label, median(s.rss) / median(empty.rss),
                        median(s.pss) / median(empty.pss), median(s.anon) / median(empty.anon));
    }

    if (where) {
        printExcess("Kavira's ready screen over the empty window", readyMappings, emptyMappings);
        printExcess("Kavira's sign-in screen over the Qt Quick Controls form", signInMappings, formMappings);
    }
    return 0;
}
