#pragma once

#include "platform/Activity.h"
#include "platform/CallProvider.h"
#include "platform/Permissions.h"
#include "platform/PushRegistry.h"

#include <QList>
#include <QPair>
#include <QStringList>

#include <coroutine>
#include <memory>
#include <utility>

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
            co_await Answer{*this};
        co_return microphone;
    }
    // Lets a held microphone question return.
    void answerMicrophone()
    {
        if (auto waiting = std::exchange(m_waiting, {}))
            waiting.resume();
    }
    QCoro::Task<> requestNotifications() override
    {
        ++notificationsAsked;
        co_return;
    }

private:
    struct Answer {
        ScriptedPermissions &permissions;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiting) noexcept { permissions.m_waiting = waiting; }
        void await_resume() const noexcept {}
    };
    std::coroutine_handle<> m_waiting;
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

// Keeps what the controller reported about calls. Requests are performed on
// the delegate at once, as the desktop's interface does when it accepts them;
// a test sets an error text to make the next report or request fail, or holds
// the answers to new-call reports to give them later (as a slow interface).
class RecordingCallProvider final : public CallProvider
{
public:
    CallProviderDelegate *delegate = nullptr;
    QList<QPair<QUuid, QString>> incoming;   // call, number
    QList<QPair<QUuid, QString>> updated;    // call, caller name
    QList<QPair<QUuid, EndedReason>> ended;
    QList<QUuid> connected;
    QStringList requests;                    // "answer", "end", "held", "resumed"
    QString failNextReport;
    QString failNextRequest;
    bool holdReports = false;
    QList<Completion> heldReports;

    void setDelegate(CallProviderDelegate *d) override { delegate = d; }
    void reportNewIncomingCall(const QUuid &call, const QString &number, Completion done) override
    {
        incoming.append({call, number});
        if (holdReports)
            heldReports.append(std::move(done));
        else
            done(std::exchange(failNextReport, {}));
    }
    void reportCallUpdated(const QUuid &call, const QString &callerName) override { updated.append({call, callerName}); }
    void reportCallEnded(const QUuid &call, EndedReason reason) override { ended.append({call, reason}); }
    void reportOutgoingCallConnected(const QUuid &call) override { connected.append(call); }
    void requestAnswer(const QUuid &call, Completion done) override
    {
        requests.append(QStringLiteral("answer"));
        perform(done, [&] { return delegate->performAnswerCall(call); });
    }
    void requestEnd(const QUuid &call, Completion done) override
    {
        requests.append(QStringLiteral("end"));
        perform(done, [&] { return delegate->performEndCall(call); });
    }
    void requestSetHeld(const QUuid &call, bool onHold, Completion done) override
    {
        requests.append(onHold ? QStringLiteral("held") : QStringLiteral("resumed"));
        perform(done, [&] { return delegate->performSetHeldCall(call, onHold); });
    }

private:
    template<typename Action>
    void perform(const Completion &done, Action action)
    {
        if (QString error = std::exchange(failNextRequest, {}); !error.isEmpty()) {
            done(error);
            return;
        }
        if (!delegate || !action()) {
            done(QStringLiteral("İşlem başarısız."));
            return;
        }
        done({});
    }
};

// The desktop's push service as the controller sees it: the test hands out
// tokens and delivers pushes; each delivery counts how often its completion ran.
class RecordingPushRegistry final : public PushRegistry
{
public:
    PushRegistryDelegate *delegate = nullptr;
    int requested = 0;
    // Handed out as soon as pushes are asked for, as a service that has one.
    QByteArray tokenOnRequest;

    void setDelegate(PushRegistryDelegate *d) override { delegate = d; }
    void requestCallPushes() override
    {
        ++requested;
        if (!tokenOnRequest.isEmpty() && delegate)
            delegate->pushRegistryDidUpdateCredentials(tokenOnRequest);
    }

    std::shared_ptr<int> push(const QVariantMap &payload)
    {
        auto completed = std::make_shared<int>(0);
        delegate->pushRegistryDidReceiveIncomingPush(payload, [completed] { ++*completed; });
        return completed;
    }
};

} // namespace kavira::test
