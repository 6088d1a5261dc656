// Incoming calls from the test caller through the lab Kamailio to the
// receiving agent, audio on 127.0.0.1. Prints the first call of the process
// on its own, then medians of: INVITE taken to "ringing" (the 180 goes out
// just before it), answer() to 200 OK sent, ACK to first audio received at
// the agent; the resident memory and the heap in use after call 20 and after
// the last. Both ends run in this process, so every figure of memory and CPU
// holds two media pipelines. The same set-up figures follow for two bare
// webrtcbin peers, the floor; then the call's CPU against its peers over
// long talks (benchmarks/CallCost.h), and the outgoing figures
// (benchmarks/OutgoingCalls.h).
// Usage: bench_call [rounds] [call seconds] [cost rounds] (defaults 20, 30
// and 3; 500 rounds show whether memory stays flat).
#include "benchmarks/BarePair.h"
#include "benchmarks/CallCost.h"
#include "benchmarks/Figures.h"
#include "benchmarks/OutgoingCalls.h"
#include "platform/Settings.h"
#include "sip/MediaWarmUp.h"
#include "sip/SIP.h"
#include "tests/support/call/MediaEnergy.h"
#include "tests/support/call/TestCaller.h"
#include "tests/support/lab/Kamailio.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWebSocket>
#include <QFile>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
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

// What malloc has handed out and not had back, in KiB: growth here is a
// leak; growth of the resident size alone is the allocator holding on.
long heapInUseKiB()
{
    const struct mallinfo2 info = mallinfo2();
    return long((info.uordblks + info.hblkhd) / 1024);
}

// The first call of a process, on its own line: it pays for whatever the
// warm-up did not do.
void printFirst(const char *label, double ms)
{
    std::printf("%-36s first call %8.2f ms\n", label, ms);
}

struct Memory
{
    long rss = 0;
    long heap = 0;
    static Memory now() { return {memoryKiB().first, heapInUseKiB()}; }
};

void printMemory(const char *what, Memory after20, Memory afterLast, int calls)
{
    if (calls < 20) {
        std::printf("%s: fewer than 20 calls, no memory figure\n", what);
        return;
    }
    std::printf("%s: RSS after call 20 %ld KiB, after call %d %ld KiB (%+ld KiB); heap in use %ld -> %ld KiB (%+ld KiB)\n",
                what, after20.rss, calls, afterLast.rss, afterLast.rss - after20.rss, after20.heap, afterLast.heap,
                afterLast.heap - after20.heap);
}

// Two bare peers: the same figures as the agent's, as the floor beside them.
bool barePairFloor(int rounds)
{
    std::vector<double> answers;
    double first = 0;
    Memory after20;
    int failed = 0;
    for (int i = 0; i < rounds + 1; ++i) {
        BarePeer a(660.0), b(440.0);
        double ms = 0;
        if (!barePairCall(a, b, &ms)) {
            ++failed;
            continue;
        }
        if (i == 0)
            first = ms;
        else
            answers.push_back(ms);
        if (i + 1 == 20)
            after20 = Memory::now();
    }
    std::printf("\nfloor, two bare webrtcbin peers (Opus only, no echo canceller): %d rounds, %d failed\n", rounds + 1,
                failed);
    printFirst("offer taken to answer gathered", first);
    print("offer taken to answer gathered", answers);
    printMemory("floor", after20, Memory::now(), rounds + 1);
    return failed == 0;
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
    const int rounds = argc > 1 ? std::clamp(QByteArray(argv[1]).toInt(), 1, 1000) : 20;
    const int callSeconds = argc > 2 ? std::clamp(QByteArray(argv[2]).toInt(), 1, 600) : 30;
    const int costRounds = argc > 3 ? std::clamp(QByteArray(argv[3]).toInt(), 1, 50) : 3;
    qputenv("KAVIRA_EXTRA_CA", KAVIRA_BENCH_CERTS_DIR "/ca.pem");
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtInfoMsg && type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });

    Kamailio lab;
    // baresip's pair registers over UDP, on the same server.
    lab.setUdp(QStringLiteral("127.0.0.1"));
    const BaresipUser baresipCaller{QStringLiteral("2101"), QStringLiteral("pw2101")};
    const BaresipUser baresipCallee{QStringLiteral("2102"), QStringLiteral("pw2102")};
    if (!lab.start({{QStringLiteral("2001"), QStringLiteral("pw2001")},
                    {QStringLiteral("2002"), QStringLiteral("pw2002")},
                    {baresipCaller.name, baresipCaller.password},
                    {baresipCallee.name, baresipCallee.password}})) {
        std::fprintf(stderr, "lab Kamailio did not start: %s\n", qPrintable(lab.errorText()));
        return 1;
    }
    // Both ends' tones glide as a voice does: the noise suppressor keeps them,
    // and what the far end hears of them is a measure of what the
    // processing keeps of speech.
    constexpr double glide = 0.3;
    SIP::Options options;
    options.media.audio = AudioDevices::Mode::TestTone;
    options.media.loopbackOnly = true;
    options.media.toneGlide = glide;
    Agent agent;
    agent.sip = std::make_unique<SIP>(lab.credentials(QStringLiteral("2001")), [&](const QString &name, const QString &) {
        if (!agent.eventAt.contains(name))
            agent.eventAt.insert(name, nowMs());
        agent.last = name;
    }, options);
    QElapsedTimer sinceConnect;
    sinceConnect.start();
    agent.sip->connect();
    MediaOptions callerMedia = lab::Caller::defaultMedia();
    callerMedia.toneGlide = glide;
    TestCaller caller(nullptr, callerMedia);
    // Said when it happens: a call that fails after it was not the agent's.
    QWebSocket *callerSocket = &caller.client().socket();
    const QMetaObject::Connection callerClosed =
        QObject::connect(callerSocket, &QWebSocket::disconnected, callerSocket, [callerSocket] {
            std::fprintf(stderr, "%s: the caller's connection closed: code %d, reason \"%s\", error \"%s\"\n",
                         qPrintable(QDateTime::currentDateTime().toString(Qt::ISODateWithMs)),
                         int(callerSocket->closeCode()), qPrintable(callerSocket->closeReason()),
                         qPrintable(callerSocket->errorString()));
        });
    if (!SipClient::waitUntil([&] { return agent.sip->isRegistered(); }, 10000)
        || !caller.start(lab.wssUrl(), QStringLiteral("2002"), Kamailio::domain(), QStringLiteral("pw2002"))) {
        std::fprintf(stderr, "registration failed\n");
        return 1;
    }
    // A call comes seconds after the extension started, not within them.
    const bool warm = MediaWarmUp::wait(30000);
    std::printf("media warm-up %s %lld ms after connect()\n", warm ? "done" : "NOT done", sinceConnect.elapsed());

    std::vector<double> toRinging, callerToRinging, answerTo200, ackToAudio, answerToCandidate;
    double talkCpu = 0; // CPU time while both ends only carried audio
    // What each end heard of the other over the talk, in dB against the tone
    // that left (a sine of 0.3 full scale: energy 0.045 a second).
    double agentHeardDb = 0, callerHeardDb = 0;
    QString processing;
    // A failed call says where it stopped, and what the agent last said.
    const auto stopped = [&](const char *where) {
        std::fprintf(stderr, "call failed: %s (the agent's last event: %s; the exchange's contacts of 2001: %s)\n",
                     where, qPrintable(agent.last), qPrintable(lab.contacts(QStringLiteral("2001")).join(QLatin1Char(' '))));
        std::fprintf(stderr, "the caller's connection is %s\n",
                     callerSocket->state() == QAbstractSocket::ConnectedState ? "open" : "closed");
        std::fprintf(stderr, "the exchange's WebSocket connections:\n%s\n",
                     qPrintable(lab.webSocketConnections()));
        const QStringList log = lab.log().split(QLatin1Char('\n'));
        std::fprintf(stderr, "the exchange's last log lines:\n%s\n", qPrintable(log.mid(std::max(0, int(log.size()) - 30)).join(QLatin1Char('\n'))));
        return false;
    };
    auto oneCall = [&](int holdSeconds) -> bool {
        agent.eventAt.clear();
        double firstAudio = 0;
        const double sent = nowMs();
        if (!caller.invite(QStringLiteral("2001")))
            return stopped("the caller's INVITE was not sent");
        const double inviteSent = nowMs();
        if (!SipClient::waitUntil([&] { return agent.eventAt.contains(QStringLiteral("ringing")); }, 10000))
            return stopped("the agent did not ring");
        agent.sip->answer();
        if (MediaSession *media = agent.sip->media())
            QObject::connect(media, &MediaSession::audioReceived, media, [&] { firstAudio = nowMs(); });
        const SIPMessage ok = caller.response(200, 15000);
        if (ok.statusCode() != 200)
            return stopped("the caller got no 200 OK");
        const double ackSent = nowMs();
        if (!caller.acknowledge(ok))
            return stopped("the ACK was not sent");
        if (!SipClient::waitUntil([&] { return agent.eventAt.contains(QStringLiteral("active")); }, 10000))
            return stopped("the agent's call did not become active");
        if (!SipClient::waitUntil([&] { return firstAudio > 0; }, 10000))
            return stopped("the agent heard no audio");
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
            const double agentStart = receivedEnergy(agent.sip->media());
            const double callerStart = caller.receivedEnergy();
            const double cpuStart = cpuSeconds();
            QEventLoop idle;
            QTimer::singleShot(holdSeconds * 1000, &idle, &QEventLoop::quit);
            idle.exec();
            talkCpu = cpuSeconds() - cpuStart;
            const auto heardDb = [holdSeconds](double energy) {
                return 10.0 * std::log10(std::max(energy, 1e-12) / (0.045 * holdSeconds));
            };
            agentHeardDb = heardDb(receivedEnergy(agent.sip->media()) - agentStart);
            callerHeardDb = heardDb(caller.receivedEnergy() - callerStart);
            processing = agent.sip->media() ? agent.sip->media()->voiceProcessing().text() : QString();
        }
        caller.bye();
        return SipClient::waitUntil([&] { return agent.eventAt.contains(QStringLiteral("ended")); }, 10000)
               || stopped("the agent's call did not end");
    };

    int failed = 0;
    // The first call on its own; the medians are over the calls after it.
    const bool firstOk = oneCall(0);
    const double firstRinging = firstOk ? toRinging.back() : 0;
    const double firstAnswer = firstOk ? answerTo200.back() : 0;
    for (auto *figures : {&toRinging, &callerToRinging, &answerTo200, &ackToAudio, &answerToCandidate})
        figures->clear();
    Memory after20;
    for (int i = 1; i < rounds + 1; ++i) {
        if (!oneCall(0))
            ++failed;
        if (i + 1 == 20)
            after20 = Memory::now();
    }
    const Memory afterLast = Memory::now();
    std::printf("bench_call: first call %s, then %d rounds, %d failed\n", firstOk ? "completed" : "FAILED", rounds,
                failed);
    printFirst("INVITE taken to \"ringing\"", firstRinging);
    printFirst("answer() to 200 OK sent", firstAnswer);
    print("INVITE taken to \"ringing\"", toRinging);
    print("caller's INVITE sent to \"ringing\"", callerToRinging);
    print("answer() to 200 OK sent", answerTo200);
    print("  of which answer() to first candidate", answerToCandidate);
    print("ACK sent to first audio at agent", ackToAudio);
    std::printf("(first audio can precede the ACK: the caller applies the answer before acknowledging)\n");
    printMemory("agent and caller", after20, afterLast, rounds + 1);

    const bool floorOk = barePairFloor(rounds);

    CostRun cost;
    cost.rounds = costRounds;
    cost.seconds = callSeconds;
    cost.lab = &lab;
    cost.caller = baresipCaller;
    cost.callee = baresipCallee;
    cost.ours = [&](int seconds) -> std::optional<Talk> {
        const auto before = memoryKiB();
        if (!oneCall(seconds))
            return std::nullopt;
        const auto after = memoryKiB();
        return Talk{50.0 * talkCpu / seconds,
                    QStringLiteral("the agent heard %1 dB, the caller %2 dB of the other's tone; processing %3; "
                                   "RSS %4 -> %5 KiB, peak %6 KiB")
                        .arg(agentHeardDb, 0, 'f', 1)
                        .arg(callerHeardDb, 0, 'f', 1)
                        .arg(processing)
                        .arg(before.first)
                        .arg(after.first)
                        .arg(after.second)};
    };
    const bool costOk = benchCallCost(cost);
    QObject::disconnect(callerClosed);
    agent.sip->close();
    const bool outgoingOk = benchOutgoingCalls(rounds);
    return failed || !firstOk || !floorOk || !costOk || !outgoingOk ? 1 : 0;
}
