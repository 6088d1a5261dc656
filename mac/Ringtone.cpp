/*
 * Synthesises the ringtone as WAV bytes and plays them in a loop through a GStreamer pipeline.
 * play() builds a fresh pipeline, and at each end of stream the player seeks back to the start
 * until stop() or an error tears it down. GStreamer's threads never touch the player directly: the
 * pad probe adds to an atomic counter in Shared, and the bus handler queues end-of-stream and
 * error calls to the main thread.
 */
#include "mac/Ringtone.h"

#include "sip/AudioDeviceMonitor.h"
#include "sip/AudioDevices.h"
#include "sip/GstRef.h"
#include "sip/MainThread.h"

// GLib names a field "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")
#include <gst/gst.h>

#include <QCoreApplication>
#include <QPointer>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace kavira {

namespace {

constexpr quint32 sampleRate = 22050;
constexpr int sampleCount = 66150; // 3.0 s
// Two bytes per sample: 66150 samples make 132300 bytes.
constexpr quint32 dataLength = sampleCount * 2;

// WAV numbers are little-endian whatever the byte order of the machine.
void appendU32(QByteArray &out, quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

void appendU16(QByteArray &out, quint16 value)
{
    char bytes[2];
    qToLittleEndian(value, bytes);
    out.append(bytes, 2);
}

} // namespace

QByteArray ringtoneWAV()
{
    QByteArray wav;
    wav.reserve(44 + dataLength);
    wav.append("RIFF", 4);
    // The RIFF size leaves out the first 8 bytes: 132300 + 36 = 132336, for a file of 132344
    // bytes.
    appendU32(wav, dataLength + 36);
    wav.append("WAVEfmt ", 8);
    appendU32(wav, 16);
    appendU16(wav, 1);          // PCM
    appendU16(wav, 1);          // mono
    appendU32(wav, sampleRate);
    // Bytes per second, 44100; the next two fields are the bytes per sample frame and the bits per
    // sample.
    appendU32(wav, sampleRate * 2);
    appendU16(wav, 2);
    appendU16(wav, 16);
    wav.append("data", 4);
    appendU32(wav, dataLength);

    for (int i = 0; i < sampleCount; ++i) {
        const double t = i / double(sampleRate);
        // The smaller of a 40 ms fade-out and a 20 ms fade-in, so the burst starts and ends
        // without a click. At t = 0.01 the fade-in gives 0.5 and the envelope is 0.14; at t = 0.88
        // the fade-out gives the same.
        const double ramp = std::min((0.9 - t) / 0.04, t / 0.02);
        const double envelope = t >= 0.9 ? 0.0 : ramp < 1 ? 0.28 * ramp : 0.28;
        // The factors are 2π·440 and 2π·480. Two sines at 0.28 each peak at no more than 0.56 of
        // full scale, about 18350, so the clamp is only a guard.
        const double value = (std::sin(2764.601535159018 * t) + std::sin(3015.928947446201 * t)) * envelope * 32767;
        const auto sample = qint16(std::clamp<qint64>(qint64(value), -32767, 32767));
        appendU16(wav, quint16(sample));
    }
    return wav;
}

// State shared with GStreamer's threads. The probe and the bus handler each own a shared_ptr to
// it, so it lasts as long as either of them, even after the player is gone.
struct RingtonePlayer::Shared
{
    QPointer<RingtonePlayer> player; // set once on the main thread before the pipeline runs, then only copied
    std::atomic<qint64> playedNs{0};
};

// Owns the pipeline and, through it, the added elements; play() relies on this destructor to clean
// up when it returns early.
struct RingtonePlayer::Pipeline
{
    GstElement *pipeline = nullptr;
    ~Pipeline()
    {
        if (!pipeline)
            return;
        // Going to NULL stops the streaming threads first. Removing the handler then frees its
        // SharedPtr through releaseShared.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_bus_set_sync_handler(media::Ref<GstBus>(gst_element_get_bus(pipeline)).get(), nullptr, nullptr, nullptr);
        gst_object_unref(pipeline);
    }
};

namespace {

using SharedPtr = std::shared_ptr<RingtonePlayer::Shared>;

// GStreamer threads reach the player only through a queued call on the main
// thread, and only while it exists.
template<class F>
void toMain(const SharedPtr &shared, F &&fn)
{
    onMainThread(shared->player, std::forward<F>(fn));
}

// Runs on a streaming thread for each buffer reaching the sink; buffers without a valid duration
// are not counted.
GstPadProbeReturn countPlayed(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer && GST_BUFFER_DURATION_IS_VALID(buffer))
        (*static_cast<SharedPtr *>(data))->playedNs += qint64(GST_BUFFER_DURATION(buffer));
    return GST_PAD_PROBE_OK;
}

void releaseShared(gpointer data) { delete static_cast<SharedPtr *>(data); }

GstElement *makeSink(RingtonePlayer::Output output)
{
    return AudioDevices::makeSink(output == RingtonePlayer::Output::Null ? AudioDevices::Mode::TestTone
                                                                          : AudioDevices::Mode::Desktop);
}

const QString startFailure = QStringLiteral("Çağrı zili başlatılamadı.");

} // namespace

RingtonePlayer::Output RingtonePlayer::outputFromEnvironment()
{
    return AudioDevices::modeFromEnvironment() == AudioDevices::Mode::Desktop ? Output::Desktop : Output::Null;
}

RingtonePlayer::RingtonePlayer(QByteArray wav, Output output, QObject *parent)
    : QObject(parent), m_wav(std::move(wav)), m_output(output), m_shared(std::make_shared<Shared>())
{
    m_shared->player = this;
}

// Defined here because the unique_ptr needs Pipeline to be a complete type. m_shared is released
// before m_pipeline, whose probe and handler still hold their own copies.
RingtonePlayer::~RingtonePlayer() = default;

qint64 RingtonePlayer::playedMs() const { return m_shared->playedNs / 1000000; }

QString RingtonePlayer::play(double volume)
{
    if (m_playing)
        return {};
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    m_volume = volume;

    const char *factories[] = {"giostreamsrc", "wavparse", "audioconvert", "audioresample", "volume"};
    // Same order as the factories, with the sink in slot 5; slot 4 is the volume element.
    GstElement *elements[6] = {};
    QStringList missing;
    for (int i = 0; i < 5; ++i)
        if (!(elements[i] = gst_element_factory_make(factories[i], nullptr)))
            missing << QString::fromLatin1(factories[i]);
    if (m_devices)
        elements[5] = m_devices->makeElement(AudioDeviceMonitor::Role::RingOutput);
    // Falls back to the player's own output when there is no monitor or it returned no element.
    if (!elements[5] && !(elements[5] = makeSink(m_output)))
        missing << QString::fromLatin1(m_output == Output::Null ? "fakesink" : "autoaudiosink");
    if (!missing.isEmpty()) {
        for (GstElement *e : elements)
            if (e)
                gst_object_unref(gst_object_ref_sink(e));
        return QStringLiteral("GStreamer eklentisi eksik: ") + missing.join(QStringLiteral(", "));
    }

    // The stream keeps its own reference to the bytes.
    GBytes *bytes = g_bytes_new(m_wav.constData(), gsize(m_wav.size()));
    GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    g_object_set(elements[0], "stream", stream, nullptr);
    g_object_unref(stream);
    g_object_set(elements[4], "volume", volume, nullptr);

    auto pipeline = std::make_unique<Pipeline>();
    pipeline->pipeline = gst_pipeline_new("kavira-ringtone");
    // The bin takes over the floating references, so from here on the elements go with the
    // pipeline.
    for (GstElement *e : elements)
        gst_bin_add(GST_BIN(pipeline->pipeline), e);
    if (!gst_element_link_many(elements[0], elements[1], elements[2], elements[3], elements[4], elements[5], nullptr))
        return startFailure;

    GstPad *sinkPad = gst_element_get_static_pad(elements[5], "sink");
    gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_BUFFER, countPlayed, new SharedPtr(m_shared), releaseShared);
    gst_object_unref(sinkPad);

    gst_bus_set_sync_handler(
        media::Ref<GstBus>(gst_element_get_bus(pipeline->pipeline)).get(),
        [](GstBus *, GstMessage *message, gpointer data) -> GstBusSyncReply {
            const SharedPtr &shared = *static_cast<SharedPtr *>(data);
            switch (GST_MESSAGE_TYPE(message)) {
            case GST_MESSAGE_EOS:
                toMain(shared, [](RingtonePlayer *p) { p->onEndOfStream(); });
                break;
            case GST_MESSAGE_ERROR:
                toMain(shared, [](RingtonePlayer *p) { p->onError(); });
                break;
            default:
                break;
            }
            // A dropped message is the handler's to free: each one holds its
            // source, and one from the pipeline would keep the pipeline, its
            // bus and the bus's socket pair alive.
            gst_message_unref(message);
            return GST_BUS_DROP;
        },
        new SharedPtr(m_shared), releaseShared);

    if (gst_element_set_state(pipeline->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return startFailure;
    // Messages posted since the start are queued for the main thread, so their handlers run after
    // this and find m_pipeline set.
    m_pipeline = std::move(pipeline);
    m_playing = true;
    return {};
}

void RingtonePlayer::stop()
{
    m_pipeline.reset();
    m_playing = false;
}

void RingtonePlayer::onEndOfStream()
{
    // An end of stream queued before stop() can still arrive after it.
    if (!m_pipeline)
        return;
    // Back to the first byte: the loop runs until stopped.
    if (!gst_element_seek_simple(m_pipeline->pipeline, GST_FORMAT_TIME,
                                 GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), 0)) {
        onError();
        return;
    }
    ++m_loops;
    emit looped();
}

void RingtonePlayer::onError()
{
    // Errors still queued after a stop find no pipeline and are dropped.
    if (!m_pipeline)
        return;
    stop();
    // Must stay last: a receiver may destroy this player while handling the signal, as Ringing
    // does.
    emit failed(startFailure);
}

} // namespace kavira
