/*
 * Runs rounds of test calls of several kinds and prints the CPU each kind costs per end, with the
 * ratios between them. A bare pair is measured by this process's own CPU time, halved; baresip by
 * the mean of its two processes. benchCallCost collects a round's values apart and adds them to
 * the totals only when every talk of the round succeeded. The lists in figures therefore stay
 * equally long, and ratios can pair them by index.
 */
#include "benchmarks/CallCost.h"

#include "benchmarks/BarePair.h"
#include "benchmarks/Figures.h"
#include "tests/support/lab/Kamailio.h"

#include <QEventLoop>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

namespace kavira::bench {

namespace {

// An idle wait that keeps the event loop running: the agent and the caller
// wait in this process between their talks, and a blocked thread would let
// their connections die of unanswered pings.
void idle(int seconds)
{
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
}

// User plus system time of all threads since the process started; only differences between two
// readings mean anything. Child processes such as baresip are not in RUSAGE_SELF.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// Both bare peers are in this process: its CPU over the talk is both ends'.
std::optional<double> bareTalk(BareChain chain, int seconds)
{
    BarePeer a(660.0, chain), b(440.0, chain);
    double ms = 0;
    if (!barePairCall(a, b, &ms))
        return std::nullopt;
    // Keeps the setting up of the call out of the measured span.
    idle(1);
    const double start = cpuSeconds();
    idle(seconds);
    // 50 is 100 % shared by two ends: 3 s of CPU over 30 s gives 50 * 3 / 30 = 5 % per end.
    // Whatever else this process does in that time is counted too.
    return 50.0 * (cpuSeconds() - start) / seconds;
}

// A new value also needs a text in label(), a case in benchCallCost's switch and a place in its
// order list.
enum class Peer { Ours, BareDsp, Bare, BareDsp10, Bare10, Baresip };

const char *label(Peer peer)
{
    switch (peer) {
    case Peer::Ours: return "Kavira call (agent and caller)";
    case Peer::BareDsp: return "bare webrtcbin pair with the DSP chain";
    case Peer::Bare: return "bare webrtcbin pair";
    case Peer::BareDsp10: return "  the same with the DSP, 10 ms frames";
    case Peer::Bare10: return "  the same without, 10 ms frames";
    case Peer::Baresip: return "baresip pair, DTLS-SRTP and Opus";
    }
    return "";
}

// "median (min-max)" of a figure, with its rounds.
void printFigure(const char *name, const std::vector<double> &values, const char *unit)
{
    // min_element and max_element below return end() for an empty list, which must not be
    // dereferenced.
    if (values.empty()) {
        std::printf("  %-42s no round\n", name);
        return;
    }
    std::printf("  %-42s %6.2f%s (%.2f-%.2f)  rounds:", name, median(values), unit,
                *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()));
    // median() sorts a copy of its own, so the values are still listed in the order of the rounds.
    for (double v : values)
        std::printf(" %.2f", v);
    std::printf("\n");
}

// Each round's own ratio, so that a slow round slows both sides of it.
std::vector<double> ratios(const std::vector<double> &top, const std::vector<double> &bottom)
{
    // Tops of 6 and 9 over bottoms of 4 and 6 give 1.5 and 1.5. A bottom of 0 is skipped instead
    // of divided by, which leaves the result one shorter.
    std::vector<double> r;
    for (size_t i = 0; i < std::min(top.size(), bottom.size()); ++i)
        if (bottom[i] > 0)
            r.push_back(top[i] / bottom[i]);
    return r;
}

// A goal of 0 means there is none and only the ratio is printed. A ratio equal to its goal counts
// as met. A missed goal is reported here but does not change benchCallCost's result.
void printRatio(const char *name, const std::vector<double> &values, double goal)
{
    printFigure(name, values, "x");
    if (goal > 0 && !values.empty())
        std::printf("  %-42s goal <= %.2fx: %s\n", "", goal, median(values) <= goal ? "met" : "NOT met");
}

} // namespace

bool benchCallCost(const CostRun &run)
{
    const QString missing = baresipMissing();
    if (!missing.isEmpty())
        std::fprintf(stderr, "no baresip figure: %s\n", qPrintable(missing));
    // The order of round 0, and of the printed table. Without baresip its talk is left out and the
    // run can still succeed.
    std::vector<Peer> order{Peer::Ours, Peer::BareDsp, Peer::Bare, Peer::BareDsp10, Peer::Bare10};
    if (missing.isEmpty())
        order.push_back(Peer::Baresip);
    // Per figure, one value per round; a round where any talk failed is
    // dropped whole, so that the ratios keep to one round's conditions.
    std::map<Peer, std::vector<double>> figures;
    std::vector<BaresipCost> baresipRounds;
    std::printf("\ncall cost: %d rounds of %d s talk, CPU in %% of one core per end (both ends in this process: "
                "its CPU / 2; baresip: each process's, from /proc)\n",
                run.rounds, run.seconds);
    int failed = 0;
    for (int round = 0; round < run.rounds; ++round) {
        std::map<Peer, double> measured;
        bool ok = true;
        // The first failed talk ends the round, since its other values would be dropped anyway.
        for (size_t i = 0; i < order.size() && ok; ++i) {
            // With six peers, round 1 starts at BareDsp and comes to Ours last: (5 + 1) % 6 = 0.
            const Peer peer = order[(i + size_t(round)) % order.size()];
            std::optional<double> perEnd;
            switch (peer) {
            case Peer::Ours:
                if (const std::optional<Talk> talk = run.ours(run.seconds)) {
                    perEnd = talk->perEnd;
                    std::printf("  round %d, our call kept: %s\n", round + 1, qPrintable(talk->kept));
                }
                break;
            case Peer::BareDsp: perEnd = bareTalk({true, 20}, run.seconds); break;
            case Peer::Bare: perEnd = bareTalk({false, 20}, run.seconds); break;
            case Peer::BareDsp10: perEnd = bareTalk({true, 10}, run.seconds); break;
            case Peer::Bare10: perEnd = bareTalk({false, 10}, run.seconds); break;
            case Peer::Baresip:
                // This declaration is allowed without braces because no case label follows it in
                // the switch.
                QString error;
                // run.lab is dereferenced here, so it must be set whenever baresip is installed.
                if (const auto cost = baresipCall(*run.lab, run.caller, run.callee, run.seconds, &error)) {
                    baresipRounds.push_back(*cost);
                    // The mean of both processes, to match the other figures: 4 % and 6 % count as
                    // 5 % per end.
                    perEnd = (cost->caller + cost->callee) / 2;
                } else {
                    std::fprintf(stderr, "%s\n", qPrintable(error));
                }
                break;
            }
            if (!perEnd) {
                std::fprintf(stderr, "round %d: %s failed\n", round + 1, label(peer));
                ok = false;
            } else {
                measured[peer] = *perEnd;
            }
        }
        if (!ok) {
            ++failed;
            continue;
        }
        for (const auto &[peer, value] : measured)
            figures[peer].push_back(value);
    }
    // For a peer without a completed round, figures[peer] makes an empty list, which prints as "no
    // round".
    for (Peer peer : order)
        printFigure(label(peer), figures[peer], "%");
    for (const BaresipCost &cost : baresipRounds)
        std::printf("  %-42s caller %.2f%%, callee %.2f%%\n", "  baresip's processes", cost.caller, cost.callee);
    std::printf("ratios of each round's own figures, median (min-max):\n");
    // The reference stays valid although later lookups may insert keys: std::map does not move its
    // elements.
    const std::vector<double> &ours = figures[Peer::Ours];
    printRatio("Kavira / bare pair", ratios(ours, figures[Peer::Bare]), 1.25);
    if (missing.isEmpty())
        printRatio("Kavira / baresip with DTLS-SRTP", ratios(ours, figures[Peer::Baresip]), 2.0);
    printRatio("Kavira / bare pair with the DSP chain", ratios(ours, figures[Peer::BareDsp]), 0);
    // Our frames are 10 ms for the delay; against a bare pair of the same
    // frames, what is left is the DSP and our own chain.
    printRatio("Kavira / bare pair, both 10 ms frames", ratios(ours, figures[Peer::Bare10]), 0);
    printRatio("bare pair with the DSP / without", ratios(figures[Peer::BareDsp], figures[Peer::Bare]), 0);
    printRatio("10 ms / 20 ms frames, with the DSP", ratios(figures[Peer::BareDsp10], figures[Peer::BareDsp]), 0);
    printRatio("10 ms / 20 ms frames, without", ratios(figures[Peer::Bare10], figures[Peer::Bare]), 0);
    if (failed)
        std::printf("%d of %d rounds failed and are left out\n", failed, run.rounds);
    return failed == 0;
}

} // namespace kavira::bench
