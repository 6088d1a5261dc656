#pragma once

#include "lab/parties/SipClient.h"

namespace kavira::testlab {

// Tests and benchmarks talk SIP through the exchange's own client.
using SipClient = lab::SipClient;

} // namespace kavira::testlab
