/*
 * Reads and rewrites session descriptions as text, mainly their audio part. The queries and
 * rewriters split a description into session lines and m-sections, work on the first audio section
 * whose port is not 0, and join the lines again; no state is kept between calls. Without such a
 * section most rewriters hand back their input and the queries give an empty or default result.
 * audioOnly and withRefused belong together: the first cuts an offer down to its audio and
 * remembers the other sections, the second puts those back, refused, into the answer.
 */
#include "sip/SdpRewrite.h"

#include <QRegularExpression>

#include <algorithm>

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
    // Takes a bare LF as well as CRLF and drops empty lines, so split followed by join can differ
    // from the input in line ends even when no line was edited.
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
    // The last line gets its CRLF too; a description without lines stays an empty string instead
    // of a lone line end.
    return lines.isEmpty() ? QString() : lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

// "m=audio 9 UDP/TLS/RTP/SAVPF 111 101" → ["m=audio", "9", "UDP/TLS/RTP/SAVPF", "111", "101"].
QStringList mline(const QStringList &section)
{
    // An empty section gives an empty list, so callers that index the fields must know the size
    // first.
    return section.value(0).split(u' ', Qt::SkipEmptyParts);
}

bool isAudioWithPort(const QStringList &section)
{
    const QStringList m = mline(section);
    // Port 0 marks a refused or disabled stream. The port may carry a count, so "0/2" is cut at
    // the slash and counts as 0 as well.
    return m.size() >= 3 && m[0] == QLatin1String("m=audio") && m[1].section(u'/', 0, 0) != QLatin1String("0");
}

int firstAudio(const Sections &sections)
{
    for (int i = 0; i < sections.media.size(); ++i)
        if (isAudioWithPort(sections.media[i]))
            return i;
    return -1;
}

// The value of the first "a=name:value" (or "" for a flag "a=name") among lines.
std::optional<QString> attributeIn(const QStringList &lines, QStringView name)
{
    for (const QString &line : lines) {
        if (!line.startsWith(QLatin1String("a=")) || !QStringView(line).mid(2).startsWith(name))
            continue;
        // What follows the name must be nothing or a colon; looking for "mid" therefore passes
        // over "a=midi:1" and goes on. An empty string means the attribute is there without a
        // value, nullopt that it is absent.
        const QStringView rest = QStringView(line).mid(2 + name.size());
        if (rest.isEmpty())
            return QString();
        if (rest.front() == u':')
            return rest.mid(1).trimmed().toString();
    }
    return std::nullopt;
}

// The rtpmap value of a payload number in a section ("PCMU/8000"), empty when none.
QString rtpmapOf(const QStringList &section, const QString &pt)
{
    // The closing space makes the number match whole: without it, looking for 11 would also find
    // "a=rtpmap:111 ".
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
    // A missing or unreadable rate becomes 0 and so matches no codec below.
    const int rate = parts.value(1).toInt();
    // Opus has no static number, so it is accepted in the dynamic range alone; PCMU and PCMA with
    // an rtpmap are accepted under any number.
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
    return attributeIn(section, u"mid").value_or(QString());
}

const QStringList directions{QStringLiteral("sendrecv"), QStringLiteral("sendonly"), QStringLiteral("recvonly"),
                             QStringLiteral("inactive")};

// The direction attribute among lines; empty when none.
QString directionIn(const QStringList &lines)
{
    for (const QString &line : lines)
        if (line.startsWith(QLatin1String("a=")) && directions.contains(line.mid(2).trimmed()))
            return line.mid(2).trimmed();
    return {};
}

// "telephone-event/8000" → 8000; 0 for other formats.
int eventClockOf(const QString &map)
{
    const QStringList parts = map.split(u'/');
    // The name is compared without regard to case. A missing, unreadable or non-positive clock
    // gives 0, which eventFormatsOf takes as "not an event format".
    if (parts.size() < 2 || parts[0].compare(QLatin1String("telephone-event"), Qt::CaseInsensitive) != 0)
        return 0;
    bool ok = false;
    const int clock = parts[1].toInt(&ok);
    return ok && clock > 0 ? clock : 0;
}

// The formats an m-line lists (0-127), each with its rtpmap value (empty
// where none), in the m-line's order.
struct Listed
{
    int payloadType;
    QString map;
};

QList<Listed> listedFormats(const QStringList &section)
{
    QList<Listed> formats;
    const QStringList m = mline(section);
    // Fields 0 to 2 are media, port and protocol; formats start at 3. "m=audio 9 RTP/AVP 0 101"
    // lists 0, with an empty map if it has no rtpmap line, and then 101.
    for (int i = 3; i < m.size(); ++i) {
        bool ok = false;
        const int pt = m[i].toInt(&ok);
        if (ok && pt >= 0 && pt <= 127)
            formats.append({pt, rtpmapOf(section, m[i])});
    }
    return formats;
}

// The telephone-event formats of a section in the order of its m-line.
QList<EventFormat> eventFormatsOf(const QStringList &section)
{
    QList<EventFormat> formats;
    for (const Listed &format : listedFormats(section)) {
        // Events have no static number.
        if (format.payloadType < 96)
            continue;
        if (const int clock = eventClockOf(format.map))
            formats.append({format.payloadType, clock});
    }
    return formats;
}

// A description split once, with its audio section (the first audio m-line
// with a port) found. Its attributes override the session's (RFC 4566).
struct Described
{
    explicit Described(const QString &sdp)
        : sections(split(sdp))
        , audio(firstAudio(sections))
    {
    }

    [[nodiscard]] bool hasAudio() const { return audio >= 0; }
    // Valid only when hasAudio() is true; otherwise the index is -1.
    [[nodiscard]] const QStringList &audioLines() const { return sections.media[audio]; }
    [[nodiscard]] QStringList &audioLines() { return sections.media[audio]; }
    [[nodiscard]] std::optional<QString> attribute(QStringView name) const
    {
        // The audio section is asked first and the session lines only if it lacks the attribute.
        if (hasAudio())
            if (std::optional<QString> value = attributeIn(audioLines(), name))
                return value;
        return attributeIn(sections.session, name);
    }
    [[nodiscard]] QString text() const { return join(sections); }

    // Has to stay declared before audio: members are initialised in the order of their
    // declaration, and firstAudio reads the finished sections.
    Sections sections;
    int audio = -1;
};

// "candidate:1 1 UDP 2015363327 10.77.0.1 48001 typ host" split at its spaces.
struct Candidate
{
    int component = 0;
    QString transport;
    qint64 priority = 0;
    QString address;
    QString port;
    QString type;
};

// Accepts the line with or without its "a=". Eight fields up to the type are required and later
// ones are ignored. An unreadable component becomes 0, which defaultCandidate then passes over;
// the transport is put in upper case so that "udp" matches there.
std::optional<Candidate> parseCandidate(QStringView line)
{
    if (line.startsWith(QLatin1String("a=")))
        line = line.mid(2);
    if (!line.startsWith(QLatin1String("candidate:")))
        return std::nullopt;
    const QList<QStringView> f = line.split(u' ', Qt::SkipEmptyParts);
    if (f.size() < 8 || f[6] != QLatin1String("typ"))
        return std::nullopt;
    Candidate c;
    c.component = f[1].toInt();
    c.transport = f[2].toString().toUpper();
    c.priority = f[3].toLongLong();
    c.address = f[4].toString();
    c.port = f[5].toString();
    c.type = f[7].toString();
    return c;
}

// The candidate most likely to work for a peer that does no ICE: a relay,
// else a server-reflexive, else a host candidate, over UDP, of the RTP
// component; the highest priority among equals (RFC 8445 section 5.1.4).
std::optional<Candidate> defaultCandidate(const QStringList &section)
{
    // Rank 0 covers other types, such as "prflx", which are never chosen.
    const auto rank = [](const QString &type) {
        return type == QLatin1String("relay") ? 3 : type == QLatin1String("srflx") ? 2 : type == QLatin1String("host") ? 1 : 0;
    };
    std::optional<Candidate> best;
    for (const QString &line : section) {
        const std::optional<Candidate> c = parseCandidate(line);
        if (!c || c->component != 1 || c->transport != QLatin1String("UDP") || rank(c->type) == 0)
            continue;
        // The type counts before the priority: a relay of priority 100 beats a host candidate of
        // 2015363327. Between equals in both, the one listed first stays.
        if (!best || rank(c->type) > rank(best->type) || (rank(c->type) == rank(best->type) && c->priority > best->priority))
            best = c;
    }
    return best;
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
    const Described d(sdp);
    QList<AudioFormat> formats;
    if (!d.hasAudio())
        return formats;
    // Keeps the order of the m-line, which is the sender's order of preference, and leaves out
    // formats codecOf doesn't know, such as telephone-event.
    for (const Listed &format : listedFormats(d.audioLines()))
        if (const auto codec = codecOf(format.map, format.payloadType))
            formats.append({*codec, format.payloadType});
    return formats;
}

std::optional<AudioFormat> chooseAudio(const QString &sdp)
{
    const QList<AudioFormat> formats = carriedFormats(sdp);
    if (formats.isEmpty())
        return std::nullopt;
    // The description's own order decides: with "101 8 0", where 101 is telephone-event, the
    // choice is PCMA.
    return formats.first();
}

std::optional<int> payloadType(const QString &sdp, const QString &name, int clockRate)
{
    const Described d(sdp);
    if (!d.hasAudio())
        return std::nullopt;
    const bool pcmu = name.compare(QLatin1String("PCMU"), Qt::CaseInsensitive) == 0;
    const bool pcma = name.compare(QLatin1String("PCMA"), Qt::CaseInsensitive) == 0;
    for (const Listed &format : listedFormats(d.audioLines())) {
        const int pt = format.payloadType;
        // Without an rtpmap the number alone identifies the format, and the clock rate asked for
        // is not compared.
        if (format.map.isEmpty()) {
            // The static numbers of RFC 3551 need no rtpmap; only PCMU and PCMA own theirs.
            if ((pcmu && pt == 0) || (pcma && pt == 8))
                return pt;
            continue;
        }
        const QStringList parts = format.map.split(u'/');
        if (parts.value(0).compare(name, Qt::CaseInsensitive) != 0 || parts.value(1).toInt() != clockRate)
            continue;
        // Names other than PCMU and PCMA must sit in the dynamic range, so an rtpmap that gives
        // them a number below 96 is passed over.
        if (pt >= 96 || pcmu || pcma)
            return pt;
    }
    return std::nullopt;
}

std::optional<int> eventPayloadType(const QString &sdp, int clockRate)
{
    // Wants the exact clock and gives nothing otherwise; eventFormat is the one that falls back to
    // another clock.
    for (const EventFormat &format : eventFormats(sdp))
        if (format.clockRate == clockRate)
            return format.payloadType;
    return std::nullopt;
}

QList<EventFormat> eventFormats(const QString &sdp)
{
    const Described d(sdp);
    return d.hasAudio() ? eventFormatsOf(d.audioLines()) : QList<EventFormat>();
}

std::optional<EventFormat> eventFormat(const QString &sdp, int preferredClock)
{
    const QList<EventFormat> formats = eventFormats(sdp);
    // An event format in the preferred clock wins wherever it stands in the list. With 48000
    // preferred and only 101 at 8000 offered, the result is 101 at 8000.
    for (const EventFormat &format : formats)
        if (format.clockRate == preferredClock)
            return format;
    // RFC 4733 lets events go in a clock of their own: desk phones and
    // relays offer them at 8 kHz beside Opus.
    if (!formats.isEmpty())
        return formats.first();
    return std::nullopt;
}

QString withFormats(const QString &sdp, const QList<ExtraFormat> &formats)
{
    Described d(sdp);
    if (!d.hasAudio())
        return sdp;
    QStringList &section = d.audioLines();
    // A copy of the m-line's fields that collects the new numbers; it must be written back to
    // section[0] after the loop.
    QStringList m = mline(section);
    for (const ExtraFormat &format : formats) {
        const QString pt = QString::number(format.payloadType);
        // The search starts at the formats, so a port equal to the number isn't taken for it. A
        // number already listed is left with its present meaning, and a repeated one in formats is
        // added once.
        if (m.indexOf(pt, 3) >= 0)
            continue;
        m << pt;
        section << QStringLiteral("a=rtpmap:%1 %2").arg(pt, format.rtpmap);
        if (!format.fmtp.isEmpty())
            section << QStringLiteral("a=fmtp:%1 %2").arg(pt, format.fmtp);
    }
    section[0] = m.join(u' ');
    return d.text();
}

QString withOrigin(const QString &sdp, quint64 sessionId, quint64 version)
{
    Sections sections = split(sdp);
    // The fixed user name and address keep the local ones out of the description; session id and
    // version are the caller's to keep consistent.
    const QString origin = QStringLiteral("o=- %1 %2 IN IP4 0.0.0.0").arg(sessionId).arg(version);
    bool replaced = false;
    for (QString &line : sections.session) {
        if (line.startsWith(QLatin1String("o="))) {
            line = origin;
            replaced = true;
        }
    }
    // The origin belongs right after the version line, hence index 1; qMin makes it 0 when there
    // are no session lines.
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
            // 14 is the length of "a=ice-options:". "a=ice-options:trickle ice2" becomes
            // "a=ice-options:ice2", while a line with trickle alone is removed.
            QStringList options = it->mid(14).split(u' ', Qt::SkipEmptyParts);
            options.removeAll(QStringLiteral("trickle"));
            if (options.isEmpty()) {
                // erase returns the line after the removed one, so the iterator must not be
                // advanced here.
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
    const Described d(sdp);
    // The audio section's direction overrides the session's; where neither has one, the default is
    // sendrecv.
    QString found = d.hasAudio() ? directionIn(d.audioLines()) : QString();
    if (found.isEmpty())
        found = directionIn(d.sections.session);
    return found.isEmpty() ? QStringLiteral("sendrecv") : found;
}

bool oldStyleHold(const QString &sdp)
{
    const Described d(sdp);
    // A direction attribute says explicitly what is meant, so the address is looked at only when
    // there is none.
    if (!d.hasAudio() || !directionIn(d.audioLines()).isEmpty() || !directionIn(d.sections.session).isEmpty())
        return false;
    for (const QString &line : d.audioLines())
        if (line.startsWith(QLatin1String("a=candidate:")))
            return false;
    const auto connection = [](const QStringList &lines) {
        for (const QString &line : lines)
            if (line.startsWith(QLatin1String("c=")))
                return line.mid(2).split(u' ', Qt::SkipEmptyParts).value(2).section(u'/', 0, 0);
        return QString();
    };
    QString address = connection(d.audioLines());
    if (address.isEmpty())
        address = connection(d.sections.session);
    return address == QLatin1String("0.0.0.0");
}

int packetTime(const QString &sdp)
{
    const std::optional<QString> value = Described(sdp).attribute(u"ptime");
    bool ok = false;
    // Fractions ("20.0") are allowed by RFC 4566; whole milliseconds are what we pack.
    const double ms = value ? value->toDouble(&ok) : 0;
    // A missing, unreadable or out-of-range value falls back to 20 ms, so "5" and "200" both give
    // 20.
    if (!ok || ms < 10 || ms > 120)
        return 20;
    // Rounds down to a multiple of 10: 35 gives 30.
    return int(ms / 10) * 10;
}

QString mid(const QString &sdp)
{
    const Described d(sdp);
    return d.hasAudio() ? midOf(d.audioLines()) : QString();
}

QString setup(const QString &sdp)
{
    // A setup line of the audio section goes before one of the session; empty when neither has it.
    return Described(sdp).attribute(u"setup").value_or(QString());
}

QString withMid(const QString &sdp, const QString &mid)
{
    Described d(sdp);
    // A mid already there is kept, as the group line and the other side may refer to it.
    if (!d.hasAudio() || !midOf(d.audioLines()).isEmpty())
        return sdp;
    d.audioLines().insert(1, QStringLiteral("a=mid:") + mid);
    return d.text();
}

QString withoutMid(const QString &sdp)
{
    Sections sections = split(sdp);
    const auto drop = [](QStringList &lines) {
        lines.removeIf([](const QString &line) {
            // The group goes together with the mids, as it would otherwise name tags that no
            // section carries.
            return line.startsWith(QLatin1String("a=mid:")) || line.startsWith(QLatin1String("a=group:BUNDLE"));
        });
    };
    drop(sections.session);
    for (QStringList &section : sections.media)
        drop(section);
    return join(sections);
}

QString withoutSenderHints(const QString &sdp)
{
    Described d(sdp);
    if (!d.hasAudio())
        return sdp;
    // Remembers whether an fmtp line really changed; if none did, the caller gets the original
    // text back, line ends included.
    bool changed = false;
    for (const AudioFormat &format : carriedFormats(sdp)) {
        if (format.codec != Codec::Opus)
            continue;
        const QString prefix = QStringLiteral("a=fmtp:%1 ").arg(format.payloadType);
        for (QString &line : d.audioLines()) {
            if (!line.startsWith(prefix))
                continue;
            QStringList kept;
            // "minptime=10;sprop-stereo=1" becomes "minptime=10". The sprop- parameters tell what
            // the sender is likely to send and are no limits on what it receives.
            for (const QString &parameter : line.mid(prefix.size()).split(u';', Qt::SkipEmptyParts))
                if (!parameter.trimmed().startsWith(QLatin1String("sprop-"), Qt::CaseInsensitive))
                    kept << parameter.trimmed();
            const QString rewritten = prefix + kept.join(u';');
            changed = changed || rewritten != line;
            line = rewritten;
        }
    }
    return changed ? d.text() : sdp;
}

QString withOpusParameter(const QString &sdp, const QString &name, const QString &value)
{
    Described d(sdp);
    if (!d.hasAudio())
        return sdp;
    QStringList &section = d.audioLines();
    for (const AudioFormat &format : carriedFormats(sdp)) {
        if (format.codec != Codec::Opus)
            continue;
        const QString prefix = QStringLiteral("a=fmtp:%1 ").arg(format.payloadType);
        const QString parameter = name + u'=' + value;
        // Looked up anew for each format, because the insert below invalidates iterators into the
        // section.
        const auto line = std::find_if(section.begin(), section.end(),
                                       [&](const QString &l) { return l.startsWith(prefix); });
        if (line == section.end()) {
            // After the format's rtpmap, where fmtp lines stand.
            const QString rtpmap = QStringLiteral("a=rtpmap:%1 ").arg(format.payloadType);
            const auto map = std::find_if(section.begin(), section.end(),
                                          [&](const QString &l) { return l.startsWith(rtpmap); });
            section.insert(map == section.end() ? section.end() : map + 1, prefix + parameter);
            continue;
        }
        QStringList kept;
        // Drops the earlier setting of this name, so the parameter appears once with the new value
        // at the end: useinbandfec set to 1 turns "useinbandfec=0;minptime=10" into
        // "minptime=10;useinbandfec=1".
        for (const QString &p : line->mid(prefix.size()).split(u';', Qt::SkipEmptyParts))
            if (p.trimmed().section(u'=', 0, 0).compare(name, Qt::CaseInsensitive) != 0)
                kept << p.trimmed();
        kept << parameter;
        *line = prefix + kept.join(u';');
    }
    return d.text();
}

bool opusTakesFec(const QString &sdp)
{
    const Described d(sdp);
    for (const AudioFormat &format : carriedFormats(sdp)) {
        if (format.codec != Codec::Opus)
            continue;
        const QString prefix = QStringLiteral("a=fmtp:%1 ").arg(format.payloadType);
        for (const QString &line : d.audioLines()) {
            if (!line.startsWith(prefix))
                continue;
            // The whole parameter is compared, so "useinbandfec=10" doesn't count.
            for (const QString &p : line.mid(prefix.size()).split(u';', Qt::SkipEmptyParts))
                if (p.trimmed().compare(QLatin1String("useinbandfec=1"), Qt::CaseInsensitive) == 0)
                    return true;
        }
        // The first Opus format listed decides; one without the parameter means no FEC, which is
        // the default.
        return false;
    }
    return false;
}

QString withCandidates(const QString &sdp, const QStringList &candidates)
{
    Described d(sdp);
    if (!d.hasAudio())
        return sdp;
    QStringList &section = d.audioLines();
    // Candidates come without "a=". Those whose text is already in the description are not added
    // again, so passing a full list repeatedly adds just the new ones.
    for (const QString &candidate : candidates)
        if (!sdp.contains(candidate))
            section << QStringLiteral("a=") + candidate;
    // A peer without ICE sends to the m-line's port and the c= address, so both must name the same
    // candidate. For the host candidate on port 48001 the m-line becomes "m=audio 48001 ...". With
    // no usable candidate both stay as they were.
    if (const std::optional<Candidate> chosen = defaultCandidate(section)) {
        QStringList m = mline(section);
        m[1] = chosen->port;
        section[0] = m.join(u' ');
        const QString connection = QStringLiteral("c=IN %1 %2")
                                       .arg(chosen->address.contains(u':') ? QStringLiteral("IP6") : QStringLiteral("IP4"),
                                            chosen->address);
        const auto at = std::find_if(section.begin(), section.end(),
                                     [](const QString &line) { return line.startsWith(QLatin1String("c=")); });
        if (at != section.end())
            *at = connection;
        else
            section.insert(1, connection);
    }
    return d.text();
}

QString withDirection(const QString &sdp, const QString &direction)
{
    Described d(sdp);
    const QString line = QStringLiteral("a=") + direction;
    const auto replace = [&](QStringList &lines) {
        // Only existing direction lines are rewritten here; the session and the other sections
        // gain none.
        for (QString &l : lines)
            if (l.startsWith(QLatin1String("a=")) && directions.contains(l.mid(2).trimmed()))
                l = line;
    };
    replace(d.sections.session);
    for (QStringList &section : d.sections.media)
        replace(section);
    // No attribute means sendrecv (RFC 4566), which webrtcbin does not
    // assume: it would refuse the audio. Say it in the audio section.
    if (d.hasAudio() && directionIn(d.audioLines()).isEmpty())
        d.audioLines() << line;
    return d.text();
}

QString answerDirection(const QString &offered, const QString &ours)
{
    const bool weSend = ours == QLatin1String("sendrecv") || ours == QLatin1String("sendonly");
    const bool weReceive = ours == QLatin1String("sendrecv") || ours == QLatin1String("recvonly");
    // They receive what we send and send what we receive.
    const bool theySend = offered == QLatin1String("sendrecv") || offered == QLatin1String("sendonly");
    const bool theyReceive = offered == QLatin1String("sendrecv") || offered == QLatin1String("recvonly");
    // Media flows one way only if one side sends and the other receives. Offered sendonly against
    // our sendrecv gives recvonly; sendonly on both sides gives inactive, as does a value that is
    // none of the known ones.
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
    // Nothing to cut out: the offer is passed on untouched. Without usable audio audioIndex is -1
    // and refused stays empty, which makes withRefused return the answer as it is.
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
    // One entry for each m-line of the offer, empty at the audio's place, so an index here is a
    // position in the offer. Audio then video gives an empty entry followed by the video's lines.
    for (int i = 0; i < sections.media.size(); ++i)
        result.refused << (i == result.audioIndex ? QStringList() : sections.media[i]);
    result.sdp = join(kept);
    return result;
}

QString withRefused(const QString &answer, const AudioOnly &offer)
{
    // With one section or no usable audio nothing was cut out, so there is nothing to put back.
    if (offer.audioIndex < 0 || offer.refused.size() <= 1)
        return answer;
    Sections sections = split(answer);
    // The rebuilding below has a place for exactly one answered section, the audio; other answers
    // pass through unchanged.
    if (sections.media.size() != 1)
        return answer;
    const QStringList audio = sections.media.first();
    sections.media.clear();
    // An answer must have as many m-lines as the offer, in the same order, so each section of the
    // offer gets its counterpart here.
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
    // False also when there are audio m-lines but all of them have port 0, which is how audio is
    // refused.
    return firstAudio(split(sdp)) >= 0;
}

} // namespace kavira::sdp
