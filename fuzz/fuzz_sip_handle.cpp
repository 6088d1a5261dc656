// A sequence of received messages handled by one agent without a socket: no
// input may crash it or break its state. Frames are separated by NUL bytes so
// that the fuzzer can build dialogs (INVITE, then CANCEL, ACK or BYE).
//
// When a call is left ringing with a description, it is answered on that
// description with the real media session (test tone, loopback ICE), then
// the other side offers it again on hold, and our hold is answered with it.
// Every wait is bounded.
#include "sip/SIP.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <cstddef>
#include <cstdint>
#include <memory>

using namespace kavira;

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

template <typename Condition>
void runUntil(Condition done, int ms)
{
    const QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

SIP::Options fastMedia()
{
    SIP::Options options;
    options.media.audio = AudioDevices::Mode::TestTone;
    options.media.loopbackOnly = true;
    options.iceWaitMs = 20;
    options.iceWaitEmptyMs = 500;
    options.iceRelayMs = 10;
    options.iceCompleteMs = 10;
    options.statsIntervalMs = 60000;
    return options;
}

// A request of the caller inside the call of that INVITE.
SIPMessage inDialog(const SIPMessage &invite, const QString &method, int cseq, const QString &body)
{
    QString text = method + QStringLiteral(" sip:2001@127.0.0.1 SIP/2.0\r\n");
    for (const char *name : {"Via", "From", "To", "Call-ID"})
        text += QLatin1String(name) + QStringLiteral(": ") + invite.header(QLatin1String(name)) + QStringLiteral("\r\n");
    text += QStringLiteral("CSeq: %1 %2\r\n\r\n").arg(cseq).arg(method) + body;
    return SIPMessage::parse(text);
}

// The response of the other side to our re-INVITE.
SIPMessage okTo(const SIPMessage &invite, int cseq, const QString &body)
{
    QString text = QStringLiteral("SIP/2.0 200 OK\r\n");
    for (const char *name : {"From", "To", "Call-ID"})
        text += QLatin1String(name) + QStringLiteral(": ") + invite.header(QLatin1String(name)) + QStringLiteral("\r\n");
    text += QStringLiteral("CSeq: %1 INVITE\r\n\r\n").arg(cseq) + body;
    return SIPMessage::parse(text);
}

void driveMedia(SIP &agent)
{
    const SIPMessage offered = *agent.pendingInvite();
    agent.answer();
    runUntil([&] { return agent.timing().contains(QStringLiteral("answerSent")) || !agent.hasPeer(); }, 3000);
    if (!agent.hasPeer() || !agent.timing().contains(QStringLiteral("answerSent")))
        return;
    agent.handle(inDialog(offered, QStringLiteral("ACK"), 1, QString()));

    QString held = offered.body;
    held.replace(QStringLiteral("a=sendrecv"), QStringLiteral("a=sendonly"));
    agent.handle(inDialog(offered, QStringLiteral("INVITE"), 2, held));
    runUntil([&] { return !agent.isAnsweringOffer(); }, 2000);

    agent.hold(true);
    runUntil([&] { return agent.holdRequestSeq() != 0 || !agent.hasPeer(); }, 2000);
    if (agent.holdRequestSeq() != 0 && agent.hasPeer()) {
        agent.handle(okTo(offered, agent.holdRequestSeq(), offered.body));
        runUntil([&] { return agent.isHeld() || !agent.hasPeer(); }, 2000);
    }
}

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
    SIP agent(credentials, [&events](const QString &, const QString &) { ++events; }, fastMedia());

    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto frames = input.split('\0');
    for (const QByteArray &frame : frames)
        agent.handle(SIPMessage::parse(QString::fromUtf8(frame)));

    // Only a description-like body is worth a pipeline.
    if (agent.hasInvite() && agent.pendingInvite()->body.startsWith(QLatin1String("v=0")))
        driveMedia(agent);

    // The controller's operations must cope with whatever state is left.
    agent.hangUp();
    if (agent.hasInvite() || agent.hasPeer())
        __builtin_trap();
    agent.close();
    // The closed pipeline goes before the next input.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
