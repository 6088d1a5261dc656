// The outgoing call dialog against an in-process WebSocket peer that plays the
// server: every frame the agent sends is checked as it goes out. Media is a
// real webrtcbin on 127.0.0.1.
#include "SipPeer.h"

#include "platform/Settings.h"
#include "sip/Digest.h"
#include "sip/SIP.h"
#include "tests/support/call/TestCallee.h"
#include "tests/support/lab/RecordingAgent.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace kavira;

namespace {

using Event = QPair<QString, QString>;

// This text is compared literally with the agent's "error" event, so a change of wording in the
// agent has to be repeated here, as in failureText().
const QString mediaError = QStringLiteral("Ses bağlantısı kurulamadı. Tekrar deneyin.");

QString failureText(int code)
{
    return QStringLiteral("Arama kurulamadı (%1).").arg(code);
}

// The line ends in CRLF because SipPeer::reply() takes extra headers as whole lines. Without an
// argument each call makes a new nonce, so two challenges in one test differ.
QString challenge(const QString &nonce = newToken())
{
    return QStringLiteral("WWW-Authenticate: Digest realm=\"127.0.0.1\", nonce=\"%1\", qop=\"auth\", opaque=\"op\"\r\n")
        .arg(nonce);
}

// Cuts at the first blank line, so index 0 is the start line, the headers follow in the order
// sent, and no empty entry trails. The tests rely on these fixed positions.
QStringList headLines(const QString &frame)
{
    return frame.section(QStringLiteral("\r\n\r\n"), 0, 0).split(QStringLiteral("\r\n"));
}

// A response with a body, and with extra lines after CSeq.
QString replyWithBody(const QString &request, int code, const QString &reason, const QString &extra,
                      const QString &body)
{
    QString text = SipPeer::reply(request, code, reason, extra);
    // Swaps the empty reply's last header for a type, a length and the body. The length counts
    // UTF-8 bytes, not QString characters, and the body is appended after arg() has run, so a
    // percent sign in it is left alone.
    text.replace(QStringLiteral("Content-Length: 0\r\n\r\n"),
                 QStringLiteral("Content-Type: application/sdp\r\nContent-Length: %1\r\n\r\n").arg(body.toUtf8().size())
                     + body);
    return text;
}

// An agent registered at the peer as 2001@127.0.0.1, ready to dial.
struct Dialler {
    // The order of these members matters: the settings file lies in the folder, and the agent
    // takes the peer's URL and a pointer to the settings. Members are destroyed in reverse, so the
    // agent goes before what it uses.
    SipPeer peer;
    QTemporaryDir folder;
    Settings settings{folder.filePath(QStringLiteral("defaults.ini"))};
    std::unique_ptr<testlab::RecordingAgent> agent;

    // cancelGiveUpMs is how long a cancelled call waits for the final response before the agent
    // ends it by itself. Tests that wait for silence after a CANCEL must outlast it.
    explicit Dialler(int cancelGiveUpMs = 1000)
    {
        SIP::Options options;
        options.media.audio = AudioDevices::Mode::TestTone;
        options.media.loopbackOnly = true;
        options.cancelGiveUpMs = cancelGiveUpMs;
        options.settings = &settings;
        agent = std::make_unique<testlab::RecordingAgent>(
            QJsonObject{{QStringLiteral("sip_username"), QStringLiteral("2001")},
                        {QStringLiteral("sip_domain"), QStringLiteral("127.0.0.1")},
                        {QStringLiteral("sip_password"), QStringLiteral("pw")},
                        {QStringLiteral("websocket_url"), peer.url()}},
            options);
    }

    SIP &sip() { return *agent->sip; }

    // Plays the server's half of a registration: takes the first frame, answers it with 200 and
    // waits for "ready". This uses up CSeq 1, which is why the INVITE of a first call carries 2.
    [[nodiscard]] bool registered()
    {
        sip().connect();
        const QString reg = peer.next();
        if (reg.isEmpty())
            return false;
        peer.send(SipPeer::reply(reg, 200, QStringLiteral("OK")));
        return agent->waitFor(QStringLiteral("ready"));
    }

    // Registers, dials and returns the INVITE as it went out.
    [[nodiscard]] QString dial(const QString &number = QStringLiteral("2002"))
    {
        // An empty string stands for a failed registration as well as for an INVITE that did not
        // come, so callers check isEmpty() before they parse.
        if (!registered())
            return {};
        sip().call(number);
        // The wait is generous because the INVITE leaves only once the offer holds its candidates,
        // some time after call() has returned.
        return peer.next(8000);
    }

    // Filters a copy, so agent->events keeps its full history. With the registration events gone,
    // the list of a placed call starts at "dialing" and can be compared whole.
    [[nodiscard]] QList<Event> callEvents() const
    {
        QList<Event> list = agent->events;
        list.removeIf([](const Event &e) { return e.first == QLatin1String("registering") || e.first == QLatin1String("ready"); });
        return list;
    }

    // Reads what the agent saved about the latest response to its INVITE. A record without a code
    // reads as 0, which no SIP response has.
    [[nodiscard]] int lastResponseCode() const
    {
        return settings.record(QStringLiteral("macOutgoingSIPResponse")).value(QStringLiteral("code")).toInt();
    }
};

// The ACK of a failure belongs to the INVITE's transaction.
void verifyFailureAck(const QString &ack, const QString &invite, const QString &failure)
{
    const SIPMessage a = SIPMessage::parse(ack);
    const SIPMessage i = SIPMessage::parse(invite);
    const SIPMessage f = SIPMessage::parse(failure);
    // Keeps only the number: "2 INVITE" gives "2", and the ACK must then say "2 ACK". The Via is
    // the INVITE's own, branch included, while the To comes from the failure, since that one
    // carries the callee's tag.
    const QString cseq = i.header(QStringLiteral("CSeq")).section(u' ', 0, 0);
    // Written like every other request: Max-Forwards after the Via.
    QCOMPARE(headLines(ack),
             (QStringList{QStringLiteral("ACK sip:2002@127.0.0.1 SIP/2.0"),
                          QStringLiteral("Via: ") + i.header(QStringLiteral("Via")),
                          QStringLiteral("Max-Forwards: 70"),
                          QStringLiteral("From: ") + i.header(QStringLiteral("From")),
                          QStringLiteral("To: ") + f.header(QStringLiteral("To")),
                          QStringLiteral("Call-ID: ") + i.header(QStringLiteral("Call-ID")),
                          QStringLiteral("CSeq: ") + cseq + QStringLiteral(" ACK"),
                          QStringLiteral("Content-Length: 0")}));
    QVERIFY(a.body.isEmpty());
}

} // namespace

// Each test builds its own Dialler, so no registration, counter or setting carries over to the
// next. The tests read a frame with peer.next(), answer it as the server would, and compare the
// whole list of events, so an extra or misplaced event fails too. peer.quiet() then shows that the
// agent sent nothing more.
class TestSIPOutgoing : public QObject {
    Q_OBJECT

private slots:
    void inviteCarriesTheOfferAndItsCandidates()
    {
        Dialler d;
        const QString invite = d.dial();
        QVERIFY(!invite.isEmpty());
        QCOMPARE(d.callEvents(), (QList<Event>{{"dialing", "2002"}}));

        const QStringList l = headLines(invite);
        // The request line and nine headers. The checks below go by position, so a header added to
        // the agent's INVITE shifts them and needs new indexes here and in the challenge test.
        QCOMPARE(l.size(), 10);
        QCOMPARE(l[0], QStringLiteral("INVITE sip:2002@127.0.0.1 SIP/2.0"));
        QVERIFY2(QRegularExpression(QStringLiteral("^Via: SIP/2.0/WSS [0-9A-F]{32}\\.invalid;branch=z9hG4bK[0-9A-F]{32}$")).match(l[1]).hasMatch(), qPrintable(l[1]));
        QCOMPARE(l[2], QStringLiteral("Max-Forwards: 70"));
        QVERIFY2(QRegularExpression(QStringLiteral("^From: <sip:2001@127.0.0.1>;tag=[0-9A-F]{32}$")).match(l[3]).hasMatch(), qPrintable(l[3]));
        // There is no tag yet: it is the callee's to choose, and it appears in the agent's
        // requests only after an answer has brought it.
        QCOMPARE(l[4], QStringLiteral("To: <sip:2002@127.0.0.1>"));
        QVERIFY(QRegularExpression(QStringLiteral("^Call-ID: [0-9A-F]{32}$")).match(l[5]).hasMatch());
        // The REGISTER took number 1 of the one counter.
        QCOMPARE(l[6], QStringLiteral("CSeq: 2 INVITE"));
        QVERIFY(l[7].startsWith(QLatin1String("Contact: <sip:2001@")));
        QCOMPARE(l[8], QStringLiteral("Content-Type: application/sdp"));
        const QString body = SIPMessage::parse(invite).body;
        QCOMPARE(l[9], QStringLiteral("Content-Length: %1").arg(body.toUtf8().size()));
        QVERIFY(body.startsWith(QLatin1String("v=0\r\n")));
        // The candidates travel inside the offer itself. The silence checked at the end shows that
        // none are sent afterwards in a frame of their own.
        QVERIFY(body.contains(QLatin1String("a=candidate:")));
        QVERIFY(body.contains(QLatin1String(" 127.0.0.1 ")));
        QVERIFY(d.peer.quiet(300));
    }

    void dialledTextCannotBreakTheRequest_data()
    {
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("requestURI");
        // Digits, "*" and "+" pass unchanged; characters with a meaning in a URI or a header are
        // percent-encoded. "*21#" becomes "*21%23", and in the injection row a space turns into
        // %20, each CR LF into %0D%0A and the colon into %3A, while the slash stays.
        QTest::newRow("plain") << "05321234567" << "sip:05321234567@127.0.0.1";
        QTest::newRow("service code") << "*21+9" << "sip:*21+9@127.0.0.1";
        QTest::newRow("hash") << "*21#" << "sip:*21%23@127.0.0.1";
        QTest::newRow("spaces") << "0532 123" << "sip:0532%20123@127.0.0.1";
        QTest::newRow("header injection") << "2002 SIP/2.0\r\nX-Evil: 1\r\n" << "sip:2002%20SIP/2.0%0D%0AX-Evil%3A%201%0D%0A@127.0.0.1";
        QTest::newRow("address") << "a@b>c" << "sip:a%40b%3Ec@127.0.0.1";
    }

    void dialledTextCannotBreakTheRequest()
    {
        QFETCH(QString, number);
        QFETCH(QString, requestURI);
        Dialler d;
        const QString invite = d.dial(number);
        QVERIFY(!invite.isEmpty());
        const QStringList l = headLines(invite);
        QCOMPARE(l[0], QStringLiteral("INVITE %1 SIP/2.0").arg(requestURI));
        QCOMPARE(l[4], QStringLiteral("To: <%1>").arg(requestURI));
        // Still the ten lines of a plain INVITE: a line break that got through unencoded would
        // have split off an eleventh.
        QCOMPARE(l.size(), 10);
        QVERIFY(!invite.contains(QLatin1String("\r\nX-Evil")));
        // The user sees what was dialled.
        QCOMPARE(d.callEvents().value(0), (Event{"dialing", number}));
    }

    void provisionalResponses()
    {
        Dialler d;
        const QString invite = d.dial();
        QVERIFY(!invite.isEmpty());
        // A provisional response may come without a To tag.
        d.peer.send(SipPeer::reply(invite, 100, QStringLiteral("Trying")).replace(QStringLiteral(";tag=peer"), QString()));
        d.peer.send(SipPeer::reply(invite, 183, QStringLiteral("Session Progress")));
        // A 183 raises no event, so the saved code is the only sign that it was handled. Frames
        // arrive in order, so by then the 100 has been dealt with too, and the unchanged event
        // list covers both.
        QVERIFY(QTest::qWaitFor([&] { return d.lastResponseCode() == 183; }, 5000));
        QCOMPARE(d.callEvents(), (QList<Event>{{"dialing", "2002"}}));
        // Of the three provisional responses only the 180 is reported as "progress".
        d.peer.send(SipPeer::reply(invite, 180, QStringLiteral("Ringing")));
        QVERIFY(d.agent->waitFor(QStringLiteral("progress")));
        QCOMPARE(d.callEvents(), (QList<Event>{{"dialing", "2002"}, {"progress", "2002"}}));
        const QVariantMap record = d.settings.record(QStringLiteral("macOutgoingSIPResponse"));
        QCOMPARE(record.value(QStringLiteral("code")).toInt(), 180);
        // The time is saved in seconds since the epoch, so the clock's milliseconds are divided by
        // 1000. A minute of tolerance leaves room for a slow machine.
        QVERIFY(qAbs(record.value(QStringLiteral("at")).toDouble() - QDateTime::currentMSecsSinceEpoch() / 1000.0) < 60);
        // Nothing is acknowledged before a final response.
        QVERIFY(d.peer.quiet(300));
    }

    void refusals_data()
    {
        // The second column holds complete header lines with their CRLF, or nothing. The expected
        // events do not depend on it: all rows must end in the same way, with only the code
        // changing.
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("extra");
        QTest::newRow("busy") << 486 << QString();
        QTest::newRow("declined") << 603 << QString();
        QTest::newRow("not found") << 404 << QString();
        QTest::newRow("server error") << 500 << QString();
        // The redirect is not followed: the silence at the end of the test would be broken by an
        // INVITE to 3000.
        QTest::newRow("redirect") << 302 << QStringLiteral("Contact: <sip:3000@127.0.0.1>\r\n");
        // A proxy challenge is not answered.
        QTest::newRow("proxy challenge") << 407 << QStringLiteral("Proxy-Authenticate: Digest realm=\"x\", nonce=\"n\"\r\n");
        // A 401 that cannot be answered is a refusal, not a reason to loop.
        QTest::newRow("401 without challenge") << 401 << QString();
    }

    void refusals()
    {
        QFETCH(int, code);
        QFETCH(QString, extra);
        Dialler d;
        const QString invite = d.dial();
        QVERIFY(!invite.isEmpty());
        // Kept in a variable because the ACK is checked against the very response that was sent,
        // whose To it must repeat.
        const QString failure = SipPeer::reply(invite, code, QStringLiteral("No"), extra);
        d.peer.send(failure);
        verifyFailureAck(d.peer.next(), invite, failure);
        QVERIFY(d.agent->waitFor(QStringLiteral("failed")));
        // The reason comes before the end of the call: for 486 the error text ends in "(486)." and
        // "failed" follows with the dialled number.
        QCOMPARE(d.callEvents(), (QList<Event>{{"dialing", "2002"}, {"error", failureText(code)}, {"failed", "2002"}}));
        QCOMPARE(d.lastResponseCode(), code);
        QVERIFY(!d.sip().hasPeer());
        QVERIFY(d.peer.quiet(300));
    }

    // The first 401 leads to one more INVITE with credentials; a second 401 ends the call, even
    // though it brings a new nonce. In between, a stale response to the first INVITE has to be
    // ignored.
    void challengeIsAnsweredOnce()
    {
        Dialler d;
        const QString first = d.dial();
        QVERIFY(!first.isEmpty());
        const QString challengeLine = challenge(QStringLiteral("n1"));
        const QString unauthorized = SipPeer::reply(first, 401, QStringLiteral("Unauthorized"), challengeLine);
        d.peer.send(unauthorized);
        verifyFailureAck(d.peer.next(), first, unauthorized);

        // The ACK of the 401 was read just before, so the order of the two frames is checked as
        // well: first the old transaction is closed, then the new INVITE goes out.
        const QString second = d.peer.next();
        const QStringList a = headLines(first);
        const QStringList b = headLines(second);
        // One line more than the first INVITE: Authorization sits at index 8, after the Contact,
        // and pushes Content-Type and Content-Length down by one.
        QCOMPARE(b.size(), 11);
        QCOMPARE(b[0], a[0]);
        // The new INVITE is a transaction of its own and needs another branch. From, To and
        // Call-ID stay the same because it is still the same call, and only the CSeq number moves
        // on from 2 to 3.
        QVERIFY(b[1] != a[1]);
        QCOMPARE(b[3], a[3]);
        QCOMPARE(b[4], a[4]);
        QCOMPARE(b[5], a[5]);
        QCOMPARE(b[6], QStringLiteral("CSeq: 3 INVITE"));
        QCOMPARE(b[7], a[7]);
        // The answer is for INVITE and the request URI, after the Contact.
        QVERIFY(b[8].startsWith(QLatin1String("Authorization: Digest username=\"2001\", realm=\"127.0.0.1\", nonce=\"n1\", uri=\"sip:2002@127.0.0.1\"")));
        const QString value = b[8].mid(QStringLiteral("Authorization: ").size());
        const QString cnonce = firstGroup(QStringLiteral("cnonce=\"([^\"]+)\""), value);
        // Drops the 18 characters of "WWW-Authenticate: " and the CRLF, which leaves the bare
        // challenge that digest() expects.
        const QString wwwAuth = challengeLine.mid(18).trimmed();
        // The cnonce differs on each run, so it is read back from the agent's header and fed into
        // the expected value. That makes an exact comparison possible and pins the method, URI,
        // user and password that went into the answer.
        QCOMPARE(value, digest(wwwAuth, QStringLiteral("INVITE"), QStringLiteral("sip:2002@127.0.0.1"),
                               QStringLiteral("2001"), QStringLiteral("pw"), cnonce));
        QVERIFY(value.endsWith(QLatin1String(", opaque=\"op\"")));
        // The offer is sent again as it was, not made anew, so the media session behind it still
        // fits whichever INVITE gets answered.
        QCOMPARE(SIPMessage::parse(second).body, SIPMessage::parse(first).body);

        // A late answer to the first INVITE is not about the one under way.
        d.peer.send(SipPeer::reply(first, 486, QStringLiteral("Busy Here")));
        // Not even an ACK goes out for the stale 486, and the call stays in "dialing".
        QVERIFY(d.peer.quiet(300));
        QCOMPARE(d.callEvents(), (QList<Event>{{"dialing", "2002"}}));

        // The default argument supplies another nonce than "n1", so the refusal comes from the
        // limit of one answer and not from a repeated nonce.
        const QString again = SipPeer::reply(second, 401, QStringLiteral("Unauthorized"), challenge());
        d.peer.send(again);
        verifyFailureAck(d.peer.next(), second, again);
        QVERIFY(d.agent->waitFor(QStringLiteral("failed")));
        QCOMPARE(d.callEvents(), (QList<Event>{{"dialing", "2002"}, {"error", failureText(401)}, {"failed", "2002"}}));
        QVERIFY(d.peer.quiet(300));
    }

    void answeredCallUsesTheDialogOfTheAnswer()
    {
        Dialler d;
        const QString invite = d.dial();
        QVERIFY(!invite.isEmpty());
        // This callee has no SIP connection here. Only its media is used, to turn the offer into
        // an SDP answer that the agent can really connect to.
        testcall::TestCallee far;
        const std::optional<QString> answer = far.answerOffer(SIPMessage::parse(invite).body);
        QVERIFY(answer);
        d.peer.send(SipPeer::reply(invite, 180, QStringLiteral("Ringing")));
        // The answer names a Contact and two Record-Route entries, A before B. Requests inside the
        // dialog must go to that Contact, through the routes in reverse: B, then A.
        const QString ok = replyWithBody(invite, 200, QStringLiteral("OK"),
                                         QStringLiteral("Contact: <sip:2002@far.invalid;transport=ws>\r\n"
                                                        "Record-Route: <sip:A;lr>\r\nRecord-Route: <sip:B;lr>\r\n"),
                                         *answer);
        d.peer.send(ok);
        const QString ack = d.peer.next();
        const QStringList l = headLines(ack);
        QCOMPARE(l[0], QStringLiteral("ACK sip:2002@far.invalid;transport=ws SIP/2.0"));
        // The ACK of a 2xx is a transaction of its own with a new branch, unlike the ACK of a
        // failure, which repeats the INVITE's Via. It still keeps the INVITE's CSeq number, 2.
        QVERIFY(l[1] != headLines(invite)[1]);
        QCOMPARE(l[4], QStringLiteral("To: <sip:2002@127.0.0.1>;tag=peer"));
        QCOMPARE(l[6], QStringLiteral("CSeq: 2 ACK"));
        QCOMPARE(l.mid(7), (QStringList{"Route: <sip:B;lr>", "Route: <sip:A;lr>", "Content-Length: 0"}));
        QVERIFY(d.agent->waitFor(QStringLiteral("active")));
        QCOMPARE(d.callEvents(), (QList<Event>{{"dialing", "2002"}, {"progress", "2002"}, {"active", "2002"}}));
        QCOMPARE(d.lastResponseCode(), 200);

        // A repeated 2xx only means our ACK was lost.
        d.peer.send(ok);
        QVERIFY(d.peer.next().startsWith(QLatin1String("ACK sip:2002@far.invalid;transport=ws SIP/2.0\r\n")));
        QVERIFY(d.peer.quiet(300));
        // The repeated answer gets its ACK again but must not start the call a second time.
        QCOMPARE(d.agent->names().count(QStringLiteral("active")), 1);

        // The BYE uses the same target, routes and To tag as the ACK and takes the next CSeq
        // number, 3. The peer leaves it unanswered, and "ended" is there all the same, so hanging
        // up does not wait for a response.
        d.sip().hangUp();
        const QString bye = d.peer.next();
        QVERIFY(bye.startsWith(QLatin1String("BYE sip:2002@far.invalid;transport=ws SIP/2.0\r\n")));
        QVERIFY(bye.contains(QLatin1String("\r\nCSeq: 3 BYE\r\n")));
        QVERIFY(bye.contains(QLatin1String("\r\nRoute: <sip:B;lr>\r\nRoute: <sip:A;lr>\r\n")));
        QVERIFY(bye.contains(QLatin1String("\r\nTo: <sip:2002@127.0.0.1>;tag=peer\r\n")));
        QCOMPARE(d.callEvents().last(), (Event{"ended", "2002"}));
        QVERIFY(!d.sip().hasPeer());
    }

    void answerTheMediaRefusesIsHungUp()
    {
        Dialler d;
        const QString invite = d.dial();
        QVERIFY(!invite.isEmpty());
        // To the server a 200 means an established call even when its body is useless. The agent
        // therefore has to acknowledge it first and then end the call with a BYE; silence would
        // leave the callee in the call.
        d.peer.send(replyWithBody(invite, 200, QStringLiteral("OK"), QString(), QStringLiteral("not sdp")));
        QVERIFY(d.peer.next().startsWith(QLatin1String("ACK ")));
        QVERIFY(d.peer.next().startsWith(QLatin1String("BYE ")));
        QVERIFY(d.agent->waitFor(QStringLiteral("ended")));
        // The call was answered, so it closes with "ended" and not with "failed", after the media
        // error.
        QCOMPARE(d.callEvents(), (QList<Event>{{"dialing", "2002"}, {"error", mediaError}, {"ended", "2002"}}));
    }

    // How a cancelled call ends, by what the server answers after the CANCEL.
    void cancel_data()
    {
        // A code of 0 means that the peer sends no final response to the INVITE at all. "ending"
        // lists only the events after "dialing" and "progress", which all rows share.
        QTest::addColumn<int>("code");
        QTest::addColumn<QList<Event>>("ending");
        // The user's own cancel is no failure to report.
        QTest::newRow("487") << 487 << QList<Event>{{"ended", "2002"}};
        QTest::newRow("no final answer") << 0 << QList<Event>{{"ended", "2002"}};
        // The callee answered before our CANCEL reached it.
        QTest::newRow("2xx crosses it") << 200 << QList<Event>{{"ended", "2002"}};
        // Answering the challenge would ring the callee after the user hung up.
        QTest::newRow("late challenge") << 401 << QList<Event>{{"error", failureText(401)}, {"failed", "2002"}};
    }

    void cancel()
    {
        QFETCH(int, code);
        QFETCH(QList<Event>, ending);
        Dialler d;
        const QString invite = d.dial();
        QVERIFY(!invite.isEmpty());
        const SIPMessage i = SIPMessage::parse(invite);
        // Made before the CANCEL: it must come back before the give-up.
        testcall::TestCallee far;
        // Only the 200 row needs an SDP answer. Making one takes time, which must not count
        // against the 1000 ms that start with the CANCEL.
        const std::optional<QString> answer = code == 200 ? far.answerOffer(i.body) : std::nullopt;
        QVERIFY(code != 200 || answer);
        d.peer.send(SipPeer::reply(invite, 180, QStringLiteral("Ringing")));
        QVERIFY(d.agent->waitFor(QStringLiteral("progress")));

        d.sip().hangUp();
        const QString cancel = d.peer.next();
        // The CANCEL has to match the INVITE it stops: same Via with its branch, same CSeq number,
        // and a To without a tag, although the 180 has already brought ";tag=peer".
        QCOMPARE(headLines(cancel),
                 (QStringList{QStringLiteral("CANCEL sip:2002@127.0.0.1 SIP/2.0"),
                              QStringLiteral("Via: ") + i.header(QStringLiteral("Via")),
                              QStringLiteral("Max-Forwards: 70"),
                              QStringLiteral("From: ") + i.header(QStringLiteral("From")),
                              QStringLiteral("To: <sip:2002@127.0.0.1>"),
                              QStringLiteral("Call-ID: ") + i.header(QStringLiteral("Call-ID")),
                              QStringLiteral("CSeq: 2 CANCEL"),
                              QStringLiteral("Content-Length: 0")}));
        // Hanging up again sends nothing more.
        d.sip().hangUp();
        d.peer.send(SipPeer::reply(cancel, 200, QStringLiteral("OK")));
        // Kept short on purpose: the 1000 ms of the give-up are running, and the final response
        // below has to arrive before they are over. The 200 to the CANCEL settles only the CANCEL,
        // so there are still just two events.
        QVERIFY(d.peer.quiet(100));
        QCOMPARE(d.callEvents().size(), 2);

        if (code == 200) {
            // This answer carries no Contact, so the ACK and the BYE go to the dialled address.
            // The call exists at the server by now and needs the BYE to end.
            d.peer.send(replyWithBody(invite, 200, QStringLiteral("OK"), QString(), *answer));
            QVERIFY(d.peer.next().startsWith(QLatin1String("ACK sip:2002@127.0.0.1 SIP/2.0\r\n")));
            QVERIFY(d.peer.next().startsWith(QLatin1String("BYE sip:2002@127.0.0.1 SIP/2.0\r\n")));
        } else if (code) {
            // The 401 gets a complete challenge here, one the agent could answer. That it fails
            // instead is due to the cancel, not to a missing header.
            const QString failure = SipPeer::reply(invite, code, QStringLiteral("No"), code == 401 ? challenge() : QString());
            d.peer.send(failure);
            verifyFailureAck(d.peer.next(), invite, failure);
        }
        QVERIFY(d.agent->waitFor(ending.last().first));
        QCOMPARE(d.callEvents().mid(2), ending);
        QVERIFY(!d.sip().hasPeer());
        // The give-up finds nothing left to end, and nothing else goes out.
        QVERIFY(d.peer.quiet(1200));
        // The 1200 ms of silence outlast the default give-up of 1000 ms, so a timer still acting
        // on this call would have added an event by now.
        QCOMPARE(d.callEvents().mid(2), ending);
    }

    // The give-up of a call cancelled earlier must not end the next call.
    void cancelGiveUpBelongsToItsCall()
    {
        // With the first CANCEL at 0 ms its give-up falls at 3000. The second CANCEL goes out no
        // earlier than 1000, so its own give-up falls at 4000 or later. The check at about 3200
        // lies between the two.
        const int giveUpMs = 3000;
        Dialler d(giveUpMs);
        const QString first = d.dial();
        QVERIFY(!first.isEmpty());
        d.sip().hangUp();
        QElapsedTimer sinceFirstCancel;
        sinceFirstCancel.start();
        QVERIFY(d.peer.next().startsWith(QLatin1String("CANCEL ")));
        d.peer.send(SipPeer::reply(first, 487, QStringLiteral("Request Terminated")));
        QVERIFY(d.peer.next().startsWith(QLatin1String("ACK ")));
        QVERIFY(d.agent->waitFor(QStringLiteral("ended")));

        d.sip().call(QStringLiteral("2003"));
        const QString second = d.peer.next(8000);
        QVERIFY(second.startsWith(QLatin1String("INVITE sip:2003@")));
        // A second call set up at once would put the two give-ups too close
        // to tell apart: cancel it a good while after the first.
        if (sinceFirstCancel.elapsed() < 1000)
            QTest::qWait(int(1000 - sinceFirstCancel.elapsed()));
        d.sip().hangUp();
        QVERIFY(d.peer.next().startsWith(QLatin1String("CANCEL sip:2003@")));
        // At 2500 ms or less the wait below still lasts some 700 ms and starts well ahead of the
        // first give-up. A slower set-up proves nothing either way, so the test is skipped rather
        // than failed.
        if (sinceFirstCancel.elapsed() > giveUpMs - 500)
            QSKIP("the second call took too long to set up to tell the two give-ups apart");
        // Past the first give-up, well before the second one.
        QTest::qWait(int(giveUpMs + 200 - sinceFirstCancel.elapsed()));
        // mid(2) leaves out the "dialing" and "ended" of the first call. An "ended" for 2003 at
        // this point could only come from the first call's timer.
        QCOMPARE(d.callEvents().mid(2), (QList<Event>{{"dialing", "2003"}})); // still waiting for its answer
        d.peer.send(SipPeer::reply(second, 487, QStringLiteral("Request Terminated")));
        QVERIFY(d.agent->waitFor(QStringLiteral("ended"), 2));
        QCOMPARE(d.callEvents().mid(2), (QList<Event>{{"dialing", "2003"}, {"ended", "2003"}}));
    }

    void hangUpBeforeTheInviteLeft()
    {
        Dialler d;
        // dial() would wait for the INVITE, which is just what must not have left yet, so the call
        // is placed by hand.
        QVERIFY(d.registered());
        d.sip().call(QStringLiteral("2002"));
        QVERIFY(d.sip().hasPeer());
        // Runs in the same turn of the event loop as call(), while the offer is still being made.
        // There is no INVITE to cancel, so the call can end on the spot.
        d.sip().hangUp();
        // Ended at once; neither the INVITE nor a CANCEL for it goes out later.
        QCOMPARE(d.callEvents(), (QList<Event>{{"dialing", "2002"}, {"ended", "2002"}}));
        QVERIFY(!d.sip().hasPeer());
        // Long enough for an offer still in the making to be finished and, if it were not dropped,
        // sent.
        QVERIFY(d.peer.quiet(1500));
        QCOMPARE(d.callEvents().size(), 2);

        // The agent can dial again afterwards.
        d.sip().call(QStringLiteral("2003"));
        QVERIFY(d.peer.next(8000).startsWith(QLatin1String("INVITE sip:2003@127.0.0.1 SIP/2.0\r\n")));
    }

    void callIsPlacedOnlyWhenIdleAndRegistered()
    {
        Dialler d;
        // Nothing is connected yet: the call is dropped without an event and is not kept for
        // later, as the first INVITE after registering is the one for 2002.
        d.sip().call(QStringLiteral("2002"));
        QVERIFY(d.agent->events.isEmpty());
        QVERIFY(!d.sip().hasPeer());

        const QString invite = d.dial();
        QVERIFY(!invite.isEmpty());
        // With a call under way a second one is ignored: no INVITE, no "dialing", and the first
        // call is untouched.
        d.sip().call(QStringLiteral("2003"));
        QVERIFY(d.peer.quiet(500));
        QCOMPARE(d.callEvents(), (QList<Event>{{"dialing", "2002"}}));

        // Responses of another dialog are not ours.
        const QString otherCall = QString(invite).replace(SIPMessage::parse(invite).header(QStringLiteral("Call-ID")), QStringLiteral("other"));
        // Built from a copy of our INVITE in which only the Call-ID differs. Branch and CSeq still
        // match, so the Call-ID alone has to keep this 486 away from our call.
        d.peer.send(SipPeer::reply(otherCall, 486, QStringLiteral("Busy Here")));
        QVERIFY(d.peer.quiet(300));
        QCOMPARE(d.callEvents(), (QList<Event>{{"dialing", "2002"}}));

        // A call coming in meanwhile is busy, and ours goes on; the caller
        // turned away is told of, for the user to call back.
        d.peer.send(QStringLiteral("INVITE sip:2001@x.invalid SIP/2.0\r\nVia: SIP/2.0/WSS h;branch=z9hG4bKin\r\n"
                                   "From: <sip:05321234567@127.0.0.1>;tag=c\r\nTo: <sip:2001@127.0.0.1>\r\n"
                                   "Call-ID: incoming\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n"));
        QVERIFY(d.peer.next().startsWith(QLatin1String("SIP/2.0 486 Busy Here\r\n")));
        d.peer.send(SipPeer::reply(invite, 180, QStringLiteral("Ringing")));
        QVERIFY(d.agent->waitFor(QStringLiteral("progress")));
        // "busy" carries the user part of the caller's From, 05321234567, and comes between our
        // own events without ending the call.
        QCOMPARE(d.callEvents(), (QList<Event>{{"dialing", "2002"}, {"busy", "05321234567"}, {"progress", "2002"}}));
    }

    void lostConnectionFailsTheCall()
    {
        Dialler d;
        const QString invite = d.dial();
        QVERIFY(!invite.isEmpty());
        // Drops the connection under a ringing-out call, when no final response can arrive any
        // more.
        d.peer.client->abort();
        QVERIFY(d.agent->waitFor(QStringLiteral("offline")));
        // The call fails before the agent reports itself offline, and without an "error" text.
        // "offline" concerns no call, so its number is empty.
        QCOMPARE(d.callEvents(), (QList<Event>{{"dialing", "2002"}, {"failed", "2002"}, {"offline", ""}}));
        QVERIFY(!d.sip().hasPeer());
    }
};

// Runs the tests on a QCoreApplication, which gives the sockets and timers an event loop without
// needing a display. The .moc include below is required because the Q_OBJECT class is defined in
// this source file.
QTEST_GUILESS_MAIN(TestSIPOutgoing)
#include "tst_sipoutgoing.moc"
