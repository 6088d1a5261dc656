/*
 * Asks the media session for its statistics, waits for the asynchronous reply and copies the
 * inbound-rtp figures into a plain struct of doubles.
 */
#pragma once

#include "sip/MediaSession.h"
#include "tests/support/call/Await.h"

namespace kavira::testcall {

// What a call's receiving end has counted so far, from its statistics
// (zeros without a session or when they do not come within 5 s).
struct ReceivedAudio
{
    double packets = 0;
    double lost = 0;
    double late = 0;
    double concealedSeconds = 0;
    double energy = 0;
    double jitterBufferMs = 0;
};

[[nodiscard]] inline ReceivedAudio receivedAudio(MediaSession *media)
{
    ReceivedAudio r;
    if (!media)
        return r;
    const auto entries = await<QList<StatsEntry>>([media](auto done) { media->getStats(done); });
    for (const StatsEntry &e : entries.value_or(QList<StatsEntry>{})) {
        if (e.type != QLatin1String("inbound-rtp"))
            continue;
        // A key absent from the entry reads as 0, so a zero can also mean not reported.
        r.packets = e.values.value(QStringLiteral("packetsReceived")).toDouble();
        r.lost = e.values.value(QStringLiteral("packetsLost")).toDouble();
        r.late = e.values.value(QStringLiteral("packetsDiscarded")).toDouble();
        r.energy = e.values.value(QStringLiteral("totalAudioEnergy")).toDouble();
        const double samples = e.values.value(QStringLiteral("totalSamplesReceived")).toDouble();
        const double seconds = e.values.value(QStringLiteral("totalSamplesDuration")).toDouble();
        // Concealment is counted in samples, so it is scaled by the average length of one: 4800
        // concealed of 48000 samples lasting 1 s give 0.1 s. Without samples the field keeps its 0
        // and the division is skipped.
        if (samples > 0)
            r.concealedSeconds = e.values.value(QStringLiteral("concealedSamples")).toDouble() * seconds / samples;
        r.jitterBufferMs = e.values.value(QStringLiteral("jitterBufferLatency")).toDouble() * 1000;
    }
    return r;
}

} // namespace kavira::testcall
