// Any frame a peer sends must parse, and every reader must cope with the result.
#include "sip/Digest.h"
#include "sip/SIPMessage.h"

#include <cstddef>
#include <cstdint>

using namespace kavira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString frame = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const SIPMessage message = SIPMessage::parse(frame);

    (void)message.isResponse();
    (void)message.statusCode();
    (void)message.method();
    for (const char *name : {"Via", "From", "To", "Call-ID", "CSeq", "Contact", "Record-Route", "WWW-Authenticate"}) {
        const QStringList values = message.values(QLatin1String(name));
        const QString first = message.header(QLatin1String(name));
        if (values.isEmpty() != first.isEmpty() && !values.isEmpty() && !values.first().isEmpty())
            __builtin_trap();
        (void)uri(first);
        (void)firstGroup(QStringLiteral("sip:([^@;>]+)"), first);
    }
    const QString challenge = message.header(QStringLiteral("WWW-Authenticate"));
    (void)firstGroup(QStringLiteral("nonce=\"([^\"]+)\""), challenge);
    (void)digest(challenge, QStringLiteral("REGISTER"), QStringLiteral("sip:127.0.0.1"), QStringLiteral("u"), QStringLiteral("p"));

    // Reassembling a message must give the frame back: nothing is lost
    // between the head and the body.
    if (frame.contains(QLatin1String("\r\n\r\n")) && !frame.endsWith(message.body))
        __builtin_trap();
    return 0;
}
