#include "tests/support/call/MediaEnergy.h"
#include "tests/support/call/TestCaller.h"

#include <algorithm>

namespace kavira::testcall {

namespace {

MediaOptions callerMedia()
{
    MediaOptions options;
    options.audio = AudioDevices::Mode::TestTone;
    options.loopbackOnly = true;
    options.toneFrequency = 660.0;
    return options;
}

} // namespace

TestCaller::TestCaller(QObject *parent)
    : QObject(parent)
{
}

TestCaller::~TestCaller() = default;

bool TestCaller::start(const QUrl &url, const QString &user, const QString &domain,
                       const QString &password)
{
    m_domain = domain;
    return m_client.open(url) && m_client.registerUser(user, domain, password);
}

void TestCaller::newMedia()
{
    m_media = std::make_unique<MediaSession>(callerMedia(), QList<IceServer>{});
    m_candidates.clear();
    m_gathering = 0;
    m_events.clear();
    m_heard = false;
    connect(m_media.get(), &MediaSession::iceCandidate, this, [this](const QString &c) { m_candidates << c; });
    connect(m_media.get(), &MediaSession::iceGatheringStateChanged, this, [this](int s) { m_gathering = s; });
    connect(m_media.get(), &MediaSession::telephoneEventReceived, this, [this](int e) { m_events << e; });
    connect(m_media.get(), &MediaSession::audioReceived, this, [this] { m_heard = true; });
}

bool TestCaller::waitGathered(int timeoutMs)
{
    return testlab::SipClient::waitUntil([this] { return m_gathering == 2; }, timeoutMs);
}

QString TestCaller::sdpWithCandidates() const
{
    QString sdp = m_media->localDescription();
    for (const QString &c : m_candidates)
        if (!sdp.contains(c))
            sdp += QStringLiteral("a=") + c + QStringLiteral("\r\n");
    return sdp;
}

QString TestCaller::request(const QString &method, const QString &uri, int cseq, const QString &branch,
                            const QString &to, const QStringList &routes, const QString &body) const
{
    QString text = method + u' ' + uri + QStringLiteral(" SIP/2.0\r\n");
    // CANCEL and the ACK of a failure name the INVITE's transaction: same
    // sent-by and branch.
    const QString host = branch == m_branch ? m_viaHost : newToken();
    text += QStringLiteral("Via: SIP/2.0/WSS %1.invalid;branch=z9hG4bK%2\r\n").arg(host, branch);
    text += QStringLiteral("Max-Forwards: 70\r\n");
    text += QStringLiteral("From: <sip:%1@%2>;tag=%3\r\n").arg(m_client.user(), m_domain, m_fromTag);
    text += QStringLiteral("To: ") + to + QStringLiteral("\r\n");
    text += QStringLiteral("Call-ID: ") + m_callID + QStringLiteral("\r\n");
    text += QStringLiteral("CSeq: %1 %2\r\n").arg(cseq).arg(method);
    if (method != QLatin1String("ACK") && method != QLatin1String("CANCEL"))
        text += QStringLiteral("Contact: ") + m_client.contact() + QStringLiteral("\r\n");
    for (const QString &route : routes)
        text += QStringLiteral("Route: ") + route + QStringLiteral("\r\n");
    if (!body.isEmpty())
        text += QStringLiteral("Content-Type: application/sdp\r\n");
    text += QStringLiteral("Content-Length: %1\r\n\r\n").arg(body.toUtf8().size()) + body;
    return text;
}

bool TestCaller::invite(const QString &callee, const std::function<QString(QString)> &rewrite)
{
    newMedia();
    std::optional<QString> offer;
    bool done = false;
    m_media->createOffer([&](std::optional<QString> sdp) { offer = sdp; done = true; });
    if (!testlab::SipClient::waitUntil([&] { return done; }, 5000) || !offer)
        return false;
    bool applied = false;
    done = false;
    m_media->setLocalDescription(MediaSession::SdpType::Offer, *offer, [&](bool ok) { applied = ok; done = true; });
    if (!testlab::SipClient::waitUntil([&] { return done; }, 5000) || !applied || !waitGathered(5000))
        return false;
    inviteWithBody(callee, rewrite ? rewrite(sdpWithCandidates()) : sdpWithCandidates());
    return true;
}

void TestCaller::inviteWithBody(const QString &callee, const QString &body)
{
    m_requestURI = QStringLiteral("sip:%1@%2").arg(callee, m_domain);
    m_callID = newToken();
    m_fromTag = newToken();
    m_branch = newToken();
    m_viaHost = newToken();
    m_remoteTo = QStringLiteral("<%1>").arg(m_requestURI);
    m_remoteTarget.clear();
    m_routeSet.clear();
    m_cseq = 1;
    m_inviteBody = body;
    m_client.send(request(QStringLiteral("INVITE"), m_requestURI, m_cseq, m_branch, m_remoteTo, {}, body));
}

SIPMessage TestCaller::response(int minCode, int timeoutMs)
{
    return m_client.next([this, minCode](const SIPMessage &m) {
        return m.isResponse() && m.method() == QLatin1String("INVITE") && m.statusCode() >= minCode
            && m.header(QStringLiteral("Call-ID")) == m_callID;
    }, timeoutMs);
}

bool TestCaller::acknowledge(const SIPMessage &ok)
{
    m_remoteTo = ok.header(QStringLiteral("To"));
    m_remoteTarget = uri(ok.header(QStringLiteral("Contact")));
    m_routeSet = ok.values(QStringLiteral("Record-Route"));
    std::reverse(m_routeSet.begin(), m_routeSet.end());
    bool applied = false;
    bool done = false;
    if (m_media) {
        m_media->setRemoteDescription(MediaSession::SdpType::Answer, ok.body, [&](bool r) { applied = r; done = true; });
        (void)testlab::SipClient::waitUntil([&] { return done; }, 5000);
    }
    const int cseq = ok.header(QStringLiteral("CSeq")).section(u' ', 0, 0).toInt();
    m_client.send(request(QStringLiteral("ACK"), m_remoteTarget, cseq, newToken(), m_remoteTo, m_routeSet, {}));
    return applied;
}

void TestCaller::acknowledgeFailure(const SIPMessage &failure)
{
    m_client.send(request(QStringLiteral("ACK"), m_requestURI, 1, m_branch, failure.header(QStringLiteral("To")), {}, {}));
}

void TestCaller::cancel()
{
    m_client.send(request(QStringLiteral("CANCEL"), m_requestURI, 1, m_branch, QStringLiteral("<%1>").arg(m_requestURI), {}, {}));
}

void TestCaller::bye()
{
    m_client.send(request(QStringLiteral("BYE"), m_remoteTarget, ++m_cseq, newToken(), m_remoteTo, m_routeSet, {}));
}

SIPMessage TestCaller::reInvite()
{
    const QString branch = newToken();
    const int cseq = ++m_cseq;
    m_client.send(request(QStringLiteral("INVITE"), m_remoteTarget, cseq, branch, m_remoteTo, m_routeSet, m_inviteBody));
    const SIPMessage answer = response(200);
    m_client.send(request(QStringLiteral("ACK"), m_remoteTarget, cseq, branch, m_remoteTo, m_routeSet, {}));
    return answer;
}

SIPMessage TestCaller::reOffer(const std::function<QString(QString)> &rewrite)
{
    if (!m_media)
        return {};
    std::optional<QString> offer;
    bool done = false;
    m_media->createOffer([&](std::optional<QString> sdp) { offer = sdp; done = true; });
    if (!testlab::SipClient::waitUntil([&] { return done; }, 5000) || !offer)
        return {};
    bool applied = false;
    done = false;
    m_media->setLocalDescription(MediaSession::SdpType::Offer, *offer, [&](bool ok) { applied = ok; done = true; });
    if (!testlab::SipClient::waitUntil([&] { return done; }, 5000) || !applied)
        return {};
    const QString body = rewrite ? rewrite(sdpWithCandidates()) : sdpWithCandidates();
    const QString branch = newToken();
    const int cseq = ++m_cseq;
    m_client.send(request(QStringLiteral("INVITE"), m_remoteTarget, cseq, branch, m_remoteTo, m_routeSet, body));
    const SIPMessage answer = m_client.next([&](const SIPMessage &m) {
        return m.isResponse() && m.statusCode() >= 200 && m.header(QStringLiteral("Call-ID")) == m_callID
            && m.header(QStringLiteral("CSeq")) == QStringLiteral("%1 INVITE").arg(cseq);
    }, 10000);
    if (answer.statusCode() >= 200 && answer.statusCode() < 300) {
        done = false;
        m_media->setRemoteDescription(MediaSession::SdpType::Answer, answer.body, [&](bool) { done = true; });
        (void)testlab::SipClient::waitUntil([&] { return done; }, 5000);
    }
    if (answer.statusCode() >= 200)
        m_client.send(request(QStringLiteral("ACK"), m_remoteTarget, cseq, branch, m_remoteTo, m_routeSet, {}));
    return answer;
}

SIPMessage TestCaller::inDialog(const QString &method, const QString &body)
{
    const int cseq = ++m_cseq;
    m_client.send(request(method, m_remoteTarget, cseq, newToken(), m_remoteTo, m_routeSet, body));
    return m_client.next([&](const SIPMessage &m) {
        return m.isResponse() && m.statusCode() >= 200 && m.header(QStringLiteral("Call-ID")) == m_callID
            && m.header(QStringLiteral("CSeq")) == QStringLiteral("%1 %2").arg(cseq).arg(method);
    }, 10000);
}

SIPMessage TestCaller::answerReInvite(int timeoutMs)
{
    const SIPMessage offer = nextReInvite(timeoutMs);
    if (!offer.start.isEmpty())
        answerOffer(offer);
    return offer;
}

SIPMessage TestCaller::nextReInvite(int timeoutMs)
{
    return m_client.next([this](const SIPMessage &m) {
        return !m.isResponse() && m.method() == QLatin1String("INVITE") && m.header(QStringLiteral("Call-ID")) == m_callID;
    }, timeoutMs);
}

void TestCaller::refuse(const SIPMessage &request, int code, const QString &reason)
{
    QString text = m_client.response(request, code, reason, m_fromTag);
    if (code == 401)
        text.replace(QStringLiteral("Content-Length:"),
                     QStringLiteral("WWW-Authenticate: Digest realm=\"127.0.0.1\", nonce=\"%1\", qop=\"auth\"\r\n"
                                    "Content-Length:").arg(newToken()));
    m_client.send(text);
}

void TestCaller::answerOffer(const SIPMessage &offer)
{
    if (!m_media)
        return;
    bool done = false;
    bool ok = false;
    m_media->setRemoteDescription(MediaSession::SdpType::Offer, offer.body, [&](bool r) { ok = r; done = true; });
    (void)testlab::SipClient::waitUntil([&] { return done; }, 5000);
    std::optional<QString> answer;
    if (ok) {
        done = false;
        m_media->createAnswer([&](std::optional<QString> sdp) { answer = sdp; done = true; });
        (void)testlab::SipClient::waitUntil([&] { return done; }, 5000);
    }
    if (answer) {
        done = false;
        m_media->setLocalDescription(MediaSession::SdpType::Answer, *answer, [&](bool) { done = true; });
        (void)testlab::SipClient::waitUntil([&] { return done; }, 5000);
        m_client.send(m_client.response(offer, 200, QStringLiteral("OK"), m_fromTag, sdpWithCandidates()));
    } else {
        m_client.send(m_client.response(offer, 488, QStringLiteral("Not Acceptable Here"), m_fromTag));
    }
}

bool TestCaller::expectBye(int timeoutMs)
{
    const SIPMessage bye = m_client.next([this](const SIPMessage &m) {
        return !m.isResponse() && m.method() == QLatin1String("BYE") && m.header(QStringLiteral("Call-ID")) == m_callID;
    }, timeoutMs);
    if (bye.start.isEmpty())
        return false;
    m_client.send(m_client.response(bye, 200, QStringLiteral("OK"), m_fromTag));
    return true;
}

double TestCaller::receivedEnergy()
{
    return kavira::testcall::receivedEnergy(m_media.get());
}

} // namespace kavira::testcall
