// A sequence of received messages handled by one agent without a socket: no
// input may crash it or break its state. Frames are separated by NUL bytes so
// that the fuzzer can build dialogs (INVITE, then CANCEL, ACK or BYE).
#include "sip/SIP.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <memory>

using namespace kavira;

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qInstallMessageHandler(quiet);
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QJsonObject credentials{
        {QStringLiteral("sip_username"), QStringLiteral("2001")},
        {QStringLiteral("sip_domain"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("sip_password"), QStringLiteral("pw")},
    };
    int events = 0;
    SIP agent(credentials, [&events](const QString &, const QString &) { ++events; });

    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto frames = input.split('\0');
    for (const QByteArray &frame : frames)
        agent.handle(SIPMessage::parse(QString::fromUtf8(frame)));

    // The controller's operations must cope with whatever state is left.
    agent.hangUp();
    if (agent.hasInvite())
        __builtin_trap();
    agent.close();
    return 0;
}
