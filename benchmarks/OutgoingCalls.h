#pragma once

namespace kavira::bench {

// Outgoing calls placed with Phone::dial through a lab Kamailio of their own
// to an auto-answering callee, audio on 127.0.0.1; prints the medians of
// dial() to the phase "dialing" and to the agent's "dialing", the agent's
// "dialing" to the first audio it receives, and dial() to "active". Returns
// whether every round completed.
bool benchOutgoingCalls(int rounds);

} // namespace kavira::bench
