// The speaker is an appsink that renders each buffer at its time and hands
// it on, stamped with that time, to an appsrc inside the microphone. There
// an audiomixer lays it over clocked silence at the place its timestamp
// says, so the microphone runs on when nothing plays and hears what plays
// when it plays.
#include "sip/AudioLoop.h"

#include "sip/AudioDevices.h"

#include "sip/GstRef.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

namespace kavira::AudioLoop {

namespace {

using media::Ref;

constexpr const char *echoName = "kavira-loop-echo";
// What a desktop sound server's output adds before a buffer is heard (the
// buffer a call gives the output): the sink tells it as latency and hands
// each buffer on that long before it is heard.
constexpr GstClockTime outputDelay = AudioDevices::conversationBufferMs * GST_MSECOND;

// The pipeline the element is in, however deep.
Ref<GstObject> topOf(GstElement *element)
{
    Ref<GstObject> top(GST_OBJECT(gst_object_ref(element)));
    while (GstObject *parent = gst_object_get_parent(top.get()))
        top.reset(parent);
    return top;
}

GstFlowReturn played(GstAppSink *sink, gpointer)
{
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_EOS;
    const Ref<GstObject> top = topOf(GST_ELEMENT(sink));
    const Ref<GstElement> echo(GST_IS_BIN(top.get()) ? gst_bin_get_by_name(GST_BIN(top.get()), echoName) : nullptr);
    GstClock *clock = gst_element_get_clock(GST_ELEMENT(sink));
    if (echo && clock) {
        // The sink hands the buffer on in time: it is heard the output's
        // delay from now.
        const GstClockTime heardAt =
            gst_clock_get_time(clock) - gst_element_get_base_time(GST_ELEMENT(sink)) + outputDelay;
        GstCaps *caps = gst_sample_get_caps(sample);
        GstCaps *current = gst_app_src_get_caps(GST_APP_SRC(echo.get()));
        if (caps && (!current || !gst_caps_is_equal(caps, current)))
            gst_app_src_set_caps(GST_APP_SRC(echo.get()), caps);
        if (current)
            gst_caps_unref(current);
        GstBuffer *heard = gst_buffer_copy(gst_sample_get_buffer(sample));
        GST_BUFFER_PTS(heard) = heardAt;
        GST_BUFFER_DTS(heard) = GST_CLOCK_TIME_NONE;
        gst_app_src_push_buffer(GST_APP_SRC(echo.get()), heard);
    }
    if (clock)
        gst_object_unref(clock);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

} // namespace

GstElement *makeMicrophone()
{
    GstElement *silence = gst_element_factory_make("audiotestsrc", nullptr);
    GstElement *echo = gst_element_factory_make("appsrc", echoName);
    GstElement *air = gst_element_factory_make("audiomixer", nullptr);
    GstElement *bin = gst_bin_new(nullptr);
    if (!silence || !echo || !air) {
        for (GstElement *e : {silence, echo, air, bin})
            if (e)
                gst_object_unref(gst_object_ref_sink(e));
        return nullptr;
    }
    // 10 ms a buffer at 16 kHz; the mixer waits 10 ms more for an echo
    // that comes at the last moment.
    g_object_set(silence, "wave", 4 /* silence */, "is-live", TRUE, "samplesperbuffer", 160, nullptr);
    g_object_set(echo, "is-live", TRUE, "format", GST_FORMAT_TIME, "min-latency", gint64(0), nullptr);
    // Until the call's first audio is heard the echo pad has nothing: the
    // mixer goes on without it.
    g_object_set(air, "latency", guint64(10 * GST_MSECOND), "ignore-inactive-pads", TRUE, nullptr);
    gst_bin_add_many(GST_BIN(bin), silence, echo, air, nullptr);
    gst_element_link(silence, air);
    gst_element_link(echo, air);
    const Ref<GstPad> out(gst_element_get_static_pad(air, "src"));
    gst_element_add_pad(bin, gst_ghost_pad_new("src", out.get()));
    return bin;
}

GstElement *makeSpeaker()
{
    GstElement *sink = gst_element_factory_make("appsink", nullptr);
    if (!sink)
        return nullptr;
    g_object_set(sink, "sync", TRUE, "async", FALSE, "render-delay", outputDelay, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = played;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, nullptr, nullptr);
    return sink;
}

} // namespace kavira::AudioLoop
