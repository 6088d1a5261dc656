/*
 * Measures audio delay by writing clicks into a test microphone's buffers and timing their arrival
 * at null speakers. A GStreamer tracer hook watches elements join bins and puts buffer probes on
 * the matching ones; the probes run on streaming threads and append clicks and onsets to one
 * State. The hook reaches that State through a global weak pointer set by the latest ClickTap,
 * while the probes own a share of it and may outlive the ClickTap. delays() then pairs onsets with
 * the latest click before them. Times are absolute clock times, so a pair means something only if
 * both pipelines run on one clock.
 */
#include "tests/support/call/ClickTap.h"

#include <gst/base/gstbasesink.h>
#include <gst/gst.h>

#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

namespace kavira::testcall {

namespace {

// The media session names its devices so (sip/MediaInternals.h).
constexpr const char *microphonePrefix = "kavira-microphone";
constexpr const char *speakerPrefix = "kavira-speaker";

// A click: 20 ms of 1 kHz at half of full scale, starting at once; the
// noise suppressor lets it through.
constexpr double clickSeconds = 0.020;
constexpr double clickHz = 1000.0;
constexpr double clickAmplitude = 0.5;
// At 48000 Hz this adds 177 whole samples, so clicks asked for every 1000 ms start 48177 samples
// apart.
constexpr double clickDriftSeconds = 0.0037;
// An onset is the first sample above this after at least quietSeconds
// without one; decoded silence, a click's tail and a codec's pre-echo stay
// under it.
constexpr double onsetLevel = 0.05;
// Has to stay shorter than the silence between clicks, or clicks after the first no longer count
// as onsets. With clicks every 1000 ms that silence is about 984 ms.
constexpr double quietSeconds = 0.2;

// One click or one onset. The pipeline serves as an identity only: delays() compares it to tell an
// echo in the clicking pipeline from sound heard at another end.
struct Event
{
    GstElement *pipeline; // compared, never dereferenced
    GstClockTime at;
};

} // namespace

// Held by shared_ptr from the ClickTap and from each probe, so a buffer still flowing after the
// ClickTap is gone has a valid place to write to.
struct ClickTap::State
{
    // Guards all fields below, which streaming threads and the test's thread both use. It is
    // mutable because delays() locks a const State.
    mutable QMutex mutex;
    double clickFrequency = 0;
    int intervalMs = 1000;
    quint64 generation = 0; // a new clickFrom starts the microphones' schedule again
    std::vector<Event> clicks;
    std::vector<Event> onsets;
};

namespace {

using StatePtr = std::shared_ptr<ClickTap::State>;

// Guards only the pointer below. It is released before a State's own mutex is taken, so the two
// are never held together.
QMutex currentMutex;
// Weak, so that the process-wide hook does not keep the State of a finished ClickTap alive.
std::weak_ptr<ClickTap::State> current;

// Climbs to the outermost element, normally the pipeline. The probes call it when an event is
// recorded, not when they are attached, because a bin can be filled before it joins its pipeline.
GstElement *topOf(GstElement *element)
{
    GstElement *top = element;
    for (GstObject *parent = GST_OBJECT_PARENT(element); parent && GST_IS_ELEMENT(parent); parent = GST_OBJECT_PARENT(parent))
        top = GST_ELEMENT(parent);
    return top;
}

// The clock time at which sample `index` of the buffer is captured or played.
GstClockTime sampleTime(GstPad *pad, GstBuffer *buffer, guint64 index, int rate, GstClockTime extra)
{
    // The sticky event comes with a reference of its own, dropped on both ways out; the parsed
    // segment points into the event and is used up before that.
    GstEvent *segmentEvent = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (!segmentEvent || !GST_BUFFER_PTS_IS_VALID(buffer)) {
        if (segmentEvent)
            gst_event_unref(segmentEvent);
        return GST_CLOCK_TIME_NONE;
    }
    const GstSegment *segment = nullptr;
    gst_event_parse_segment(segmentEvent, &segment);
    const GstClockTime running = gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    gst_event_unref(segmentEvent);
    GstElement *element = GST_PAD_PARENT(pad) && GST_IS_ELEMENT(GST_PAD_PARENT(pad)) ? GST_ELEMENT(GST_PAD_PARENT(pad)) : nullptr;
    if (!element || !GST_CLOCK_TIME_IS_VALID(running))
        return GST_CLOCK_TIME_NONE;
    // With a base time of 10 s, a running time of 0.5 s, 20 ms extra and sample 480 at 48000 Hz
    // (10 ms), the result is 10.53 s.
    return gst_element_get_base_time(element) + running + extra + gst_util_uint64_scale_int(index, GST_SECOND, rate);
}

struct Format
{
    int rate = 0;
    int channels = 1;
    bool isFloat = false;
};

// Nothing is returned before caps are set, or for samples other than S16LE and F32LE; the probes
// then pass the buffer on untouched. The format string belongs to the caps, so it is compared
// before they are released.
std::optional<Format> formatOf(GstPad *pad)
{
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps)
        return std::nullopt;
    const GstStructure *s = gst_caps_get_structure(caps, 0);
    Format f;
    gst_structure_get_int(s, "rate", &f.rate);
    gst_structure_get_int(s, "channels", &f.channels);
    const gchar *format = gst_structure_get_string(s, "format");
    const bool s16 = g_strcmp0(format, "S16LE") == 0;
    f.isFloat = g_strcmp0(format, "F32LE") == 0;
    gst_caps_unref(caps);
    if (f.rate <= 0 || f.channels <= 0 || (!s16 && !f.isFloat))
        return std::nullopt;
    return f;
}

// One per probe, freed by the probe's destroy callback. Apart from state, the fields are used by
// the probe alone and need no lock.
struct Microphone
{
    StatePtr state;
    double frequency;
    quint64 generation = 0;
    guint64 position = 0;  // samples seen
    guint64 nextClick = 0; // sample where the next click starts
};

// Overwrites the buffers of the chosen microphone with silence and clicks, and records when each
// click starts. Microphones at other frequencies keep their tone.
GstPadProbeReturn microphoneBuffer(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    auto *mic = static_cast<Microphone *>(data);
    const std::optional<Format> format = formatOf(pad);
    if (!format)
        return GST_PAD_PROBE_OK;
    double clicking = 0;
    int intervalMs = 0;
    quint64 generation = 0;
    {
        // The settings are copied out so that the lock is not held while samples are written.
        QMutexLocker lock(&mic->state->mutex);
        clicking = mic->state->clickFrequency;
        intervalMs = mic->state->intervalMs;
        generation = mic->state->generation;
    }
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const gsize bytes = format->isFloat ? sizeof(float) : sizeof(gint16);
    const guint64 frames = gst_buffer_get_size(buffer) / (bytes * guint(format->channels));
    const guint64 start = mic->position;
    // Counted even while this microphone does not click, so that sample numbers stay continuous
    // when it is chosen later.
    mic->position += frames;
    if (clicking <= 0 || std::abs(clicking - mic->frequency) > 0.5)
        return GST_PAD_PROBE_OK;
    // A little more than the interval, so that each click falls at another
    // place of its buffer and its codec frame than the one before.
    const guint64 interval = guint64(format->rate) * guint64(intervalMs) / 1000 + guint64(format->rate * clickDriftSeconds);
    // clickFrom() was called since the last buffer: the first click comes one full interval after
    // this buffer's start, not at once.
    if (mic->generation != generation) {
        mic->generation = generation;
        mic->nextClick = start + interval;
    }
    // The buffer may be shared with other holders, in which case this returns a copy. The probe
    // info has to carry the result before any return, as the old pointer is no longer ours.
    buffer = gst_buffer_make_writable(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE))
        return GST_PAD_PROBE_OK;
    // Zero bytes are silence in both accepted formats.
    std::fill(map.data, map.data + map.size, guint8(0));
    const guint64 clickLength = guint64(format->rate * clickSeconds);
    // A microphone hands a buffer over once its last sample is captured; a
    // test tone hands it over at its first sample's time, ahead of that. A
    // sample was captured at most the buffer's duration, less its place in
    // it, before the buffer left.
    GstClockTime left = GST_CLOCK_TIME_NONE;
    if (GstClock *clock = gst_element_get_clock(GST_ELEMENT(GST_PAD_PARENT(pad)))) {
        left = gst_clock_get_time(clock);
        gst_object_unref(clock);
    }
    const GstClockTime duration = gst_util_uint64_scale_int(frames, GST_SECOND, format->rate);
    for (guint64 i = 0; i < frames; ++i) {
        const guint64 at = start + i;
        // Moves on only once the click has ended, so a click that crosses a buffer boundary
        // continues in the next buffer. The interval is at least 100 ms against a 20 ms click, so
        // the next start lies ahead.
        if (at >= mic->nextClick + clickLength)
            mic->nextClick += interval;
        if (at == mic->nextClick) {
            GstClockTime when = sampleTime(pad, buffer, i, format->rate, 0);
            // For a 20 ms buffer stamped T, a real microphone hands over at T + 20 ms and the
            // click keeps its time; a tone handed over at T gets T - 20 ms for sample 0. Taking
            // the earlier time covers both.
            if (GST_CLOCK_TIME_IS_VALID(when) && GST_CLOCK_TIME_IS_VALID(left) && left > duration)
                when = std::min(when, left - duration + gst_util_uint64_scale_int(i, GST_SECOND, format->rate));
            if (GST_CLOCK_TIME_IS_VALID(when)) {
                QMutexLocker lock(&mic->state->mutex);
                mic->state->clicks.push_back({topOf(GST_PAD_PARENT(pad)), when});
            }
        }
        if (at < mic->nextClick || at >= mic->nextClick + clickLength)
            continue;
        const double x = clickAmplitude * std::sin(2 * M_PI * clickHz * double(at - mic->nextClick) / format->rate);
        for (int c = 0; c < format->channels; ++c) {
            // Channels are interleaved and all get the same click: frame 2, channel 1 of a stereo
            // buffer is sample 5.
            const gsize sample = gsize(i) * gsize(format->channels) + gsize(c);
            if (format->isFloat)
                reinterpret_cast<float *>(map.data)[sample] = float(x);
            else
                reinterpret_cast<gint16 *>(map.data)[sample] = gint16(std::lround(x * 32767.0));
        }
    }
    gst_buffer_unmap(buffer, &map);
    return GST_PAD_PROBE_OK;
}

struct Speaker
{
    StatePtr state;
    GstElement *sink;
    // Starts at zero, so sound in the first 200 ms of a stream is not taken for an onset.
    guint64 quiet = 0; // samples below the quiet level in a row
};

// Looks for the first loud sample after a quiet stretch and records when it is played. The quiet
// count carries over from buffer to buffer.
GstPadProbeReturn speakerBuffer(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    auto *speaker = static_cast<Speaker *>(data);
    const std::optional<Format> format = formatOf(pad);
    if (!format)
        return GST_PAD_PROBE_OK;
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return GST_PAD_PROBE_OK;
    const gsize bytes = format->isFloat ? sizeof(float) : sizeof(gint16);
    const guint64 frames = map.size / (bytes * guint(format->channels));
    const guint64 quietNeeded = guint64(format->rate * quietSeconds);
    GstClockTime arrival = GST_CLOCK_TIME_NONE;
    // The time the buffer reaches the sink, needed below to recognise one that is already late.
    if (GstClock *clock = gst_element_get_clock(speaker->sink)) {
        arrival = gst_clock_get_time(clock);
        gst_object_unref(clock);
    }
    for (guint64 i = 0; i < frames; ++i) {
        // Only the first channel is listened to.
        const gsize sample = gsize(i) * gsize(format->channels);
        const double x = format->isFloat ? reinterpret_cast<const float *>(map.data)[sample]
                                         : reinterpret_cast<const gint16 *>(map.data)[sample] / 32768.0;
        // An unaltered click starts at a sine's zero crossing, so at 48000 Hz its sample 0 is
        // silent and sample 1, at about 0.065, is the onset.
        const bool loud = std::abs(x) >= onsetLevel;
        if (loud && speaker->quiet >= quietNeeded) {
            // A synced sink plays the buffer when the clock reaches its running
            // time plus the latency it was told (and its own render delay); one
            // that comes later than that is played as it comes.
            GstClockTime waits = 0;
            if (GST_IS_BASE_SINK(speaker->sink))
                waits = gst_base_sink_get_latency(GST_BASE_SINK(speaker->sink))
                      + gst_base_sink_get_render_delay(GST_BASE_SINK(speaker->sink));
            // Computed for the buffer's first sample, because lateness shifts the buffer as a
            // whole. If it was due at 10.520 s but came at 10.528 s, an onset at sample 480 of
            // 48000 Hz is at 10.538 s.
            GstClockTime when = sampleTime(pad, buffer, 0, format->rate, waits);
            if (GST_CLOCK_TIME_IS_VALID(when) && GST_CLOCK_TIME_IS_VALID(arrival))
                when = std::max(when, arrival);
            if (GST_CLOCK_TIME_IS_VALID(when)) {
                when += gst_util_uint64_scale_int(i, GST_SECOND, format->rate);
                QMutexLocker lock(&speaker->state->mutex);
                speaker->state->onsets.push_back({topOf(speaker->sink), when});
            }
        }
        // One loud sample starts the count over, so the later swings of the same click are not
        // further onsets.
        speaker->quiet = loud ? 0 : speaker->quiet + 1;
    }
    gst_buffer_unmap(buffer, &map);
    return GST_PAD_PROBE_OK;
}

// Finds the tone generator by its "freq" property, in the element itself or anywhere inside a bin.
// The result is 0 if there is none, and onBinAdd() then leaves the element alone.
double toneFrequency(GstElement *source)
{
    GstElement *tone = source;
    if (GST_IS_BIN(source)) {
        tone = nullptr;
        GstIterator *it = gst_bin_iterate_recurse(GST_BIN(source));
        GValue item = G_VALUE_INIT;
        while (!tone && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            auto *e = GST_ELEMENT(g_value_get_object(&item));
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(e), "freq"))
                tone = e;
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(it);
    }
    double frequency = 0;
    if (tone && g_object_class_find_property(G_OBJECT_GET_CLASS(tone), "freq"))
        g_object_get(tone, "freq", &frequency, nullptr);
    return frequency;
}

void addMicrophone(const StatePtr &state, GstElement *source, double frequency)
{
    GstPad *pad = gst_element_get_static_pad(source, "src");
    if (!pad)
        return;
    // The probe owns the Microphone and deletes it when the probe goes, at the latest with the
    // pad.
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, microphoneBuffer, new Microphone{state, frequency},
                      [](gpointer d) { delete static_cast<Microphone *>(d); });
    gst_object_unref(pad);
}

void addSpeaker(const StatePtr &state, GstElement *sink)
{
    GstPad *pad = gst_element_get_static_pad(sink, "sink");
    if (!pad)
        return;
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, speakerBuffer, new Speaker{state, sink},
                      [](gpointer d) { delete static_cast<Speaker *>(d); });
    gst_object_unref(pad);
}

bool madeBy(GstElement *element, const char *factory)
{
    GstElementFactory *f = gst_element_get_factory(element);
    return f && g_strcmp0(GST_OBJECT_NAME(f), factory) == 0;
}

// Test tones and null speakers only: the echo party's loop is not ours to measure.
void onBinAdd(GObject *, GstClockTime, GstBin *, GstElement *element, gboolean result)
{
    if (!result)
        return;
    const gchar *name = GST_OBJECT_NAME(element);
    const bool microphone = g_str_has_prefix(name, microphonePrefix);
    const bool speaker = g_str_has_prefix(name, speakerPrefix) && madeBy(element, "fakesink");
    if (!microphone && !speaker)
        return;
    StatePtr state;
    {
        // Taking a strong reference here keeps the State alive while the probe is being attached,
        // even if the ClickTap is destroyed meanwhile.
        QMutexLocker lock(&currentMutex);
        state = current.lock();
    }
    if (!state)
        return;
    if (speaker) {
        addSpeaker(state, element);
    } else if (const double frequency = toneFrequency(element); frequency > 0) {
        addMicrophone(state, element, frequency);
    }
}

// GstTracer is abstract, so a hook owner needs a subclass, even one that adds nothing. The parent
// must be the first member for GObject's casts to work.
struct ClickTracer
{
    GstTracer parent;
};

struct ClickTracerClass
{
    GstTracerClass parent;
};

GType clickTracerType()
{
    // A type name can be registered only once per process, which the static ensures.
    static const GType type = [] {
        GTypeInfo info{};
        info.class_size = sizeof(ClickTracerClass);
        info.instance_size = sizeof(ClickTracer);
        return g_type_register_static(GST_TYPE_TRACER, "KaviraClickTracer", &info, GTypeFlags(0));
    }();
    return type;
}

// Once per process: tracer hooks cannot be taken back, so the hook looks
// up the tap of the moment.
void installTracer()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (!gst_is_initialized())
            gst_init(nullptr, nullptr);
        auto *tracer = GST_TRACER(g_object_new(clickTracerType(), nullptr));
        gst_tracing_register_hook(tracer, "bin-add-post", G_CALLBACK(onBinAdd));
        gst_object_unref(gst_object_ref_sink(tracer));
    });
}

// Gives the milliseconds from the latest click at or before each onset, keeping onsets from the
// clicking pipeline or from others as sameEnd says. A delay longer than the interval is read
// against the wrong click: with clicks at 0 and 1003.7 ms, an onset at 1200 ms gives 196.3.
std::vector<double> delays(const ClickTap::State &state, bool sameEnd)
{
    QMutexLocker lock(&state.mutex);
    std::vector<double> out;
    for (const Event &onset : state.onsets) {
        const Event *before = nullptr;
        for (const Event &click : state.clicks)
            if (click.at <= onset.at && (!before || click.at > before->at))
                before = &click;
        // An onset with no earlier click, such as one whose click was cleared by reset(), is left
        // out.
        if (before && (before->pipeline == onset.pipeline) == sameEnd)
            out.push_back(double(onset.at - before->at) / GST_MSECOND);
    }
    return out;
}

} // namespace

ClickTap::ClickTap()
    : m_state(std::make_shared<State>())
{
    installTracer();
    QMutexLocker lock(&currentMutex);
    current = m_state;
}

ClickTap::~ClickTap()
{
    QMutexLocker lock(&currentMutex);
    // A newer ClickTap may have taken the place already; its registration must survive this one's
    // end.
    if (current.lock() == m_state)
        current.reset();
}

void ClickTap::clickFrom(double frequency, int intervalMs)
{
    QMutexLocker lock(&m_state->mutex);
    m_state->clickFrequency = frequency;
    // Keeps the interval well above the 20 ms click, as the schedule in microphoneBuffer()
    // requires.
    m_state->intervalMs = std::max(intervalMs, 100);
    ++m_state->generation;
}

// Clears the records but leaves the click schedule running.
void ClickTap::reset()
{
    QMutexLocker lock(&m_state->mutex);
    m_state->clicks.clear();
    m_state->onsets.clear();
}

std::vector<double> ClickTap::oneWayMs() const { return delays(*m_state, false); }
std::vector<double> ClickTap::roundTripMs() const { return delays(*m_state, true); }

int ClickTap::clicksSent() const
{
    QMutexLocker lock(&m_state->mutex);
    return int(m_state->clicks.size());
}

void ClickTap::tapMicrophone(GstElement *source, double frequency) { addMicrophone(m_state, source, frequency); }
void ClickTap::tapSpeaker(GstElement *sink) { addSpeaker(m_state, sink); }

} // namespace kavira::testcall
