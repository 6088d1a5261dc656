/*
 * Turns the direction and the ending of a call into the words the database holds, and back; a word
 * it does not know reads as nothing, which lets CallStore::recent() pass over the row.
 */
#include "history/CallRecord.h"

#include <array>
#include <utility>

namespace kavira {

namespace {

// Both lookups below search this one table, so an entry added here is written and read alike. The
// words stand in existing files: changing one makes older rows unknown.
constexpr std::array kEndings{
    std::pair{CallRecord::Ending::Answered, "answered"},
    std::pair{CallRecord::Ending::Missed, "missed"},
    std::pair{CallRecord::Ending::Declined, "declined"},
    std::pair{CallRecord::Ending::Busy, "busy"},
    std::pair{CallRecord::Ending::AnsweredElsewhere, "answered_elsewhere"},
    std::pair{CallRecord::Ending::Failed, "failed"},
    std::pair{CallRecord::Ending::NotAnswered, "not_answered"},
};

} // namespace

QString CallRecord::directionName(Direction direction)
{
    return direction == Direction::Incoming ? QStringLiteral("incoming") : QStringLiteral("outgoing");
}

std::optional<CallRecord::Direction> CallRecord::directionNamed(const QString &name)
{
    if (name == QLatin1String("incoming"))
        return Direction::Incoming;
    if (name == QLatin1String("outgoing"))
        return Direction::Outgoing;
    return std::nullopt;
}

QString CallRecord::endingName(Ending ending)
{
    for (const auto &[value, name] : kEndings)
        if (value == ending)
            return QString::fromLatin1(name);
    // Reached only by a value without an entry in the table; the null text would bind as SQL NULL,
    // which the ending column refuses.
    return {};
}

std::optional<CallRecord::Ending> CallRecord::endingNamed(const QString &name)
{
    for (const auto &[value, text] : kEndings)
        if (name == QLatin1String(text))
            return value;
    return std::nullopt;
}

} // namespace kavira
