#pragma once

#include <QObject>

#include <coroutine>
#include <deque>

namespace kavira {

// First-come first-served lock for coroutines on one thread. release() hands
// the lock straight to the oldest waiter (it stays held in between), so no
// newcomer can slip ahead. No time-out and no re-entrancy.
class RequestLock : public QObject
{
    Q_OBJECT
public:
    class Awaiter
    {
    public:
        explicit Awaiter(RequestLock &lock) : m_lock(lock) {}
        [[nodiscard]] bool await_ready() const noexcept;
        void await_suspend(std::coroutine_handle<> waiter);
        void await_resume() const noexcept {}

    private:
        RequestLock &m_lock;
    };

    using QObject::QObject;

    [[nodiscard]] Awaiter acquire() { return Awaiter(*this); }
    void release();

    [[nodiscard]] bool busy() const { return m_busy; }
    [[nodiscard]] qsizetype waiting() const { return static_cast<qsizetype>(m_waiters.size()); }

private:
    bool m_busy = false;
    std::deque<std::coroutine_handle<>> m_waiters;
};

} // namespace kavira
