#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace kavira {

// One call as the history keeps it.
struct CallRecord
{
    enum class Direction { Incoming, Outgoing };
    // How the call ended for this phone; Busy is a caller turned away while
    // another call went on.
    enum class Ending { Answered, Missed, Declined, Busy, AnsweredElsewhere, Failed, NotAnswered };

    qint64 id = 0; // the store's; 0 until stored
    Direction direction = Direction::Incoming;
    QString number;
    QString customer; // empty unless the lookup named the caller
    QDateTime started;
    int durationSeconds = 0; // talk time, from the answer
    Ending ending = Ending::Missed;
    bool seen = true; // a missed call is unseen until the list has been shown

    // A call the user did not get to: what the list marks and counts.
    [[nodiscard]] bool missed() const { return ending == Ending::Missed || ending == Ending::Busy; }

    // The names under which the store keeps the enums.
    static QString directionName(Direction direction);
    static std::optional<Direction> directionNamed(const QString &name);
    static QString endingName(Ending ending);
    static std::optional<Ending> endingNamed(const QString &name);
};

} // namespace kavira
