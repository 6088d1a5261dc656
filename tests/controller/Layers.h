#pragma once

#include "platform/Activity.h"
#include "platform/CallProvider.h"
#include "platform/Permissions.h"

#include <QCoroSignal>
#include <QList>
#include <QPair>
#include <QTimer>

namespace kavira::test {

// Permissions whose microphone answer the test sets, counting the questions.
class ScriptedPermissions final : public Permissions
{
public:
    bool microphone = true;
    int microphoneAsked = 0;
    int notificationsAsked = 0;
    // When set, the microphone question waits (as for the user) until
    // answerMicrophone() is called.
    bool holdMicrophone = false;

    QCoro::Task<bool> requestMicrophone() override
    {
        ++microphoneAsked;
        if (holdMicrophone)
            co_await qCoro(&m_answer, &QTimer::timeout);
        co_return microphone;
    }
    void answerMicrophone()
    {
        m_answer.setSingleShot(true);
        m_answer.start(0);
    }
    QCoro::Task<> requestNotifications() override
    {
        ++notificationsAsked;
        co_return;
    }

private:
    QTimer m_answer;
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
