#pragma once

// Mouth-to-ear delay on one clock. Every media session of this process is
// tapped as its pipeline is built (a GStreamer tracer hook sees the test
// tone microphone and the null speaker join their pipeline): the microphone
// of the clicking end sends silence with a short click every interval, and
// every null speaker reports where a click starts after a quiet stretch.
// The click's capture time and its render time (the buffer's running time
// plus the latency the synced sink waits) are both on the system clock that
// every pipeline here shares, so their difference is the delay, to the
// sample. Works for any pipeline: tapMicrophone and tapSpeaker take elements
// of pipelines of their own.
#include <QtGlobal>

#include <memory>
#include <vector>

typedef struct _GstElement GstElement;

namespace kavira::testcall {

class ClickTap
{
public:
    // Taps the pipelines built from now on (and tapMicrophone/tapSpeaker's).
    ClickTap();
    ~ClickTap();
    ClickTap(const ClickTap &) = delete;
    ClickTap &operator=(const ClickTap &) = delete;

    // The microphone whose test tone has this frequency sends silence and a
    // click every intervalMs from now on; 0 Hz: no end clicks.
    void clickFrom(double frequency, int intervalMs = 1000);
    // Clicks sent and onsets heard so far are forgotten.
    void reset();

    // Each onset heard in another pipeline than the clicking one: its delay
    // after the latest click sent before it, in milliseconds.
    [[nodiscard]] std::vector<double> oneWayMs() const;
    // The same for onsets heard in the clicking pipeline itself (the click
    // came back from an echo).
    [[nodiscard]] std::vector<double> roundTripMs() const;
    [[nodiscard]] int clicksSent() const;

    // Elements of a pipeline that is not a media session's.
    void tapMicrophone(GstElement *source, double frequency);
    void tapSpeaker(GstElement *sink);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace kavira::testcall
