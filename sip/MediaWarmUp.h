#pragma once

#include "sip/AudioDevices.h"

namespace kavira::MediaWarmUp {

// Initialises GStreamer and loads every plug-in a call needs, once per
// process, on a worker thread: the first call then starts as fast as the
// next ones. Returns at once; later calls do nothing.
void start(AudioDevices::Mode mode);

// Waits up to timeoutMs for the warm-up to end; true when it has (or never
// started). For programs that measure the first call.
bool wait(int timeoutMs);

} // namespace kavira::MediaWarmUp
