// Offer and answer of the media session. webrtcbin writes the audio m-line
// for the codec its input carries; the rest of each description we send is
// ours: the other codecs we carry, telephone events in the codec's clock,
// the direction, refused m-lines, no trickle, and our own origin line.
#include "sip/MediaInternals.h"

#include <QRandomGenerator>
#include <QTimer>

#include <utility>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kavira {

using namespace media;

MediaSession::MediaSession(const MediaOptions &options, const QList<IceServer> &iceServers,
                           QObject *parent, const QString &remoteOffer)
    : QObject(parent)
    , m_options(options)
    , m_shared(std::make_shared<Shared>())
    // Below 2^62: fits the 63 bits RFC 4566 asks peers to take.
    , m_sessionId(QRandomGenerator::global()->generate64() >> 2)
{
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    m_format = sdp::chooseAudio(remoteOffer).value_or(sdp::AudioFormat{sdp::Codec::Opus, options.opusPayloadType});
    const int codecClock = sdp::clockRate(m_format.codec);
    const sdp::EventFormat events = sdp::eventFormat(remoteOffer, codecClock)
                                        .value_or(sdp::EventFormat{ownEventPayloadType(codecClock), codecClock});
    m_eventPT = events.payloadType;
    m_eventClock = events.clockRate;
    m_packetTime = sdp::packetTime(remoteOffer);
    m_remoteFec = m_format.codec == sdp::Codec::Opus && sdp::opusTakesFec(remoteOffer);
    m_shared->session = this;
    m_shared->mode = options.audio;
    m_shared->devices = options.devices;
    m_shared->failingDevice = options.failingDevice;
    m_shared->deviceFailsAfterMs = options.deviceFailsAfterMs;
    m_shared->processingRate = options.voice.rate;
    m_shared->jitterLimits.minMs = options.jitterBufferMinMs;
    m_shared->jitterLimits.maxMs = options.jitterBufferMaxMs;
    m_tones = new ToneQueue([this](int event, bool start) { dtmfEvent(event, start); }, this);
    build(iceServers);
}

MediaSession::~MediaSession()
{
    close();
}

int MediaSession::ownEventPayloadType(int clock) const
{
    return clock == 48000 ? m_options.eventPayloadType : m_options.narrowEventPayloadType;
}

void MediaSession::createOffer(DescriptionDone done) { createDescription(true, std::move(done), 0); }
void MediaSession::createAnswer(DescriptionDone done) { createDescription(false, std::move(done), 0); }

void MediaSession::createDescription(bool offer, DescriptionDone done, int attempt)
{
    if (!m_webrtc || m_closed) {
        QTimer::singleShot(0, this, [done] { done(std::nullopt); });
        return;
    }
    // webrtcbin describes the codec it has seen on its input; before the
    // caps of the current codec and number arrive it would describe the
    // previous one, or the event source, or refuse the media. A slow first
    // start (plug-ins loading on a busy machine) gets up to 5 s.
    if (!hasAudioCaps() && attempt < 500) {
        QTimer::singleShot(10, this, [this, offer, done, attempt] {
            if (!m_closed)
                createDescription(offer, done, attempt + 1);
        });
        return;
    }
    const char *field = offer ? "offer" : "answer";
    const PromiseRef promise(newPromise(m_shared, [done, field, offer](const SharedPtr &shared, const GstStructure *reply, bool) {
        GstWebRTCSessionDescription *made = nullptr;
        QString text;
        if (reply && errorText(reply).isEmpty()
            && gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &made, nullptr) && made) {
            text = sdpText(DescriptionRef(made).get());
        } else {
            qCInfo(lcMedia) << field << "not created:" << errorText(reply);
        }
        toMain(shared, [done, text, offer](MediaSession *s) {
            if (text.isEmpty() || (!offer && !sdp::acceptsAudio(text))) {
                if (!text.isEmpty())
                    qCInfo(lcMedia) << "the offered audio cannot be taken";
                done(std::nullopt);
                return;
            }
            done(s->finishDescription(text, offer));
        });
    }));
    g_signal_emit_by_name(m_webrtc, offer ? "create-offer" : "create-answer", nullptr, promise.get());
}

QString MediaSession::finishDescription(QString text, bool offer)
{
    QList<sdp::ExtraFormat> extra;
    if (offer) {
        // Every codec we carry, the current one first (webrtcbin wrote it),
        // so that a callee that knows only G.711 can answer.
        const QList<sdp::AudioFormat> all{{sdp::Codec::Opus, m_options.opusPayloadType},
                                          {sdp::Codec::PCMU, 0},
                                          {sdp::Codec::PCMA, 8}};
        for (const sdp::AudioFormat &format : all)
            if (format.codec != m_format.codec)
                extra.append({format.payloadType, sdp::rtpmap(format.codec), {}});
        extra.append({m_eventPT, QStringLiteral("telephone-event/%1").arg(m_eventClock), QStringLiteral("0-15")});
        const int otherClock = m_eventClock == 48000 ? 8000 : 48000;
        extra.append({ownEventPayloadType(otherClock), QStringLiteral("telephone-event/%1").arg(otherClock),
                      QStringLiteral("0-15")});
    } else if (m_remoteEvents) {
        // An answer carries events only when the offer had them in our codec's clock.
        extra.append({m_eventPT, QStringLiteral("telephone-event/%1").arg(m_eventClock), QStringLiteral("0-15")});
    }
    text = sdp::withFormats(text, extra);
    // Our decoder makes lost packets up from the FEC of the next one.
    text = sdp::withOpusParameter(text, QStringLiteral("useinbandfec"), QStringLiteral("1"));
    text = sdp::withDirection(text, offer ? m_offerDirection : m_answerDirection);
    text = sdp::withoutTrickle(text);
    text = sdp::withRefused(text, m_shape);
    return sdp::withOrigin(text, m_sessionId, ++m_version);
}

void MediaSession::setLocalDescription(SdpType type, const QString &sdp, Done done)
{
    m_localDirection = sdp::direction(sdp);
    if (const QString mid = sdp::mid(sdp); !mid.isEmpty())
        m_mid = mid;
    followReceived(sdp, false);
    if (type == SdpType::Answer)
        m_shared->dtlsClient.store(sdp::setup(sdp) == QLatin1String("active"));
    // webrtcbin sees the audio alone, at send-and-receive: it refuses any
    // description that changes a negotiated transceiver direction.
    setDescription(true, type, sdp::withDirection(sdp::audioOnly(sdp).sdp, QStringLiteral("sendrecv")),
                   std::move(done));
}

void MediaSession::setRemoteDescription(SdpType type, const QString &sdp, Done done)
{
    const std::optional<sdp::AudioFormat> format = sdp::chooseAudio(sdp);
    // No codec we can carry: refused here, or the call would be silent.
    if (!format || !m_webrtc || m_closed || !useFormat(*format, sdp::packetTime(sdp))) {
        if (!format)
            qCInfo(lcMedia) << "no audio codec we carry in the description";
        QTimer::singleShot(0, this, [done] { done(false); });
        return;
    }
    followEvents(sdp, type == SdpType::Offer);
    followReceived(sdp, true);
    m_remoteFec = format->codec == sdp::Codec::Opus && sdp::opusTakesFec(sdp);
    if (format->codec == sdp::Codec::Opus)
        setEncoderFec(m_encoder, m_remoteFec, m_expectedLoss);
    if (type == SdpType::Answer)
        m_shared->dtlsClient.store(sdp::setup(sdp) == QLatin1String("passive"));
    // webrtcbin takes no m-line without a mid, which desk phones and relays
    // never send (and need not: RFC 5888): the audio gets the one webrtcbin
    // knows, and our descriptions leave theirs out again.
    QString text = sdp::withoutSenderHints(sdp);
    if (const QString mid = sdp::mid(sdp); mid.isEmpty()) {
        m_peerUsesMid = false;
        text = sdp::withMid(text, m_mid);
    } else {
        m_peerUsesMid = true;
        m_mid = mid;
    }
    const sdp::AudioOnly shape = sdp::audioOnly(text);
    if (type == SdpType::Offer) {
        m_shape = shape;
        m_answerDirection = sdp::answerDirection(sdp::direction(sdp), m_offerDirection);
    }
    setDescription(false, type, sdp::withDirection(shape.sdp, QStringLiteral("sendrecv")), std::move(done));
}

void MediaSession::setDescription(bool local, SdpType type, const QString &sdp, Done done)
{
    GstSDPMessage *message = nullptr;
    if (!m_webrtc || m_closed || gst_sdp_message_new(&message) != GST_SDP_OK) {
        QTimer::singleShot(0, this, [done] { done(false); });
        return;
    }
    // The description owns the message from here on, whatever happens next.
    const DescriptionRef description(gst_webrtc_session_description_new(
        type == SdpType::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message));
    const QByteArray text = sdp.toUtf8();
    if (text.isEmpty()
        || gst_sdp_message_parse_buffer(reinterpret_cast<const guint8 *>(text.constData()), guint(text.size()), message)
               != GST_SDP_OK
        || gst_sdp_message_medias_len(message) == 0) {
        QTimer::singleShot(0, this, [done] { done(false); });
        return;
    }
    const PromiseRef promise(newPromise(m_shared, [done](const SharedPtr &shared, const GstStructure *reply, bool replied) {
        const QString error = errorText(reply);
        const bool ok = replied && error.isEmpty();
        if (!ok)
            qCInfo(lcMedia) << "description refused:" << error;
        toMain(shared, [done, ok](MediaSession *) { done(ok); });
    }));
    g_signal_emit_by_name(m_webrtc, local ? "set-local-description" : "set-remote-description", description.get(),
                          promise.get());
}

QString MediaSession::descriptionText(const char *property) const
{
    if (!m_webrtc || m_closed)
        return {};
    GstWebRTCSessionDescription *description = nullptr;
    g_object_get(m_webrtc, property, &description, nullptr);
    return sdpText(DescriptionRef(description).get());
}

QString MediaSession::localDescription() const
{
    const QString text = descriptionText("local-description");
    if (text.isEmpty())
        return text;
    const QString full = sdp::withRefused(sdp::withDirection(text, m_localDirection), m_shape);
    return m_peerUsesMid ? full : sdp::withoutMid(full);
}

QString MediaSession::remoteDescription() const
{
    return descriptionText("remote-description");
}

void MediaSession::setDirection(Direction direction)
{
    m_offerDirection = direction == Direction::SendOnly ? QStringLiteral("sendonly") : QStringLiteral("sendrecv");
}

void MediaSession::setMicrophoneEnabled(bool enabled)
{
    m_micEnabled = enabled;
    if (m_volume)
        g_object_set(m_volume, "mute", !enabled, nullptr);
}

void MediaSession::close()
{
    if (m_closed)
        return;
    m_closed = true;
    emit closing();
    if (!m_pipeline)
        return;
    // Signal handlers go first so that nothing new is queued while the
    // streaming threads wind down; queued work finds the session closed.
    g_signal_handlers_disconnect_matched(m_webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(onIceCandidate), nullptr);
    g_signal_handlers_disconnect_matched(m_webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(onGatheringState), nullptr);
    g_signal_handlers_disconnect_matched(m_webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(onConnectionState), nullptr);
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    gst_bus_set_sync_handler(Ref<GstBus>(gst_element_get_bus(m_pipeline)).get(), nullptr, nullptr, nullptr);
    gst_object_unref(std::exchange(m_pipeline, nullptr));
    m_webrtc = nullptr;
    m_rawOut = nullptr;
    m_encoder = nullptr;
    m_dtmfSource = nullptr;
    m_volume = nullptr;
    m_dsp = nullptr;
    // Each call's streaming threads free their memory into glibc's
    // per-thread arenas, which keep it; over a day of calls the resident
    // size would grow by tens of KiB a call. The threads are gone now.
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

} // namespace kavira
