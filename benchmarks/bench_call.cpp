// Incoming calls from the test caller through the lab Kamailio to the
// receiving agent, audio on 127.0.0.1. Prints medians of: INVITE taken to
// "ringing", answer() to 200 OK sent, ACK to first audio received at the
// agent; then the CPU time and memory of one long call. Both ends run in
// this process, so the long-call figures hold two media pipelines.
// Then the outgoing figures (benchmarks/OutgoingCalls.h).
// Usage: bench_call [rounds] [call seconds] (defaults 10 and 30).
#include "benchmarks/Figures.h"
#include "benchmarks/OutgoingCalls.h"
#include "platform/Settings.h"
#include "sip/SIP.h"
#include "tests/support/call/TestCaller.h"
#include "tests/support/lab/Kamailio.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QFile>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace kavira;
using namespace kavira::bench;
using namespace kavira::testcall;
using namespace kavira::testlab;

namespace {

double nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// Resident and peak resident size in KiB, from /proc.
std::pair<long, long> memoryKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    long rss = 0, hwm = 0;
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                rss = line.mid(6).trimmed().split(' ').value(0).toLong();
            else if (line.startsWith("VmHWM:"))
                hwm = line.mid(6).trimmed().split(' ').value(0).toLong();
        }
    }
    return {rss, hwm};
}

struct Agent
{
    std::unique_ptr<SIP> sip;
    QMap<QString, double> eventAt; // first time of each event in this call
    QString last;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::clamp(QByteArray(argv[1]).toInt(), 1, 200) : 10;
    const int callSeconds = argc > 2 ? std::clamp(QByteArray(argv[2]).toInt(), 1, 600) : 30;
    qputenv("KAVIRA_EXTRA_CA", KAVIRA_BENCH_CERTS_DIR "/ca.pem");
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtInfoMsg && type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });

    Kamailio lab;
    if (!lab.start({{QStringLiteral("2001"), QStringLiteral("pw2001")}, {QStringLiteral("2002"), QStringLiteral("pw2002")}})) {
        std::fprintf(stderr, "lab Kamailio did not start: %s\n", qPrintable(lab.errorText()));
        return 1;
    }
    SIP::Options options;
    options.media.audio = AudioDevices::Mode::TestTone;
    options.media.loopbackOnly = true;
    Agent agent;
    agent.sip = std::make_unique<SIP>(lab.credentials(QStringLiteral("2001")), [&](const QString &name, const QString &) {
        if (!agent.eventAt.contains(name))
            agent.eventAt.insert(name, nowMs());
        agent.last = name;
    }, options);
    agent.sip->connect();
    TestCaller caller;
    if (!SipClient::waitUntil([&] { return agent.sip->isRegistered(); }, 10000)
        || !caller.start(lab.wssUrl(), QStringLiteral("2002"), Kamailio::domain(), QStringLiteral("pw2002"))) {
        std::fprintf(stderr, "registration failed\n");
        return 1;
    }

    std::vector<double> toRinging, callerToRinging, answerTo200, ackToAudio, answerToCandidate;
    double talkCpu = 0; // CPU time while both ends only carried audio
    auto oneCall = [&](int holdSeconds) -> bool {
        agent.eventAt.clear();
        double firstAudio = 0;
        const double sent = nowMs();
        if (!caller.invite(QStringLiteral("2001")))
            return false;
        const double inviteSent = nowMs();
        if (!SipClient::waitUntil([&] { return agent.eventAt.contains(QStringLiteral("ringing")); }, 10000))
            return false;
        agent.sip->answer();
        if (MediaSession *media = agent.sip->media())
            QObject::connect(media, &MediaSession::audioReceived, media, [&] { firstAudio = nowMs(); });
        const SIPMessage ok = caller.response(200, 15000);
        if (ok.statusCode() != 200)
            return false;
        const double ackSent = nowMs();
        if (!caller.acknowledge(ok) || !SipClient::waitUntil([&] { return agent.eventAt.contains(QStringLiteral("active")); }, 10000)
            || !SipClient::waitUntil([&] { return firstAudio > 0; }, 10000))
            return false;
        const auto timing = agent.sip->timing();
        toRinging.push_back(agent.eventAt.value(QStringLiteral("ringing")) - timing.value(QStringLiteral("incoming")) * 1000.0);
        callerToRinging.push_back(agent.eventAt.value(QStringLiteral("ringing")) - inviteSent);
        answerTo200.push_back((timing.value(QStringLiteral("answerSent")) - timing.value(QStringLiteral("answer"))) * 1000.0);
        ackToAudio.push_back(firstAudio - ackSent);
        answerToCandidate.push_back((timing.value(QStringLiteral("candidate_host")) - timing.value(QStringLiteral("answer"))) * 1000.0);
        Q_UNUSED(sent);
        if (holdSeconds > 0) {
            // An idle wait: the lab client's polling wait would spin a core and
            // swamp the media's own figures.
            const double cpuStart = cpuSeconds();
            QEventLoop idle;
            QTimer::singleShot(holdSeconds * 1000, &idle, &QEventLoop::quit);
            idle.exec();
            talkCpu = cpuSeconds() - cpuStart;
        }
        caller.bye();
        return SipClient::waitUntil([&] { return agent.eventAt.contains(QStringLiteral("ended")); }, 10000);
    };

    int failed = 0;
    for (int i = 0; i < rounds; ++i)
        if (!oneCall(0))
            ++failed;
    std::printf("bench_call: %d rounds, %d failed\n", rounds, failed);
    print("INVITE taken to \"ringing\"", toRinging);
    print("caller's INVITE sent to \"ringing\"", callerToRinging);
    print("answer() to 200 OK sent", answerTo200);
    print("  of which answer() to first candidate", answerToCandidate);
    print("ACK sent to first audio at agent", ackToAudio);
    std::printf("(first audio can precede the ACK: the caller applies the answer before acknowledging)\n");

    const auto before = memoryKiB();
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    const bool longOk = oneCall(callSeconds);
    const double cpu = cpuSeconds() - cpuBefore;
    const auto after = memoryKiB();
    std::printf("%d-second call: %s; wall %.1f s, CPU %.2f s in all (set-up waits poll), "
                "%.2f s while talking (%.1f%% of one core, both ends), RSS %ld -> %ld KiB, peak %ld KiB\n",
                callSeconds, longOk ? "completed" : "FAILED", wall.elapsed() / 1000.0, cpu, talkCpu,
                100.0 * talkCpu / callSeconds, before.first, after.first, after.second);
    agent.sip->close();

    const bool outgoingOk = benchOutgoingCalls(rounds);
    return failed || !longOk || !outgoingOk ? 1 : 0;
}
