/*
 * Plays the called side of a SIP call for tests, with a real media session behind it. Frames are
 * picked from m_client by filters, and the last opening INVITE, the callee's tag and the media are
 * kept for the steps that follow. nextInvite() therefore has to come before ringing, answering,
 * refusing or hanging up, and inDialog() ties later messages to that INVITE by Call-ID.
 * answerOffer() works without a connection, for tests that carry the SDP themselves.
 */
#include "tests/support/call/TestCallee.h"

#include "sip/SIPDialog.h"

#include "tests/support/call/Await.h"
#include "tests/support/call/MediaEnergy.h"

namespace kavira::testcall {

namespace {

MediaOptions calleeMedia()
{
    MediaOptions options;
    options.audio = AudioDevices::Mode::TestTone;
    options.loopbackOnly = true;
    options.toneFrequency = 880.0;
    return options;
}

// "3 INVITE" gives 3; a missing or unreadable header gives 0.
int cseqNumber(const SIPMessage &message)
{
    return message.header(QStringLiteral("CSeq")).section(u' ', 0, 0).toInt();
}

} // namespace

TestCallee::TestCallee(QObject *parent)
    : QObject(parent)
{
}

TestCallee::~TestCallee() = default;

bool TestCallee::start(const QUrl &url, const QString &user, const QString &domain, const QString &password)
{
    return m_client.open(url) && m_client.registerUser(user, domain, password);
}

bool TestCallee::inDialog(const SIPMessage &message) const
{
    // Without the first check, a message lacking a Call-ID would match while no INVITE has been
    // taken yet, since both values would be empty.
    return !m_invite.start.isEmpty()
        && message.header(QStringLiteral("Call-ID")) == m_invite.header(QStringLiteral("Call-ID"));
}

SIPMessage TestCallee::nextInvite(int timeoutMs)
{
    // A tag in the To marks an INVITE inside an existing call; those are left to answerReInvite().
    const SIPMessage invite = m_client.next([](const SIPMessage &m) {
        return !m.isResponse() && m.method() == QLatin1String("INVITE")
            && !m.header(QStringLiteral("To")).contains(QLatin1String(";tag="));
    }, timeoutMs);
    if (!invite.start.isEmpty()) {
        // A new call gets new media; a repeat of the same one (after a
        // challenge) keeps what was answered so far.
        if (invite.header(QStringLiteral("Call-ID")) != m_invite.header(QStringLiteral("Call-ID")))
            m_media.reset();
        m_invite = invite;
        // Each INVITE taken gets a new tag, a repeat after a challenge included, so responses must
        // be built after nextInvite() has returned.
        m_tag = newToken();
        m_cseq = 0;
    }
    return invite;
}

void TestCallee::ring()
{
    m_client.send(m_client.response(m_invite, 180, QStringLiteral("Ringing"), m_tag));
}

std::optional<QString> TestCallee::answerOffer(const QString &offer)
{
    // The session is made once, from the first offer, and answers later offers of the same call
    // too.
    if (!m_media)
        m_media = std::make_unique<lab::CallMedia>(calleeMedia(), offer);
    // Two layers of optional: the outer one is empty when nothing came within 10 s, the inner one
    // when the media reported no answer. Callers get nullopt for both.
    const auto answer = await<std::optional<QString>>([&](auto done) { m_media->answer(offer, done); }, 10000);
    return answer ? *answer : std::nullopt;
}

bool TestCallee::answer()
{
    const std::optional<QString> sdp = answerOffer(m_invite.body);
    if (!sdp)
        return false;
    m_client.send(m_client.response(m_invite, 200, QStringLiteral("OK"), m_tag, *sdp));
    return true;
}

void TestCallee::refuse(int code, const QString &reason)
{
    m_client.send(m_client.challengingResponse(m_invite, code, reason, m_tag));
}

SIPMessage TestCallee::nextAck(int timeoutMs)
{
    return m_client.next([this](const SIPMessage &m) {
        return !m.isResponse() && m.method() == QLatin1String("ACK") && inDialog(m);
    }, timeoutMs);
}

bool TestCallee::bye()
{
    // The callee speaks now, so the roles swap: the INVITE's From becomes the remote side and its
    // To, completed with our tag, the local one.
    const QString to = m_invite.header(QStringLiteral("From"));
    QString from = m_invite.header(QStringLiteral("To"));
    if (!from.contains(QLatin1String(";tag=")))
        from += QStringLiteral(";tag=") + m_tag;
    SIPDialog dialog;
    dialog.callID = m_invite.header(QStringLiteral("Call-ID"));
    dialog.local = from;
    dialog.remote = to;
    dialog.target = uri(m_invite.header(QStringLiteral("Contact")));
    // The callee's route set is the Record-Route of the INVITE, in order.
    dialog.routes = m_invite.values(QStringLiteral("Record-Route"));
    SIPDialog::Request bye;
    bye.method = QStringLiteral("BYE");
    // The callee counts its own requests, apart from the caller's numbers, so its first BYE
    // carries 1.
    bye.cseq = ++m_cseq;
    bye.withContact = false;
    const QString text = dialog.request(bye);
    m_client.send(text);
    const SIPMessage ok = m_client.next([this](const SIPMessage &m) {
        return m.isResponse() && m.method() == QLatin1String("BYE") && inDialog(m);
    }, 10000);
    return ok.statusCode() == 200;
}

SIPMessage TestCallee::expectBye(int timeoutMs)
{
    const SIPMessage bye = m_client.next([this](const SIPMessage &m) {
        return !m.isResponse() && m.method() == QLatin1String("BYE") && inDialog(m);
    }, timeoutMs);
    if (!bye.start.isEmpty())
        m_client.send(m_client.response(bye, 200, QStringLiteral("OK"), m_tag));
    return bye;
}

SIPMessage TestCallee::expectCancel(int timeoutMs)
{
    const SIPMessage cancel = m_client.next([this](const SIPMessage &m) {
        return !m.isResponse() && m.method() == QLatin1String("CANCEL") && inDialog(m);
    }, timeoutMs);
    if (!cancel.start.isEmpty()) {
        m_client.send(m_client.response(cancel, 200, QStringLiteral("OK"), m_tag));
        // The 200 answers only the CANCEL; the INVITE needs this final response of its own.
        m_client.send(m_client.response(m_invite, 487, QStringLiteral("Request Terminated"), m_tag));
    }
    return cancel;
}

SIPMessage TestCallee::answerReInvite(int timeoutMs)
{
    // A different CSeq number tells a new offer from a repeat of the opening INVITE, which stays
    // in m_invite.
    const SIPMessage offer = m_client.next([this](const SIPMessage &m) {
        return !m.isResponse() && m.method() == QLatin1String("INVITE") && inDialog(m)
            && cseqNumber(m) != cseqNumber(m_invite);
    }, timeoutMs);
    if (offer.start.isEmpty())
        return offer;
    const std::optional<QString> sdp = answerOffer(offer.body);
    if (sdp)
        m_client.send(m_client.response(offer, 200, QStringLiteral("OK"), m_tag, *sdp));
    else
        m_client.send(m_client.response(offer, 488, QStringLiteral("Not Acceptable Here"), m_tag));
    return offer;
}

MediaSession *TestCallee::media() const
{
    // The session belongs to m_media, so the pointer is good only until nextInvite() takes a new
    // call.
    return m_media ? &m_media->session() : nullptr;
}

bool TestCallee::heardAudio() const
{
    return m_media && m_media->heardAudio();
}

double TestCallee::receivedEnergy()
{
    // Qualified in full because the member function of the same name hides the free one.
    return kavira::testcall::receivedEnergy(media());
}

} // namespace kavira::testcall
