#include "sip/AudioDevices.h"

#include "sip/AudioLoop.h"

#include <gst/controller/controller.h>
#include <gst/gst.h>

#include <QStringList>
#include <QtGlobal>

#include <algorithm>

namespace kavira::AudioDevices {

Mode modeFromEnvironment()
{
    // The comparison is exact: "Test" or an unset variable gives the desktop. Loopback cannot be
    // chosen this way, only by a caller that passes it.
    return qEnvironmentVariable("KAVIRA_AUDIO") == QLatin1String("test") ? Mode::TestTone
                                                                          : Mode::Desktop;
}

QString missingElements(Mode mode)
{
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    const char *common[] = {"webrtcbin", "webrtcdsp", "webrtcechoprobe", "opusenc", "opusdec",
                            "rtpopuspay", "rtpopusdepay", "rtpdtmfsrc", "rtpdtmfmux"};
    QStringList missing;
    for (const char *name : common)
        if (!gst_registry_check_feature_version(gst_registry_get(), name, 1, 0, 0))
            missing << QString::fromLatin1(name);
    const char *devices[] = {mode == Mode::TestTone   ? "audiotestsrc"
                             : mode == Mode::Loopback ? "audiomixer"
                                                      : "autoaudiosrc",
                             mode == Mode::TestTone   ? "fakesink"
                             : mode == Mode::Loopback ? "appsink"
                                                      : "autoaudiosink"};
    for (const char *name : devices)
        if (!gst_registry_check_feature_version(gst_registry_get(), name, 1, 0, 0))
            missing << QString::fromLatin1(name);
    if (missing.isEmpty())
        return {};
    return QStringLiteral("GStreamer eklentisi eksik: ") + missing.join(QStringLiteral(", "));
}

namespace {

// Test devices: after the given stretch of audio, the element reports an
// error the way a vanished device does, and passes nothing more.
struct DeviceFault
{
    GstElement *element;
    bool input;
    GstClockTime after;
    // Nanoseconds of audio counted so far, taken from buffer durations and not from a clock.
    GstClockTime seen = 0;
    bool failed = false;
};

GstPadProbeReturn deviceFaultProbe(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *fault = static_cast<DeviceFault *>(data);
    if (fault->failed)
        return GST_PAD_PROBE_DROP;
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    // A buffer without a duration counts as 20 ms. With after at 50 ms and 20 ms buffers, seen
    // goes 20, 40, 60: two buffers pass, the third posts the error and is dropped.
    const GstClockTime duration = GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 20 * GST_MSECOND;
    fault->seen += duration;
    if (fault->seen < fault->after)
        return GST_PAD_PROBE_OK;
    // Set before posting, so the error goes out once and later buffers are dropped at the top.
    fault->failed = true;
    GError *error = g_error_new_literal(GST_RESOURCE_ERROR,
                                        fault->input ? GST_RESOURCE_ERROR_READ : GST_RESOURCE_ERROR_WRITE,
                                        "the audio device is gone");
    gst_element_post_message(fault->element,
                             gst_message_new_error(GST_OBJECT(fault->element), error, "test device fault"));
    // The message holds its own copy of the error, so this one is still ours to free.
    g_error_free(error);
    return GST_PAD_PROBE_DROP;
}

} // namespace

void failLater(GstElement *element, bool input, int afterMs)
{
    GstPad *pad = gst_element_get_static_pad(element, input ? "src" : "sink");
    if (!pad)
        return;
    // The probe owns the fault record; the destroy callback frees it when the probe is removed or
    // the pad goes.
    auto *fault = new DeviceFault{element, input, GstClockTime(afterMs) * GST_MSECOND};
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, deviceFaultProbe, fault,
                      [](gpointer d) { delete static_cast<DeviceFault *>(d); });
    gst_object_unref(pad);
}

namespace {

// The tone's pitch swings by depth (a fraction of it) twice a second, as a
// voice's does: a noise suppressor learns a steady tone as noise and takes
// it out, but keeps this.
void glide(GstElement *tone, double frequency, double depth)
{
    // The binding maps the control's 0..1 onto the property's whole range.
    GParamSpecDouble *freq = G_PARAM_SPEC_DOUBLE(g_object_class_find_property(G_OBJECT_GET_CLASS(tone), "freq"));
    const double range = freq->maximum - freq->minimum;
    GstControlSource *lfo = gst_lfo_control_source_new();
    g_object_set(lfo, "waveform", GST_LFO_WAVEFORM_SINE, "frequency", 2.0, "amplitude", frequency * depth / range,
                 "offset", (frequency - freq->minimum) / range, nullptr);
    gst_object_add_control_binding(GST_OBJECT(tone), gst_direct_control_binding_new(GST_OBJECT(tone), "freq", lfo));
    gst_object_unref(lfo);
}

} // namespace

namespace {

// What a device's buffer no longer holds when it is read late: a sound card
// overwrites what was not read in time. The tone generator alone would
// catch up after a stall (the first moments of a call, while the
// connection is made) with a burst of stale audio. A buffer is stale when
// it leaves later, against the clock, than the most punctual one did by
// more than a sound server holds; a busy machine's scheduling is well
// within that.
struct StaleAudio
{
    GstClockTimeDiff leastLateness = G_MAXINT64;
};

GstPadProbeReturn dropStale(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstElement *tone = GST_ELEMENT(GST_PAD_PARENT(pad));
    GstClock *clock = tone ? gst_element_get_clock(tone) : nullptr;
    if (!clock || !GST_BUFFER_PTS_IS_VALID(buffer)) {
        if (clock)
            gst_object_unref(clock);
        return GST_PAD_PROBE_OK;
    }
    const GstClockTime now = gst_clock_get_time(clock) - gst_element_get_base_time(tone);
    gst_object_unref(clock);
    auto *stale = static_cast<StaleAudio *>(data);
    const GstClockTimeDiff lateness = GST_CLOCK_DIFF(GST_BUFFER_PTS(buffer), now);
    stale->leastLateness = std::min(stale->leastLateness, lateness);
    constexpr GstClockTimeDiff held = 100 * GST_MSECOND;
    return lateness - stale->leastLateness > held ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// A tone that behaves as a microphone does: buffers of one period at a
// known rate, and what is not read in time is lost.
GstElement *testTone(double frequency, int rate, double toneGlide, int bufferMs)
{
    GstElement *tone = gst_element_factory_make("audiotestsrc", nullptr);
    GstElement *filter = gst_element_factory_make("capsfilter", nullptr);
    if (!tone || !filter) {
        for (GstElement *e : {tone, filter})
            if (e)
                gst_object_unref(gst_object_ref_sink(e));
        return nullptr;
    }
    g_object_set(tone, "is-live", TRUE, "freq", frequency, "volume", 0.3, "samplesperbuffer",
                 std::max(1, rate * bufferMs / 1000), nullptr);
    if (toneGlide > 0)
        glide(tone, frequency, toneGlide);
    GstPad *toneOut = gst_element_get_static_pad(tone, "src");
    gst_pad_add_probe(toneOut, GST_PAD_PROBE_TYPE_BUFFER, dropStale, new StaleAudio,
                      [](gpointer d) { delete static_cast<StaleAudio *>(d); });
    gst_object_unref(toneOut);
    GstCaps *caps = gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, rate, "channels", G_TYPE_INT, 1, nullptr);
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    GstElement *src = gst_bin_new(nullptr);
    gst_bin_add_many(GST_BIN(src), tone, filter, nullptr);
    gst_element_link(tone, filter);
    GstPad *out = gst_element_get_static_pad(filter, "src");
    gst_element_add_pad(src, gst_ghost_pad_new("src", out));
    gst_object_unref(out);
    return src;
}

bool hasProperty(GstElement *element, const char *name)
{
    return g_object_class_find_property(G_OBJECT_GET_CLASS(element), name) != nullptr;
}

// Sound card and sound server elements derive from the audio base classes,
// which count these times in microseconds (other elements with the same
// names count nanoseconds).
bool isAudioDevice(GstElement *element)
{
    for (const char *base : {"GstAudioBaseSrc", "GstAudioBaseSink"}) {
        const GType type = g_type_from_name(base);
        if (type && g_type_is_a(G_OBJECT_TYPE(element), type))
            return true;
    }
    return false;
}

void setConversationTimes(GstElement *device)
{
    if (isAudioDevice(device))
        g_object_set(device, "buffer-time", gint64(conversationBufferMs) * 1000, "latency-time",
                     gint64(conversationPeriodMs) * 1000, nullptr);
    // Sinks count their deadline in nanoseconds.
    if (hasProperty(device, "processing-deadline"))
        g_object_set(device, "processing-deadline", guint64(conversationDeadlineMs) * GST_MSECOND, nullptr);
}

void onDeviceChosen(GstBin *, GstElement *child, gpointer)
{
    setConversationTimes(child);
}

} // namespace

GstElement *makeSource(Mode mode, double toneFrequency, int toneRate, double toneGlide, int rate, int bufferMs)
{
    if (mode == Mode::Loopback)
        return AudioLoop::makeMicrophone();
    if (mode == Mode::TestTone)
        return testTone(toneFrequency, toneRate > 0 ? toneRate : rate, toneGlide, bufferMs);
    return gst_element_factory_make("autoaudiosrc", nullptr);
}

GstElement *forConversation(GstElement *device)
{
    if (!device)
        return device;
    setConversationTimes(device);
    // autoaudiosrc and autoaudiosink make the real device when they start.
    if (GST_IS_BIN(device))
        g_signal_connect(device, "element-added", G_CALLBACK(onDeviceChosen), nullptr);
    return device;
}

GstElement *joiningSink(GstElement *sink)
{
    if (sink && g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "async"))
        g_object_set(sink, "async", FALSE, nullptr);
    return sink;
}

GstElement *makeSink(Mode mode)
{
    if (mode == Mode::Loopback)
        return AudioLoop::makeSpeaker();
    if (mode == Mode::TestTone) {
        GstElement *sink = gst_element_factory_make("fakesink", nullptr);
        if (sink)
            g_object_set(sink, "sync", TRUE, "async", FALSE, nullptr);
        return sink;
    }
    GstElement *sink = gst_element_factory_make("autoaudiosink", nullptr);
    if (sink)
        g_object_set(sink, "async-handling", TRUE, nullptr);
    return sink;
}

} // namespace kavira::AudioDevices
