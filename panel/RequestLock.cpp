#include "panel/RequestLock.h"

#include <QMetaObject>

namespace kavira {

bool RequestLock::Awaiter::await_ready() const noexcept
{
    if (m_lock.m_busy)
        return false;
    m_lock.m_busy = true;
    return true;
}

void RequestLock::Awaiter::await_suspend(std::coroutine_handle<> waiter)
{
    m_lock.m_waiters.push_back(waiter);
}

void RequestLock::release()
{
    if (m_waiters.empty()) {
        m_busy = false;
        return;
    }
    const std::coroutine_handle<> next = m_waiters.front();
    m_waiters.pop_front();
    // Resume from the event loop, not inside the releaser's stack: a chain of
    // waiters that fail at once would otherwise nest one frame per waiter.
    QMetaObject::invokeMethod(this, [next] { next.resume(); }, Qt::QueuedConnection);
}

} // namespace kavira
