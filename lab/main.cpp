// kavira-lab: a local exchange for trying Kavira without a customer account.
//   kavira-lab [--port N] [--run-dir DIR]       runs the exchange until Ctrl+C
//   kavira-lab call EXT [--from NUMBER]         rings an extension of the running one
#include "lab/LabExchange.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

using kavira::lab::LabExchange;
using kavira::lab::RunFolder;

namespace {

// Carries signals into the event loop: onSignal() writes to the second end and a socket notifier
// in main() watches the first.
int signalPipe[2] = {-1, -1};

// A signal handler may only make async-signal-safe calls. write() is one, Qt functions are not, so
// the real work waits for the event loop.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

// Flushes each line so that a reader on a pipe sees it at once, not when the buffer fills.
void say(const QString &line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int failWith(const QString &line)
{
    std::fputs(("kavira-lab: " + line + '\n').toUtf8().constData(), stderr);
    return 1;
}

const char usage[] = "kullanım: kavira-lab [--port PORT] [--run-dir KLASÖR]\n"
                     "          kavira-lab call DAHİLİ [--from NUMARA] [--run-dir KLASÖR]";

// Hands one command to the running exchange and prints its answer.
int sendCommand(const QString &runDir, const QString &line)
{
    // This RunFolder only builds the path. It is never claimed, so destroying it leaves the
    // running exchange's folder in place.
    const QString path = RunFolder(runDir).controlSocket();
    if (!RunFolder::owner(runDir))
        return failWith(QStringLiteral("çalışan bir yerel santral yok (%1)").arg(runDir));
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(3000))
        return failWith(QStringLiteral("yerel santrale bağlanılamadı: ") + socket.errorString());
    socket.write(line.toUtf8() + '\n');
    QByteArray answer;
    // An answer is one line. The 10 seconds apply to each wait for data, not to the whole answer,
    // and a closed connection ends the loop as well.
    while (!answer.contains('\n') && socket.waitForReadyRead(10000))
        answer += socket.readAll();
    const QString text = QString::fromUtf8(answer).trimmed();
    if (text.isEmpty())
        return failWith(QStringLiteral("yerel santral yanıt vermedi"));
    // The "hata:" prefix marks a refusal: "hata: x" prints "x" to stderr and gives exit code 1, so
    // scripts can tell it from success.
    if (text.startsWith(QLatin1String("hata:")))
        return failWith(text.mid(5).trimmed());
    say(text);
    return 0;
}

} // namespace

// While true, quietInfo() lets only fatal messages through; main() clears it once the exchange is
// up, and warnings and critical messages appear from then on.
bool starting = true;

// The agents' per-message log lines would bury what the exchange prints, and
// a failed start is told in one line of our own.
void quietInfo(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtInfoMsg || type == QtDebugMsg || (starting && type != QtFatalMsg))
        return;
    std::fputs((text + u'\n').toUtf8().constData(), stderr);
}

int main(int argc, char *argv[])
{
    // Installed before the application object so that messages from its construction are filtered
    // too. The variable only has to be set; its value does not matter.
    if (!qEnvironmentVariableIsSet("KAVIRA_LAB_VERBOSE"))
        qInstallMessageHandler(quietInfo);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kavira-lab"));

    QStringList args = app.arguments().mid(1);
    LabExchange::Options options;
    QString callLine;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == QLatin1String("--run-dir") && hasValue) {
            options.runDir = args[++i];
        } else if (a == QLatin1String("--port") && hasValue) {
            bool ok = false;
            const uint port = args[++i].toUInt(&ok);
            // toUInt() rejects signs and text; the upper limit keeps the cast to quint16 from
            // wrapping, as 65536 would become 0.
            if (!ok || port > 65535)
                return failWith(QStringLiteral("geçersiz port: ") + args[i]);
            options.panelPort = quint16(port);
        } else if (a == QLatin1String("call") && callLine.isEmpty()) {
            callLine = QStringLiteral("call");
            // After "call", everything except --run-dir and its value goes into the command line
            // unchanged. "call 101 --from 0555 --run-dir /tmp/x" sends "call 101 --from 0555" to
            // the exchange found in /tmp/x.
            for (++i; i < args.size(); ++i) {
                if (args[i] == QLatin1String("--run-dir") && i + 1 < args.size())
                    options.runDir = args[++i];
                else
                    callLine += u' ' + args[i];
            }
        } else if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            say(QString::fromUtf8(usage));
            return 0;
        } else {
            return failWith(QStringLiteral("bilinmeyen argüman \"%1\"\n").arg(a) + QString::fromUtf8(usage));
        }
    }
    if (options.runDir.isEmpty())
        options.runDir = RunFolder::defaultPath();
    // A call only talks to the running exchange, so it returns before any signal handling or
    // server is set up.
    if (!callLine.isEmpty())
        return sendCommand(options.runDir, callLine);

    // Stop on Ctrl+C, on a terminal closing, on SIGTERM and when whoever
    // started us goes away.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return failWith(QStringLiteral("sinyal kanalı açılamadı"));
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(sig, &action, nullptr);
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    // A stop asked for while starting must not be lost: quit() before exec()
    // would be.
    bool stopping = false;
    auto stop = [&stopping] {
        stopping = true;
        QCoreApplication::quit();
    };
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, stop);
    QTimer parentWatch;
    // Backs up the death signal by polling: when the parent ends, this process is adopted by
    // another one and getppid() changes.
    QObject::connect(&parentWatch, &QTimer::timeout, &app, [parent, stop] {
        if (::getppid() != parent)
            stop();
    });
    parentWatch.start(500);
    // A parent that ended before prctl() took effect sends no signal. A changed parent pid, or 1
    // for an already adopted process, reveals that case.
    if (::getppid() != parent || ::getppid() == 1)
        return failWith(QStringLiteral("başlatan süreç yok"));

    LabExchange exchange(options);
    QObject::connect(&exchange, &LabExchange::note, &app, [](const QString &line) { say(line); });
    // A stop requested during start() can make it fail; that is a normal end with status 0, not an
    // error.
    if (!exchange.start())
        return stopping ? 0 : failWith(exchange.errorText());
    // start() may succeed although a stop came in meanwhile. Leaving here is necessary because the
    // earlier quit() has no effect on an exec() that begins later.
    if (stopping)
        return 0;
    starting = false;
    for (const QString &line : exchange.banner(QCoreApplication::applicationFilePath(), ::isatty(STDIN_FILENO)))
        say(line);

    // Lines typed into the running exchange are commands as well.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[512];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer - 1);
        if (n <= 0) {
            // At end of input the descriptor stays readable, so an enabled notifier would fire
            // without pause.
            input.setEnabled(false); // end of input: keep running without it
            return;
        }
        // One read can hold several lines. Text ending in a newline also yields an empty last
        // piece, which goes to command() like the others; only non-empty answers are printed.
        for (const QByteArray &line : QByteArray(buffer, n).split('\n')) {
            const QString answer = exchange.command(QString::fromUtf8(line));
            if (!answer.isEmpty())
                say(answer);
        }
    });

    // Runs until stop() calls quit(). The exchange is destroyed after the closing message, when
    // main() returns.
    const int status = QCoreApplication::exec();
    say(QStringLiteral("Yerel santral durduruluyor."));
    return status;
}
