#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QNetworkCookie>
#include <QString>

namespace kavira {

// A cookie goes to the panel while it has not expired (no expiry: never
// expires) and its domain is exactly the panel's host or "." + that host.
// Paths, the secure flag and subdomains play no part.
[[nodiscard]] bool cookieIsSent(const QNetworkCookie &cookie, const QString &host, const QDateTime &now);

// The one "Cookie" header value for the cookies sent, empty when none is.
[[nodiscard]] QByteArray cookieHeader(const QList<QNetworkCookie> &jar, const QString &host, const QDateTime &now);

// A cookie from a reply replaces every stored one of the same name, domain and
// path and goes to the end of the jar.
void mergeCookie(QList<QNetworkCookie> &jar, const QNetworkCookie &cookie);

} // namespace kavira
