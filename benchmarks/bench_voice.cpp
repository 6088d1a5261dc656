// The microphone's processing, setting by setting: for each, the CPU of two
// media sessions talking over 127.0.0.1 (per end, the median of the rounds
// and each round's ratio to the call's own setting measured in the same
// round, beside a bare webrtcbin pair), what the far end hears of a gliding
// tone (a voice's stand-in, which the noise suppressor keeps), how much of
// the far end's tone an echoing near end sends back, and what the elements
// say they run. Quality is printed beside the cost so that none is traded
// silently. Usage: bench_voice [rounds] [seconds] (defaults 3 and 15).
#include "benchmarks/BarePair.h"
#include "benchmarks/Figures.h"
#include "lab/parties/CallMedia.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using namespace kavira;
using namespace kavira::bench;

namespace {

// What a gliding test tone of volume 0.3 carries a second: 0.3² / 2.
constexpr double toneEnergy = 0.045;
constexpr double glide = 0.3;

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// An idle wait with the event loop running: the sessions report through it.
void idle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool idleUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs)
        idle(10);
    return done();
}

double energyOf(lab::CallMedia &media)
{
    double energy = -1;
    media.receivedEnergy([&](double e) { energy = e; });
    (void)idleUntil([&] { return energy >= 0; }, 5000);
    return std::max(energy, 0.0);
}

// Two media sessions, a offers and b answers; both heard each other.
struct Pair
{
    Pair(const MediaOptions &a, const MediaOptions &b) : offering(a), answering(b) {}

    bool connect()
    {
        std::optional<QString> offer, answer;
        bool done = false, applied = false;
        offering.offer([&](std::optional<QString> sdp) { offer = sdp; done = true; });
        if (!idleUntil([&] { return done; }, 10000) || !offer)
            return false;
        done = false;
        answering.answer(*offer, [&](std::optional<QString> sdp) { answer = sdp; done = true; });
        if (!idleUntil([&] { return done; }, 10000) || !answer)
            return false;
        done = false;
        offering.applyAnswer(*answer, [&](bool ok) { applied = ok; done = true; });
        return idleUntil([&] { return done; }, 10000) && applied
               && idleUntil([&] { return offering.heardAudio() && answering.heardAudio(); }, 10000);
    }

    lab::CallMedia offering;
    lab::CallMedia answering;
};

MediaOptions tone(double frequency, const VoiceProcessing &voice)
{
    MediaOptions options;
    options.audio = AudioDevices::Mode::TestTone;
    options.loopbackOnly = true;
    options.toneFrequency = frequency;
    options.toneGlide = glide;
    options.voice = voice;
    return options;
}

struct Setting
{
    const char *name;
    VoiceProcessing voice;
    bool allowed = true; // a call may run it (both required stages on)
};

std::vector<Setting> settings()
{
    std::vector<Setting> all;
    const VoiceProcessing call;
    all.push_back({"the call's", call});
    auto with = [&](const char *name, const std::function<void(VoiceProcessing &)> &change, bool allowed = true) {
        VoiceProcessing v = call;
        change(v);
        all.push_back({name, v, allowed});
    };
    with("Opus complexity 10 (before)", [](VoiceProcessing &v) { v.opusComplexity = 10; });
    with("Opus complexity 7", [](VoiceProcessing &v) { v.opusComplexity = 7; });
    with("Opus complexity 6", [](VoiceProcessing &v) { v.opusComplexity = 6; });
    with("Opus complexity 3", [](VoiceProcessing &v) { v.opusComplexity = 3; });
    with("high-pass filter off", [](VoiceProcessing &v) { v.highPassFilter = false; });
    with("extended filter off", [](VoiceProcessing &v) { v.extendedFilter = false; });
    with("delay-agnostic on", [](VoiceProcessing &v) { v.delayAgnostic = true; });
    with("processed at 8 kHz (no wideband)", [](VoiceProcessing &v) { v.rate = 8000; });
    with("processed at 48 kHz", [](VoiceProcessing &v) { v.rate = 48000; });
    with("noise suppression off", [](VoiceProcessing &v) { v.noiseSuppression = false; }, false);
    with("echo cancelling off", [](VoiceProcessing &v) { v.echoCancel = false; }, false);
    return all;
}

// CPU per end of a talk, what each end heard of the other's tone (dB against
// what left) and the elements' own account of what runs.
struct Talked
{
    double perEnd = 0;
    double heardDb = 0;
    QString state;
};

std::optional<Talked> talk(const VoiceProcessing &voice, int seconds)
{
    Pair pair(tone(440.0, voice), tone(660.0, voice));
    if (!pair.connect())
        return std::nullopt;
    idle(1000);
    const double heardA = energyOf(pair.offering), heardB = energyOf(pair.answering);
    const double start = cpuSeconds();
    QElapsedTimer window;
    window.start();
    idle(seconds * 1000);
    const double cpu = cpuSeconds() - start;
    const double perSecond = (energyOf(pair.offering) - heardA + energyOf(pair.answering) - heardB) / 2.0
                             / (window.elapsed() / 1000.0);
    return Talked{50.0 * cpu / seconds, 10.0 * std::log10(std::max(perSecond, 1e-12) / toneEnergy),
                  pair.offering.session().voiceProcessing().text()};
}

// The far end's gliding tone coming back from a near end that plays what it
// receives into its own microphone (the loop device pair, timed as a
// desktop's output) with the setting's processing, after the canceller had
// three seconds to adapt.
std::optional<double> echoReturned(VoiceProcessing nearEnd)
{
    MediaOptions loop;
    loop.audio = AudioDevices::Mode::Loopback;
    loop.loopbackOnly = true;
    // A loop's own default is no processing at all.
    nearEnd.echoCancel = nearEnd.echoCancel.value_or(true);
    nearEnd.noiseSuppression = nearEnd.noiseSuppression.value_or(true);
    loop.voice = nearEnd;
    Pair pair(tone(440.0, {}), loop);
    if (!pair.connect())
        return std::nullopt;
    idle(3000);
    const double start = energyOf(pair.offering);
    idle(2000);
    return energyOf(pair.offering) - start;
}

std::optional<double> bareTalk(int seconds)
{
    BarePeer a(660.0), b(440.0);
    double ms = 0;
    if (!barePairCall(a, b, &ms))
        return std::nullopt;
    QThread::sleep(1);
    const double start = cpuSeconds();
    QThread::sleep(seconds);
    return 50.0 * (cpuSeconds() - start) / seconds;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::clamp(QByteArray(argv[1]).toInt(), 1, 50) : 3;
    const int seconds = argc > 2 ? std::clamp(QByteArray(argv[2]).toInt(), 1, 600) : 15;
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtInfoMsg && type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    gst_init(nullptr, nullptr);

    const std::vector<Setting> all = settings();
    std::vector<std::vector<double>> cpu(all.size()), ratio(all.size()), heard(all.size());
    std::vector<QString> state(all.size());
    std::vector<double> bare;
    int failed = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> perEnd(all.size(), -1);
        if (const auto b = bareTalk(seconds))
            bare.push_back(*b);
        else
            ++failed;
        // Turned by one each round: no setting always runs first.
        for (size_t i = 0; i < all.size(); ++i) {
            const size_t at = (i + size_t(round)) % all.size();
            const auto talked = talk(all[at].voice, seconds);
            if (!talked) {
                std::fprintf(stderr, "round %d: %s failed\n", round + 1, all[at].name);
                ++failed;
                continue;
            }
            perEnd[at] = talked->perEnd;
            cpu[at].push_back(talked->perEnd);
            heard[at].push_back(talked->heardDb);
            state[at] = talked->state;
        }
        for (size_t i = 0; i < all.size(); ++i)
            if (perEnd[i] > 0 && perEnd[0] > 0)
                ratio[i].push_back(perEnd[i] / perEnd[0]);
    }

    const auto plain = [&] {
        VoiceProcessing none;
        none.echoCancel = false;
        return echoReturned(none);
    }();
    std::printf("bench_voice: %d rounds of %d s, two media sessions carrying a tone gliding by %.0f%% "
                "(CPU in %% of one core per end; the bare pair: %.2f%%, rounds",
                rounds, seconds, glide * 100, median(bare));
    for (double b : bare)
        std::printf(" %.2f", b);
    std::printf(")\n%-38s %-21s %8s %10s %10s  %s\n", "setting", "CPU/end (min-max)", "x call's", "far end",
                "echo left", "what runs (read back)");
    for (size_t i = 0; i < all.size(); ++i) {
        const auto echo = echoReturned(all[i].voice);
        const QString echoText = echo && plain && *plain > 0
                                     ? QStringLiteral("%1 dB").arg(10.0 * std::log10(std::max(*echo, 1e-12) / *plain), 0, 'f', 1)
                                     : QStringLiteral("?");
        const QString spread = cpu[i].empty() ? QStringLiteral("no round")
                                              : QStringLiteral("%1% (%2-%3)")
                                                    .arg(median(cpu[i]), 0, 'f', 2)
                                                    .arg(*std::min_element(cpu[i].begin(), cpu[i].end()), 0, 'f', 2)
                                                    .arg(*std::max_element(cpu[i].begin(), cpu[i].end()), 0, 'f', 2);
        std::printf("%-38s %-21s %7.2fx %7.1f dB %10s  %s%s\n", all[i].name, qPrintable(spread), median(ratio[i]),
                    median(heard[i]), qPrintable(echoText), qPrintable(state[i]),
                    all[i].allowed ? "" : "  (not for calls: a required stage is off)");
    }
    std::printf("far end: what each end hears of the other's tone against what left it; echo left: the far end's tone "
                "coming back from an echoing near end against one that does not cancel\n");
    if (failed)
        std::printf("%d talks failed\n", failed);
    return failed ? 1 : 0;
}
