/*
 * Answers a digest challenge: quoted parameters are picked out of the challenge text, hashed
 * together with the credentials, method and URI, and written out as one header value. The server
 * repeats the calculation, so method and uri must be those of the request that carries the answer.
 * No state is kept between calls, and the nonce count is fixed at 1.
 */
#include "sip/Digest.h"

#include "sip/SIPMessage.h"

#include <QCryptographicHash>

namespace kavira {

namespace {

// Only quoted values count, and names match case-sensitively.
QString parameter(const QString &challenge, const QString &name)
{
    return firstGroup(name + QStringLiteral("=\"([^\"]+)\""), challenge);
}

bool offersAuth(const QString &qop)
{
    // Whole entries are compared: "auth-int, auth" matches on its second entry once the space is
    // trimmed, while "auth-int" alone does not.
    const auto pieces = qop.split(u',');
    for (const auto &piece : pieces) {
        QString trimmed = piece;
        while (trimmed.startsWith(u' ') || trimmed.startsWith(u'\t'))
            trimmed.remove(0, 1);
        while (trimmed.endsWith(u' ') || trimmed.endsWith(u'\t'))
            trimmed.chop(1);
        if (trimmed == QLatin1String("auth"))
            return true;
    }
    return false;
}

} // namespace

QString md5Hex(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString digest(const QString &challenge, const QString &method, const QString &uri,
               const QString &user, const QString &password, const QString &cnonce)
{
    const QString realm = parameter(challenge, QStringLiteral("realm"));
    const QString nonce = parameter(challenge, QStringLiteral("nonce"));
    const QString clientNonce = cnonce.isEmpty() ? newToken() : cnonce;
    const QString ha1 = md5Hex(user + u':' + realm + u':' + password);
    const QString ha2 = md5Hex(method + u':' + uri);
    const bool auth = offersAuth(parameter(challenge, QStringLiteral("qop")));
    // The count, client nonce and "auth" hashed here must equal those written into the header
    // below, or the server gets another hash.
    const QString response = auth
        ? md5Hex(ha1 + u':' + nonce + QStringLiteral(":00000001:") + clientNonce + QStringLiteral(":auth:") + ha2)
        : md5Hex(ha1 + u':' + nonce + u':' + ha2);

    // One arg call with all values fills the places in a single pass, so a "%1" inside a user name
    // or realm stays as it is.
    QString value = QStringLiteral("Digest username=\"%1\", realm=\"%2\", nonce=\"%3\", uri=\"%4\", response=\"%5\", algorithm=MD5")
                        .arg(user, realm, nonce, uri, response);
    if (auth)
        value += QStringLiteral(", qop=auth, nc=00000001, cnonce=\"%1\"").arg(clientNonce);
    const QString opaque = parameter(challenge, QStringLiteral("opaque"));
    if (!opaque.isEmpty())
        value += QStringLiteral(", opaque=\"%1\"").arg(opaque);
    return value;
}

} // namespace kavira
