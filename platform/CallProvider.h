#pragma once

#include <QString>
#include <QUuid>

#include <functional>

namespace kavira {

// What the desktop's call interface performs on the controller: the user's
// answer, decline, hold, mute and keypad in the call window, and a reset when
// the interface loses its state. Every method runs on the main thread; the
// bool ones return whether the action is fulfilled (false: it failed).
class CallProviderDelegate
{
public:
    virtual ~CallProviderDelegate() = default;
    virtual void providerDidReset() = 0;
    virtual bool performAnswerCall(const QUuid &call) = 0;
    virtual bool performEndCall(const QUuid &call) = 0;
    virtual bool performStartCall(const QUuid &call) = 0;
    virtual bool performSetHeldCall(const QUuid &call, bool onHold) = 0;
    virtual bool performSetMutedCall(const QUuid &call, bool muted) = 0;
    virtual bool performPlayDTMFCall(const QUuid &call, const QString &digits) = 0;
    virtual void didActivateAudioSession() = 0;
};

// The desktop's call interface as the controller drives it: the calls it is
// told about, and the controller's own requests, which the interface performs
// through the delegate before it completes them.
class CallProvider
{
public:
    // AnsweredElsewhere: a colleague of the ring group took the call; not a missed one.
    enum class EndedReason { Failed, RemoteEnded, Unanswered, AnsweredElsewhere };

    // Called once on the main thread; an empty error text means success. A
    // provider may complete after the controller is gone, so the controller's
    // completions guard themselves.
    using Completion = std::function<void(const QString &error)>;

    virtual ~CallProvider() = default;

    // The delegate outlives no provider call: the controller sets itself once
    // and clears it before it goes.
    virtual void setDelegate(CallProviderDelegate *delegate) = 0;

    // Reports.
    virtual void reportNewIncomingCall(const QUuid &call, const QString &number, Completion done) = 0;
    virtual void reportCallUpdated(const QUuid &call, const QString &callerName) = 0;
    virtual void reportCallEnded(const QUuid &call, EndedReason reason) = 0;
    virtual void reportOutgoingCallConnected(const QUuid &call) = 0;

    // Requests (one action per transaction).
    virtual void requestAnswer(const QUuid &call, Completion done) = 0;
    virtual void requestEnd(const QUuid &call, Completion done) = 0;
    virtual void requestSetHeld(const QUuid &call, bool onHold, Completion done) = 0;
};

} // namespace kavira
