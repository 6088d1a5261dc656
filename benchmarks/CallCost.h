#pragma once

#include "benchmarks/BaresipPair.h"

#include <QString>

#include <functional>
#include <optional>

namespace kavira::testlab {
class Kamailio;
}

namespace kavira::bench {

// One talk of our own call: CPU per end in % of one core, and a line on what
// the call kept (printed beside the figure).
struct Talk
{
    double perEnd = 0;
    QString kept;
};
using TalkOfOurs = std::function<std::optional<Talk>(int seconds)>;

struct CostRun
{
    TalkOfOurs ours;
    const testlab::Kamailio *lab = nullptr; // listening on UDP for baresip
    BaresipUser caller;
    BaresipUser callee;
    int rounds = 3;
    int seconds = 30;
};

// The call's CPU against its peers, all in this one run: in every round our
// call, a bare webrtcbin pair carrying the DSP chain, a bare pair without
// it, both bare pairs with 10 ms Opus frames, and two baresip processes with
// DTLS-SRTP, in an order turned by one each round so that no figure always
// comes first. Prints each figure's median with its spread, and the ratios
// of each round's own figures against the goals. False when a talk failed.
bool benchCallCost(const CostRun &run);

} // namespace kavira::bench
