#include "sip/SdpRewrite.h"

#include <QRegularExpression>

namespace kavira::sdp {

namespace {

// A description as its session lines and its m-sections (each starting with
// its m= line), without line ends.
struct Sections
{
    QStringList session;
    QList<QStringList> media;
};

Sections split(const QString &sdp)
{
    Sections out;
    static const QRegularExpression lineEnd(QStringLiteral("\r?\n"));
    for (const QString &line : sdp.split(lineEnd, Qt::SkipEmptyParts)) {
        if (line.startsWith(QLatin1String("m=")))
            out.media.append({line});
        else if (out.media.isEmpty())
            out.session << line;
        else
            out.media.last() << line;
    }
    return out;
}

QString join(const Sections &sections)
{
    QStringList lines = sections.session;
    for (const QStringList &section : sections.media)
        lines << section;
    return lines.isEmpty() ? QString() : lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

// "m=audio 9 UDP/TLS/RTP/SAVPF 111 101" → ["m=audio", "9", "UDP/TLS/RTP/SAVPF", "111", "101"].
QStringList mline(const QStringList &section)
{
    return section.value(0).split(u' ', Qt::SkipEmptyParts);
}

bool isAudioWithPort(const QStringList &section)
{
    const QStringList m = mline(section);
    return m.size() >= 3 && m[0] == QLatin1String("m=audio") && m[1].section(u'/', 0, 0) != QLatin1String("0");
}

int firstAudio(const Sections &sections)
{
    for (int i = 0; i < sections.media.size(); ++i)
        if (isAudioWithPort(sections.media[i]))
            return i;
    return -1;
}

// The rtpmap value of a payload number in a section ("PCMU/8000"), empty when none.
QString rtpmapOf(const QStringList &section, const QString &pt)
{
    const QString prefix = QStringLiteral("a=rtpmap:") + pt + u' ';
    for (const QString &line : section)
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed();
    return {};
}

std::optional<Codec> codecOf(const QString &map, int pt)
{
    if (map.isEmpty()) {
        // The static numbers of RFC 3551 need no rtpmap.
        if (pt == 0)
            return Codec::PCMU;
        if (pt == 8)
            return Codec::PCMA;
        return std::nullopt;
    }
    const QStringList parts = map.split(u'/');
    const QString name = parts.value(0).toLower();
    const int rate = parts.value(1).toInt();
    if (name == QLatin1String("opus") && rate == 48000 && pt >= 96 && pt <= 127)
        return Codec::Opus;
    // G.711 is mono; "PCMU/8000/2" is another format.
    const bool mono = parts.size() < 3 || parts[2] == QLatin1String("1");
    if (name == QLatin1String("pcmu") && rate == 8000 && mono)
        return Codec::PCMU;
    if (name == QLatin1String("pcma") && rate == 8000 && mono)
        return Codec::PCMA;
    return std::nullopt;
}

QString midOf(const QStringList &section)
{
    for (const QString &line : section)
        if (line.startsWith(QLatin1String("a=mid:")))
            return line.mid(6).trimmed();
    return {};
}

} // namespace

int clockRate(Codec codec)
{
    return codec == Codec::Opus ? 48000 : 8000;
}

QString encodingName(Codec codec)
{
    switch (codec) {
    case Codec::Opus: return QStringLiteral("OPUS");
    case Codec::PCMU: return QStringLiteral("PCMU");
    case Codec::PCMA: return QStringLiteral("PCMA");
    }
    return {};
}

QString rtpmap(Codec codec)
{
    return codec == Codec::Opus ? QStringLiteral("opus/48000/2") : encodingName(codec) + QStringLiteral("/8000");
}

QList<AudioFormat> carriedFormats(const QString &sdp)
{
    const Sections sections = split(sdp);
    const int index = firstAudio(sections);
    if (index < 0)
        return {};
    const QStringList &section = sections.media[index];
    QList<AudioFormat> formats;
    const QStringList m = mline(section);
    for (int i = 3; i < m.size(); ++i) {
        bool ok = false;
        const int pt = m[i].toInt(&ok);
        if (!ok || pt < 0 || pt > 127)
            continue;
        if (const auto codec = codecOf(rtpmapOf(section, m[i]), pt))
            formats.append({*codec, pt});
    }
    return formats;
}

std::optional<AudioFormat> chooseAudio(const QString &sdp)
{
    const QList<AudioFormat> formats = carriedFormats(sdp);
    if (formats.isEmpty())
        return std::nullopt;
    return formats.first();
}

std::optional<int> payloadType(const QString &sdp, const QString &name, int clockRate)
{
    const QRegularExpression map(QStringLiteral("a=rtpmap:(\\d{1,3}) ") + QRegularExpression::escape(name)
                                     + QStringLiteral("/") + QString::number(clockRate) + QStringLiteral("(?![0-9])"),
                                 QRegularExpression::CaseInsensitiveOption);
    const auto match = map.match(sdp);
    const bool owner = name.compare(QLatin1String("PCMU"), Qt::CaseInsensitive) == 0
                       || name.compare(QLatin1String("PCMA"), Qt::CaseInsensitive) == 0;
    if (!match.hasMatch()) {
        if (!owner)
            return std::nullopt;
        const int fixed = name.compare(QLatin1String("PCMU"), Qt::CaseInsensitive) == 0 ? 0 : 8;
        for (const AudioFormat &format : carriedFormats(sdp))
            if (format.payloadType == fixed)
                return fixed;
        return std::nullopt;
    }
    const int number = match.captured(1).toInt();
    if (number > 127 || (!owner && number < 96))
        return std::nullopt;
    return number;
}

std::optional<int> eventPayloadType(const QString &sdp, int clockRate)
{
    return payloadType(sdp, QStringLiteral("telephone-event"), clockRate);
}

QString withFormats(const QString &sdp, const QList<ExtraFormat> &formats)
{
    Sections sections = split(sdp);
    const int index = firstAudio(sections);
    if (index < 0)
        return sdp;
    QStringList &section = sections.media[index];
    QStringList m = mline(section);
    for (const ExtraFormat &format : formats) {
        const QString pt = QString::number(format.payloadType);
        if (m.indexOf(pt, 3) >= 0)
            continue;
        m << pt;
        section << QStringLiteral("a=rtpmap:%1 %2").arg(pt, format.rtpmap);
        if (!format.fmtp.isEmpty())
            section << QStringLiteral("a=fmtp:%1 %2").arg(pt, format.fmtp);
    }
    section[0] = m.join(u' ');
    return join(sections);
}

QString withOrigin(const QString &sdp, quint64 sessionId, quint64 version)
{
    Sections sections = split(sdp);
    const QString origin = QStringLiteral("o=- %1 %2 IN IP4 0.0.0.0").arg(sessionId).arg(version);
    bool replaced = false;
    for (QString &line : sections.session) {
        if (line.startsWith(QLatin1String("o="))) {
            line = origin;
            replaced = true;
        }
    }
    if (!replaced)
        sections.session.insert(qMin(1, int(sections.session.size())), origin);
    return join(sections);
}

QString withoutTrickle(const QString &sdp)
{
    Sections sections = split(sdp);
    auto clean = [](QStringList &lines) {
        for (auto it = lines.begin(); it != lines.end();) {
            if (!it->startsWith(QLatin1String("a=ice-options:"))) {
                ++it;
                continue;
            }
            QStringList options = it->mid(14).split(u' ', Qt::SkipEmptyParts);
            options.removeAll(QStringLiteral("trickle"));
            if (options.isEmpty()) {
                it = lines.erase(it);
            } else {
                *it = QStringLiteral("a=ice-options:") + options.join(u' ');
                ++it;
            }
        }
    };
    clean(sections.session);
    for (QStringList &section : sections.media)
        clean(section);
    return join(sections);
}

QString direction(const QString &sdp)
{
    static const QRegularExpression line(QStringLiteral("^a=(sendrecv|sendonly|recvonly|inactive)\r?$"),
                                         QRegularExpression::MultilineOption);
    const auto match = line.match(sdp);
    return match.hasMatch() ? match.captured(1) : QStringLiteral("sendrecv");
}

QString withDirection(const QString &sdp, const QString &direction)
{
    static const QRegularExpression line(QStringLiteral("^a=(sendrecv|sendonly|recvonly|inactive)(?=\r?$)"),
                                         QRegularExpression::MultilineOption);
    QString result = sdp;
    return result.replace(line, QStringLiteral("a=") + direction);
}

QString answerDirection(const QString &offered, const QString &ours)
{
    const bool weSend = ours == QLatin1String("sendrecv") || ours == QLatin1String("sendonly");
    const bool weReceive = ours == QLatin1String("sendrecv") || ours == QLatin1String("recvonly");
    // They receive what we send and send what we receive.
    const bool theySend = offered == QLatin1String("sendrecv") || offered == QLatin1String("sendonly");
    const bool theyReceive = offered == QLatin1String("sendrecv") || offered == QLatin1String("recvonly");
    const bool send = weSend && theyReceive;
    const bool receive = weReceive && theySend;
    if (send && receive)
        return QStringLiteral("sendrecv");
    if (send)
        return QStringLiteral("sendonly");
    if (receive)
        return QStringLiteral("recvonly");
    return QStringLiteral("inactive");
}

AudioOnly audioOnly(const QString &offer)
{
    AudioOnly result;
    const Sections sections = split(offer);
    result.audioIndex = firstAudio(sections);
    if (result.audioIndex < 0 || sections.media.size() == 1) {
        result.sdp = offer;
        if (result.audioIndex == 0)
            result.refused = {QStringList()};
        return result;
    }
    Sections kept;
    const QString mid = midOf(sections.media[result.audioIndex]);
    for (const QString &line : sections.session) {
        if (line.startsWith(QLatin1String("a=group:BUNDLE"))) {
            // Only the audio's own tag stays in the group.
            if (!mid.isEmpty() && line.split(u' ', Qt::SkipEmptyParts).contains(mid))
                kept.session << QStringLiteral("a=group:BUNDLE ") + mid;
            continue;
        }
        kept.session << line;
    }
    kept.media = {sections.media[result.audioIndex]};
    for (int i = 0; i < sections.media.size(); ++i)
        result.refused << (i == result.audioIndex ? QStringList() : sections.media[i]);
    result.sdp = join(kept);
    return result;
}

QString withRefused(const QString &answer, const AudioOnly &offer)
{
    if (offer.audioIndex < 0 || offer.refused.size() <= 1)
        return answer;
    Sections sections = split(answer);
    if (sections.media.size() != 1)
        return answer;
    const QStringList audio = sections.media.first();
    sections.media.clear();
    for (int i = 0; i < offer.refused.size(); ++i) {
        if (i == offer.audioIndex) {
            sections.media << audio;
            continue;
        }
        QStringList m = mline(offer.refused[i]);
        if (m.size() >= 2)
            m[1] = QStringLiteral("0");
        QStringList section{m.join(u' '), QStringLiteral("c=IN IP4 0.0.0.0")};
        const QString mid = midOf(offer.refused[i]);
        if (!mid.isEmpty())
            section << QStringLiteral("a=mid:") + mid;
        sections.media << section;
    }
    return join(sections);
}

bool acceptsAudio(const QString &sdp)
{
    return firstAudio(split(sdp)) >= 0;
}

} // namespace kavira::sdp
