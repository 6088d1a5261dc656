#pragma once

#include <QByteArray>
#include <QString>

#include <utility>
#include <vector>

namespace kavira {

using FormFields = std::vector<std::pair<QString, QString>>;

// Percent-encodes everything but ASCII letters, digits and !$'()*,-./:@_~,
// so "+", "&", "=", ";", "?", "#" and the space never reach the panel raw.
[[nodiscard]] QByteArray percentEncodeFormValue(const QString &text);

// name=value pairs joined by "&", ordered by name in code-point order.
[[nodiscard]] QByteArray encodeForm(FormFields fields);

} // namespace kavira
