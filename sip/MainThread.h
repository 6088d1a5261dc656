#pragma once

#include <QCoreApplication>
#include <QPointer>

#include <utility>

namespace kavira {

// The one way from a GStreamer streaming thread to the main thread: fn runs
// there, queued, with the target, and only while the target still exists.
template<class T, class F>
void onMainThread(const QPointer<T> &target, F &&fn)
{
    auto *app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [target, fn = std::forward<F>(fn)]() mutable {
            if (target)
                fn(target.data());
        },
        Qt::QueuedConnection);
}

} // namespace kavira
