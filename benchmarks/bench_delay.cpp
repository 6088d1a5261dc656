// Mouth-to-ear delay of a call and what a bad network does to it. Both ends
// run in this process on one clock: the exchange's test caller (a media
// session like ours, 660 Hz) and the receiving agent (440 Hz), over the lab
// Kamailio, audio on 127.0.0.1 through the whole pipeline (microphone chain
// with echo canceller, Opus, DTLS-SRTP, ICE, jitter buffer, decoder, null
// speaker). A click written into one end's microphone is found at the other
// end's speaker (tests/support/call/ClickTap.h). Prints:
//  - the one-way delay both ways, median and range over N clicks;
//  - the round trip through the echo party (600), which plays back what it
//    receives;
//  - the same one-way figure for two bare webrtcbin peers (benchmarks/
//    BarePair.h), a reference with its own pipeline, at latency 20 ms;
//  - calls through the lossy relay (tests/support/call/LossyRelay.h) at
//    100 ± 30 ms, 3 % and 10 % loss: packets dropped late and lost, time
//    concealed, the delay reached and the far end's received energy against
//    the clean run;
//  - the buffer times the desktop's audio devices are given.
// Usage: bench_delay [clicks] (default 20).
#include "benchmarks/BarePair.h"
#include "benchmarks/Figures.h"
#include "lab/parties/DemoParty.h"
#include "sip/MediaWarmUp.h"
#include "sip/SIP.h"
#include "tests/support/call/ClickTap.h"
#include "tests/support/call/LossyRelay.h"
#include "tests/support/call/MediaEnergy.h"
#include "tests/support/call/TestCaller.h"
#include "tests/support/lab/Kamailio.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

using namespace kavira;
using namespace kavira::bench;
using namespace kavira::testcall;
using namespace kavira::testlab;

namespace {

constexpr double callerTone = 660.0; // lab::Caller's
constexpr double agentTone = 440.0;  // MediaOptions' default

// Waits without spinning, looking every 50 ms.
bool idleUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.hasExpired(timeoutMs))
            return false;
        QEventLoop idle;
        QTimer::singleShot(50, &idle, &QEventLoop::quit);
        idle.exec();
    }
    return true;
}

void idle(int ms)
{
    idleUntil([] { return false; }, ms);
}

// Clicks from the end with that tone until n onsets were heard (or a bound).
std::vector<double> clicks(ClickTap &tap, double tone, int n, bool roundTrip, int intervalMs = 1000)
{
    tap.reset();
    tap.clickFrom(tone, intervalMs);
    idleUntil([&] { return int((roundTrip ? tap.roundTripMs() : tap.oneWayMs()).size()) >= n; },
              (n + 5) * intervalMs);
    tap.clickFrom(0);
    std::vector<double> delays = roundTrip ? tap.roundTripMs() : tap.oneWayMs();
    if (int(delays.size()) > n)
        delays.resize(size_t(n));
    return delays;
}

struct Agent
{
    std::unique_ptr<SIP> sip;
    QStringList events;
    [[nodiscard]] bool seen(const QString &name) const { return events.contains(name); }
};

// What a call's receiving end counted, from its statistics.
struct Received
{
    double packets = 0;
    double lost = 0;
    double late = 0;
    double concealedSeconds = -1; // -1: not reported
    double energy = 0;
};

Received received(MediaSession *media)
{
    Received r;
    if (!media)
        return r;
    const auto entries = await<QList<StatsEntry>>([media](auto done) { media->getStats(done); });
    for (const StatsEntry &e : entries.value_or(QList<StatsEntry>{})) {
        if (e.type != QLatin1String("inbound-rtp"))
            continue;
        r.packets = e.values.value(QStringLiteral("packetsReceived")).toDouble();
        r.lost = e.values.value(QStringLiteral("packetsLost")).toDouble();
        r.late = e.values.value(QStringLiteral("packetsDiscarded")).toDouble();
        r.energy = e.values.value(QStringLiteral("totalAudioEnergy")).toDouble();
        const QVariant concealed = e.values.value(QStringLiteral("concealedSamples"));
        const QVariant total = e.values.value(QStringLiteral("totalSamplesReceived"));
        const QVariant rate = e.values.value(QStringLiteral("kaviraSampleRate"));
        if (concealed.isValid() && rate.toDouble() > 0)
            r.concealedSeconds = concealed.toDouble() / rate.toDouble();
        Q_UNUSED(total);
    }
    return r;
}

class Bench
{
public:
    bool start()
    {
        if (!m_lab.start({{QStringLiteral("2001"), QStringLiteral("pw2001")},
                          {QStringLiteral("2002"), QStringLiteral("pw2002")},
                          {QStringLiteral("600"), QStringLiteral("pw600")}})) {
            std::fprintf(stderr, "lab Kamailio did not start: %s\n", qPrintable(m_lab.errorText()));
            return false;
        }
        SIP::Options options;
        options.media.audio = AudioDevices::Mode::TestTone;
        options.media.loopbackOnly = true;
        m_agent.sip = std::make_unique<SIP>(m_lab.credentials(QStringLiteral("2001")),
                                            [this](const QString &name, const QString &) { m_agent.events << name; },
                                            options);
        m_agent.sip->connect();
        SIP::Options echoOptions;
        echoOptions.media.loopbackOnly = true;
        m_echo = std::make_unique<lab::AnsweringParty>(lab::AnsweringParty::Kind::Echo,
                                                       m_lab.credentials(QStringLiteral("600")), echoOptions);
        m_echo->start();
        if (!idleUntil([&] { return m_agent.sip->isRegistered() && m_echo->isRegistered(); }, 10000)
            || !m_caller.start(m_lab.wssUrl(), QStringLiteral("2002"), Kamailio::domain(), QStringLiteral("pw2002"))) {
            std::fprintf(stderr, "registration failed\n");
            return false;
        }
        MediaWarmUp::wait(30000);
        return true;
    }

    // The caller rings the agent, the agent answers; through the relay when given.
    bool call(LossyRelay *relay)
    {
        m_agent.events.clear();
        const auto toAgent = [relay](QString sdp) { return relay ? relay->fromA(sdp) : sdp; };
        if (!m_caller.invite(QStringLiteral("2001"), toAgent)
            || !idleUntil([&] { return m_agent.seen(QStringLiteral("ringing")); }, 10000))
            return false;
        m_agent.sip->answer();
        SIPMessage ok = m_caller.response(200, 15000);
        if (ok.statusCode() != 200)
            return false;
        if (relay)
            ok.body = relay->fromB(ok.body);
        return m_caller.acknowledge(ok) && idleUntil([&] { return m_agent.seen(QStringLiteral("active")); }, 10000)
            && idleUntil([&] { return m_caller.heardAudio() && m_agent.sip->media(); }, 15000);
    }

    bool callEcho()
    {
        if (!m_caller.invite(QStringLiteral("600")))
            return false;
        const SIPMessage ok = m_caller.response(200, 15000);
        return ok.statusCode() == 200 && m_caller.acknowledge(ok)
            && idleUntil([&] { return m_caller.heardAudio(); }, 15000);
    }

    bool hangUp()
    {
        m_caller.bye();
        return idleUntil([&] { return m_agent.seen(QStringLiteral("ended")) || !m_agent.sip->hasPeer(); }, 10000);
    }

    TestCaller &caller() { return m_caller; }
    SIP &agent() { return *m_agent.sip; }
    ClickTap &tap() { return m_tap; }

private:
    ClickTap m_tap; // before any pipeline
    Kamailio m_lab;
    Agent m_agent;
    std::unique_ptr<lab::AnsweringParty> m_echo;
    TestCaller m_caller;
};

void printDelays(const char *label, const std::vector<double> &delays, int wanted)
{
    print(label, delays);
    if (int(delays.size()) < wanted)
        std::printf("  (%zu of %d clicks heard)\n", delays.size(), wanted);
}

// Two bare peers, a offering and b answering, with clicks from a to b.
std::vector<double> barePair(ClickTap &tap, int latencyMs, int samplesPerBuffer, int n)
{
    BareChain chain;
    chain.latencyMs = latencyMs;
    chain.samplesPerBuffer = samplesPerBuffer;
    BarePeer a(callerTone, chain), b(agentTone, chain);
    if (GstElement *mic = gst_bin_get_by_name(GST_BIN(a.pipeline), "mic")) {
        tap.tapMicrophone(mic, callerTone);
        gst_object_unref(mic);
    }
    b.onSpeaker = [&tap](GstElement *sink) { tap.tapSpeaker(sink); };
    double ms = 0;
    if (!barePairCall(a, b, &ms))
        return {};
    idle(1500);
    return clicks(tap, callerTone, n, false);
}

struct Profile
{
    const char *name;
    LossyRelay::Impairment impairment;
};

void printDevices()
{
    std::printf("\ndesktop devices (buffer-time / latency-time as set on the element; the sound server may round them):\n");
    for (const char *factory : {"pulsesrc", "pulsesink"}) {
        GstElement *element = gst_element_factory_make(factory, nullptr);
        if (!element) {
            std::printf("  %-10s not installed\n", factory);
            continue;
        }
        gst_object_ref_sink(element);
        gint64 buffer = 0, latency = 0;
        g_object_get(element, "buffer-time", &buffer, "latency-time", &latency, nullptr);
        std::printf("  %-10s buffer-time %6.1f ms   latency-time %5.1f ms\n", factory, buffer / 1000.0, latency / 1000.0);
        gst_object_unref(element);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int n = argc > 1 ? std::clamp(QByteArray(argv[1]).toInt(), 3, 500) : 20;
    qputenv("KAVIRA_EXTRA_CA", KAVIRA_BENCH_CERTS_DIR "/ca.pem");
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtInfoMsg && type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    gst_init(nullptr, nullptr);
    Bench bench;
    if (!bench.start())
        return 1;
    bool ok = true;

    std::printf("bench_delay: mouth-to-ear delay, %d clicks a figure, one click a second\n", n);
    if (bench.call(nullptr)) {
        idle(1500); // past the call's first moments
        printDelays("one-way, caller to agent", clicks(bench.tap(), callerTone, n, false), n);
        printDelays("one-way, agent to caller", clicks(bench.tap(), agentTone, n, false), n);
        ok = bench.hangUp() && ok;
    } else {
        std::printf("the call did not come about\n");
        ok = false;
    }
    if (bench.callEcho()) {
        idle(1500);
        printDelays("round trip through echo party 600", clicks(bench.tap(), callerTone, n, true), n);
        bench.caller().bye();
        idle(500);
    } else {
        std::printf("the echo party's call did not come about\n");
        ok = false;
    }

    std::printf("\nreference: two bare webrtcbin peers (Opus, no echo canceller, no SIP)\n");
    printDelays("bare pair, latency 20 ms", barePair(bench.tap(), 20, -1, n), n);
    printDelays("bare pair, latency 20 ms, 10 ms src", barePair(bench.tap(), 20, 480, n), n);

    std::printf("\nthrough the lossy relay (both directions impaired), clicks caller to agent\n");
    const Profile profiles[] = {{"clean relay", {}},
                                {"100 +/- 30 ms", {100, 30, 0}},
                                {"3 % loss", {0, 0, 0.03}},
                                {"10 % loss", {0, 0, 0.10}}};
    double cleanEnergy = 0;
    for (const Profile &profile : profiles) {
        LossyRelay relay(7);
        if (!relay.start()) {
            std::printf("%s: the relay did not start\n", profile.name);
            ok = false;
            continue;
        }
        relay.setImpairment(profile.impairment);
        if (!bench.call(&relay)) {
            std::printf("%s: the call did not come about\n", profile.name);
            ok = false;
            bench.hangUp();
            continue;
        }
        idle(1000);
        const Received before = received(bench.agent().media());
        const std::vector<double> delays = clicks(bench.tap(), callerTone, n, false);
        const Received after = received(bench.agent().media());
        const double energy = after.energy - before.energy;
        if (cleanEnergy == 0)
            cleanEnergy = energy;
        const double total = after.packets + after.lost;
        std::printf("%-16s late %5.0f (%5.2f %%)  lost %5.0f (%5.2f %%)  concealed %s  energy %+6.2f dB\n",
                    profile.name, after.late, total > 0 ? 100.0 * after.late / total : 0.0, after.lost,
                    total > 0 ? 100.0 * after.lost / total : 0.0,
                    after.concealedSeconds < 0 ? "n/a   " : qPrintable(QStringLiteral("%1 s").arg(after.concealedSeconds, 5, 'f', 2)),
                    cleanEnergy > 0 && energy > 0 ? 10 * std::log10(energy / cleanEnergy) : 0.0);
        printDelays("  delay reached", delays, n);
        ok = bench.hangUp() && ok;
    }

    printDevices();
    bench.agent().close();
    return ok ? 0 : 1;
}
