#include "sip/AudioDevices.h"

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
                             : mode == Mode::Loopback ? "interaudiosrc"
                                                      : "autoaudiosrc",
                             mode == Mode::TestTone   ? "fakesink"
                             : mode == Mode::Loopback ? "interaudiosink"
                                                      : "autoaudiosink"};
    for (const char *name : devices)
        if (!gst_registry_check_feature_version(gst_registry_get(), name, 1, 0, 0))
            missing << QString::fromLatin1(name);
    if (missing.isEmpty())
        return {};
    return QStringLiteral("GStreamer eklentisi eksik: ") + missing.join(QStringLiteral(", "));
}

namespace {
const char *const loopbackChannel = "kavira-loopback";
}

GstElement *makeSource(Mode mode, double toneFrequency)
{
    if (mode == Mode::Loopback) {
        GstElement *src = gst_element_factory_make("interaudiosrc", nullptr);
        if (src)
            g_object_set(src, "channel", loopbackChannel, nullptr);
        return src;
    }
    if (mode == Mode::TestTone) {
        GstElement *src = gst_element_factory_make("audiotestsrc", nullptr);
        if (src)
            g_object_set(src, "is-live", TRUE, "freq", toneFrequency, "volume", 0.3, nullptr);
        return src;
    }
    return gst_element_factory_make("autoaudiosrc", nullptr);
}

GstElement *makeSink(Mode mode)
{
    if (mode == Mode::Loopback) {
        GstElement *sink = gst_element_factory_make("interaudiosink", nullptr);
        if (sink)
            g_object_set(sink, "channel", loopbackChannel, "sync", TRUE, "async", FALSE, nullptr);
        return sink;
    }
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
