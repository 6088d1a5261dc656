#pragma once

#include <QString>

#include <optional>

namespace kavira {

// What the microphone's audio goes through before it leaves: webrtcdsp's
// stages at their rate (the far end's audio reaches the echo probe at the
// same rate), then the Opus encoder at its effort. The defaults are a
// call's; tests and benchmarks weigh others.
struct VoiceProcessing
{
    // Unset: on, except for a loop, which plays back exactly what it
    // received (cancelling that as echo would send silence).
    std::optional<bool> echoCancel;
    std::optional<bool> noiseSuppression;
    // Takes hum and rumble out before the canceller sees them; next to
    // nothing in CPU.
    bool highPassFilter = true;
    // The canceller's longer filter: 128 ms of echo path in place of 48 ms.
    // A desktop's sound server adds latency that moves, and the longer filter
    // costs no measurable CPU more.
    bool extendedFilter = true;
    // Off: webrtcdsp then hands the canceller the far end's audio without
    // its timing, and the echo falls some 7 dB where it falls 60 with it.
    bool delayAgnostic = false;
    // webrtcdsp's echo suppressor, 0 low to 2 high: at a call's low
    // latency "moderate" also turns the near end's own voice down by some
    // 3 dB while both ends talk; "low" keeps it whole and still takes the
    // echo down more than 20 dB.
    int echoSuppressionLevel = 0;
    // Wideband speech is what Opus carries of a call; at 48 kHz the canceller
    // and the noise suppressor split the band in three first and cost some
    // two thirds more, at 8 kHz the upper half of speech is gone.
    int rate = 16000;
    // Opus's analysis of the signal runs from complexity 7 up and is a
    // quarter of the encoder's time; below it speech at our bit rate sounds
    // the same. 5 is what WebRTC's mobile builds use.
    int opusComplexity = 5;
};

// What a running session's elements say they do, read back from them.
struct VoiceProcessingState
{
    bool echoCancel = false;
    bool noiseSuppression = false;
    int noiseSuppressionLevel = 0; // webrtcdsp's: 0 low, 1 moderate, 2 high, 3 very high
    bool highPassFilter = false;
    bool gainControl = false;
    bool voiceDetection = false;
    bool extendedFilter = false;
    bool delayAgnostic = false;
    int rate = 0;            // of the audio the canceller processes; 0 before it flows
    int opusComplexity = -1; // -1 while the call is not on Opus

    // One line, e.g. "16 kHz: echo-cancel, noise-suppression moderate, ...".
    [[nodiscard]] QString text() const;
};

} // namespace kavira
