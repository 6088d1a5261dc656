/*
 * Reads loosely typed JSON values as integers or display text, with wholeNumber() deciding for
 * both what counts as whole.
 */
#include "panel/RecordValues.h"

#include <QLocale>

#include <cmath>

namespace kavira {

namespace {

// 2^53: beyond it a double no longer holds every whole number.
constexpr double kExactWholeLimit = 9007199254740992.0;

std::optional<qint64> wholeNumber(double number)
{
    // The limit itself is refused because 2^53 + 1 rounds to it; what passes fits the cast.
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) >= kExactWholeLimit)
        return std::nullopt;
    return static_cast<qint64>(number);
}

} // namespace

std::optional<qint64> integerValue(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    return wholeNumber(value.toDouble());
}

QString numberText(double number)
{
    // 5.0 gives "5", 0.5 gives "0.5" and 1e20, past the limit, "1e+20".
    if (const auto whole = wholeNumber(number))
        return QString::number(*whole);
    return QString::number(number, 'g', QLocale::FloatingPointShortest);
}

QString textOf(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (value.isDouble())
        return numberText(value.toDouble());
    return {};
}

} // namespace kavira
