#pragma once

#include "platform/CallProvider.h"

namespace kavira {

// A call interface that takes every announcement at once and performs every
// request on the controller at once: calls work from the window alone.
class ImmediateCallProvider final : public CallProvider
{
public:
    void setDelegate(CallProviderDelegate *delegate) override { m_delegate = delegate; }

    void reportNewIncomingCall(const QUuid &, const QString &, Completion done) override { done({}); }
    void reportCallUpdated(const QUuid &, const QString &) override {}
    void reportCallEnded(const QUuid &, EndedReason) override {}
    void reportOutgoingCallConnected(const QUuid &) override {}

    void requestAnswer(const QUuid &call, Completion done) override
    {
        complete(done, m_delegate && m_delegate->performAnswerCall(call));
    }
    void requestEnd(const QUuid &call, Completion done) override
    {
        complete(done, m_delegate && m_delegate->performEndCall(call));
    }
    void requestSetHeld(const QUuid &call, bool onHold, Completion done) override
    {
        complete(done, m_delegate && m_delegate->performSetHeldCall(call, onHold));
    }

private:
    static void complete(const Completion &done, bool fulfilled)
    {
        done(fulfilled ? QString() : QStringLiteral("İşlem gerçekleştirilemedi."));
    }

    CallProviderDelegate *m_delegate = nullptr;
};

} // namespace kavira
