#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkCookie>

namespace kavira {

// The stored jar: one compact JSON array with one object per cookie, every
// value a string under the names "Name", "Value", "Domain", "Path", "Expires"
// (seconds since 1970 as the shortest decimal, whole numbers with ".0"),
// "Secure" and "HttpOnly" (present as "TRUE" when set).
[[nodiscard]] QByteArray serializeCookieJar(const QList<QNetworkCookie> &jar);

// Anything but an array of objects of strings gives an empty jar; an object
// that makes no usable cookie (no name, value or domain, an expiry that is
// not a number) is skipped.
[[nodiscard]] QList<QNetworkCookie> parseCookieJar(const QByteArray &stored);

// The text form of an expiry used by the stored jar.
[[nodiscard]] QString expiryText(const QDateTime &expiry);

} // namespace kavira
