/*
 * Picks the cookies that go with a request, joins them into one header value and merges newly
 * received ones into the jar.
 */
#include "panel/PanelCookies.h"

namespace kavira {

bool cookieIsSent(const QNetworkCookie &cookie, const QString &host, const QDateTime &now)
{
    // A cookie expiring exactly at now is already out.
    if (cookie.expirationDate().isValid() && cookie.expirationDate() <= now)
        return false;
    const QString domain = cookie.domain();
    // The length test keeps ".a.host" from passing as ".host".
    return domain == host || (domain.size() == host.size() + 1 && domain.startsWith(u'.') && domain.endsWith(host));
}

QByteArray cookieHeader(const QList<QNetworkCookie> &jar, const QString &host, const QDateTime &now)
{
    QByteArray header;
    for (const QNetworkCookie &cookie : jar) {
        if (!cookieIsSent(cookie, host, now))
            continue;
        if (!header.isEmpty())
            header += "; ";
        header += cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
    }
    return header;
}

void mergeCookie(QList<QNetworkCookie> &jar, const QNetworkCookie &cookie)
{
    // Removal comes first; after the append it would also delete the new cookie.
    jar.removeIf([&cookie](const QNetworkCookie &stored) { return stored.hasSameIdentifier(cookie); });
    jar.append(cookie);
}

} // namespace kavira
