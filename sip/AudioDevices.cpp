#include "sip/AudioDevices.h"

#include "sip/AudioLoop.h"

#include <gst/controller/controller.h>
#include <gst/gst.h>

#include <QStringList>
#include <QtGlobal>

namespace kavira::AudioDevices {

Mode modeFromEnvironment()
{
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
    GstClockTime seen = 0;
    bool failed = false;
};

GstPadProbeReturn deviceFaultProbe(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *fault = static_cast<DeviceFault *>(data);
    if (fault->failed)
        return GST_PAD_PROBE_DROP;
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const GstClockTime duration = GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 20 * GST_MSECOND;
    fault->seen += duration;
    if (fault->seen < fault->after)
        return GST_PAD_PROBE_OK;
    fault->failed = true;
    GError *error = g_error_new_literal(GST_RESOURCE_ERROR,
                                        fault->input ? GST_RESOURCE_ERROR_READ : GST_RESOURCE_ERROR_WRITE,
                                        "the audio device is gone");
    gst_element_post_message(fault->element,
                             gst_message_new_error(GST_OBJECT(fault->element), error, "test device fault"));
    g_error_free(error);
    return GST_PAD_PROBE_DROP;
}

} // namespace

void failLater(GstElement *element, bool input, int afterMs)
{
    GstPad *pad = gst_element_get_static_pad(element, input ? "src" : "sink");
    if (!pad)
        return;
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

GstElement *makeSource(Mode mode, double toneFrequency, int toneRate, double toneGlide)
{
    if (mode == Mode::Loopback)
        return AudioLoop::makeMicrophone();
    if (mode == Mode::TestTone) {
        GstElement *tone = gst_element_factory_make("audiotestsrc", nullptr);
        if (tone)
            g_object_set(tone, "is-live", TRUE, "freq", toneFrequency, "volume", 0.3, nullptr);
        if (tone && toneGlide > 0)
            glide(tone, toneFrequency, toneGlide);
        if (!tone || toneRate <= 0)
            return tone;
        GstElement *filter = gst_element_factory_make("capsfilter", nullptr);
        if (!filter) {
            gst_object_unref(gst_object_ref_sink(tone));
            return nullptr;
        }
        GstCaps *caps = gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, toneRate, "channels", G_TYPE_INT, 1, nullptr);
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
    return gst_element_factory_make("autoaudiosrc", nullptr);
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
