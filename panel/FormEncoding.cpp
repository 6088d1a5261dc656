#include "panel/FormEncoding.h"

#include <QUrl>

#include <algorithm>

namespace kavira {

QByteArray percentEncodeFormValue(const QString &text)
{
    // Besides the unreserved characters QUrl always keeps.
    static const QByteArray kept = QByteArrayLiteral("!$'()*,/:@");
    return QUrl::toPercentEncoding(text, kept);
}

QByteArray encodeForm(FormFields fields)
{
    // UTF-8 byte order is code-point order; UTF-16 order is not (surrogates).
    std::vector<std::pair<QByteArray, QString>> keyed;
    keyed.reserve(fields.size());
    for (auto &[name, value] : fields)
        keyed.emplace_back(name.toUtf8(), std::move(value));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });

    QByteArray body;
    for (const auto &[name, value] : keyed) {
        if (!body.isEmpty())
            body += '&';
        body += percentEncodeFormValue(QString::fromUtf8(name));
        body += '=';
        body += percentEncodeFormValue(value);
    }
    return body;
}

} // namespace kavira
