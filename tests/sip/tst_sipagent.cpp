#include "SipPeer.h"

#include "sip/Digest.h"
#include "sip/SIP.h"
#include "tests/support/lab/RecordingAgent.h"

#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <memory>

using namespace kavira;

namespace {

using Events = QList<QPair<QString, QString>>;

const QString authError = QStringLiteral("Dahili kimlik doğrulaması başarısız.");

QString challengeHeader(const QString &nonce)
{
    return QStringLiteral("WWW-Authenticate: Digest realm=\"127.0.0.1\", nonce=\"%1\", qop=\"auth\"\r\n").arg(nonce);
}

// An agent wired to a peer, recording its events; it reconnects quickly
// unless the test chose a delay.
struct Agent : testlab::RecordingAgent {
    explicit Agent(const QString &url, SIP::Options options = {}, const QString &user = QStringLiteral("2001"))
        : RecordingAgent(credentials(url, user), shortened(std::move(options)))
    {
    }

    static QJsonObject credentials(const QString &url, const QString &user)
    {
        return QJsonObject{
            {QStringLiteral("sip_username"), user},
            {QStringLiteral("sip_domain"), QStringLiteral("127.0.0.1")},
            {QStringLiteral("sip_password"), QStringLiteral("pw")},
            {QStringLiteral("websocket_url"), url},
        };
    }

    static SIP::Options shortened(SIP::Options options)
    {
        options.reconnectMs = options.reconnectMs == 4000 ? 200 : options.reconnectMs;
        return options;
    }
};

// Connects the agent and answers its first REGISTER with 200.
bool registerAgent(Agent &agent, SipPeer &peer)
{
    agent.sip->connect();
    const QString reg = peer.next();
    if (reg.isEmpty())
        return false;
    peer.send(SipPeer::reply(reg, 200, QStringLiteral("OK")));
    return agent.waitFor(QStringLiteral("ready"));
}

QStringList lines(const QString &text)
{
    return text.split(QStringLiteral("\r\n"));
}

const QString options = QStringLiteral(
    "OPTIONS sip:2001@x.invalid;transport=ws SIP/2.0\r\n"
    "Via: SIP/2.0/WSS 127.0.0.1:5066;branch=z9hG4bKa\r\n"
    "Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bKb\r\n"
    "From: <sip:santral@127.0.0.1>;tag=f1\r\n"
    "To: <sip:2001@127.0.0.1>\r\n"
    "Call-ID: opt-1\r\n"
    "CSeq: 5 OPTIONS\r\n"
    "Record-Route: <sip:127.0.0.1:5066;transport=ws;lr>\r\n"
    "Record-Route: <sip:127.0.0.1;lr>\r\n"
    "Content-Length: 0\r\n\r\n");

QString invite(const QString &callID, int cseq = 1)
{
    return QStringLiteral(
               "INVITE sip:2001@x.invalid;transport=ws SIP/2.0\r\n"
               "Via: SIP/2.0/WSS 127.0.0.1;branch=z9hG4bK%1%2\r\n"
               "From: \"Musteri\" <sip:05321234567@127.0.0.1>;tag=caller\r\n"
               "To: <sip:2001@127.0.0.1>\r\n"
               "Call-ID: %1\r\n"
               "CSeq: %2 INVITE\r\n"
               "Contact: <sip:05321234567@127.0.0.1:5066;transport=ws>\r\n"
               "Record-Route: <sip:127.0.0.1;lr>\r\n"
               "Content-Type: application/sdp\r\n"
               "Content-Length: 4\r\n\r\nv=0\n")
        .arg(callID)
        .arg(cseq);
}

QString request(const QString &method, const QString &callID)
{
    return QStringLiteral("%1 sip:2001@x.invalid SIP/2.0\r\nVia: SIP/2.0/WSS h;branch=z9hG4bK%2\r\n"
                          "From: <sip:05321234567@127.0.0.1>;tag=caller\r\nTo: <sip:2001@127.0.0.1>\r\n"
                          "Call-ID: %2\r\nCSeq: 1 %1\r\nContent-Length: 0\r\n\r\n")
        .arg(method, callID);
}

} // namespace

class TestSIPAgent : public QObject {
    Q_OBJECT

private slots:
    void registerWithChallenge()
    {
        SipPeer peer;
        Agent agent(peer.url());
        agent.sip->connect();
        QCOMPARE(agent.names(), QStringList{"registering"});

        const QString first = peer.next();
        QCOMPARE(peer.subprotocol, QStringLiteral("sip"));
        const QStringList l = lines(first);
        QCOMPARE(l.size(), 13);
        QCOMPARE(l[0], QStringLiteral("REGISTER sip:127.0.0.1 SIP/2.0"));
        QVERIFY2(QRegularExpression(QStringLiteral("^Via: SIP/2.0/WSS [0-9A-F]{32}\\.invalid;branch=z9hG4bK[0-9A-F]{32}$")).match(l[1]).hasMatch(), qPrintable(l[1]));
        QCOMPARE(l[2], QStringLiteral("Max-Forwards: 70"));
        QVERIFY2(QRegularExpression(QStringLiteral("^From: <sip:2001@127.0.0.1>;tag=[0-9A-F]{32}$")).match(l[3]).hasMatch(), qPrintable(l[3]));
        QCOMPARE(l[4], QStringLiteral("To: <sip:2001@127.0.0.1>"));
        QVERIFY(QRegularExpression(QStringLiteral("^Call-ID: [0-9A-F]{32}$")).match(l[5]).hasMatch());
        QCOMPARE(l[6], QStringLiteral("CSeq: 1 REGISTER"));
        QVERIFY2(QRegularExpression(QStringLiteral(
                     "^Contact: <sip:2001@[0-9A-F]{12}\\.invalid;transport=ws>;reg-id=1;\\+sip\\.instance=\"<urn:uuid:"
                     "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[0-9A-F]{4}-[0-9A-F]{12}>\"$"))
                     .match(l[7]).hasMatch(), qPrintable(l[7]));
        QCOMPARE(l[8], QStringLiteral("Expires: 300"));
        QCOMPARE(l[9], QStringLiteral("Supported: outbound, path"));
        QCOMPARE(l[10], QStringLiteral("Content-Length: 0"));
        QCOMPARE(l[11], QString());
        QCOMPARE(l[12], QString());

        peer.send(SipPeer::reply(first, 401, QStringLiteral("Unauthorized"), challengeHeader(QStringLiteral("n1"))));
        const QString second = peer.next();
        const QStringList m = lines(second);
        QCOMPARE(m.size(), 14);
        QCOMPARE(m[6], QStringLiteral("CSeq: 2 REGISTER"));
        for (int i : {0, 2, 3, 4, 5, 7, 8, 9})
            QCOMPARE(m[i], l[i]);
        QVERIFY(m[1] != l[1]); // a new Via branch
        QVERIFY2(m[10].startsWith(QLatin1String("Authorization: Digest username=\"2001\", realm=\"127.0.0.1\", nonce=\"n1\", uri=\"sip:127.0.0.1\", response=\"")), qPrintable(m[10]));
        QVERIFY(m[10].contains(QLatin1String("qop=auth, nc=00000001, cnonce=\"")));
        QCOMPARE(m[11], QStringLiteral("Content-Length: 0"));

        // The answer is right for the password.
        const QString cnonce = firstGroup(QStringLiteral("cnonce=\"([^\"]+)\""), m[10]);
        const QString expected = digest(QStringLiteral("Digest realm=\"127.0.0.1\", nonce=\"n1\", qop=\"auth\""), QStringLiteral("REGISTER"),
                                        QStringLiteral("sip:127.0.0.1"), QStringLiteral("2001"), QStringLiteral("pw"), cnonce);
        QCOMPARE(m[10], QStringLiteral("Authorization: ") + expected);

        QVERIFY(!agent.sip->isRegistered());
        peer.send(SipPeer::reply(second, 200, QStringLiteral("OK")));
        QVERIFY(agent.waitFor(QStringLiteral("ready")));
        QVERIFY(agent.sip->isRegistered());
        QCOMPARE(agent.events, (Events{{"registering", ""}, {"ready", ""}}));
    }

    // Each row: the responses the peer gives to successive REGISTERs, the events
    // that follow "registering", and how many REGISTERs the agent sent in all.
    void registerResponses_data()
    {
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<Events>("events");
        QTest::addColumn<int>("registers");

        QTest::newRow("403") << QStringList{"403 Forbidden"}
                             << Events{{"error", "Dahili bağlantısı kurulamadı (403)."}} << 1;
        QTest::newRow("407 is not answered") << QStringList{"407 Proxy Authentication Required"}
                                             << Events{{"error", "Dahili bağlantısı kurulamadı (407)."}} << 1;
        QTest::newRow("302") << QStringList{"302 Moved"} << Events{{"error", "Dahili bağlantısı kurulamadı (302)."}} << 1;
        QTest::newRow("provisional") << QStringList{"100 Trying"} << Events{} << 1;
        QTest::newRow("202 counts as success") << QStringList{"202 Accepted"} << Events{{"ready", ""}} << 1;
        QTest::newRow("repeated nonce") << QStringList{"401 n1", "401 n1"} << Events{{"error", authError}} << 2;
        QTest::newRow("new nonce then success") << QStringList{"401 n1", "401 n2", "200 OK"} << Events{{"ready", ""}} << 3;
        QTest::newRow("ever new nonces") << QStringList{"401 n1", "401 n2", "401 n3", "401 n4"} << Events{{"error", authError}} << 3;
        QTest::newRow("challenges without a nonce") << QStringList{"401 -", "401 -", "401 -", "401 -"}
                                                    << Events{{"error", authError}} << 2;
    }

    void registerResponses()
    {
        QFETCH(QStringList, answers);
        QFETCH(Events, events);
        QFETCH(int, registers);

        SipPeer peer;
        Agent agent(peer.url());
        agent.sip->connect();
        int sent = 0;
        for (const QString &answer : std::as_const(answers)) {
            const QString reg = peer.next(sent == 0 ? 5000 : 1000);
            if (reg.isEmpty())
                break;
            ++sent;
            const QString code = answer.section(u' ', 0, 0);
            const QString rest = answer.section(u' ', 1);
            if (code == QLatin1String("401"))
                peer.send(SipPeer::reply(reg, 401, QStringLiteral("Unauthorized"),
                                         rest == QLatin1String("-") ? QStringLiteral("WWW-Authenticate: Digest realm=\"x\"\r\n") : challengeHeader(rest)));
            else
                peer.send(SipPeer::reply(reg, code.toInt(), rest));
        }
        QVERIFY(peer.quiet());
        QCOMPARE(sent, registers);
        QCOMPARE(agent.events.mid(1), events);
    }

    void refreshEveryInterval()
    {
        SipPeer peer;
        SIP::Options options;
        options.refreshMs = 300;
        Agent agent(peer.url(), options);
        agent.sip->connect();
        QString reg = peer.next();
        peer.send(SipPeer::reply(reg, 401, QStringLiteral("Unauthorized"), challengeHeader(QStringLiteral("n1"))));
        reg = peer.next();
        peer.send(SipPeer::reply(reg, 200, QStringLiteral("OK")));
        for (int cseq = 3; cseq <= 4; ++cseq) {
            reg = peer.next();
            QVERIFY(reg.contains(QStringLiteral("CSeq: %1 REGISTER\r\n").arg(cseq)));
            QVERIFY(reg.contains(QLatin1String("Authorization: Digest ")));
            peer.send(SipPeer::reply(reg, 200, QStringLiteral("OK")));
        }
        QTRY_COMPARE(agent.names(), (QStringList{"registering", "ready", "ready", "ready"}));
        agent.sip->close();
    }

    void keepAliveAndBlankFrames()
    {
        SipPeer peer;
        Agent agent(peer.url());
        QVERIFY(registerAgent(agent, peer));
        peer.send(QStringLiteral("\r\n\r\n"));
        QCOMPARE(peer.next(), QStringLiteral("\r\n"));
        peer.send(QStringLiteral("\r\n"));
        peer.send(QStringLiteral("   \t "));
        peer.send(QStringLiteral("\r\n\r\n\r\n"));
        peer.client->sendBinaryMessage(options.toUtf8());
        // Nothing above is answered: the next frame is the answer to this.
        peer.send(options);
        QVERIFY(peer.next().startsWith(QLatin1String("SIP/2.0 200 OK\r\n")));
        QVERIFY(peer.quiet());
    }

    // Each row: a frame the peer sends and the start line of the agent's answer
    // (empty: no answer).
    void routing_data()
    {
        QTest::addColumn<QString>("frame");
        QTest::addColumn<QString>("answer");
        QTest::newRow("OPTIONS") << options << "SIP/2.0 200 OK";
        QTest::newRow("NOTIFY") << request("NOTIFY", "n-1") << "SIP/2.0 200 OK";
        QTest::newRow("MESSAGE") << request("MESSAGE", "m-1") << "SIP/2.0 405 Method Not Allowed";
        QTest::newRow("lower-case method") << request("options", "o-1") << "SIP/2.0 405 Method Not Allowed";
        QTest::newRow("not SIP at all") << "hello world" << "SIP/2.0 405 Method Not Allowed";
        QTest::newRow("lower-case version") << "sip/2.0 200 OK\r\nCSeq: 1 REGISTER\r\n\r\n" << "SIP/2.0 405 Method Not Allowed";
        QTest::newRow("frame without CRLF") << "INFO" << "SIP/2.0 405 Method Not Allowed";
        QTest::newRow("BYE of no call") << request("BYE", "b-1") << "SIP/2.0 200 OK";
        QTest::newRow("CANCEL of no call") << request("CANCEL", "c-1") << "SIP/2.0 200 OK";
        QTest::newRow("ACK of no call") << request("ACK", "a-1") << "";
        QTest::newRow("BYE response") << "SIP/2.0 200 OK\r\nCSeq: 3 BYE\r\nCall-ID: x\r\n\r\n" << "";
        QTest::newRow("INVITE response, no call") << "SIP/2.0 180 Ringing\r\nCSeq: 3 INVITE\r\nCall-ID: x\r\n\r\n" << "";
        QTest::newRow("register response, lower-case method") << "SIP/2.0 403 Forbidden\r\nCSeq: 7 register\r\n\r\n" << "";
        QTest::newRow("status line without code") << "SIP/2.0\r\nCSeq: 2 REGISTER\r\n\r\n" << "";
        QTest::newRow("CSeq without method") << "SIP/2.0 500 X\r\nCSeq: 2\r\n\r\n" << "";
    }

    void routing()
    {
        QFETCH(QString, frame);
        QFETCH(QString, answer);
        SipPeer peer;
        Agent agent(peer.url());
        QVERIFY(registerAgent(agent, peer));
        peer.send(frame);
        if (answer.isEmpty()) {
            QVERIFY(peer.quiet());
        } else {
            QCOMPARE(lines(peer.next()).first(), answer);
            QVERIFY(peer.quiet(100));
        }
        QCOMPARE(agent.names(), (QStringList{"registering", "ready"}));
    }

    void responseLayout()
    {
        SipPeer peer;
        Agent agent(peer.url());
        QVERIFY(registerAgent(agent, peer));
        peer.send(options);
        const QStringList l = lines(peer.next());
        QCOMPARE(l.size(), 13);
        QCOMPARE(l[0], QStringLiteral("SIP/2.0 200 OK"));
        QCOMPARE(l[1], QStringLiteral("Via: SIP/2.0/WSS 127.0.0.1:5066;branch=z9hG4bKa"));
        QCOMPARE(l[2], QStringLiteral("Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bKb"));
        QCOMPARE(l[3], QStringLiteral("From: <sip:santral@127.0.0.1>;tag=f1"));
        // No call yet: the agent's own tag, never an empty one.
        QVERIFY2(QRegularExpression(QStringLiteral("^To: <sip:2001@127.0.0.1>;tag=[0-9A-F]{32}$")).match(l[4]).hasMatch(), qPrintable(l[4]));
        QCOMPARE(l[5], QStringLiteral("Call-ID: opt-1"));
        QCOMPARE(l[6], QStringLiteral("CSeq: 5 OPTIONS"));
        QVERIFY(l[7].startsWith(QLatin1String("Contact: <sip:2001@")));
        QCOMPARE(l[8], QStringLiteral("Record-Route: <sip:127.0.0.1:5066;transport=ws;lr>"));
        QCOMPARE(l[9], QStringLiteral("Record-Route: <sip:127.0.0.1;lr>"));
        QCOMPARE(l[10], QStringLiteral("Content-Length: 0"));
        QCOMPARE(l[11], QString());
        QCOMPARE(l[12], QString());
    }

    void builders()
    {
        Agent agent(QString{});
        const auto request = SIPMessage::parse(invite(QStringLiteral("call-1")));
        const QString trying = agent.sip->buildResponse(request, 100, QStringLiteral("Trying"), QString());
        QVERIFY(trying.contains(QLatin1String("\r\nTo: <sip:2001@127.0.0.1>\r\n")));
        const QString ok = agent.sip->buildResponse(request, 200, QStringLiteral("OK"), QStringLiteral("v=0\r\nş=1\r\n"));
        QVERIFY(ok.contains(QStringLiteral("\r\nRecord-Route: <sip:127.0.0.1;lr>\r\nContent-Type: application/sdp\r\nContent-Length: 11\r\n\r\nv=0\r\nş=1\r\n")));
        const auto tagged = SIPMessage::parse(QStringLiteral("BYE x SIP/2.0\r\nTo: <sip:a@b>;tag=abc\r\n\r\n"));
        QVERIFY(agent.sip->buildResponse(tagged, 200, QStringLiteral("OK"), QString()).contains(QLatin1String("\r\nTo: <sip:a@b>;tag=abc\r\n")));

        // One counter for REGISTER and in-dialog requests; ACK leaves it alone.
        const QString first = agent.sip->buildRequest(QStringLiteral("INFO"), QString(), QStringLiteral("X-A: 1\r\n"));
        const QString ack = agent.sip->buildAck(9);
        const QString second = agent.sip->buildRequest(QStringLiteral("BYE"), QString(), QString());
        QVERIFY(first.contains(QLatin1String("\r\nCSeq: 1 INFO\r\n")));
        QVERIFY(first.endsWith(QLatin1String("X-A: 1\r\nContent-Length: 0\r\n\r\n")));
        QVERIFY(ack.contains(QLatin1String("\r\nCSeq: 9 ACK\r\n")));
        QVERIFY(!ack.contains(QLatin1String("Contact:")));
        QVERIFY(ack.endsWith(QLatin1String("\r\nContent-Length: 0\r\n\r\n")));
        QVERIFY(second.contains(QLatin1String("\r\nCSeq: 2 BYE\r\n")));
    }

    void incomingCallWithoutMedia()
    {
        SipPeer peer;
        Agent agent(peer.url());
        QVERIFY(registerAgent(agent, peer));
        peer.send(invite(QStringLiteral("call-1")));
        const QString trying = peer.next();
        const QString ringing = peer.next();
        QVERIFY(trying.startsWith(QLatin1String("SIP/2.0 100 Trying\r\n")));
        QVERIFY(trying.contains(QLatin1String("\r\nTo: <sip:2001@127.0.0.1>\r\n")));
        QVERIFY(ringing.startsWith(QLatin1String("SIP/2.0 180 Ringing\r\n")));
        const QString toTag = firstGroup(QStringLiteral("\r\nTo: <sip:2001@127.0.0.1>;tag=([0-9A-F]{32})\r\n"), ringing);
        QVERIFY(!toTag.isEmpty());
        QVERIFY(agent.waitFor(QStringLiteral("ringing")));
        QCOMPARE(agent.events.last().second, QStringLiteral("05321234567"));
        QVERIFY(agent.sip->hasInvite());

        peer.send(invite(QStringLiteral("call-1")));
        QCOMPARE(peer.next(), ringing);
        peer.send(invite(QStringLiteral("call-1"), 2));
        QVERIFY(peer.next().startsWith(QLatin1String("SIP/2.0 488 Not Acceptable Here\r\n")));
        peer.send(invite(QStringLiteral("call-2")));
        QVERIFY(peer.next().startsWith(QLatin1String("SIP/2.0 486 Busy Here\r\n")));
        QVERIFY(agent.sip->hasInvite());

        peer.send(request(QStringLiteral("CANCEL"), QStringLiteral("call-1")));
        QVERIFY(peer.next().startsWith(QLatin1String("SIP/2.0 200 OK\r\n")));
        const QString terminated = peer.next();
        QVERIFY(terminated.startsWith(QLatin1String("SIP/2.0 487 Request Terminated\r\n")));
        QVERIFY(terminated.contains(QStringLiteral(";tag=") + toTag));
        QVERIFY(agent.waitFor(QStringLiteral("missed")));
        QVERIFY(!agent.sip->hasInvite());

        peer.send(invite(QStringLiteral("call-3")));
        peer.next();
        peer.next();
        agent.sip->hangUp();
        QVERIFY(peer.next().startsWith(QLatin1String("SIP/2.0 486 Busy Here\r\n")));
        QCOMPARE(agent.events.last(), (QPair<QString, QString>{"rejected", "05321234567"}));
        QCOMPARE(agent.names(), (QStringList{"registering", "ready", "ringing", "missed", "ringing", "rejected"}));
    }

    void reconnectAfterLoss()
    {
        SipPeer peer;
        Agent agent(peer.url());
        QVERIFY(registerAgent(agent, peer));
        peer.send(invite(QStringLiteral("call-1")));
        QVERIFY(agent.waitFor(QStringLiteral("ringing")));
        peer.next();
        peer.next();
        peer.client->close();
        QVERIFY(agent.waitFor(QStringLiteral("offline")));
        QVERIFY(!agent.sip->isRegistered());
        QVERIFY(!agent.sip->hasSocket());
        QCOMPARE(agent.names(), (QStringList{"registering", "ready", "ringing", "failed", "offline"}));
        QCOMPARE(agent.events[3].second, QStringLiteral("05321234567"));

        const QString reg = peer.next();
        QCOMPARE(peer.connections, 2);
        QVERIFY(reg.contains(QLatin1String("\r\nCSeq: 2 REGISTER\r\n")));
        peer.send(SipPeer::reply(reg, 200, QStringLiteral("OK")));
        QTRY_COMPARE(agent.names().mid(5), (QStringList{"registering", "ready"}));
    }

    void reconnectWithoutLimit()
    {
        SipPeer peer;
        Agent agent(peer.url());
        QVERIFY(registerAgent(agent, peer));
        peer.server.close();
        peer.client->close();
        QVERIFY(QTest::qWaitFor([&] { return agent.names().count(QStringLiteral("registering")) >= 4; }, 5000));
        const QStringList tail = agent.names().mid(2, 6);
        QCOMPARE(tail, (QStringList{"offline", "registering", "offline", "registering", "offline", "registering"}));
        agent.sip->close();
        const int count = agent.events.size();
        QTest::qWait(500);
        QCOMPARE(agent.events.size(), count);
    }

    void closeUnregisters()
    {
        SipPeer peer;
        Agent agent(peer.url());
        QVERIFY(registerAgent(agent, peer));
        agent.sip->close();
        QVERIFY(agent.sip->isClosed());
        QVERIFY(!agent.sip->hasSocket());
        const QString reg = peer.next();
        QVERIFY(reg.contains(QLatin1String("\r\nCSeq: 2 REGISTER\r\n")));
        QVERIFY(reg.contains(QLatin1String("\r\nExpires: 0\r\n")));
        QTRY_COMPARE(peer.disconnections, 1);
        QCOMPARE(peer.closeCode, int(QWebSocketProtocol::CloseCodeNormal));
        QTest::qWait(500);
        QCOMPARE(peer.connections, 1);
        QCOMPARE(agent.names(), (QStringList{"registering", "ready"}));
        agent.sip->connect();
        QVERIFY(peer.quiet());
        QCOMPARE(agent.names(), (QStringList{"registering", "ready"}));
    }

    void closeEndsRingingCall()
    {
        SipPeer peer;
        Agent agent(peer.url());
        QVERIFY(registerAgent(agent, peer));
        peer.send(invite(QStringLiteral("call-1")));
        QVERIFY(agent.waitFor(QStringLiteral("ringing")));
        peer.next();
        peer.next();
        agent.sip->close();
        QVERIFY(peer.next().startsWith(QLatin1String("SIP/2.0 486 Busy Here\r\n")));
        QVERIFY(peer.next().contains(QLatin1String("\r\nExpires: 0\r\n")));
        QCOMPARE(agent.names(), (QStringList{"registering", "ready", "ringing", "rejected"}));
    }

    void distinctIdentities()
    {
        SipPeer peer;
        Agent a(peer.url());
        Agent b(peer.url());
        a.sip->connect();
        const QString first = peer.next();
        b.sip->connect();
        const QString second = peer.next();
        for (const char *pattern : {"tag=([0-9A-F]+)", "Call-ID: (\\S+)", "@([0-9A-F]{12})\\.invalid", "urn:uuid:([0-9A-F-]+)"}) {
            const QString x = firstGroup(QLatin1String(pattern), first);
            const QString y = firstGroup(QLatin1String(pattern), second);
            QVERIFY2(!x.isEmpty() && x != y, pattern);
        }
    }

    void unusableURL_data()
    {
        QTest::addColumn<QJsonValue>("url");
        QTest::newRow("missing") << QJsonValue();
        QTest::newRow("not a string") << QJsonValue(5);
        QTest::newRow("empty") << QJsonValue(QString());
        QTest::newRow("not a URL") << QJsonValue(QStringLiteral("::nonsense::"));
    }

    void unusableURL()
    {
        QFETCH(QJsonValue, url);
        QJsonObject credentials{{QStringLiteral("sip_username"), 5}, {QStringLiteral("sip_domain"), QStringLiteral("127.0.0.1")}};
        if (!url.isUndefined())
            credentials.insert(QStringLiteral("websocket_url"), url);
        int events = 0;
        SIP agent(credentials, [&](const QString &, const QString &) { ++events; });
        agent.connect();
        QVERIFY(!agent.hasSocket());
        QTest::qWait(50);
        QCOMPARE(events, 0);
        // A user name of the wrong type counts as empty.
        QVERIFY(agent.buildResponse(SIPMessage{}, 200, QStringLiteral("OK"), {}).contains(QLatin1String("Contact: <sip:@")));
    }

    // The owner may drop the agent from inside its callback.
    void destroyedInsideCallback_data()
    {
        QTest::addColumn<QString>("when");
        QTest::newRow("registering") << "registering";
        QTest::newRow("ready") << "ready";
        QTest::newRow("ringing") << "ringing";
        QTest::newRow("offline") << "offline";
    }

    void destroyedInsideCallback()
    {
        QFETCH(QString, when);
        SipPeer peer;
        const QJsonObject credentials{{QStringLiteral("sip_username"), QStringLiteral("2001")},
                                      {QStringLiteral("sip_domain"), QStringLiteral("127.0.0.1")},
                                      {QStringLiteral("websocket_url"), peer.url()}};
        QPointer<SIP> agent;
        agent = new SIP(credentials, [&](const QString &name, const QString &) {
            if (name == when)
                delete agent.data();
        });
        agent->connect();
        if (agent) {
            const QString reg = peer.next();
            peer.send(SipPeer::reply(reg, 200, QStringLiteral("OK")));
            QTest::qWait(100);
        }
        if (agent) {
            peer.send(invite(QStringLiteral("c")));
            QTest::qWait(100);
        }
        if (agent) {
            peer.client->close();
            QTest::qWait(300);
        }
        QVERIFY(agent.isNull());
    }
};

QTEST_GUILESS_MAIN(TestSIPAgent)
#include "tst_sipagent.moc"
