#pragma once

#include <QCoro/QCoroTask>

namespace kavira {

// Microphone and notification permission. A Linux desktop has no prompt for
// either: the production layer grants both; tests put a refusing one in place.
class Permissions
{
public:
    virtual ~Permissions() = default;

    // Whether audio capture may be used; may suspend while the user decides.
    virtual QCoro::Task<bool> requestMicrophone() = 0;
    // Asks to show alerts, play sounds and badge; the answer is not used.
    virtual QCoro::Task<> requestNotifications() = 0;
};

class DesktopPermissions final : public Permissions
{
public:
    QCoro::Task<bool> requestMicrophone() override { co_return true; }
    QCoro::Task<> requestNotifications() override { co_return; }
};

} // namespace kavira
