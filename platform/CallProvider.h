#pragma once

#include <QUuid>

namespace kavira {

// The desktop's call interface as the controller reports to it: only what the
// controller tells it about calls it already knows.
class CallProvider
{
public:
    enum class EndedReason { Failed, RemoteEnded, Unanswered };

    virtual ~CallProvider() = default;
    virtual void reportCallEnded(const QUuid &call, EndedReason reason) = 0;
};

} // namespace kavira
