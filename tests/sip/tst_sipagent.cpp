/*
 * Runs a SIP agent against a local WebSocket peer and checks both sides of its behaviour: the
 * frames it puts on the wire and the events it reports to its owner. A typical test builds the
 * peer, points an agent at its URL, gets it registered, then alternates between sending a frame
 * and reading the agent's next one. Frames are read in the order they were sent, so a test has to
 * consume the expected ones, such as 100 and 180 after an INVITE, before it can see a later
 * answer. Silence is checked too, by waiting for a while and finding that nothing came. The event
 * list is compared as a whole where possible, so an extra or repeated event fails the test just as
 * a missing one does.
 */
#include "SipPeer.h"

#include "sip/Digest.h"
#include "sip/SIP.h"
#include "tests/support/lab/RecordingAgent.h"

#include <QFile>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace kavira;

namespace {

using Events = QList<QPair<QString, QString>>;

// Compared word for word with the text of the agent's error event, so a change of wording there
// has to be made here as well.
const QString authError = QStringLiteral("Dahili kimlik doğrulaması başarısız.");

// A whole header line with its CRLF, because it is spliced between the other headers of a reply.
// Only the nonce varies; registerWithChallenge repeats the realm and qop when it computes the
// expected digest, so the two must change together.
QString challengeHeader(const QString &nonce)
{
    return QStringLiteral("WWW-Authenticate: Digest realm=\"127.0.0.1\", nonce=\"%1\", qop=\"auth\"\r\n").arg(nonce);
}

// An agent wired to a peer, recording its events; it reconnects quickly
// unless the test chose a delay.
struct Agent : testlab::RecordingAgent {
    // Takes its options by value and moves them through shortened(), so a test can pass nothing
    // and still get the short reconnect delay.
    explicit Agent(const QString &url, SIP::Options options = {}, const QString &user = QStringLiteral("2001"))
        : RecordingAgent(credentials(url, user), shortened(std::move(options)))
    {
    }

    // The user and domain given here reappear in the From, To and Contact lines that the tests
    // expect, and the password "pw" is the one the expected digest is computed with.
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
        // The value 4000 is taken to mean that the test chose no delay, so a test that passes 4000
        // itself also gets 200. Any other value is kept: 100 stays 100.
        options.reconnectMs = options.reconnectMs == 4000 ? 200 : options.reconnectMs;
        return options;
    }
};

// Connects the agent and answers its first REGISTER with 200.
bool registerAgent(Agent &agent, SipPeer &peer)
{
    // Skips the challenge: the peer accepts the REGISTER without asking for credentials. This uses
    // up CSeq 1 and takes that frame out of the peer's queue, which is why later tests expect the
    // next REGISTER to carry CSeq 2.
    agent.sip->connect();
    const QString reg = peer.next();
    // An empty string means no frame arrived in time. Returning false makes the caller's QVERIFY
    // fail at the registration step and not at some later comparison.
    if (reg.isEmpty())
        return false;
    peer.send(SipPeer::reply(reg, 200, QStringLiteral("OK")));
    return agent.waitFor(QStringLiteral("ready"));
}

// The blank line that ends a message shows up as two empty entries: "A\r\n\r\n" gives "A", "" and
// "". The expected sizes in the tests include these two.
QStringList lines(const QString &text)
{
    return text.split(QStringLiteral("\r\n"));
}

// Two Via and two Record-Route lines let responseLayout check that repeated headers are all copied
// and keep their order. The To line has no tag, so the agent has to add its own.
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

// The branch is made of the Call-ID and the number, so equal arguments give an identical text,
// which is how the tests retransmit an INVITE. Calling it with "call-1" and 2 gives branch
// z9hG4bKcall-12 and CSeq 2: a new request inside the same call. The Content-Length of 4 counts
// the body "v=0\n" and must follow any change to it.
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

// The CSeq number is fixed at 1, the default of invite(), so a CANCEL built here matches that
// INVITE by Call-ID and number. The branches differ, z9hG4bKcall-1 here against z9hG4bKcall-11
// there, so the tests that cancel a call rely on the agent not comparing them.
QString request(const QString &method, const QString &callID)
{
    return QStringLiteral("%1 sip:2001@x.invalid SIP/2.0\r\nVia: SIP/2.0/WSS h;branch=z9hG4bK%2\r\n"
                          "From: <sip:05321234567@127.0.0.1>;tag=caller\r\nTo: <sip:2001@127.0.0.1>\r\n"
                          "Call-ID: %2\r\nCSeq: 1 %1\r\nContent-Length: 0\r\n\r\n")
        .arg(method, callID);
}

} // namespace

// QTest runs each private slot as a test and first calls the slot of the same name ending in
// _data, if there is one, to fill the rows that QFETCH reads. No state is kept between tests.
// Where the peer and the agent are both locals, the peer is declared first, so the agent is
// destroyed while its other end still exists.
class TestSIPAgent : public QObject {
    Q_OBJECT

private slots:
    // Follows one registration from the first REGISTER through the 401 to the 200. Lines are
    // checked by index, so the order of the headers is part of what is tested.
    void registerWithChallenge()
    {
        SipPeer peer;
        Agent agent(peer.url());
        agent.sip->connect();
        // Checked before any event loop has run, so "registering" has to be reported from inside
        // connect() itself.
        QCOMPARE(agent.names(), QStringList{"registering"});

        const QString first = peer.next();
        QCOMPARE(peer.subprotocol, QStringLiteral("sip"));
        const QStringList l = lines(first);
        // One start line, ten headers and the two empty entries from the closing blank line.
        QCOMPARE(l.size(), 13);
        QCOMPARE(l[0], QStringLiteral("REGISTER sip:127.0.0.1 SIP/2.0"));
        // The host and branch are random, so only their shape can be checked. The line itself is
        // passed as the message, since a failed match would otherwise not show what was sent.
        QVERIFY2(QRegularExpression(QStringLiteral("^Via: SIP/2.0/WSS [0-9A-F]{32}\\.invalid;branch=z9hG4bK[0-9A-F]{32}$")).match(l[1]).hasMatch(), qPrintable(l[1]));
        QCOMPARE(l[2], QStringLiteral("Max-Forwards: 70"));
        QVERIFY2(QRegularExpression(QStringLiteral("^From: <sip:2001@127.0.0.1>;tag=[0-9A-F]{32}$")).match(l[3]).hasMatch(), qPrintable(l[3]));
        QCOMPARE(l[4], QStringLiteral("To: <sip:2001@127.0.0.1>"));
        QVERIFY(QRegularExpression(QStringLiteral("^Call-ID: [0-9A-F]{32}$")).match(l[5]).hasMatch());
        QCOMPARE(l[6], QStringLiteral("CSeq: 1 REGISTER"));
        // The third group of the instance id has to start with 4, which marks a version 4 (random)
        // UUID. The host in the Contact is 12 hex digits long, unlike the 32 in the Via.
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
        // One more than before: the Authorization line comes in at index 10 and pushes
        // Content-Length to 11.
        QCOMPARE(m.size(), 14);
        QCOMPARE(m[6], QStringLiteral("CSeq: 2 REGISTER"));
        // The retry belongs to the same registration, so the From tag, Call-ID and Contact stay as
        // they were. Index 1 (Via) and index 6 (CSeq) are left out because those two must change.
        for (int i : {0, 2, 3, 4, 5, 7, 8, 9})
            QCOMPARE(m[i], l[i]);
        QVERIFY(m[1] != l[1]); // a new Via branch
        QVERIFY2(m[10].startsWith(QLatin1String("Authorization: Digest username=\"2001\", realm=\"127.0.0.1\", nonce=\"n1\", uri=\"sip:127.0.0.1\", response=\"")), qPrintable(m[10]));
        // The count is 1 because this is the first request to use nonce n1.
        QVERIFY(m[10].contains(QLatin1String("qop=auth, nc=00000001, cnonce=\"")));
        QCOMPARE(m[11], QStringLiteral("Content-Length: 0"));

        // The answer is right for the password.
        const QString cnonce = firstGroup(QStringLiteral("cnonce=\"([^\"]+)\""), m[10]);
        // The cnonce is the agent's own choice, so it is read out of the header and fed into the
        // same calculation. With that, the whole Authorization line can be compared, not just its
        // parts.
        const QString expected = digest(QStringLiteral("Digest realm=\"127.0.0.1\", nonce=\"n1\", qop=\"auth\""), QStringLiteral("REGISTER"),
                                        QStringLiteral("sip:127.0.0.1"), QStringLiteral("2001"), QStringLiteral("pw"), cnonce);
        QCOMPARE(m[10], QStringLiteral("Authorization: ") + expected);

        // Answering the challenge is not enough to count as registered; that takes the 200 sent
        // next.
        QVERIFY(!agent.sip->isRegistered());
        peer.send(SipPeer::reply(second, 200, QStringLiteral("OK")));
        QVERIFY(agent.waitFor(QStringLiteral("ready")));
        QVERIFY(agent.sip->isRegistered());
        // The challenge leaves no trace in the events. The extra parentheses are needed because
        // the preprocessor would otherwise split the macro's argument at the commas inside the
        // braces.
        QCOMPARE(agent.events, (Events{{"registering", ""}, {"ready", ""}}));
    }

    // Each row: the responses the peer gives to successive REGISTERs, the events
    // that follow "registering", and how many REGISTERs the agent sent in all.
    void registerResponses_data()
    {
        // An answer is a status code, a space and the reason. For 401 the second part is the nonce
        // to offer instead, so "401 n1" challenges with n1, and "401 -" sends a challenge that has
        // no nonce at all.
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<Events>("events");
        QTest::addColumn<int>("registers");

        // A final answer other than success or 401 ends the attempt at once, with the status code
        // put into the error text.
        QTest::newRow("403") << QStringList{"403 Forbidden"}
                             << Events{{"error", "Dahili bağlantısı kurulamadı (403)."}} << 1;
        QTest::newRow("407 is not answered") << QStringList{"407 Proxy Authentication Required"}
                                             << Events{{"error", "Dahili bağlantısı kurulamadı (407)."}} << 1;
        QTest::newRow("302") << QStringList{"302 Moved"} << Events{{"error", "Dahili bağlantısı kurulamadı (302)."}} << 1;
        QTest::newRow("provisional") << QStringList{"100 Trying"} << Events{} << 1;
        QTest::newRow("202 counts as success") << QStringList{"202 Accepted"} << Events{{"ready", ""}} << 1;
        // The same nonce coming back means the credentials were refused, so the agent gives up
        // after the second REGISTER.
        QTest::newRow("repeated nonce") << QStringList{"401 n1", "401 n1"} << Events{{"error", authError}} << 2;
        QTest::newRow("new nonce then success") << QStringList{"401 n1", "401 n2", "200 OK"} << Events{{"ready", ""}} << 3;
        // The agent goes along with a changed nonce only so far: n1 and n2 are each answered with
        // a new REGISTER, and n3 ends in the error. The fourth answer is never used.
        QTest::newRow("ever new nonces") << QStringList{"401 n1", "401 n2", "401 n3", "401 n4"} << Events{{"error", authError}} << 3;
        // The first challenge still draws a second REGISTER. The next one brings nothing new, so
        // it is treated like a repeated nonce.
        QTest::newRow("challenges without a nonce") << QStringList{"401 -", "401 -", "401 -", "401 -"}
                                                    << Events{{"error", authError}} << 2;
    }

    void registerResponses()
    {
        QFETCH(QStringList, answers);
        // The alias is needed here: written out, the pair type contains a comma, and the macro
        // would take it for a further argument.
        QFETCH(Events, events);
        QFETCH(int, registers);

        SipPeer peer;
        Agent agent(peer.url());
        agent.sip->connect();
        int sent = 0;
        for (const QString &answer : std::as_const(answers)) {
            // The first wait includes setting up the connection and is therefore long. Later ones
            // are shorter because rows where the agent gives up early have to sit the wait out in
            // full.
            const QString reg = peer.next(sent == 0 ? 5000 : 1000);
            // No further REGISTER came, so the agent has stopped before the answers ran out. The
            // count then holds what was really sent: 3 for the row with four changing nonces.
            if (reg.isEmpty())
                break;
            ++sent;
            // Splits at the first space only: "407 Proxy Authentication Required" becomes "407"
            // and "Proxy Authentication Required".
            const QString code = answer.section(u' ', 0, 0);
            const QString rest = answer.section(u' ', 1);
            if (code == QLatin1String("401"))
                peer.send(SipPeer::reply(reg, 401, QStringLiteral("Unauthorized"),
                                         rest == QLatin1String("-") ? QStringLiteral("WWW-Authenticate: Digest realm=\"x\"\r\n") : challengeHeader(rest)));
            else
                peer.send(SipPeer::reply(reg, code.toInt(), rest));
        }
        // Shows that the last answer drew no further REGISTER, and gives the agent time to handle
        // that answer before the events are compared.
        QVERIFY(peer.quiet());
        QCOMPARE(sent, registers);
        // Drops the leading "registering", which connect() reports in every row.
        QCOMPARE(agent.events.mid(1), events);
    }

    void refreshEveryInterval()
    {
        SipPeer peer;
        SIP::Options options;
        // Short enough for two refreshes to fall within the test's run.
        options.refreshMs = 300;
        Agent agent(peer.url(), options);
        agent.sip->connect();
        QString reg = peer.next();
        peer.send(SipPeer::reply(reg, 401, QStringLiteral("Unauthorized"), challengeHeader(QStringLiteral("n1"))));
        reg = peer.next();
        peer.send(SipPeer::reply(reg, 200, QStringLiteral("OK")));
        // CSeq 1 was the first REGISTER and 2 the one with credentials, so the refreshes are 3 and
        // 4. They carry an Authorization line from the start and need no new challenge.
        for (int cseq = 3; cseq <= 4; ++cseq) {
            reg = peer.next();
            QVERIFY(reg.contains(QStringLiteral("CSeq: %1 REGISTER\r\n").arg(cseq)));
            QVERIFY(reg.contains(QLatin1String("Authorization: Digest ")));
            peer.send(SipPeer::reply(reg, 200, QStringLiteral("OK")));
        }
        // Each accepted REGISTER reports "ready" again, here for CSeq 2, 3 and 4, while a refresh
        // reports no new "registering". A further refresh goes unanswered and so cannot add a name
        // to the list.
        QTRY_COMPARE(agent.names(), (QStringList{"registering", "ready", "ready", "ready"}));
        agent.sip->close();
    }

    void keepAliveAndBlankFrames()
    {
        SipPeer peer;
        Agent agent(peer.url());
        QVERIFY(registerAgent(agent, peer));
        // Two CRLFs are the keep-alive ping, and one CRLF is the answer to it. The frames that
        // follow resemble it but are not it: a single CRLF, blanks, three CRLFs, and a single CRLF
        // sent as binary.
        peer.send(QStringLiteral("\r\n\r\n"));
        QCOMPARE(peer.next(), QStringLiteral("\r\n"));
        peer.send(QStringLiteral("\r\n"));
        peer.send(QStringLiteral("   \t "));
        peer.send(QStringLiteral("\r\n\r\n\r\n"));
        peer.client->sendBinaryMessage(QByteArray("\r\n"));
        // Nothing above is answered: the next frame is the answer to this.
        peer.send(options);
        // Frames arrive in order, so a reply to one of the blank frames would have shown up here
        // ahead of the 200.
        QVERIFY(peer.next().startsWith(QLatin1String("SIP/2.0 200 OK\r\n")));
        QVERIFY(peer.quiet());
    }

    // Each row: a frame the peer sends and the start line of the agent's answer
    // (empty: no answer).
    void routing_data()
    {
        // Rows with an answer check the first line only; the full layout is covered by
        // responseLayout. Rows without one also show that the frame caused no event.
        QTest::addColumn<QString>("frame");
        QTest::addColumn<QString>("answer");
        QTest::newRow("OPTIONS") << options << "SIP/2.0 200 OK";
        QTest::newRow("NOTIFY") << request("NOTIFY", "n-1") << "SIP/2.0 200 OK";
        QTest::newRow("MESSAGE") << request("MESSAGE", "m-1") << "SIP/2.0 405 Method Not Allowed";
        // Method names are case-sensitive in SIP, so "options" is an unknown method and not
        // OPTIONS.
        QTest::newRow("lower-case method") << request("options", "o-1") << "SIP/2.0 405 Method Not Allowed";
        // What cannot be answered in full is not answered at all.
        QTest::newRow("not SIP at all") << "hello world" << "";
        QTest::newRow("lower-case version, headers missing") << "sip/2.0 200 OK\r\nCSeq: 1 REGISTER\r\n\r\n" << "";
        QTest::newRow("frame without CRLF") << "INFO" << "";
        // BYE and CANCEL get a 200 even when there is no such call, unlike an UPDATE for an
        // unknown call, which requestsInsideARingingCall expects to be refused with 481.
        QTest::newRow("BYE of no call") << request("BYE", "b-1") << "SIP/2.0 200 OK";
        QTest::newRow("CANCEL of no call") << request("CANCEL", "c-1") << "SIP/2.0 200 OK";
        // SIP has no response to an ACK, whether or not it belongs to a call.
        QTest::newRow("ACK of no call") << request("ACK", "a-1") << "";
        QTest::newRow("BYE response") << "SIP/2.0 200 OK\r\nCSeq: 3 BYE\r\nCall-ID: x\r\n\r\n" << "";
        QTest::newRow("INVITE response, no call") << "SIP/2.0 180 Ringing\r\nCSeq: 3 INVITE\r\nCall-ID: x\r\n\r\n" << "";
        // The agent is registered at this point, so if this 403 were taken for the answer to its
        // REGISTER, an error event would appear in the list.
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
            // A shorter wait is enough here, since the answer has already come and only a second
            // one has to be ruled out.
            QVERIFY(peer.quiet(100));
        }
        // Nothing in the table may disturb the registration or look like a call, so the list has
        // to end where registerAgent left it.
        QCOMPARE(agent.names(), (QStringList{"registering", "ready"}));
    }

    // The proxy sends what is not valid UTF-8 as a binary frame.
    void binaryFramesAreSIP()
    {
        SipPeer peer;
        Agent agent(peer.url());
        QVERIFY(registerAgent(agent, peer));
        peer.client->sendBinaryMessage(options.toUtf8());
        QVERIFY(peer.next().startsWith(QLatin1String("SIP/2.0 200 OK\r\n")));
        // The ping is recognised in a binary frame as well, and its answer is the same single
        // CRLF.
        peer.client->sendBinaryMessage(QByteArray("\r\n\r\n"));
        QCOMPARE(peer.next(), QStringLiteral("\r\n"));

        // A gateway's Latin-5 display name ("\xDEule" is "Şule" there).
        QByteArray latin = invite(QStringLiteral("call-1")).toUtf8();
        // The byte DE opens a two-byte sequence in UTF-8 but is followed here by a plain "u", so
        // the frame is not valid UTF-8. The hex escape ends at that "u" because it is not a hex
        // digit.
        latin.replace("\"Musteri\"", "\"\xDEule\"");
        peer.client->sendBinaryMessage(latin);
        QVERIFY(peer.next().startsWith(QLatin1String("SIP/2.0 100 Trying\r\n")));
        const QString ringing = peer.next();
        QVERIFY(ringing.startsWith(QLatin1String("SIP/2.0 180 Ringing\r\n")));
        QVERIFY(ringing.contains(QLatin1String("\r\nCall-ID: call-1\r\n")));
        QVERIFY(agent.waitFor(QStringLiteral("ringing")));
        // The number comes from the address in the From header, so the undecodable display name
        // next to it does no harm.
        QCOMPARE(agent.events.last().second, QStringLiteral("05321234567"));
    }

    // Compact names and folded lines mean what their long forms mean, so the
    // response names the request in full.
    void compactAndFoldedRequestsAnsweredInFull_data()
    {
        QTest::addColumn<QString>("frame");
        QTest::addColumn<QString>("cseq");
        QTest::addColumn<QString>("answer");
        // The letters stand for Via (v), From (f), To (t), Call-ID (i) and Content-Length (l).
        // CSeq has no compact form and is written out.
        QTest::newRow("OPTIONS, compact") << QStringLiteral(
            "OPTIONS sip:2001@x.invalid;transport=ws SIP/2.0\r\n"
            "v: SIP/2.0/WSS 127.0.0.1:5066;branch=z9hG4bKa\r\n"
            "v: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bKb\r\n"
            "f: <sip:santral@127.0.0.1>;tag=f1\r\n"
            "t: <sip:2001@127.0.0.1>\r\n"
            "i: opt-1\r\n"
            "CSeq: 5 OPTIONS\r\n"
            "l: 0\r\n\r\n") << "5 OPTIONS" << "SIP/2.0 200 OK";
        // A line that starts with a space or a tab continues the one before it. The break and the
        // blank become one space, so "CSeq: 5\r\n OPTIONS" has to come back as "5 OPTIONS".
        QTest::newRow("OPTIONS, folded") << QStringLiteral(
            "OPTIONS sip:2001@x.invalid;transport=ws SIP/2.0\r\n"
            "Via: SIP/2.0/WSS\r\n 127.0.0.1:5066;branch=z9hG4bKa\r\n"
            "Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bKb\r\n"
            "From:\r\n\t<sip:santral@127.0.0.1>;tag=f1\r\n"
            "To: <sip:2001@127.0.0.1>\r\n"
            "Call-ID: opt-1\r\n"
            "CSeq: 5\r\n OPTIONS\r\n"
            "Content-Length: 0\r\n\r\n") << "5 OPTIONS" << "SIP/2.0 200 OK";
        // An INVITE also uses m for Contact and c for Content-Type. Its first answer is the 100,
        // so the test reads on to reach the later ones.
        QTest::newRow("INVITE, compact") << QStringLiteral(
            "INVITE sip:2001@x.invalid;transport=ws SIP/2.0\r\n"
            "v: SIP/2.0/WSS 127.0.0.1:5066;branch=z9hG4bKa\r\n"
            "v: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bKb\r\n"
            "f: <sip:santral@127.0.0.1>;tag=f1\r\n"
            "t: <sip:2001@127.0.0.1>\r\n"
            "i: opt-1\r\n"
            "CSeq: 5 INVITE\r\n"
            "m: <sip:santral@127.0.0.1:5066;transport=ws>\r\n"
            "c: application/sdp\r\n"
            "l: 4\r\n\r\nv=0\n") << "5 INVITE" << "SIP/2.0 100 Trying";
    }

    void compactAndFoldedRequestsAnsweredInFull()
    {
        QFETCH(QString, frame);
        QFETCH(QString, cseq);
        QFETCH(QString, answer);
        SipPeer peer;
        Agent agent(peer.url());
        QVERIFY(registerAgent(agent, peer));
        peer.send(frame);
        const QString text = peer.next();
        QCOMPARE(lines(text).first(), answer);
        // Parsing the response back lets its headers be compared by their long names, wherever
        // they stand in the message.
        const auto response = SIPMessage::parse(text);
        QCOMPARE(response.values(QStringLiteral("Via")),
                 (QStringList{"SIP/2.0/WSS 127.0.0.1:5066;branch=z9hG4bKa", "SIP/2.0/UDP 10.0.0.1;branch=z9hG4bKb"}));
        QCOMPARE(response.header(QStringLiteral("From")), QStringLiteral("<sip:santral@127.0.0.1>;tag=f1"));
        // Only the start is compared, because a 200 adds the agent's tag to the To header and a
        // 100 does not.
        QVERIFY(response.header(QStringLiteral("To")).startsWith(QLatin1String("<sip:2001@127.0.0.1>")));
        QCOMPARE(response.header(QStringLiteral("Call-ID")), QStringLiteral("opt-1"));
        QCOMPARE(response.header(QStringLiteral("CSeq")), cseq);
        // Only the 100 has been read so far, so the 180 is still queued when hangUp() is called
        // and has to come out before the 486. The 486 shows that the Call-ID read from the compact
        // name was also kept for later answers.
        if (cseq.endsWith(QLatin1String("INVITE"))) {
            QVERIFY(agent.waitFor(QStringLiteral("ringing")));
            agent.sip->hangUp();
            QVERIFY(peer.next().startsWith(QLatin1String("SIP/2.0 180 Ringing\r\n")));
            const auto busy = SIPMessage::parse(peer.next());
            QCOMPARE(busy.statusCode(), 486);
            QCOMPARE(busy.header(QStringLiteral("Call-ID")), QStringLiteral("opt-1"));
        }
    }

    // A request missing a header that its response must repeat gets no
    // answer and changes nothing.
    void incompleteRequestsAreDropped_data()
    {
        // Six methods, each with one of five headers left out, make 30 rows, and the empty Call-ID
        // makes one more. ACK is not among them because it gets no answer anyway.
        QTest::addColumn<QString>("frame");
        const QStringList headers{"Via: SIP/2.0/WSS h;branch=z9hG4bKx", "From: <sip:05321234567@127.0.0.1>;tag=caller",
                                  "To: <sip:2001@127.0.0.1>", "Call-ID: %1", "CSeq: 1 %1"};
        for (const char *name : {"OPTIONS", "INVITE", "CANCEL", "BYE", "UPDATE", "MESSAGE"}) {
            const QString method = QLatin1String(name);
            for (int missing = 0; missing < headers.size(); ++missing) {
                QString frame = method + QStringLiteral(" sip:2001@x.invalid SIP/2.0\r\n");
                for (int i = 0; i < headers.size(); ++i) {
                    // replace() changes the string it is called on, so it works on a copy and the
                    // list stays intact for the next row. For BYE the two templates become
                    // "Call-ID: BYE" and "CSeq: 1 BYE".
                    if (i != missing)
                        frame += QString(headers[i]).replace(QStringLiteral("%1"), method) + QStringLiteral("\r\n");
                }
                frame += QStringLiteral("Content-Length: 0\r\n\r\n");
                // The row is named after the part before the colon, for example "BYE without Via".
                QTest::addRow("%s without %s", qPrintable(method), qPrintable(headers[missing].section(u':', 0, 0))) << frame;
            }
        }
        // A Call-ID that is present but has no value counts as missing.
        QTest::newRow("empty Call-ID") << QStringLiteral(
            "BYE sip:2001@x.invalid SIP/2.0\r\nVia: SIP/2.0/WSS h;branch=z9hG4bKx\r\nFrom: <sip:a@b>;tag=1\r\n"
            "To: <sip:2001@b>\r\nCall-ID: \r\nCSeq: 1 BYE\r\n\r\n");
    }

    void incompleteRequestsAreDropped()
    {
        QFETCH(QString, frame);
        SipPeer peer;
        Agent agent(peer.url());
        QVERIFY(registerAgent(agent, peer));
        peer.send(frame);
        QVERIFY(peer.quiet(200));
        QCOMPARE(agent.names(), (QStringList{"registering", "ready"}));
        // For the INVITE rows this shows that no call was set up behind the missing answer.
        QVERIFY(!agent.sip->hasInvite());
    }

    // CANCEL and BYE act only on the call they name.
    void unmatchedCancelAndByeChangeNothing_data()
    {
        QTest::addColumn<QString>("frame");
        QTest::newRow("CANCEL of another call") << request(QStringLiteral("CANCEL"), QStringLiteral("call-2"));
        // The Call-ID is that of the ringing call, but number 7 does not match the INVITE's 1, so
        // the request names a different transaction.
        QTest::newRow("CANCEL with another number")
            << request(QStringLiteral("CANCEL"), QStringLiteral("call-1")).replace(QStringLiteral("CSeq: 1 CANCEL"), QStringLiteral("CSeq: 7 CANCEL"));
        QTest::newRow("BYE of another call") << request(QStringLiteral("BYE"), QStringLiteral("call-2"));
    }

    void unmatchedCancelAndByeChangeNothing()
    {
        QFETCH(QString, frame);
        SipPeer peer;
        Agent agent(peer.url());
        QVERIFY(registerAgent(agent, peer));
        peer.send(invite(QStringLiteral("call-1")));
        // Skips the 100; the 180 that follows is kept for the comparison at the end.
        peer.next();
        const QString ringing = peer.next();
        peer.send(frame);
        // The request is complete and so gets its 200, even though it ends nothing.
        QVERIFY(peer.next().startsWith(QLatin1String("SIP/2.0 200 OK\r\n")));
        QVERIFY(peer.quiet(200));
        QVERIFY(agent.sip->hasInvite());
        QCOMPARE(agent.names(), (QStringList{"registering", "ready", "ringing"}));
        peer.send(invite(QStringLiteral("call-1")));
        // Getting the very same 180 again, with the same tag in it, proves that the call is still
        // ringing and was not replaced by a new one.
        QCOMPARE(peer.next(), ringing);
    }

    // Only the response to our latest REGISTER counts.
    void unmatchedRegisterResponsesAreIgnored_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("callID"); // replaces ours; "-" drops the line
        QTest::addColumn<bool>("earlier");   // answers the first REGISTER, not the latest
        QTest::newRow("200 of another Call-ID") << "200 OK" << "other" << false;
        QTest::newRow("200 without Call-ID") << "200 OK" << "-" << false;
        QTest::newRow("200 to the earlier REGISTER") << "200 OK" << "" << true;
        QTest::newRow("403 of another Call-ID") << "403 Forbidden" << "other" << false;
        QTest::newRow("401 of another Call-ID and realm") << "401 Unauthorized" << "other" << false;
        QTest::newRow("401 to the earlier REGISTER") << "401 Unauthorized" << "" << true;
    }

    void unmatchedRegisterResponsesAreIgnored()
    {
        QFETCH(QString, status);
        QFETCH(QString, callID);
        QFETCH(bool, earlier);
        SipPeer peer;
        Agent agent(peer.url());
        agent.sip->connect();
        const QString first = peer.next();
        // The challenge makes the agent send a second REGISTER, so there are two with the same
        // Call-ID, numbered 1 and 2, and a reply to either can be built.
        peer.send(SipPeer::reply(first, 401, QStringLiteral("Unauthorized"), challengeHeader(QStringLiteral("n1"))));
        const QString latest = peer.next();
        QVERIFY(latest.contains(QLatin1String("\r\nCSeq: 2 REGISTER\r\n")));

        const QString ours = SIPMessage::parse(latest).header(QStringLiteral("Call-ID"));
        // The stray challenge uses a fresh nonce on purpose. If the agent accepted it, it would
        // answer with a third REGISTER, which the wait below would notice.
        const QString extra = status.startsWith(QLatin1String("401"))
            ? QStringLiteral("WWW-Authenticate: Digest realm=\"elsewhere\", nonce=\"n9\", qop=\"auth\"\r\n")
            : QString();
        // A reply built from the first REGISTER carries CSeq 1, which makes it outdated although
        // its Call-ID is right.
        QString stray = SipPeer::reply(earlier ? first : latest, status.section(u' ', 0, 0).toInt(), status.section(u' ', 1), extra);
        // The line is removed together with its CRLF, because a leftover empty line would end the
        // headers early. An empty value in the row leaves the Call-ID as it is.
        if (callID == QLatin1String("-"))
            stray.remove(QStringLiteral("Call-ID: ") + ours + QStringLiteral("\r\n"));
        else if (!callID.isEmpty())
            stray.replace(QStringLiteral("Call-ID: ") + ours, QStringLiteral("Call-ID: ") + callID);
        peer.send(stray);
        // Covers the stray 401; a stray 200 or 403 that was accepted would show in the event list
        // instead.
        QVERIFY(peer.quiet(300));
        QCOMPARE(agent.names(), QStringList{"registering"});
        QVERIFY(!agent.sip->isRegistered());

        // Our own response still counts.
        peer.send(SipPeer::reply(latest, 200, QStringLiteral("OK")));
        QVERIFY(agent.waitFor(QStringLiteral("ready")));
    }

    void methodNotAllowedNamesWhatIsTaken()
    {
        SipPeer peer;
        Agent agent(peer.url());
        QVERIFY(registerAgent(agent, peer));
        peer.send(request(QStringLiteral("MESSAGE"), QStringLiteral("m-1")));
        const auto refused = SIPMessage::parse(peer.next());
        QCOMPARE(refused.statusCode(), 405);
        const QString allow = refused.header(QStringLiteral("Allow"));
        QCOMPARE(allow, QStringLiteral("INVITE, ACK, CANCEL, BYE, OPTIONS, NOTIFY, UPDATE"));
        // Every method named there is taken.
        for (const QString &method : allow.split(QStringLiteral(", "))) {
            peer.send(request(method, QStringLiteral("x-") + method));
            // A fixed wait, because the number of answers depends on the method: an ACK gets none,
            // so waiting for a frame would fail.
            QTest::qWait(200);
            for (const QString &frame : std::as_const(peer.frames))
                QVERIFY2(!frame.startsWith(QLatin1String("SIP/2.0 405")), qPrintable(method));
            // Cleared so that a 405 found in the next round can only belong to the next method.
            peer.frames.clear();
        }
    }

    // Requests inside a ringing call are answered on their own and leave the
    // INVITE's answer alone.
    void requestsInsideARingingCall()
    {
        SipPeer peer;
        Agent agent(peer.url());
        QVERIFY(registerAgent(agent, peer));
        peer.send(invite(QStringLiteral("call-1")));
        peer.next();
        const QString ringing = peer.next();

        // UPDATE is answered by whether its Call-ID names the ringing call: 200 for call-1, and
        // 481 for call-9, which does not exist. INFO is refused even inside the call, because the
        // method itself is not supported.
        peer.send(request(QStringLiteral("UPDATE"), QStringLiteral("call-1")));
        QCOMPARE(lines(peer.next()).first(), QStringLiteral("SIP/2.0 200 OK"));
        peer.send(request(QStringLiteral("UPDATE"), QStringLiteral("call-9")));
        QCOMPARE(lines(peer.next()).first(), QStringLiteral("SIP/2.0 481 Call/Transaction Does Not Exist"));
        peer.send(request(QStringLiteral("INFO"), QStringLiteral("call-1")));
        QCOMPARE(lines(peer.next()).first(), QStringLiteral("SIP/2.0 405 Method Not Allowed"));
        // A new offer before the INVITE has its answer: try again later.
        peer.send(invite(QStringLiteral("call-1"), 2));
        const auto early = SIPMessage::parse(peer.next());
        QCOMPARE(early.statusCode(), 500);
        // The agent may pick any whole number of seconds from 0 to 10, so the pattern accepts the
        // range.
        QVERIFY(QRegularExpression(QStringLiteral("^([0-9]|10)$")).match(early.header(QStringLiteral("Retry-After"))).hasMatch());

        // The INVITE's retransmission still gets the 180, and a hang-up the 486.
        peer.send(invite(QStringLiteral("call-1")));
        // The answers given in between have not replaced the stored 180.
        QCOMPARE(peer.next(), ringing);
        agent.sip->hangUp();
        QCOMPARE(lines(peer.next()).first(), QStringLiteral("SIP/2.0 486 Busy Here"));
        QVERIFY(peer.quiet(200));
        QCOMPARE(agent.names(), (QStringList{"registering", "ready", "ringing", "rejected"}));
    }

    // Line breaks and NUL a peer put into a header never reach what we send.
    void controlCharactersAreNotEchoed()
    {
        SipPeer peer;
        Agent agent(peer.url());
        QVERIFY(registerAgent(agent, peer));
        QString frame = options;
        // A lone CR, a lone LF and a NUL go into three headers that a response copies from its
        // request.
        frame.replace(QStringLiteral("Call-ID: opt-1"), QStringLiteral("Call-ID: opt-1\rX-Injected: 1"));
        frame.replace(QStringLiteral("tag=f1"), QStringLiteral("tag=f1\nX-Injected: 2"));
        frame.replace(QStringLiteral("CSeq: 5 OPTIONS"), QStringLiteral("CSeq: 5 OPTIONS") + QChar(0) + QStringLiteral("X"));
        peer.send(frame);
        const QString text = peer.next();
        QVERIFY(text.startsWith(QLatin1String("SIP/2.0 200 OK\r\n")));
        // Splitting happens at CRLF pairs only. A CR or LF passed on by itself would therefore
        // still be inside a line, and one turned into a full line break would give a line starting
        // with X-Injected; the two checks cover both.
        for (const QString &line : lines(text)) {
            QVERIFY2(!line.contains(u'\r') && !line.contains(u'\n') && !line.contains(QChar(0)), qPrintable(line));
            QVERIFY(!line.startsWith(QLatin1String("X-Injected")));
        }
    }

    // A certificate that cannot be verified is told once, and the agent keeps
    // trying; once a connection succeeded, a new failure is told again.
    void certificateFailureToldOnce()
    {
        const QString text = QStringLiteral("Santral sunucusunun sertifikası doğrulanamadı.");
        SipPeer peer(SipPeer::Security::Tls);
        QTemporaryDir folder;
        const QString authority = folder.filePath(QStringLiteral("ca.pem"));
        SIP::Options options;
        // The path is fixed now and the file appears there later. The same agent has to pick it up
        // on a later attempt, so the authority must be read again and not just once at the start.
        options.network = NetworkConfig(QString(), authority); // nothing there yet: the peer is not trusted
        options.reconnectMs = 100;
        Agent agent(peer.url(), options);
        agent.sip->connect();
        // The fourth "registering" means that three attempts have already failed, which is enough
        // to see that the error is not repeated with each of them.
        QVERIFY(QTest::qWaitFor([&] { return agent.names().count(QStringLiteral("registering")) >= 4; }, 10000));
        QCOMPARE(agent.names().count(QStringLiteral("error")), 1);
        QVERIFY(agent.events.contains(QPair<QString, QString>{"error", text}));
        QVERIFY(agent.names().count(QStringLiteral("offline")) >= 3);
        // Without a verified certificate no REGISTER may leave the agent, so nothing of the
        // account is sent to an unknown server.
        QVERIFY(peer.frames.isEmpty());

        QVERIFY(QFile::copy(QStringLiteral(KAVIRA_TEST_CERTS_DIR "/ca.pem"), authority));
        const QString reg = peer.next();
        QVERIFY(!reg.isEmpty());
        peer.send(SipPeer::reply(reg, 200, QStringLiteral("OK")));
        QVERIFY(agent.waitFor(QStringLiteral("ready")));

        QVERIFY(QFile::remove(authority));
        // Taken before the connection is closed, so only attempts made without the authority file
        // count towards the three awaited below.
        const int attempts = agent.names().count(QStringLiteral("registering"));
        peer.client->close();
        QVERIFY(QTest::qWaitFor([&] { return agent.names().count(QStringLiteral("registering")) >= attempts + 3; }, 10000));
        // One error from the first series and one from this one, although this one also had
        // several failed attempts.
        QCOMPARE(agent.names().count(QStringLiteral("error")), 2);
        agent.sip->close();
    }

    void responseLayout()
    {
        SipPeer peer;
        Agent agent(peer.url());
        QVERIFY(registerAgent(agent, peer));
        peer.send(options);
        const QStringList l = lines(peer.next());
        // The status line, ten headers and the two empty entries at the end.
        QCOMPARE(l.size(), 13);
        QCOMPARE(l[0], QStringLiteral("SIP/2.0 200 OK"));
        // Both Via lines come back in the order they had in the request, since the response finds
        // its way back along them.
        QCOMPARE(l[1], QStringLiteral("Via: SIP/2.0/WSS 127.0.0.1:5066;branch=z9hG4bKa"));
        QCOMPARE(l[2], QStringLiteral("Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bKb"));
        QCOMPARE(l[3], QStringLiteral("From: <sip:santral@127.0.0.1>;tag=f1"));
        // No call yet: the agent's own tag, never an empty one.
        QVERIFY2(QRegularExpression(QStringLiteral("^To: <sip:2001@127.0.0.1>;tag=[0-9A-F]{32}$")).match(l[4]).hasMatch(), qPrintable(l[4]));
        QCOMPARE(l[5], QStringLiteral("Call-ID: opt-1"));
        QCOMPARE(l[6], QStringLiteral("CSeq: 5 OPTIONS"));
        // Only the start is fixed; the host after the user is random for each agent.
        QVERIFY(l[7].startsWith(QLatin1String("Contact: <sip:2001@")));
        QCOMPARE(l[8], QStringLiteral("Record-Route: <sip:127.0.0.1:5066;transport=ws;lr>"));
        QCOMPARE(l[9], QStringLiteral("Record-Route: <sip:127.0.0.1;lr>"));
        QCOMPARE(l[10], QStringLiteral("Content-Length: 0"));
        QCOMPARE(l[11], QString());
        QCOMPARE(l[12], QString());
    }

    void builders()
    {
        // The empty URL keeps the agent offline, as the builders need no connection. The braces
        // matter: with QString() this would declare a function and not an object.
        Agent agent(QString{});
        const auto request = SIPMessage::parse(invite(QStringLiteral("call-1")));
        const QString trying = agent.sip->buildResponse(request, 100, QStringLiteral("Trying"), QString());
        // A 100 leaves the To header without a tag, unlike the responses that follow it.
        QVERIFY(trying.contains(QLatin1String("\r\nTo: <sip:2001@127.0.0.1>\r\n")));
        const QString ok = agent.sip->buildResponse(request, 200, QStringLiteral("OK"), QStringLiteral("v=0\r\nş=1\r\n"));
        // Content-Length counts UTF-8 bytes, not characters. The body has 10 characters, but "ş"
        // takes two bytes: 5 for the first line and 6 for the second make 11.
        QVERIFY(ok.contains(QStringLiteral("\r\nRecord-Route: <sip:127.0.0.1;lr>\r\nContent-Type: application/sdp\r\nContent-Length: 11\r\n\r\nv=0\r\nş=1\r\n")));
        const auto tagged = SIPMessage::parse(QStringLiteral("BYE x SIP/2.0\r\nTo: <sip:a@b>;tag=abc\r\n\r\n"));
        // A tag that is already there is kept, and no second one is added.
        QVERIFY(agent.sip->buildResponse(tagged, 200, QStringLiteral("OK"), QString()).contains(QLatin1String("\r\nTo: <sip:a@b>;tag=abc\r\n")));

        // One counter for REGISTER and in-dialog requests; ACK leaves it alone.
        const QString first = agent.sip->buildRequest(QStringLiteral("INFO"), QString(), {{QStringLiteral("X-A"), QStringLiteral("1")}});
        // An ACK repeats the number of the INVITE it confirms, here 9, instead of taking one from
        // the counter. The BYE built next is therefore number 2.
        const QString ack = agent.sip->buildAck(9);
        const QString second = agent.sip->buildRequest(QStringLiteral("BYE"), QString());
        QVERIFY(first.contains(QLatin1String("\r\nCSeq: 1 INFO\r\n")));
        QVERIFY(first.endsWith(QLatin1String("X-A: 1\r\nContent-Length: 0\r\n\r\n")));
        QVERIFY(ack.contains(QLatin1String("\r\nCSeq: 9 ACK\r\n")));
        QVERIFY(!ack.contains(QLatin1String("Contact:")));
        QVERIFY(ack.endsWith(QLatin1String("\r\nContent-Length: 0\r\n\r\n")));
        QVERIFY(second.contains(QLatin1String("\r\nCSeq: 2 BYE\r\n")));
    }

    // Takes one agent through the ways a ringing call can end without being answered: a second
    // caller is turned away meanwhile, the first caller cancels, and a later call is rejected by
    // the user.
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
        // Kept for the 487 further down, which must carry the same tag so that the caller can
        // match it to the 180.
        const QString toTag = firstGroup(QStringLiteral("\r\nTo: <sip:2001@127.0.0.1>;tag=([0-9A-F]{32})\r\n"), ringing);
        QVERIFY(!toTag.isEmpty());
        QVERIFY(agent.waitFor(QStringLiteral("ringing")));
        QCOMPARE(agent.events.last().second, QStringLiteral("05321234567"));
        QVERIFY(agent.sip->hasInvite());

        peer.send(invite(QStringLiteral("call-1")));
        QCOMPARE(peer.next(), ringing);
        // A new offer before the first one was answered: later, please.
        peer.send(invite(QStringLiteral("call-1"), 2));
        QVERIFY(peer.next().startsWith(QLatin1String("SIP/2.0 500 Server Internal Error\r\n")));
        // Another Call-ID while a call is ringing is a second caller, who gets the 486 at once;
        // the first call goes on ringing.
        peer.send(invite(QStringLiteral("call-2")));
        QVERIFY(peer.next().startsWith(QLatin1String("SIP/2.0 486 Busy Here\r\n")));
        QVERIFY(agent.sip->hasInvite());
        // Turned away, but reported once, however often its INVITE comes.
        QCOMPARE(agent.events.last(), (QPair<QString, QString>{"busy", "05321234567"}));
        peer.send(invite(QStringLiteral("call-2")));
        QVERIFY(peer.next().startsWith(QLatin1String("SIP/2.0 486 Busy Here\r\n")));

        // A CANCEL leads to two responses: the 200 for the CANCEL itself, then the 487 that ends
        // the INVITE.
        peer.send(request(QStringLiteral("CANCEL"), QStringLiteral("call-1")));
        QVERIFY(peer.next().startsWith(QLatin1String("SIP/2.0 200 OK\r\n")));
        const QString terminated = peer.next();
        QVERIFY(terminated.startsWith(QLatin1String("SIP/2.0 487 Request Terminated\r\n")));
        QVERIFY(terminated.contains(QStringLiteral(";tag=") + toTag));
        QVERIFY(agent.waitFor(QStringLiteral("missed")));
        QVERIFY(!agent.sip->hasInvite());

        // A new call rings normally after the cancelled one, so nothing of the old call is left
        // over. Its 100 and 180 are read only to get them out of the way.
        peer.send(invite(QStringLiteral("call-3")));
        peer.next();
        peer.next();
        agent.sip->hangUp();
        QVERIFY(peer.next().startsWith(QLatin1String("SIP/2.0 486 Busy Here\r\n")));
        QCOMPARE(agent.events.last(), (QPair<QString, QString>{"rejected", "05321234567"}));
        // The second INVITE of call-2 has left no second "busy" in the list.
        QCOMPARE(agent.names(), (QStringList{"registering", "ready", "ringing", "busy", "missed", "ringing", "rejected"}));
    }

    // A CANCEL's Reason tells a call a colleague answered from one the caller gave up.
    void cancelReason_data()
    {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("end");
        QTest::newRow("none") << QString() << "missed";
        QTest::newRow("completed elsewhere") << "SIP;cause=200;text=\"Call completed elsewhere\"" << "answered_elsewhere";
        QTest::newRow("spaced, lower case") << "sip ; cause = 200" << "answered_elsewhere";
        // The header can hold several reasons separated by commas. The SIP entry decides, even
        // when it is not the first.
        QTest::newRow("among others") << "Q.850;cause=16;text=\"Terminated\", SIP;cause=200" << "answered_elsewhere";
        // The whole number has to match: 2000 begins with 200 but means something else.
        QTest::newRow("another SIP cause") << "SIP;cause=2000" << "missed";
        // The number counts only under the SIP protocol, not under Q.850.
        QTest::newRow("a Q.850 cause 200") << "Q.850;cause=200" << "missed";
        QTest::newRow("caller gave up") << "SIP;cause=487;text=\"Request Terminated\"" << "missed";
    }

    void cancelReason()
    {
        QFETCH(QString, reason);
        QFETCH(QString, end);
        SipPeer peer;
        Agent agent(peer.url());
        QVERIFY(registerAgent(agent, peer));
        peer.send(invite(QStringLiteral("call-1")));
        QVERIFY(agent.waitFor(QStringLiteral("ringing")));
        peer.next();
        peer.next();
        QString cancel = request(QStringLiteral("CANCEL"), QStringLiteral("call-1"));
        // The Reason goes in front of Content-Length, among the other headers. With an empty
        // reason the header is left out entirely.
        if (!reason.isEmpty())
            cancel.replace(QStringLiteral("Content-Length: 0"), QStringLiteral("Reason: ") + reason + QStringLiteral("\r\nContent-Length: 0"));
        peer.send(cancel);
        QVERIFY(peer.next().startsWith(QLatin1String("SIP/2.0 200 OK\r\n")));
        QVERIFY(peer.next().startsWith(QLatin1String("SIP/2.0 487 Request Terminated\r\n")));
        QVERIFY(agent.waitFor(end));
        QCOMPARE(agent.names(), (QStringList{"registering", "ready", "ringing", end}));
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
        // The ringing call ends first, as "failed", and only then is the loss of the connection
        // reported. The event at index 3 is that "failed", with the caller's number.
        QCOMPARE(agent.names(), (QStringList{"registering", "ready", "ringing", "failed", "offline"}));
        QCOMPARE(agent.events[3].second, QStringLiteral("05321234567"));

        const QString reg = peer.next();
        QCOMPARE(peer.connections, 2);
        // The CSeq continues across connections and does not start again at 1.
        QVERIFY(reg.contains(QLatin1String("\r\nCSeq: 2 REGISTER\r\n")));
        peer.send(SipPeer::reply(reg, 200, QStringLiteral("OK")));
        QTRY_COMPARE(agent.names().mid(5), (QStringList{"registering", "ready"}));
    }

    void reconnectWithoutLimit()
    {
        SipPeer peer;
        Agent agent(peer.url());
        QVERIFY(registerAgent(agent, peer));
        // Closing the server only stops new connections, so the existing one is closed separately.
        // The order makes sure that the agent's first retry already finds nobody listening.
        peer.server.close();
        peer.client->close();
        // Bounded generously: a loaded machine under the sanitizers has missed 5 s.
        QVERIFY2(QTest::qWaitFor([&] { return agent.names().count(QStringLiteral("registering")) >= 4; }, 20000),
                 qPrintable(agent.names().join(u' ')));
        // Skips "registering" and "ready" and takes the three rounds after them. A refused
        // connection gives no error event, only another "offline".
        const QStringList tail = agent.names().mid(2, 6);
        QCOMPARE(tail, (QStringList{"offline", "registering", "offline", "registering", "offline", "registering"}));
        agent.sip->close();
        const int count = agent.events.size();
        // Longer than two reconnect delays of 200 ms, so a retry still pending after close() would
        // show up.
        QTest::qWait(500);
        QCOMPARE(agent.events.size(), count);
    }

    void closeUnregisters()
    {
        SipPeer peer;
        Agent agent(peer.url());
        QVERIFY(registerAgent(agent, peer));
        agent.sip->close();
        // True as soon as close() returns, although the last REGISTER still has to reach the peer.
        // The agent has let go of its socket, but the frame and the normal close are still
        // delivered.
        QVERIFY(agent.sip->isClosed());
        QVERIFY(!agent.sip->hasSocket());
        const QString reg = peer.next();
        QVERIFY(reg.contains(QLatin1String("\r\nCSeq: 2 REGISTER\r\n")));
        // A lifetime of 0 seconds is how a REGISTER removes the registration.
        QVERIFY(reg.contains(QLatin1String("\r\nExpires: 0\r\n")));
        QTRY_COMPARE(peer.disconnections, 1);
        QCOMPARE(peer.closeCode, int(QWebSocketProtocol::CloseCodeNormal));
        // Gives a reconnect more than enough time to happen. Closing on purpose must neither bring
        // one about nor report "offline".
        QTest::qWait(500);
        QCOMPARE(peer.connections, 1);
        QCOMPARE(agent.names(), (QStringList{"registering", "ready"}));
        // Closing is final: a later connect() opens nothing and reports nothing.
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
        // The caller has to get the answer before the agent unregisters, so the 486 comes ahead of
        // the REGISTER with Expires 0.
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
        // The two agents share one account, so these values are what tells them apart: the From
        // tag, the Call-ID, the Contact host and the instance id. The pattern with "@" picks the
        // Contact, as the host in the Via has none in front.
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
        // Uses SIP directly because the Agent helper accepts only strings as credentials.
        SIP agent(credentials, [&](const QString &, const QString &) { ++events; });
        agent.connect();
        QVERIFY(!agent.hasSocket());
        QTest::qWait(50);
        // Without a usable URL even "registering" is not reported; the short wait also rules out
        // an event that comes late.
        QCOMPARE(events, 0);
        // A user name of the wrong type counts as empty.
        QVERIFY(agent.buildResponse(SIPMessage{}, 200, QStringLiteral("OK"), {}).contains(QLatin1String("Contact: <sip:@")));
    }

    // The owner may drop the agent from inside its callback.
    void destroyedInsideCallback_data()
    {
        // Each row names the event during which the agent is deleted. The rows follow the order of
        // a session, so a later row takes the agent through all the earlier steps first.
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
        // Becomes null by itself when the agent is deleted, which lets the steps below see whether
        // it still exists. The callback holds it by reference and so sees the value assigned after
        // construction.
        QPointer<SIP> agent;
        agent = new SIP(credentials, [&](const QString &name, const QString &) {
            if (name == when)
                delete agent.data();
        });
        // "registering" is reported inside connect(), so in that row the agent is already gone
        // when the call returns. After its callback the agent must not touch its own members
        // again.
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
        // Also guards against a row whose event never came, since the agent would then still
        // exist.
        QVERIFY(agent.isNull());
    }
};

// The tests need an event loop but no display, so a plain QCoreApplication is enough. The
// generated moc file is included because the test class is declared in this source file and not in
// a header.
QTEST_GUILESS_MAIN(TestSIPAgent)
#include "tst_sipagent.moc"
