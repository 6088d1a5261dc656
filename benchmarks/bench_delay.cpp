// Mouth-to-ear delay of a call and what a bad network does to it. Both ends
// run in this process on one clock: the exchange's test caller (a media
// session like ours, 660 Hz) and the receiving agent (440 Hz), over the lab
// Kamailio, audio on 127.0.0.1 through the whole pipeline (microphone chain
// with echo canceller and noise suppressor, Opus, DTLS-SRTP, ICE, jitter
// buffer, decoder, null speaker). A click written into one end's microphone
// is found at the other end's speaker (tests/support/call/ClickTap.h).
// Prints:
//  - the one-way delay both ways, median and range over N clicks;
//  - the round trip through the echo party (600), which plays back what it
//    receives;
//  - what each part costs: the same one-way figure with one setting of both
//    ends changed at a time;
//  - two bare webrtcbin peers (benchmarks/BarePair.h) at latency 20 ms, a
//    reference with a pipeline of its own;
//  - calls through the lossy relay (tests/support/call/LossyRelay.h): 50 and
//    100 ms ± 30 ms, 3 % and 10 % loss; packets dropped late and lost, time
//    concealed, the delay reached, the far end's received energy against
//    the clean run, where the jitter buffer ended and whether FEC came on;
//  - the buffer times the desktop's audio devices are given for a call.
// Usage: bench_delay [clicks] (default 20).
#include "benchmarks/BarePair.h"
#include "benchmarks/Figures.h"
#include "lab/parties/DemoParty.h"
#include "sip/AudioDevices.h"
#include "sip/MediaWarmUp.h"
#include "sip/SIP.h"
#include "tests/support/call/Await.h"
#include "tests/support/call/ClickTap.h"
#include "tests/support/call/LossyRelay.h"
#include "tests/support/call/ReceivedAudio.h"
#include "tests/support/call/TestCaller.h"
#include "tests/support/lab/Kamailio.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using namespace kavira;
using namespace kavira::bench;
using namespace kavira::testcall;
using namespace kavira::testlab;

namespace {

// Each tone doubles as the name of an end: clicks() and tapMicrophone() take it to say whose
// microphone gets the click. This one has to match what lab::Caller::defaultMedia() plays, since
// nothing here sets it, whereas agentMedia() sets agentTone itself.
constexpr double callerTone = 660.0; // lab::Caller's
constexpr double agentTone = 440.0;  // MediaOptions' default

// Waits without spinning, looking every 50 ms.
bool idleUntil(const std::function<bool()> &condition, int timeoutMs)
{
    // The nested event loop keeps Qt delivering signals and SIP events, which is how the awaited
    // conditions come true. The condition is tested before the clock, so one that already holds
    // returns at once, and one met during the last pause still counts.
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
    // A condition that never holds makes the timeout the waiting time, in 50 ms steps, with events
    // still being handled.
    idleUntil([] { return false; }, ms);
}

// Clicks from the end with that tone until n onsets were heard (or a bound).
std::vector<double> clicks(ClickTap &tap, double tone, int n, bool roundTrip)
{
    // One click a second, with five seconds to spare: 20 clicks may take up to 25 s. Clicks that
    // get lost therefore shorten the list instead of hanging the run.
    constexpr int intervalMs = 1000;
    tap.reset();
    tap.clickFrom(tone, intervalMs);
    idleUntil([&] { return int((roundTrip ? tap.roundTripMs() : tap.oneWayMs()).size()) >= n; }, (n + 5) * intervalMs);
    // 0 is neither end's tone, so the clicking stops before the next figure starts.
    tap.clickFrom(0);
    std::vector<double> delays = roundTrip ? tap.roundTripMs() : tap.oneWayMs();
    // The list is looked at only every 50 ms and may have grown past n by now; the surplus is cut.
    // A shorter or empty list goes back as it is.
    if (int(delays.size()) > n)
        delays.resize(size_t(n));
    return delays;
}

MediaOptions agentMedia()
{
    // Starts from the defaults of MediaOptions, so whatever is not set here is measured as a call
    // normally has it.
    MediaOptions media;
    media.audio = AudioDevices::Mode::TestTone;
    media.loopbackOnly = true;
    media.toneFrequency = agentTone;
    return media;
}

// One setting of both ends changed from what the product uses.
using Change = std::function<void(MediaOptions &)>;

// Holds the exchange and the echo party for the whole run, and one agent and caller that ends()
// replaces whenever the settings change. start() comes first, then call() and hangUp() in pairs on
// the current ends.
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
        SIP::Options echoOptions;
        echoOptions.media.loopbackOnly = true;
        m_echo = std::make_unique<lab::AnsweringParty>(lab::AnsweringParty::Kind::Echo,
                                                       m_lab.credentials(QStringLiteral("600")), echoOptions);
        m_echo->start();
        // The empty change leaves both ends at their defaults. The echo party was started just
        // before, so its registration runs alongside theirs and is only waited for here.
        if (!ends({}) || !idleUntil([&] { return m_echo->isRegistered(); }, 10000))
            return false;
        // Waits up to 30 s for the media warm-up, so that its work does not fall into the first
        // measured call.
        MediaWarmUp::wait(30000);
        return true;
    }

    // A new agent and caller, both with the change.
    bool ends(const Change &change)
    {
        MediaOptions agent = agentMedia();
        MediaOptions caller = lab::Caller::defaultMedia();
        // An empty std::function throws when called, so the "no change" case has to be tested for.
        if (change) {
            change(agent);
            change(caller);
        }
        // The old agent is closed before the new one registers, as both use account 2001. The
        // events are cleared after that, so what closing reports is not taken for news of the new
        // agent.
        if (m_agent)
            m_agent->close();
        m_events.clear();
        SIP::Options options;
        options.media = agent;
        m_agent = std::make_unique<SIP>(m_lab.credentials(QStringLiteral("2001")),
                                        [this](const QString &name, const QString &) { m_events << name; }, options);
        m_agent->connect();
        m_caller = std::make_unique<TestCaller>(nullptr, caller);
        if (!idleUntil([&] { return m_agent->isRegistered(); }, 10000)
            || !m_caller->start(m_lab.wssUrl(), QStringLiteral("2002"), Kamailio::domain(), QStringLiteral("pw2002"))) {
            std::fprintf(stderr, "registration failed\n");
            return false;
        }
        return true;
    }

    // The caller rings the agent, the agent answers; through the relay when given.
    bool call(LossyRelay *relay = nullptr)
    {
        // The waits below only ask whether a name is in the list, so a "ringing" or "active" left
        // from the previous call would satisfy them at once.
        m_events.clear();
        // Only the SDP is rewritten. The offer goes through fromA() and the answer through
        // fromB(), which makes the caller side A and the agent side B; relayed() relies on this
        // when it reads the AtoB counts.
        const auto toAgent = [relay](QString sdp) { return relay ? relay->fromA(sdp) : sdp; };
        if (!m_caller->invite(QStringLiteral("2001"), toAgent)
            || !idleUntil([&] { return m_events.contains(QStringLiteral("ringing")); }, 10000))
            return false;
        m_agent->answer();
        SIPMessage ok = m_caller->response(200, 15000);
        if (ok.statusCode() != 200)
            return false;
        // The answer must be rewritten before acknowledge(), because the caller applies it there.
        if (relay)
            ok.body = relay->fromB(ok.body);
        const bool up = m_caller->acknowledge(ok)
                        && idleUntil([&] { return m_events.contains(QStringLiteral("active")); }, 10000)
                        && idleUntil([&] { return m_caller->heardAudio() && m_agent->media(); }, 15000);
        idle(1500); // past the call's first moments
        return up;
    }

    bool callEcho()
    {
        // The caller alone takes part, so hangUp(), which waits on the agent, does not fit this
        // call; main() sends the BYE itself.
        if (!m_caller->invite(QStringLiteral("600")))
            return false;
        const SIPMessage ok = m_caller->response(200, 15000);
        const bool up = ok.statusCode() == 200 && m_caller->acknowledge(ok)
                        && idleUntil([&] { return m_caller->heardAudio(); }, 15000);
        idle(1500);
        return up;
    }

    bool hangUp()
    {
        m_caller->bye();
        // The agent losing its peer shows that the BYE arrived. Without a call there is no peer,
        // and the wait ends at once.
        const bool ended = idleUntil([&] { return !m_agent->hasPeer(); }, 10000);
        idle(300);
        return ended;
    }

    void close() { m_agent->close(); }

    // The references to caller and agent last only until the next ends(), which replaces both
    // objects; fetch them again after it. The tap stays the same throughout.
    TestCaller &caller() { return *m_caller; }
    SIP &agent() { return *m_agent; }
    ClickTap &tap() { return m_tap; }

private:
    // Being declared first, it is also destroyed last, after the ends whose audio it taps.
    ClickTap m_tap; // before any pipeline
    Kamailio m_lab;
    std::unique_ptr<SIP> m_agent;
    // Names of the agent's events since the last call() or ends(), in order of arrival.
    QStringList m_events;
    std::unique_ptr<lab::AnsweringParty> m_echo;
    std::unique_ptr<TestCaller> m_caller;
};

void printDelays(const char *label, const std::vector<double> &delays, int wanted)
{
    // Says when a figure rests on fewer clicks than asked for, as its median then means less.
    print(label, delays);
    if (int(delays.size()) < wanted)
        std::printf("  (%zu of %d clicks heard)\n", delays.size(), wanted);
}

// Two bare peers, a offering and b answering, with clicks from a to b.
std::vector<double> barePair(ClickTap &tap, int latencyMs, int samplesPerBuffer, int n)
{
    // Only a's microphone and b's speaker are tapped, so this gives one direction and no round
    // trip.
    BareChain chain;
    chain.latencyMs = latencyMs;
    chain.samplesPerBuffer = samplesPerBuffer;
    BarePeer a(callerTone, chain), b(agentTone, chain);
    // gst_bin_get_by_name() returns a reference of its own, which has to be given back.
    if (GstElement *mic = gst_bin_get_by_name(GST_BIN(a.pipeline), "mic")) {
        tap.tapMicrophone(mic, callerTone);
        gst_object_unref(mic);
    }
    // Set before the call, since b hands its speaker over through this callback rather than by
    // name.
    b.onSpeaker = [&tap](GstElement *sink) { tap.tapSpeaker(sink); };
    double ms = 0;
    if (!barePairCall(a, b, &ms))
        return {};
    idle(1500);
    return clicks(tap, callerTone, n, false);
}

bool costs(Bench &bench, int n)
{
    struct Row
    {
        const char *label;
        Change change;
    };
    // Every row starts from fresh defaults, so the changes do not add up and each row compares
    // directly with "as set now". Equal minimum and maximum pin the jitter buffer to one size.
    const Row rows[] = {
        {"as set now", {}},
        {"jitter buffer fixed at 20 ms", [](MediaOptions &m) { m.jitterBufferMinMs = m.jitterBufferMaxMs = 20; }},
        {"jitter buffer fixed at 60 ms", [](MediaOptions &m) { m.jitterBufferMinMs = m.jitterBufferMaxMs = 60; }},
        {"jitter buffer fixed at 200 ms", [](MediaOptions &m) { m.jitterBufferMinMs = m.jitterBufferMaxMs = 200; }},
        {"Opus in 20 ms frames", [](MediaOptions &m) { m.opusFrameMs = 20; }},
        {"no echo canceller, no suppressor", [](MediaOptions &m) { m.voice.echoCancel = m.voice.noiseSuppression = false; }},
        {"test tone in 64 ms buffers", [](MediaOptions &m) { m.toneBufferMs = 64; }},
    };
    std::printf("\nwhat each part costs: one-way, caller to agent, both ends changed alike\n");
    bool ok = true;
    for (const Row &row : rows) {
        if (!bench.ends(row.change) || !bench.call()) {
            std::printf("%-36s the call did not come about\n", row.label);
            ok = false;
            continue;
        }
        print(row.label, clicks(bench.tap(), callerTone, n, false));
        // hangUp() stands left of && so that it runs even after an earlier row has failed.
        ok = bench.hangUp() && ok;
    }
    // Puts the unchanged ends back for whatever is measured next, whether or not a row failed.
    return bench.ends({}) && ok;
}

struct Profile
{
    const char *name;
    // Delay in ms, variation in ms, then loss as a fraction: {50, 30, 0} is 50 ± 30 ms without
    // loss, {0, 0, 0.03} is 3 % loss.
    LossyRelay::Impairment impairment;
    Change change;
};

bool relayed(Bench &bench, int n)
{
    const Change fixed60 = [](MediaOptions &m) { m.jitterBufferMinMs = m.jitterBufferMaxMs = 60; };
    const Change fixed20 = [](MediaOptions &m) { m.jitterBufferMinMs = m.jitterBufferMaxMs = 20; };
    const Profile profiles[] = {{"clean relay", {}, {}},
                                {"50 +/- 30 ms", {50, 30, 0}, {}},
                                {"  fixed 60 ms buffer", {50, 30, 0}, fixed60},
                                {"  fixed 20 ms buffer", {50, 30, 0}, fixed20},
                                {"100 +/- 30 ms", {100, 30, 0}, {}},
                                {"3 % loss", {0, 0, 0.03}, {}},
                                {"10 % loss", {0, 0, 0.10}, {}}};
    std::printf("\nthrough the lossy relay (both directions alike, seed 7), clicks caller to agent; counted at the agent\n");
    bool ok = true;
    double cleanEnergy = 0;
    for (const Profile &profile : profiles) {
        // A new relay with the same seed for each profile, so that no run depends on the random
        // numbers used up by the one before.
        LossyRelay relay(7);
        if (!relay.start() || !bench.ends(profile.change)) {
            std::printf("%s: the relay or the ends did not start\n", profile.name);
            ok = false;
            continue;
        }
        // Set before the call, so the impairment applies from the first media packet.
        relay.setImpairment(profile.impairment);
        if (!bench.call(&relay)) {
            std::printf("%s: the call did not come about\n", profile.name);
            ok = false;
            bench.hangUp();
            continue;
        }
        // Energy is the difference between the two readings and covers the clicks only; the packet
        // counts and concealed time are taken from the later reading as it stands.
        const ReceivedAudio before = receivedAudio(bench.agent().media());
        const std::vector<double> delays = clicks(bench.tap(), callerTone, n, false);
        const ReceivedAudio after = receivedAudio(bench.agent().media());
        const double energy = after.energy - before.energy;
        // The first run to get this far becomes the reference, so "clean relay" has to stay at the
        // head of the table. It shows 0 dB itself; a run with half its energy shows about -3 dB.
        if (cleanEnergy == 0)
            cleanEnergy = energy;
        // Packets that arrived plus those lost: 950 and 50 make 1000 expected, so the loss is 5 %.
        // With nothing expected the share is 0 instead of a division by zero.
        const double expected = after.packets + after.lost;
        const auto share = [expected](double count) { return expected > 0 ? 100.0 * count / expected : 0.0; };
        std::printf("%-22s late %4.0f (%5.2f %%)  lost %4.0f (%5.2f %%)  concealed %5.2f s  energy %+6.2f dB\n",
                    profile.name, after.late, share(after.late), after.lost, share(after.lost), after.concealedSeconds,
                    cleanEnergy > 0 && energy > 0 ? 10 * std::log10(energy / cleanEnergy) : 0.0);
        printDelays("  delay reached", delays, n);
        std::printf("  jitter buffer at the end %.0f ms; FEC: agent decodes %s, caller sends %s; relay reordered %llu\n",
                    after.jitterBufferMs, bench.agent().media()->decoderUsesFec() ? "yes" : "no",
                    bench.caller().media() && bench.caller().media()->sendsFec() ? "yes" : "no",
                    static_cast<unsigned long long>(relay.counts(LossyRelay::Direction::AtoB).reordered));
        ok = bench.hangUp() && ok;
    }
    return ok;
}

void printDevices()
{
    std::printf("\ndesktop devices: element default, then as a call sets them (the sound server may round them up)\n");
    for (const char *factory : {"pulsesrc", "pulsesink"}) {
        for (bool call : {false, true}) {
            GstElement *element = gst_element_factory_make(factory, nullptr);
            if (!element) {
                // Leaves the inner loop only: a missing element is reported once and the other
                // factory is still tried.
                std::printf("  %-10s not installed\n", factory);
                break;
            }
            // A new element comes with a floating reference; sinking it makes it ours, to be
            // released at the end of the loop.
            gst_object_ref_sink(element);
            if (call)
                AudioDevices::forConversation(element);
            // Both properties are 64-bit microseconds, and g_object_get() writes through the
            // pointers unchecked, so the types must match. 200000 prints as 200.0 ms.
            gint64 buffer = 0, latency = 0;
            g_object_get(element, "buffer-time", &buffer, "latency-time", &latency, nullptr);
            guint64 deadline = 0;
            // Asking for a property the element lacks draws a GLib warning, hence the look first.
            // The value is in nanoseconds, 20000000 being 20 ms, and 0 prints nothing.
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "processing-deadline"))
                g_object_get(element, "processing-deadline", &deadline, nullptr);
            std::printf("  %-10s %-8s buffer-time %6.1f ms   latency-time %5.1f ms%s\n", factory, call ? "call" : "default",
                        buffer / 1000.0, latency / 1000.0,
                        deadline ? qPrintable(QStringLiteral("   processing-deadline %1 ms").arg(deadline / 1e6)) : "");
            gst_object_unref(element);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Text that is not a number converts to 0 and so becomes 3 clicks.
    const int n = argc > 1 ? std::clamp(QByteArray(argv[1]).toInt(), 3, 500) : 20;
    // Set before any end connects, as the registrations run over TLS to the lab exchange.
    qputenv("KAVIRA_EXTRA_CA", KAVIRA_BENCH_CERTS_DIR "/ca.pem");
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtInfoMsg && type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    // Comes before Bench, whose first member is the tap, and before the direct GStreamer calls
    // further down.
    gst_init(nullptr, nullptr);
    Bench bench;
    if (!bench.start())
        return 1;
    bool ok = true;

    std::printf("bench_delay: mouth-to-ear delay, %d clicks a figure, about one a second\n", n);
    // Both directions are measured within one call, one after the other, so the tap follows a
    // single clicking end at a time.
    if (bench.call()) {
        printDelays("one-way, caller to agent", clicks(bench.tap(), callerTone, n, false), n);
        std::printf("  jitter buffer at the agent %.0f ms\n", receivedAudio(bench.agent().media()).jitterBufferMs);
        printDelays("one-way, agent to caller", clicks(bench.tap(), agentTone, n, false), n);
        std::printf("  jitter buffer at the caller %.0f ms\n", receivedAudio(bench.caller().media()).jitterBufferMs);
        ok = bench.hangUp() && ok;
    } else {
        std::printf("the call did not come about\n");
        ok = false;
    }
    if (bench.callEcho()) {
        // The click leaves the caller's microphone and is timed when it comes back to the caller's
        // own speaker.
        printDelays("round trip through echo party 600", clicks(bench.tap(), callerTone, n, true), n);
        bench.caller().bye();
        idle(500);
    } else {
        std::printf("the echo party's call did not come about\n");
        ok = false;
    }
    // Half the clicks for each row, but at least 5, to keep seven calls short: 20 gives 10, and 6
    // gives 5.
    ok = costs(bench, std::max(5, n / 2)) && ok;

    std::printf("\nreference: two bare webrtcbin peers (Opus, no echo canceller, no SIP), a to b\n");
    printDelays("bare pair, latency 20 ms", barePair(bench.tap(), 20, -1, n), n);
    // 480 samples are 10 ms at 48 kHz; the line above passes -1 instead, and the two differ in
    // nothing else.
    printDelays("bare pair, latency 20, 10 ms tone", barePair(bench.tap(), 20, 480, n), n);

    ok = relayed(bench, n) && ok;
    printDevices();
    bench.close();
    // A call that failed or did not end makes the exit code 1; missed clicks and the bare pair's
    // figures do not.
    return ok ? 0 : 1;
}
