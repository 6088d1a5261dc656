/*
 * Runs registration, call and dialog-routing scenarios against a live Kamailio server that the
 * whole test class shares. The agent under test is driven through agent.sip and judged by the
 * ordered list of events it leaves, while bare SipClient objects play the other party with
 * requests built as plain text. What the server saw is checked separately, through its bindings
 * and its REGISTER counter. The server is brought back before a test if it is down, and the test
 * for challenged INVITEs starts it anew with another configuration.
 */
#include "sip/Digest.h"
#include "sip/SIP.h"
#include "tests/support/lab/Kamailio.h"
#include "tests/support/lab/RecordingAgent.h"
#include "tests/support/lab/SipClient.h"

#include <QTest>

#include <memory>

using namespace kavira;
using namespace kavira::testlab;

namespace {

const QString authError = QStringLiteral("Dahili kimlik doğrulaması başarısız.");

using Agent = RecordingAgent;

// All nine values go into one arg() call, which fills the markers in a single pass, so a percent
// sign inside a value is not taken for another marker. Each call draws a new Via branch and so
// starts a new transaction; a CANCEL has to be derived from the text already sent, not from a
// second call.
QString invite(const SipClient &from, const QString &to, const QString &callID, const QString &tag, int cseq = 1)
{
    // Content-Length counts the body in bytes: v, =, 0 and the line feed make 4. A changed body
    // needs a changed number here and in incomingThroughServer, which replaces this exact ending.
    return QStringLiteral(
               "INVITE sip:%1@%2 SIP/2.0\r\n"
               "Via: SIP/2.0/WSS %3.invalid;branch=z9hG4bK%4\r\n"
               "Max-Forwards: 70\r\n"
               "From: <sip:%5@%2>;tag=%6\r\n"
               "To: <sip:%1@%2>\r\n"
               "Call-ID: %7\r\n"
               "CSeq: %8 INVITE\r\n"
               "Contact: %9\r\n"
               "Content-Type: application/sdp\r\n"
               "Content-Length: 4\r\n\r\nv=0\n")
        .arg(to, from.domain(), newToken(), newToken(), from.user(), tag, callID, QString::number(cseq), from.contact());
}

// Builds a request inside an established dialog. The caller supplies From and To with their tags,
// as seen by the sender of this request, and the routes in the order of travel; nothing is swapped
// or reversed here.
QString inDialog(const QString &method, const QString &target, const QStringList &routes, const QString &from,
                 const QString &to, const QString &callID, int cseq, const QString &contact)
{
    QString text = QStringLiteral("%1 %2 SIP/2.0\r\n").arg(method, target);
    text += QStringLiteral("Via: SIP/2.0/WSS %1.invalid;branch=z9hG4bK%2\r\n").arg(newToken(), newToken());
    text += QStringLiteral("Max-Forwards: 70\r\n");
    // Appended rather than passed through arg(), so a percent sequence in a received header stays
    // as it is.
    text += QStringLiteral("From: ") + from + QStringLiteral("\r\nTo: ") + to + QStringLiteral("\r\n");
    text += QStringLiteral("Call-ID: ") + callID + QStringLiteral("\r\n");
    text += QStringLiteral("CSeq: %1 %2\r\n").arg(cseq).arg(method);
    if (!contact.isEmpty())
        text += QStringLiteral("Contact: ") + contact + QStringLiteral("\r\n");
    for (const QString &route : routes)
        text += QStringLiteral("Route: ") + route + QStringLiteral("\r\n");
    text += QStringLiteral("Content-Length: 0\r\n\r\n");
    return text;
}

} // namespace

class TestSIPKamailio : public QObject {
    Q_OBJECT

    Kamailio kamailio;
    const QMap<QString, QString> users{{"2001", "pw2001"}, {"2002", "pw2002"}, {"2003", "pw2003"}};

private slots:
    void initTestCase()
    {
        QVERIFY2(kamailio.start(users), qPrintable(kamailio.errorText()));
    }

    // serverStoppedAndStartedAgain stops the server halfway, and a failure there returns before
    // the restart; bringing it back here keeps the next test from failing for the same reason.
    void init()
    {
        if (!kamailio.isRunning())
            QVERIFY2(kamailio.restart(), qPrintable(kamailio.errorText()));
    }

    void cleanup()
    {
        if (QTest::currentTestFailed())
            qInfo().noquote() << "Kamailio log (end):\n" << kamailio.log().right(6000);
    }

    void registerOverWSS_data()
    {
        QTest::addColumn<bool>("secure");
        QTest::newRow("wss") << true;
        QTest::newRow("ws") << false;
    }

    void registerOverWSS()
    {
        QFETCH(bool, secure);
        Agent agent(kamailio.credentials(QStringLiteral("2001"), secure));
        agent.sip->connect();
        QVERIFY2(agent.waitFor(QStringLiteral("ready")), qPrintable(agent.names().join(u' ')));
        QCOMPARE(agent.names(), (QStringList{"registering", "ready"}));
        QVERIFY(agent.sip->isRegistered());
        const QStringList contacts = kamailio.contacts(QStringLiteral("2001"));
        // Both rows register 2001. If the wss row left its binding behind, the ws row could find 2
        // contacts here, which is why each row waits for the removal at its end.
        QCOMPARE(contacts.size(), 1);
        QVERIFY2(contacts.first().contains(QLatin1String(".invalid;transport=ws")), qPrintable(contacts.first()));
        agent.sip->close();
        QTRY_VERIFY(!kamailio.hasBinding(QStringLiteral("2001")));
    }

    // Verification stays on: without the test authority the server is not trusted.
    void untrustedCertificate()
    {
        SIP::Options options;
        options.network = NetworkConfig();
        options.reconnectMs = 300;
        Agent agent(kamailio.credentials(QStringLiteral("2001")), options);
        const qint64 before = kamailio.statistic(QStringLiteral("core:rcv_requests_register"));
        agent.sip->connect();
        QVERIFY(agent.waitFor(QStringLiteral("offline")));
        QVERIFY(agent.waitFor(QStringLiteral("registering"), 2));
        agent.sip->close();
        QVERIFY(!agent.names().contains(QStringLiteral("ready")));
        // An unchanged counter shows that no REGISTER got through, which the missing ready alone
        // would not prove.
        QCOMPARE(kamailio.statistic(QStringLiteral("core:rcv_requests_register")), before);
    }

    void wrongPassword()
    {
        QJsonObject credentials = kamailio.credentials(QStringLiteral("2002"));
        credentials.insert(QStringLiteral("sip_password"), QStringLiteral("wrong"));
        SIP::Options options;
        options.refreshMs = 1000; // a refresh is only armed by a 2xx
        Agent agent(credentials, options);
        const qint64 before = kamailio.statistic(QStringLiteral("core:rcv_requests_register"));
        QVERIFY(before >= 0);
        agent.sip->connect();
        QVERIFY(agent.waitFor(QStringLiteral("error")));
        QCOMPARE(agent.events.last().second, authError);
        const qint64 sent = kamailio.statistic(QStringLiteral("core:rcv_requests_register")) - before;
        // Digest needs one REGISTER to fetch the challenge and a second to answer it, hence at
        // least 2; one more is tolerated. If the counter stood at 10 before, 12 or 13 passes and
        // 14 fails.
        QVERIFY2(sent >= 2 && sent <= 3, qPrintable(QString::number(sent)));
        // 1500 ms outlasts the 1000 ms refresh, so a refresh armed in spite of the refusal would
        // show up as a higher count.
        QTest::qWait(1500);
        QCOMPARE(kamailio.statistic(QStringLiteral("core:rcv_requests_register")) - before, sent);
        QCOMPARE(agent.names(), (QStringList{"registering", "error"}));
        QVERIFY(agent.sip->hasSocket());
        QVERIFY(!agent.sip->isRegistered());
        QVERIFY(!kamailio.hasBinding(QStringLiteral("2002")));
    }

    void serverStoppedAndStartedAgain()
    {
        SIP::Options options;
        options.reconnectMs = 400;
        Agent agent(kamailio.credentials(QStringLiteral("2003")), options);
        agent.sip->connect();
        QVERIFY(agent.waitFor(QStringLiteral("ready")));
        kamailio.stop();
        QVERIFY(agent.waitFor(QStringLiteral("offline")));
        QVERIFY(!agent.sip->isRegistered());
        // The number is the occurrence to wait for. The fourth registering is the eighth event, so
        // the seven compared next are complete by then: one successful round, its loss and two
        // failed reconnects.
        QVERIFY(agent.waitFor(QStringLiteral("registering"), 4));
        QCOMPARE(agent.names().mid(0, 7), (QStringList{"registering", "ready", "offline", "registering", "offline", "registering", "offline"}));
        QVERIFY2(kamailio.restart(), qPrintable(kamailio.errorText()));
        QVERIFY(agent.waitFor(QStringLiteral("ready"), 2, 15000));
        QCOMPARE(agent.names().last(), QStringLiteral("ready"));
        QVERIFY(kamailio.hasBinding(QStringLiteral("2003")));
        agent.sip->close();
        QTRY_VERIFY(!kamailio.hasBinding(QStringLiteral("2003")));
    }

    void closeRemovesBinding()
    {
        Agent agent(kamailio.credentials(QStringLiteral("2001")));
        agent.sip->connect();
        QVERIFY(agent.waitFor(QStringLiteral("ready")));
        QVERIFY(kamailio.hasBinding(QStringLiteral("2001")));
        agent.sip->close();
        QTRY_VERIFY(!kamailio.hasBinding(QStringLiteral("2001")));
        // Leaves time for a late event: a requested close must produce neither offline nor a
        // reconnect, so the list has to stay at two entries.
        QTest::qWait(500);
        QCOMPARE(agent.names(), (QStringList{"registering", "ready"}));
    }

    // A call between two WebSocket clients goes through the server: the agent
    // rings and the caller's CANCEL reaches it; the agent's refusal reaches the caller.
    void incomingThroughServer()
    {
        Agent agent(kamailio.credentials(QStringLiteral("2001")));
        agent.sip->connect();
        QVERIFY(agent.waitFor(QStringLiteral("ready")));
        SipClient caller;
        QVERIFY(caller.open(kamailio.wssUrl()));
        QVERIFY(caller.registerUser(QStringLiteral("2002"), Kamailio::domain(), users.value("2002")));

        const QString callID = newToken();
        const QString tag = newToken();
        caller.send(invite(caller, QStringLiteral("2001"), callID, tag));
        QVERIFY(agent.waitFor(QStringLiteral("ringing")));
        QCOMPARE(agent.events.last().second, QStringLiteral("2002"));
        const SIPMessage ringing = caller.next([](const SIPMessage &m) { return m.statusCode() == 180; });
        QVERIFY(ringing.header(QStringLiteral("To")).contains(QLatin1String(";tag=")));

        agent.sip->hangUp();
        const SIPMessage busy = caller.nextFinal(QStringLiteral("INVITE"));
        QCOMPARE(busy.statusCode(), 486);
        QCOMPARE(agent.events.last().first, QStringLiteral("rejected"));

        // Another call, cancelled by the caller this time.
        const QString text = invite(caller, QStringLiteral("2001"), newToken(), tag);
        // The text is kept because the CANCEL below is made from it. The From tag is reused, but
        // the new Call-ID makes this a separate call.
        caller.send(text);
        QVERIFY(agent.waitFor(QStringLiteral("ringing"), 2));
        QVERIFY(caller.next([](const SIPMessage &m) { return m.statusCode() == 180; }).isResponse());
        // A CANCEL must repeat the Via branch, request URI, Call-ID, From, To and CSeq number of
        // its INVITE. Editing the sent text keeps them all: CSeq: 1 INVITE becomes CSeq: 1 CANCEL.
        QString cancel = text;
        cancel.replace(QStringLiteral("INVITE sip:"), QStringLiteral("CANCEL sip:"));
        cancel.replace(QStringLiteral(" INVITE\r\n"), QStringLiteral(" CANCEL\r\n"));
        cancel.remove(QStringLiteral("Content-Type: application/sdp\r\n"));
        cancel.replace(QStringLiteral("Content-Length: 4\r\n\r\nv=0\n"), QStringLiteral("Content-Length: 0\r\n\r\n"));
        caller.send(cancel);
        QVERIFY(agent.waitFor(QStringLiteral("missed")));
        // The CANCEL receives a final response of its own; asking for INVITE selects the 487 that
        // ends the call.
        QCOMPARE(caller.nextFinal(QStringLiteral("INVITE")).statusCode(), 487);
        QVERIFY(!agent.sip->hasInvite());
        agent.sip->close();
    }

    // With challenged INVITEs the server asks with 401 (never 407, which the
    // agent does not answer) and relays the answered INVITE.
    void challengedInvite()
    {
        // Replaces the shared server's configuration. The last step of this test returns to the
        // plain one, which dialogRouting needs because its INVITE carries no credentials.
        QVERIFY2(kamailio.start(Kamailio::Config{users, true}), qPrintable(kamailio.errorText()));
        Agent agent(kamailio.credentials(QStringLiteral("2001")));
        agent.sip->connect();
        QVERIFY(agent.waitFor(QStringLiteral("ready")));
        SipClient caller;
        QVERIFY(caller.open(kamailio.wssUrl()));
        QVERIFY(caller.registerUser(QStringLiteral("2002"), Kamailio::domain(), users.value("2002")));

        const QString callID = newToken();
        const QString tag = newToken();
        caller.send(invite(caller, QStringLiteral("2001"), callID, tag));
        const SIPMessage challenge = caller.nextFinal(QStringLiteral("INVITE"));
        QCOMPARE(challenge.statusCode(), 401);
        const QString header = challenge.header(QStringLiteral("WWW-Authenticate"));
        QVERIFY2(header.contains(QLatin1String("qop=\"auth\"")), qPrintable(header));

        // The retry keeps the Call-ID and From tag and raises CSeq from 1 to 2, while invite()
        // supplies the new branch.
        QString answered = invite(caller, QStringLiteral("2001"), callID, tag, 2);
        // Content-Type: occurs once in the text, so exactly one Authorization header is inserted
        // before it. The digest covers method and URI, so both have to equal those of the request
        // line.
        answered.replace(QStringLiteral("Content-Type:"),
                         QStringLiteral("Authorization: ")
                             + digest(header, QStringLiteral("INVITE"), QStringLiteral("sip:2001@127.0.0.1"), QStringLiteral("2002"), users.value("2002"))
                             + QStringLiteral("\r\nContent-Type:"));
        caller.send(answered);
        QVERIFY(agent.waitFor(QStringLiteral("ringing")));
        QCOMPARE(agent.events.last().second, QStringLiteral("2002"));
        agent.sip->hangUp();
        QCOMPARE(caller.nextFinal(QStringLiteral("INVITE")).statusCode(), 486);
        agent.sip->close();
        QVERIFY2(kamailio.start(users), qPrintable(kamailio.errorText()));
    }

    // In-dialog routing between two bare clients, as calls to and from the
    // agent will use it: INVITE, 200, ACK and BYE along the recorded route.
    void dialogRouting()
    {
        SipClient a, b;
        QVERIFY(a.open(kamailio.wsUrl()));
        QVERIFY(b.open(kamailio.wssUrl()));
        QVERIFY(a.registerUser(QStringLiteral("2002"), Kamailio::domain(), users.value("2002")));
        QVERIFY(b.registerUser(QStringLiteral("2003"), Kamailio::domain(), users.value("2003")));

        const QString callID = newToken();
        const QString aTag = newToken();
        a.send(invite(a, QStringLiteral("2003"), callID, aTag));
        const SIPMessage offered = b.nextRequest(QStringLiteral("INVITE"));
        QCOMPARE(offered.header(QStringLiteral("Call-ID")), callID);
        // A WebSocket client accepts no connections, so ACK and BYE can only travel through the
        // server; Record-Route is what keeps it in their path.
        QVERIFY(!offered.values(QStringLiteral("Record-Route")).isEmpty());
        const QString bTag = newToken();
        b.send(b.response(offered, 200, QStringLiteral("OK"), bTag, QStringLiteral("v=0\r\n")));
        const SIPMessage ok = a.nextFinal(QStringLiteral("INVITE"));
        QCOMPARE(ok.statusCode(), 200);

        // The caller's route set is the Record-Route of the 200 reversed.
        QStringList aRoutes = ok.values(QStringLiteral("Record-Route"));
        // Each proxy puts its entry on top, so in a list received as R2, R1 the entry nearest the
        // caller is R1, and the caller has to send R1, R2.
        std::reverse(aRoutes.begin(), aRoutes.end());
        // From holds the caller's tag, and To, taken from the 200, holds the callee's. The
        // callee's BYE passes them swapped, and its CSeq may start at 1 because each side numbers
        // its own requests.
        const QString aFrom = offered.header(QStringLiteral("From"));
        const QString aTo = ok.header(QStringLiteral("To"));
        a.send(inDialog(QStringLiteral("ACK"), uri(ok.header(QStringLiteral("Contact"))), aRoutes, aFrom, aTo, callID, 1, {}));
        QCOMPARE(b.nextRequest(QStringLiteral("ACK")).header(QStringLiteral("Call-ID")), callID);

        // The callee hangs up along the INVITE's Record-Route, unreversed.
        b.send(inDialog(QStringLiteral("BYE"), uri(offered.header(QStringLiteral("Contact"))), offered.values(QStringLiteral("Record-Route")),
                        aTo, aFrom, callID, 1, b.contact()));
        const SIPMessage bye = a.nextRequest(QStringLiteral("BYE"));
        QCOMPARE(bye.header(QStringLiteral("Call-ID")), callID);
        // The To of this BYE is the caller's own From and has its tag already, so no new one is
        // given.
        a.send(a.response(bye, 200, QStringLiteral("OK"), QString()));
        QCOMPARE(b.nextFinal(QStringLiteral("BYE")).statusCode(), 200);
    }
};

QTEST_GUILESS_MAIN(TestSIPKamailio)
#include "tst_sipkamailio.moc"
