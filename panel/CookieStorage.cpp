/*
 * Converts the cookie jar to and from a compact JSON array of objects whose values are all
 * strings. Writing and reading share the key names below, and expiryText() and parseExpiry() form
 * a pair for dates kept as decimal seconds since the epoch. Reading is strict about the overall
 * shape, where one wrong type empties the result, but drops single entries that lack a needed
 * part.
 */
#include "panel/CookieStorage.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>


#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

namespace kavira {
namespace {

const QString kName = QStringLiteral("Name");
const QString kValue = QStringLiteral("Value");
const QString kDomain = QStringLiteral("Domain");
const QString kPath = QStringLiteral("Path");
const QString kExpires = QStringLiteral("Expires");
const QString kSecure = QStringLiteral("Secure");
const QString kHttpOnly = QStringLiteral("HttpOnly");
const QString kTrue = QStringLiteral("TRUE");

// QDateTime holds milliseconds in a 64-bit count; keep far-off stored dates
// inside what it (and the conversion from double) can take.
constexpr double kMaxSeconds = 8.0e12;

std::optional<QDateTime> parseExpiry(const QString &text)
{
    const QByteArray bytes = text.toLatin1();
    double seconds = 0;
    const char *end = bytes.constData() + bytes.size();
    // from_chars() ignores the locale, so the decimal sign is a point everywhere. The number must
    // fill the whole text: "12.5x" is refused, as are "inf" and "nan".
    const auto [ptr, ec] = std::from_chars(bytes.constData(), end, seconds, std::chars_format::general);
    if (ec != std::errc() || ptr != end || bytes.isEmpty() || !std::isfinite(seconds))
        return std::nullopt;
    // The clamp has to precede the conversion, since rounding a huge double to 64 bits is
    // undefined. The bound gives 8.0e15 ms, far inside the range.
    seconds = std::clamp(seconds, -kMaxSeconds, kMaxSeconds);
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(seconds * 1000.0)), Qt::UTC);
}

} // namespace

QString expiryText(const QDateTime &expiry)
{
    // The shortest exact decimal form is written: 1500 ms gives "1.5", and 2000 ms gives "2",
    // which becomes "2.0" below.
    const double seconds = static_cast<double>(expiry.toMSecsSinceEpoch()) / 1000.0;
    char buffer[64];
    const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    QString text = QString::fromLatin1(buffer, ec == std::errc() ? ptr - buffer : 0);
    if (!text.contains(u'.'))
        text += QStringLiteral(".0");
    return text;
}

QByteArray serializeCookieJar(const QList<QNetworkCookie> &jar)
{
    QJsonArray array;
    for (const QNetworkCookie &cookie : jar) {
        QJsonObject object;
        object.insert(kName, QString::fromLatin1(cookie.name()));
        object.insert(kValue, QString::fromLatin1(cookie.value()));
        object.insert(kDomain, cookie.domain());
        object.insert(kPath, cookie.path());
        // A session cookie has no date; leaving the key out is what keeps it one when it is read
        // back.
        if (cookie.expirationDate().isValid())
            object.insert(kExpires, expiryText(cookie.expirationDate()));
        if (cookie.isSecure())
            object.insert(kSecure, kTrue);
        if (cookie.isHttpOnly())
            object.insert(kHttpOnly, kTrue);
        array.append(object);
    }
    // Equal jars in the same order give equal bytes, because QJsonObject keeps its keys sorted.
    // API::saveCookies() relies on this to skip needless writes.
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

QList<QNetworkCookie> parseCookieJar(const QByteArray &stored)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(stored, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return {};
    const QJsonArray array = document.array();
    // The whole array is checked before any cookie is built: a single number or null, such as an
    // expiry stored as 12.5 without quotes, rejects the entire jar.
    for (const QJsonValue &element : array) {
        if (!element.isObject())
            return {};
        const QJsonObject object = element.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            if (!it.value().isString())
                return {};
    }

    QList<QNetworkCookie> jar;
    for (const QJsonValue &element : array) {
        const QJsonObject object = element.toObject();
        const QString name = object.value(kName).toString();
        const QString domain = object.value(kDomain).toString();
        // The value may be empty but its key must be there; name and domain must hold text. Only
        // the entry at fault is left out.
        if (name.isEmpty() || domain.isEmpty() || !object.contains(kValue))
            continue;
        QNetworkCookie cookie(name.toLatin1(), object.value(kValue).toString().toLatin1());
        cookie.setDomain(domain);
        const QString path = object.value(kPath).toString();
        cookie.setPath(path.isEmpty() ? QStringLiteral("/") : path);
        if (object.contains(kExpires)) {
            const auto expiry = parseExpiry(object.value(kExpires).toString());
            if (!expiry)
                continue; // an expiry we cannot read must not turn into "never expires"
            cookie.setExpirationDate(*expiry);
        }
        // A missing key reads as an empty text, which does not match, so the flag is off.
        cookie.setSecure(object.value(kSecure).toString().compare(kTrue, Qt::CaseInsensitive) == 0);
        cookie.setHttpOnly(object.value(kHttpOnly).toString().compare(kTrue, Qt::CaseInsensitive) == 0);
        jar.append(cookie);
    }
    return jar;
}

} // namespace kavira
