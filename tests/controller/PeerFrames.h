#pragma once

#include "tests/sip/SipPeer.h"

#include <QString>

namespace kavira::test {

// The caller's number of the INVITEs below.
inline const QString kCaller = QStringLiteral("05321234567");

// An INVITE for extension 201 as the server would forward it.
inline QString invite(const QString &callID)
{
    return QStringLiteral("INVITE sip:201@x.invalid;transport=ws SIP/2.0\r\n"
                          "Via: SIP/2.0/WSS 127.0.0.1;branch=z9hG4bK%1\r\n"
                          "From: <sip:%2@127.0.0.1>;tag=caller\r\n"
                          "To: <sip:201@127.0.0.1>\r\n"
                          "Call-ID: %1\r\n"
                          "CSeq: 1 INVITE\r\n"
                          "Contact: <sip:%2@127.0.0.1:5066;transport=ws>\r\n"
                          "Content-Type: application/sdp\r\n"
                          "Content-Length: 4\r\n\r\nv=0\n")
        .arg(callID, kCaller);
}

// The first frame the peer receives that begins with the prefix.
inline QString frameStarting(SipPeer &peer, const QString &prefix)
{
    for (int i = 0; i < 10; ++i) {
        const QString frame = peer.next();
        if (frame.isEmpty() || frame.startsWith(prefix))
            return frame;
    }
    return {};
}

} // namespace kavira::test
