#include "sip/SIP.h"

namespace kavira {

void SIP::handleOutgoingResponse(const SIPMessage &, int)
{
}

void SIP::cancelOutgoing()
{
}

void SIP::call(const QString &)
{
}

} // namespace kavira
