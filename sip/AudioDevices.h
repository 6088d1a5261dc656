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

// A call's device buffers: what the sound server holds for us and what
// one read or write carries. Every millisecond of them is a millisecond of
// delay; a desktop's default (200 ms) suits music, not a conversation.
inline constexpr int conversationBufferMs = 20;
inline constexpr int conversationPeriodMs = 10;
// What a speaker allows the chain before it for decoding and converting a
// buffer (a sink waits this much beyond the latency it is told; 20 ms by
// default). The chain takes well under a millisecond.
inline constexpr int conversationDeadlineMs = 5;

// New floating elements; null when the plug-in is missing. The test tone
// comes in buffers of bufferMs at toneRate (or at rate when toneRate is 0,
// the rate it will be asked for), the way a microphone reads them; its
// pitch swings by toneGlide (a fraction of it) twice a second when above 0.
[[nodiscard]] GstElement *makeSource(Mode mode, double toneFrequency, int toneRate = 0, double toneGlide = 0,
                                     int rate = 16000, int bufferMs = conversationPeriodMs);
[[nodiscard]] GstElement *makeSink(Mode mode);

// A desktop device (or the automatic choice of one) made for a call: its
// buffer and period times and a speaker's processing deadline set for
// conversation where it has them, on the device element itself or on the
// one autoaudiosrc/autoaudiosink picks.
// The sound server may still round them up. Returns the element.
GstElement *forConversation(GstElement *device);

// A sink made from a device, ready to join a running pipeline (it does not
// wait to preroll); null stays null.
[[nodiscard]] GstElement *joiningSink(GstElement *sink);

// Test devices: after afterMs of audio the element (a source when input,
// else a sink) posts an error the way a vanished device does, and passes
// nothing more.
void failLater(GstElement *element, bool input, int afterMs);

} // namespace AudioDevices
} // namespace kavira
