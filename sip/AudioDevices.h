#pragma once

#include <QString>

typedef struct _GstElement GstElement;

namespace kavira {

// Where call audio comes from and goes to: the desktop's default microphone
// and speaker, a generated tone and a silent clocked sink for machines
// without a sound server (tests, CI), or a loop that sends back what was
// received, as it is played (an echo party, an echo for the canceller).
namespace AudioDevices {

enum class Mode { Desktop, TestTone, Loopback };

// KAVIRA_AUDIO=test selects the test tone; anything else the desktop.
[[nodiscard]] Mode modeFromEnvironment();

// The GStreamer plug-ins a call needs in that mode that are not installed,
// named in one line; empty when all are there.
[[nodiscard]] QString missingElements(Mode mode);

// New floating elements; null when the plug-in is missing. The test tone's
// pitch swings by toneGlide (a fraction of it) twice a second when above 0.
[[nodiscard]] GstElement *makeSource(Mode mode, double toneFrequency, int toneRate = 0, double toneGlide = 0);
[[nodiscard]] GstElement *makeSink(Mode mode);

// A sink made from a device, ready to join a running pipeline (it does not
// wait to preroll); null stays null.
[[nodiscard]] GstElement *joiningSink(GstElement *sink);

// Test devices: after afterMs of audio the element (a source when input,
// else a sink) posts an error the way a vanished device does, and passes
// nothing more.
void failLater(GstElement *element, bool input, int afterMs);

} // namespace AudioDevices
} // namespace kavira
