/*
 * Turns the callback-driven caller into blocking test steps. Operations that report through a
 * callback run inside await, while SIP messages are picked from the client by a predicate that
 * also checks they belong to this call. A step that runs out of time gives false or a message with
 * an empty start line, so callers check the result before going on. Requests in the dialog share
 * one path, which pairs a response with its request by CSeq.
 */
#include "tests/support/call/TestCaller.h"

#include "tests/support/call/Await.h"
#include "tests/support/call/MediaEnergy.h"

namespace kavira::testcall {

TestCaller::TestCaller(QObject *parent, MediaOptions media)
    : QObject(parent), m_caller(nullptr, std::move(media))
{
}

TestCaller::~TestCaller() = default;

bool TestCaller::start(const QUrl &url, const QString &user, const QString &domain, const QString &password)
{
    return await<bool>([&](auto done) {
               m_caller.start(url, NetworkConfig::fromEnvironment(), user, domain, password, done);
           }, 15000).value_or(false);
}

bool TestCaller::invite(const QString &callee, const std::function<QString(QString)> &rewrite)
{
    const auto offer = await<std::optional<QString>>([this](auto done) { m_caller.makeOffer(done); }, 10000);
    // Two layers of optional: the outer is empty when the wait timed out, the inner when the
    // caller produced no offer.
    if (!offer || !*offer)
        return false;
    m_caller.invite(callee, rewrite ? rewrite(**offer) : **offer);
    return true;
}

SIPMessage TestCaller::response(int minCode, int timeoutMs)
{
    // Responses below minCode are passed over: with 200, a 100 or 180 does not end the wait, but a
    // 200 or 486 does.
    return client().next([this, minCode](const SIPMessage &m) {
        return m.isResponse() && m.method() == QLatin1String("INVITE") && m.statusCode() >= minCode
            && m_caller.isOurs(m);
    }, timeoutMs);
}

bool TestCaller::acknowledge(const SIPMessage &ok)
{
    return await<bool>([&](auto done) { m_caller.acknowledge(ok, done); }).value_or(false);
}

SIPMessage TestCaller::finalResponse(const lab::Caller::Sent &sent, const QString &method)
{
    // The whole CSeq value must match, for example "3 INFO", so a late response to an earlier
    // request is not mistaken for this one. Provisional responses are skipped.
    return client().next([&](const SIPMessage &m) {
        return m.isResponse() && m.statusCode() >= 200 && m_caller.isOurs(m)
            && m.header(QStringLiteral("CSeq")) == QStringLiteral("%1 %2").arg(sent.cseq).arg(method);
    }, 10000);
}

SIPMessage TestCaller::reInvite()
{
    // Sends the stored first body again; unlike reOffer, the SDP in the response is not applied to
    // the media.
    const lab::Caller::Sent sent = m_caller.sendInDialog(QStringLiteral("INVITE"), m_caller.inviteBody());
    const SIPMessage answer = finalResponse(sent, QStringLiteral("INVITE"));
    m_caller.acknowledgeInDialog(sent);
    return answer;
}

SIPMessage TestCaller::reOffer(const std::function<QString(QString)> &rewrite)
{
    const auto offer = await<std::optional<QString>>([this](auto done) { m_caller.offerAgain(done); });
    if (!offer || !*offer)
        return {};
    const lab::Caller::Sent sent = m_caller.sendInDialog(QStringLiteral("INVITE"), rewrite ? rewrite(**offer) : **offer);
    const SIPMessage answer = finalResponse(sent, QStringLiteral("INVITE"));
    // Only a 2xx carries an answer to apply, and that happens before the ACK. The outcome is
    // discarded, so the ACK goes out even if applying fails; a 488 goes straight to the ACK.
    if (answer.statusCode() >= 200 && answer.statusCode() < 300)
        (void)await<bool>([&](auto done) { m_caller.applyAnswer(answer.body, done); });
    if (answer.statusCode() >= 200)
        m_caller.acknowledgeInDialog(sent);
    return answer;
}

SIPMessage TestCaller::inDialog(const QString &method, const QString &body)
{
    return finalResponse(m_caller.sendInDialog(method, body), method);
}

SIPMessage TestCaller::answerReInvite(int timeoutMs)
{
    const SIPMessage offer = nextReInvite(timeoutMs);
    // An empty start line means no re-INVITE came in time, so there is nothing to answer.
    if (!offer.start.isEmpty())
        answerOffer(offer);
    return offer;
}

SIPMessage TestCaller::nextReInvite(int timeoutMs)
{
    return client().next([this](const SIPMessage &m) {
        return !m.isResponse() && m.method() == QLatin1String("INVITE") && m_caller.isOurs(m);
    }, timeoutMs);
}

void TestCaller::answerOffer(const SIPMessage &offer)
{
    (void)await<bool>([&](auto done) { m_caller.answerOffer(offer, done); });
}

bool TestCaller::expectBye(int timeoutMs)
{
    const SIPMessage bye = client().next([this](const SIPMessage &m) {
        return !m.isResponse() && m.method() == QLatin1String("BYE") && m_caller.isOurs(m);
    }, timeoutMs);
    if (bye.start.isEmpty())
        return false;
    m_caller.respond(bye, 200, QStringLiteral("OK"));
    return true;
}

QList<int> TestCaller::telephoneEvents() const
{
    return m_caller.media() ? m_caller.media()->telephoneEvents() : QList<int>{};
}

double TestCaller::receivedEnergy()
{
    // The qualified name is needed: inside the class, the member of the same name hides the free
    // function.
    return kavira::testcall::receivedEnergy(media());
}

} // namespace kavira::testcall
