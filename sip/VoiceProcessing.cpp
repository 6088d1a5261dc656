// The microphone's processing in one place: what webrtcdsp is told to run,
// and what it and the encoder say they run.
#include "sip/MediaInternals.h"

#include <QStringList>

#include <algorithm>

namespace kavira {

// Collects the stages that run, in a fixed order, then joins them with the rate in front and the
// encoder behind. With rate 16000, echo cancelling alone and complexity 5 the line reads "16 kHz:
// echo-cancel; Opus complexity 5".
QString VoiceProcessingState::text() const
{
    // Indexed by noiseSuppressionLevel, so the order must follow webrtcdsp's numbering. The clamp
    // below keeps a number outside 0 to 3 inside the array: 7 would read "very high".
    static const char *const levels[] = {"low", "moderate", "high", "very high"};
    QStringList stages;
    if (echoCancel)
        stages << QStringLiteral("echo-cancel") + (extendedFilter ? QStringLiteral(" (extended filter)") : QString())
                      + (delayAgnostic ? QStringLiteral(" (delay-agnostic)") : QString());
    if (noiseSuppression)
        stages << QStringLiteral("noise-suppression ")
                      + QLatin1String(levels[std::clamp(noiseSuppressionLevel, 0, 3)]);
    if (highPassFilter)
        stages << QStringLiteral("high-pass filter");
    if (gainControl)
        stages << QStringLiteral("gain control");
    if (voiceDetection)
        stages << QStringLiteral("voice detection");
    // Dividing by 1000.0 rather than 1000 keeps fractions: 44100 gives "44.1 kHz".
    const QString rateText = rate > 0 ? QStringLiteral("%1 kHz").arg(rate / 1000.0) : QStringLiteral("no audio yet");
    // Zero is a valid Opus complexity, so only the negative default means that no Opus encoder was
    // found.
    const QString opus = opusComplexity >= 0 ? QStringLiteral("Opus complexity %1").arg(opusComplexity)
                                             : QStringLiteral("not Opus");
    return QStringLiteral("%1: %2; %3").arg(rateText, stages.isEmpty() ? QStringLiteral("nothing") : stages.join(QStringLiteral(", ")), opus);
}

namespace media {

// An explicit setting wins over the loop rule: with echoCancel unset, a call gets true and a loop
// false, but a loop that sets it to true does cancel. The casts matter because g_object_set is
// variadic and reads each value as the property's own C type; nullptr ends the list.
void configureDsp(GstElement *dsp, const VoiceProcessing &settings, bool loop)
{
    // Echo cancelling and noise suppression are what a call asks of the
    // microphone; the gain control webrtcdsp adds by default is not, and
    // costs as much CPU as the noise suppressor.
    g_object_set(dsp, "echo-cancel", gboolean(settings.echoCancel.value_or(!loop)), "noise-suppression",
                 gboolean(settings.noiseSuppression.value_or(!loop)), "gain-control", FALSE, "high-pass-filter",
                 gboolean(settings.highPassFilter), "extended-filter", gboolean(settings.extendedFilter),
                 "delay-agnostic", gboolean(settings.delayAgnostic), "echo-suppression-level",
                 gint(settings.echoSuppressionLevel), nullptr);
}

// Either element may be null; the fields it would have filled then keep their defaults, which
// text() shows as "no audio yet" or "not Opus".
VoiceProcessingState readVoiceProcessing(GstElement *dsp, GstElement *encodeBranch)
{
    VoiceProcessingState state;
    if (dsp) {
        // g_object_get writes a gboolean, which is an int, through each pointer; the state's bool
        // fields are too small to be passed directly.
        gboolean echo = FALSE, noise = FALSE, highPass = FALSE, gain = FALSE, voice = FALSE, extended = FALSE,
                 agnostic = FALSE;
        gint level = 0;
        g_object_get(dsp, "echo-cancel", &echo, "noise-suppression", &noise, "noise-suppression-level", &level,
                     "high-pass-filter", &highPass, "gain-control", &gain, "voice-detection", &voice,
                     "extended-filter", &extended, "delay-agnostic", &agnostic, nullptr);
        // Filled by position, so this list must follow the field order of VoiceProcessingState.
        // The two fields left out, rate and opusComplexity, take their defaults of 0 and -1.
        state = {bool(echo), bool(noise), level, bool(highPass), bool(gain), bool(voice), bool(extended), bool(agnostic)};
        // The sink pad has no current caps until a format is negotiated; rate then stays 0.
        const Ref<GstPad> in = staticPad(dsp, "sink");
        const CapsRef current(in ? gst_pad_get_current_caps(in.get()) : nullptr);
        if (current && !gst_caps_is_empty(current.get()))
            gst_structure_get_int(gst_caps_get_structure(current.get(), 0), "rate", &state.rate);
    }
    // The encoder is looked up by its name inside the branch, so a branch without an element of
    // that name leaves opusComplexity at -1.
    if (encodeBranch && GST_IS_BIN(encodeBranch))
        if (const Ref<GstElement> opus{gst_bin_get_by_name(GST_BIN(encodeBranch), opusEncoderName)})
            g_object_get(opus.get(), "complexity", &state.opusComplexity, nullptr);
    return state;
}

} // namespace media
} // namespace kavira
