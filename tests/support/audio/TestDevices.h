#pragma once

#include <QString>

typedef struct _GstElement GstElement;

namespace kavira::testaudio {

// Audio devices of the test's own, seen by GStreamer's device monitor like a
// sound server's: a device provider registered in this process. Microphones
// make live test tones at their own frequency, outputs make clocked null
// sinks; each device counts the elements made from it. Devices are plugged
// and unplugged while the monitor runs, as USB headsets are.
class TestDevices
{
public:
    // Registers the provider once per process (idempotent).
    static void install();

    // id is what the provider names the device by; frequency for inputs.
    static void plug(const QString &id, const QString &name, bool input, double frequency = 1000.0);
    static void unplug(const QString &id);
    // Every device goes and the counts start over.
    static void unplugAll();
    // Elements made from the device so far.
    [[nodiscard]] static int made(const QString &id);
};

} // namespace kavira::testaudio
