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

} // namespace

SIPMessage SIPMessage::parse(const QString &frame)
{
    SIPMessage message;
    static const QString separator = QStringLiteral("\r\n\r\n");
    const qsizetype headEnd = frame.indexOf(separator);
    const QStringView head = headEnd < 0 ? QStringView(frame) : QStringView(frame).left(headEnd);
    if (headEnd >= 0)
        message.body = frame.mid(headEnd + separator.size());

    const auto lines = head.split(u"\r\n");
    message.start = lines.isEmpty() ? QString() : lines.first().toString();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QStringView line = lines[i];
        const qsizetype colon = line.indexOf(u':');
        if (colon < 0)
            continue;
        message.fields.append({line.left(colon).toString().toLower(), trimSpacesAndTabs(line.mid(colon + 1))});
    }
    return message;
}

QStringList SIPMessage::values(const QString &name) const
{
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
        return cseq.section(u' ', -1);
    }
    return start.section(u' ', 0, 0);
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
