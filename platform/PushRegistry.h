#pragma once

#include <QByteArray>
#include <QLoggingCategory>
#include <QVariantMap>

#include <functional>

namespace kavira {

// Push handling, the controller's and the connector's alike.
Q_DECLARE_LOGGING_CATEGORY(lcPush)

// What the desktop's push service tells the controller. Every method runs on
// the main thread.
class PushRegistryDelegate
{
public:
    // Run once when the push has been handled; the service may then let the
    // process go (a process started only for the push).
    using Completion = std::function<void()>;

    virtual ~PushRegistryDelegate() = default;

    // A new token (the raw bytes; the controller writes them as hex).
    virtual void pushRegistryDidUpdateCredentials(const QByteArray &token) = 0;
    // The token is no longer valid; no new one has come yet.
    virtual void pushRegistryDidInvalidateToken() = 0;
    // A call push; the payload is the message's JSON object, empty when the
    // message was not one.
    virtual void pushRegistryDidReceiveIncomingPush(const QVariantMap &payload, Completion done) = 0;
};

// The desktop's push service as the controller drives it.
class PushRegistry
{
public:
    virtual ~PushRegistry() = default;

    // The delegate outlives no call into it: the controller sets itself once
    // and clears it before it goes.
    virtual void setDelegate(PushRegistryDelegate *delegate) = 0;
    // Asks for call pushes; from here on the delegate may be called at any time.
    virtual void requestCallPushes() = 0;
};

} // namespace kavira
