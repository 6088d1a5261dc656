#pragma once

#include <QString>

#include <cstdint>
#include <memory>

namespace kavira {

// A process activity: while a token lives the process should not be throttled
// (calls may arrive), without keeping the system awake. The token ends the
// activity when it is destroyed.
class ActivityToken
{
public:
    virtual ~ActivityToken() = default;
};

class Activity
{
public:
    // User initiated, idle system sleep allowed.
    static constexpr std::uint64_t UserInitiatedAllowingIdleSystemSleep = 0x00EFFFFF;

    virtual ~Activity() = default;
    [[nodiscard]] virtual std::unique_ptr<ActivityToken> begin(std::uint64_t options, const QString &reason) = 0;
};

// The Linux desktop does not throttle a background process that holds a
// network connection, so the token keeps nothing: it only marks the span.
class DesktopActivity final : public Activity
{
public:
    [[nodiscard]] std::unique_ptr<ActivityToken> begin(std::uint64_t, const QString &) override
    {
        return std::make_unique<ActivityToken>();
    }
};

} // namespace kavira
