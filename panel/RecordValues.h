#pragma once

#include <QJsonValue>
#include <QString>

#include <optional>

namespace kavira {

// Panel records are loosely typed JSON: these read one value by its type.

// A JSON number that is a whole number a double holds exactly, as the panel
// sends ids and counts; anything else is absent.
[[nodiscard]] std::optional<qint64> integerValue(const QJsonValue &value);

// A number as the user reads it: a whole number as its decimal digits, any
// other as its shortest decimal form.
[[nodiscard]] QString numberText(double number);

// A number written as its decimal digits, a text as it stands; anything else
// contributes nothing.
[[nodiscard]] QString textOf(const QJsonValue &value);

} // namespace kavira
