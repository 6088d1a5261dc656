#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

// Pure text work on session descriptions: which audio codec a description
// picks, and the changes our descriptions need beyond what webrtcbin writes.
// No GStreamer here.
namespace kavira::sdp {

enum class Codec { Opus, PCMU, PCMA };

// One audio format as a description numbers it.
struct AudioFormat
{
    Codec codec = Codec::Opus;
    int payloadType = 111;

    friend bool operator==(const AudioFormat &, const AudioFormat &) = default;
};

[[nodiscard]] int clockRate(Codec codec);
// The encoding name as rtpmap and RTP caps write it ("OPUS", "PCMU", "PCMA").
[[nodiscard]] QString encodingName(Codec codec);
// "opus/48000/2", "PCMU/8000", "PCMA/8000".
[[nodiscard]] QString rtpmap(Codec codec);

// The formats of the first audio m-line with a port, in the description's
// order of preference, that we can carry.
[[nodiscard]] QList<AudioFormat> carriedFormats(const QString &sdp);
// The first of those: what an answer to this offer uses, or what an answer
// to our offer chose.
[[nodiscard]] std::optional<AudioFormat> chooseAudio(const QString &sdp);

// The number a description gives "name/clockRate" (letter case ignored).
// Static numbers (below 96) count only for PCMU and PCMA, which own them.
[[nodiscard]] std::optional<int> payloadType(const QString &sdp, const QString &name, int clockRate);
// telephone-event in the given clock.
[[nodiscard]] std::optional<int> eventPayloadType(const QString &sdp, int clockRate);

// A telephone-event format of the audio m-line.
struct EventFormat
{
    int payloadType = 101;
    int clockRate = 48000;

    friend bool operator==(const EventFormat &, const EventFormat &) = default;
};
// All of them, in the m-line's order.
[[nodiscard]] QList<EventFormat> eventFormats(const QString &sdp);
// The one in the given clock, else the first in another clock.
[[nodiscard]] std::optional<EventFormat> eventFormat(const QString &sdp, int preferredClock);

// Adds formats to the first audio m-line that it lacks, after the ones
// there, each with its rtpmap (and fmtp for events).
struct ExtraFormat
{
    int payloadType;
    QString rtpmap; // "PCMU/8000", "telephone-event/8000"
    QString fmtp;   // empty: none
};
[[nodiscard]] QString withFormats(const QString &sdp, const QList<ExtraFormat> &formats);

// Our own origin line: one session id for the whole call, the version
// raised for every new description.
[[nodiscard]] QString withOrigin(const QString &sdp, quint64 sessionId, quint64 version);
// Candidates travel inside the description; nothing trickles.
[[nodiscard]] QString withoutTrickle(const QString &sdp);

// The audio section is read with its own attributes first, then the
// session's (RFC 4566).

// The audio direction (sendrecv when none is given), and a copy with every
// direction attribute replaced, the audio section given one where it has none.
[[nodiscard]] QString direction(const QString &sdp);
[[nodiscard]] QString withDirection(const QString &sdp, const QString &direction);
// What an answer says to an offer with that direction, given our own wish.
[[nodiscard]] QString answerDirection(const QString &offered, const QString &ours);

// The old form of hold (RFC 3264 section 8.4): the audio's connection
// address is 0.0.0.0, and neither a candidate nor a direction says otherwise.
[[nodiscard]] bool oldStyleHold(const QString &sdp);
// The packet time the description asks for, in whole 10 ms steps; 20 when
// none (or none we can make) is given.
[[nodiscard]] int packetTime(const QString &sdp);

// The audio's DTLS role ("actpass", "active", "passive"); empty when none.
[[nodiscard]] QString setup(const QString &sdp);
// The audio's mid; empty when the description has none.
[[nodiscard]] QString mid(const QString &sdp);
// The audio given that mid when it has none.
[[nodiscard]] QString withMid(const QString &sdp, const QString &mid);
// No mid and no BUNDLE group anywhere: an answer to a peer that uses none
// carries none (RFC 5888).
[[nodiscard]] QString withoutMid(const QString &sdp);
// The Opus format without the "sprop-" parameters, which say what the other
// side sends (RFC 7587) and do not bind what we send: webrtcbin matches them
// against our encoder's own and finds no way to send when they differ
// ("sprop-stereo=1" from a desk phone).
[[nodiscard]] QString withoutSenderHints(const QString &sdp);
// The Opus formats of the audio with the fmtp parameter set to value: added
// to their fmtp line, or a line made for them (RFC 7587).
[[nodiscard]] QString withOpusParameter(const QString &sdp, const QString &name, const QString &value);
// Whether the description's first Opus format says "useinbandfec=1": the
// side that wrote it decodes in-band FEC, so FEC sent to it is of use.
[[nodiscard]] bool opusTakesFec(const QString &sdp);
// The audio with the candidate lines it lacks, and the default candidate
// (relay, else server-reflexive, else host) in its c= and m= lines, as a
// complete description shows it (RFC 8839 section 4.2.1.1): peers that do
// no ICE, and relays, read 0.0.0.0 there as hold.
[[nodiscard]] QString withCandidates(const QString &sdp, const QStringList &candidates);

// An offer cut down to the one audio m-line we carry; the other m-lines are
// kept to be answered as refused (port 0) at their places.
struct AudioOnly
{
    QString sdp;             // the offer with only the audio m-line (BUNDLE trimmed)
    int audioIndex = -1;     // where the audio m-line stood; -1: none
    QList<QStringList> refused; // every m-section, in order; empty at audioIndex
};
[[nodiscard]] AudioOnly audioOnly(const QString &offer);
// The answer to the audio m-line, with the refused m-lines put back.
[[nodiscard]] QString withRefused(const QString &answer, const AudioOnly &offer);

// An audio m-line with a port: the description accepts audio.
[[nodiscard]] bool acceptsAudio(const QString &sdp);

} // namespace kavira::sdp
