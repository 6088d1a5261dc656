#include "sip/SIP.h"

namespace kavira {

void SIP::handleHoldResponse(const SIPMessage &, int)
{
}

void SIP::hold(bool)
{
}

void SIP::setMuted(bool)
{
}

void SIP::sendDTMF(const QString &)
{
}

void SIP::setSpeaker(bool)
{
}

} // namespace kavira
