/*
 * Splits one SIP frame into a start line, an ordered field list and a body, then reads single
 * facts out of them. Parsing does the normalising: names become lower-case and long, values are
 * unfolded and cleaned. The lookups can therefore compare names exactly, and the method and
 * sequence readers build on them. The free helpers pick a URI or a pattern's group out of a header
 * value and make random tokens.
 */
#include "sip/SIPMessage.h"

#include <QRegularExpression>
#include <QUuid>

namespace kavira {

namespace {

QString trimSpacesAndTabs(QStringView text)
{
    qsizetype from = 0;
    qsizetype to = text.size();
    while (from < to && (text[from] == u' ' || text[from] == u'\t'))
        ++from;
    while (to > from && (text[to - 1] == u' ' || text[to - 1] == u'\t'))
        --to;
    return text.mid(from, to - from).toString();
}

// Line breaks and NUL inside a value would let a peer smuggle header lines
// into what we echo back; they become spaces.
QString withoutControls(QString value)
{
    for (QChar &c : value) {
        if (c == u'\r' || c == u'\n' || c == u'\0')
            c = u' ';
    }
    return value;
}

// RFC 3261 compact header names and the long names they stand for.
QString longName(const QString &name)
{
    if (name.size() != 1)
        return name;
    switch (name.at(0).unicode()) {
    case 'v': return QStringLiteral("via");
    case 'f': return QStringLiteral("from");
    case 't': return QStringLiteral("to");
    case 'i': return QStringLiteral("call-id");
    case 'm': return QStringLiteral("contact");
    case 'l': return QStringLiteral("content-length");
    case 'c': return QStringLiteral("content-type");
    case 'k': return QStringLiteral("supported");
    case 's': return QStringLiteral("subject");
    case 'e': return QStringLiteral("content-encoding");
    case 'o': return QStringLiteral("event");
    case 'r': return QStringLiteral("refer-to");
    case 'u': return QStringLiteral("allow-events");
    default: return name;
    }
}

} // namespace

SIPMessage SIPMessage::parse(const QString &frame)
{
    SIPMessage message;
    static const QString separator = QStringLiteral("\r\n\r\n");
    const qsizetype headEnd = frame.indexOf(separator);
    // Without an empty line the whole frame is the head and the body stays empty.
    const QStringView head = headEnd < 0 ? QStringView(frame) : QStringView(frame).left(headEnd);
    if (headEnd >= 0)
        message.body = frame.mid(headEnd + separator.size());

    // Only the CR LF pair ends a line. A lone LF stays inside it, so "A: x\nB: y" gives one field
    // with the value "x B: y".
    const auto lines = head.split(u"\r\n");
    message.start = lines.isEmpty() ? QString() : lines.first().toString();
    bool lastWasField = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QStringView line = lines[i];
        // A line starting with white space continues the previous header.
        if (!line.isEmpty() && (line[0] == u' ' || line[0] == u'\t')) {
            // A folded line is dropped when it follows the start line or a line without a colon.
            // Without this check, last() could run on an empty list, or the text could join an
            // unrelated header.
            if (lastWasField) {
                QString &value = message.fields.last().second;
                const QString more = trimSpacesAndTabs(withoutControls(line.toString()));
                if (!more.isEmpty())
                    value += value.isEmpty() ? more : u' ' + more;
            }
            continue;
        }
        const qsizetype colon = line.indexOf(u':');
        lastWasField = colon >= 0;
        if (colon < 0)
            continue;
        // Only the first colon separates, so "Contact: <sip:a@b>" keeps the one in its URI.
        // Lower-casing comes first because longName knows only lower-case letters: "V" becomes
        // "v", then "via".
        message.fields.append({longName(line.left(colon).toString().toLower()),
                               trimSpacesAndTabs(withoutControls(line.mid(colon + 1).toString()))});
    }
    return message;
}

QStringList SIPMessage::values(const QString &name) const
{
    // Parsed names are stored long, so asking for "Via" also finds a "v:" line, while asking for
    // "v" finds nothing.
    const QString key = name.toLower();
    QStringList result;
    for (const auto &field : fields) {
        if (field.first == key)
            result.append(field.second);
    }
    return result;
}

QString SIPMessage::header(const QString &name) const
{
    const QString key = name.toLower();
    for (const auto &field : fields) {
        if (field.first == key)
            return field.second;
    }
    // A missing header and one with an empty value look the same to the caller.
    return {};
}

bool SIPMessage::isResponse() const
{
    return start.startsWith(QLatin1String("SIP/2.0"));
}

int SIPMessage::statusCode() const
{
    // Split at every single space, so "SIP/2.0  200" has an empty second piece.
    const auto pieces = QStringView(start).split(u' ');
    if (pieces.size() < 2)
        return 0;
    bool ok = false;
    const int code = pieces[1].toInt(&ok, 10);
    return ok ? code : 0;
}

QString SIPMessage::method() const
{
    if (isResponse()) {
        const QString cseq = header(QStringLiteral("CSeq"));
        if (cseq.isEmpty())
            return {};
        // Parsed values have no trailing blanks, so the last piece of "314 INVITE" is "INVITE".
        return cseq.section(u' ', -1);
    }
    return start.section(u' ', 0, 0);
}

int SIPMessage::cseqNumber() const
{
    bool ok = false;
    const int number = header(QStringLiteral("CSeq")).section(u' ', 0, 0).toInt(&ok, 10);
    // A missing header or a number too large for int also ends here; -1 cannot be mistaken for a
    // valid sequence number, as 0 could.
    return ok ? number : -1;
}

QString firstGroup(const QString &pattern, const QString &text)
{
    const QRegularExpression expression(pattern);
    if (!expression.isValid())
        return {};
    const auto match = expression.match(text);
    if (!match.hasMatch())
        return {};
    return match.captured(1);
}

QString uri(const QString &headerValue)
{
    // Brackets go first because semicolons inside them belong to the URI: "<sip:a@b;lr>;tag=x"
    // gives "sip:a@b;lr". Without brackets, "sip:a@b;tag=x" is cut at the first semicolon.
    const QString inside = firstGroup(QStringLiteral("<([^>]+)>"), headerValue);
    if (!inside.isEmpty())
        return inside;
    return headerValue.section(u';', 0, 0);
}

QString newToken()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).remove(u'-').toUpper();
}

} // namespace kavira
