#pragma once

// Two baresip processes (Debian's baresip-core) calling each other through a
// lab Kamailio over UDP: the reference of a lean SIP phone beside webrtcbin.
// DTLS-SRTP (mediaenc dtls_srtp) and Opus, mono at 64 kbit/s in 20 ms
// packets as the call sends; a tone for a microphone; what they receive is
// decoded and goes nowhere (no sound card here). Bound to 127.0.0.1 alone.
#include <QString>

#include <optional>

namespace kavira::testlab {
class Kamailio;
}

namespace kavira::bench {

struct BaresipUser
{
    QString name;
    QString password;
};

// CPU of each process over the talk, in % of one core.
struct BaresipCost
{
    double caller = 0;
    double callee = 0;
};

// The lab must listen on UDP (setUdp("127.0.0.1")) and know both users. The
// callee answers by itself; the talk is measured once DTLS-SRTP is complete
// on both sides. Nothing, with a reason, when a step failed.
[[nodiscard]] std::optional<BaresipCost> baresipCall(const testlab::Kamailio &lab, const BaresipUser &caller,
                                                     const BaresipUser &callee, int seconds, QString *error);

// Whether this machine has baresip with the modules the call needs.
[[nodiscard]] QString baresipMissing();

} // namespace kavira::bench
