#pragma once

#include "platform/Activity.h"
#include "platform/CallProvider.h"
#include "platform/Permissions.h"

#include <QList>
#include <QPair>

namespace kavira::test {

// Permissions whose microphone answer the test sets, counting the questions.
class ScriptedPermissions final : public Permissions
{
public:
    bool microphone = true;
    int microphoneAsked = 0;
    int notificationsAsked = 0;

    QCoro::Task<bool> requestMicrophone() override
    {
        ++microphoneAsked;
        co_return microphone;
    }
    QCoro::Task<> requestNotifications() override
    {
        ++notificationsAsked;
        co_return;
    }
};

// Counts the activities begun and those still running.
class CountingActivity final : public Activity
{
public:
    int begun = 0;
    int running = 0;
    std::uint64_t lastOptions = 0;
    QString lastReason;

    std::unique_ptr<ActivityToken> begin(std::uint64_t options, const QString &reason) override
    {
        ++begun;
        lastOptions = options;
        lastReason = reason;
        return std::make_unique<Token>(running);
    }

private:
    class Token final : public ActivityToken
    {
    public:
        explicit Token(int &running) : m_running(running) { ++m_running; }
        ~Token() override { --m_running; }

    private:
        int &m_running;
    };
};

// Keeps what the controller reported about calls.
class RecordingCallProvider final : public CallProvider
{
public:
    QList<QPair<QUuid, EndedReason>> ended;

    void reportCallEnded(const QUuid &call, EndedReason reason) override { ended.append({call, reason}); }
};

} // namespace kavira::test
