#pragma once

typedef struct _GstElement GstElement;

// The device pair of AudioDevices::Mode::Loopback: what the speaker plays
// comes back into the microphone at the moment it is played, as an echo
// through the air does, with the microphone's timestamps telling that time.
// An echo canceller can only follow an echo whose timing is told right.
// Both ends find each other in their session's pipeline, so every call has
// a loop of its own.
namespace kavira::AudioLoop {

// New floating elements; null when a plug-in is missing.
[[nodiscard]] GstElement *makeMicrophone();
[[nodiscard]] GstElement *makeSpeaker();

} // namespace kavira::AudioLoop
