#include "CallLink.h"

#include "NumberText.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

namespace kavira {

namespace {

const QStringList schemes{QStringLiteral("tel"), QStringLiteral("sip"), QStringLiteral("sips"),
                          QStringLiteral("callto")};
// Longer than any number a person dials; a link is outside input.
constexpr qsizetype longestNumber = 32;

// The scheme in lower case and the rest, or none.
std::optional<std::pair<QString, QString>> split(const QString &link)
{
    const QString text = link.trimmed();
    const qsizetype colon = text.indexOf(u':');
    if (colon <= 0)
        return std::nullopt;
    const QString scheme = text.left(colon).toLower();
    if (!schemes.contains(scheme))
        return std::nullopt;
    return std::pair{scheme, text.mid(colon + 1)};
}

} // namespace

bool isCallLink(const QString &argument)
{
    return split(argument).has_value();
}

std::optional<QString> numberInCallLink(const QString &link)
{
    const auto parts = split(link);
    if (!parts)
        return std::nullopt;
    auto [scheme, rest] = *parts;
    if (scheme == QLatin1String("callto") && rest.startsWith(QLatin1String("//")))
        rest = rest.mid(2);
    if (scheme == QLatin1String("sip") || scheme == QLatin1String("sips")) {
        // The user part; a bare host names no number.
        const qsizetype at = rest.indexOf(u'@');
        if (at < 0)
            return std::nullopt;
        rest = rest.left(at);
    }
    // Parameters (";phone-context=", ";ext=", "?subject=") are not dialled.
    rest = rest.section(u';', 0, 0).section(u'?', 0, 0);
    rest = QUrl::fromPercentEncoding(rest.toUtf8()).trimmed();
    // Only what people write between digits may go; a name is not a number.
    static const QRegularExpression shape(QStringLiteral("^\\+?[\\d*#\\s().\\-/]+$"),
                                          QRegularExpression::UseUnicodePropertiesOption);
    if (!shape.match(rest).hasMatch())
        return std::nullopt;
    const QString number = NumberText::dialable(rest);
    if (number.isEmpty() || number == QLatin1String("+") || number.size() > longestNumber)
        return std::nullopt;
    return number;
}

} // namespace kavira
