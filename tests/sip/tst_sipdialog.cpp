// The one writer of SIP requests and responses, without a socket: every
// request of a dialog and every response carries the lines RFC 3261 asks
// for, in one order, and only those.
#include "sip/SIPDialog.h"

#include <QRegularExpression>
#include <QTest>

using namespace kavira;

namespace {

// Cuts at the first empty line, so a body never shows up in the list. Index 0 is the start line
// and index 1 the Via line, which the tests below rely on. A message without an empty line comes
// back whole, because left(-1) returns the full string.
QStringList headLines(const QString &message)
{
    return message.left(message.indexOf(QLatin1String("\r\n\r\n"))).split(QStringLiteral("\r\n"));
}

// A dialog whose peer has already answered: both sides have a tag, the target is the peer's own
// contact, and there are two routes, so that their order can be checked. The expected lines below
// repeat these values as literals, so both have to change together.
SIPDialog established()
{
    SIPDialog d;
    d.callID = QStringLiteral("call-1");
    d.local = QStringLiteral("<sip:2001@example.org>;tag=ours");
    d.remote = QStringLiteral("<sip:2002@example.org>;tag=theirs");
    d.target = QStringLiteral("sip:2002@10.0.0.2:5060");
    d.routes = {QStringLiteral("<sip:proxy-a;lr>"), QStringLiteral("<sip:proxy-b;lr>")};
    d.contact = QStringLiteral("<sip:2001@abc.invalid;transport=ws>");
    return d;
}

// A Via made by the writer itself: a random host and a random branch of 32 upper-case hex digits
// each. The branch starts with z9hG4bK, the mark RFC 3261 gives to branches that are unique per
// transaction. The anchors leave no room for further parameters.
const QRegularExpression newBranch(QStringLiteral("^Via: SIP/2\\.0/WSS [0-9A-F]{32}\\.invalid;branch=z9hG4bK[0-9A-F]{32}$"));

} // namespace

// Qt Test runs each private slot as a test. A slot ending in _data fills the rows for the slot of
// the same name, so the two names must stay paired.
class TestSIPDialog : public QObject
{
    Q_OBJECT

private slots:
    // The rows fix one order of lines: start line, Max-Forwards, From, To, Call-ID, CSeq, Contact,
    // Route, extra headers, Content-Type, Content-Length. Lines that do not apply are left out,
    // not written empty.
    void requestsOfADialog_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected"); // without the Via line, checked apart
        const SIPDialog d = established();
        // Shared by the three requests sent inside the dialog. The CANCEL row cannot use it, since
        // its To has no tag.
        const QStringList head{QStringLiteral("Max-Forwards: 70"), QStringLiteral("From: <sip:2001@example.org>;tag=ours"),
                               QStringLiteral("To: <sip:2002@example.org>;tag=theirs"), QStringLiteral("Call-ID: call-1")};
        const QStringList routes{QStringLiteral("Route: <sip:proxy-a;lr>"), QStringLiteral("Route: <sip:proxy-b;lr>")};
        // The sequence number comes from the caller, not from the dialog. Without a body there is
        // no Content-Type, but Content-Length is still written as 0.
        QTest::newRow("BYE") << d.request(QStringLiteral("BYE"), 7)
                             << QStringList{QStringLiteral("BYE sip:2002@10.0.0.2:5060 SIP/2.0")} + head
                                    + QStringList{QStringLiteral("CSeq: 7 BYE"), QStringLiteral("Contact: <sip:2001@abc.invalid;transport=ws>")}
                                    + routes + QStringList{QStringLiteral("Content-Length: 0")};
        // The extra header goes behind the routes and ahead of Content-Type. The body v=0 with its
        // CR and LF makes the length 5.
        QTest::newRow("re-INVITE answering a challenge")
            << d.request(QStringLiteral("INVITE"), 8, QStringLiteral("v=0\r\n"), {{QStringLiteral("Authorization"), QStringLiteral("Digest x")}})
            << QStringList{QStringLiteral("INVITE sip:2002@10.0.0.2:5060 SIP/2.0")} + head
                   + QStringList{QStringLiteral("CSeq: 8 INVITE"), QStringLiteral("Contact: <sip:2001@abc.invalid;transport=ws>")}
                   + routes
                   + QStringList{QStringLiteral("Authorization: Digest x"), QStringLiteral("Content-Type: application/sdp"),
                                 QStringLiteral("Content-Length: 5")};
        // Takes the number of the INVITE it confirms, here the 8 of the row above, with the method
        // changed to ACK. It follows the routes but carries no Contact.
        QTest::newRow("ACK of a 2xx") << d.ack(8)
                                      << QStringList{QStringLiteral("ACK sip:2002@10.0.0.2:5060 SIP/2.0")} + head
                                             + QStringList{QStringLiteral("CSeq: 8 ACK")} + routes
                                             + QStringList{QStringLiteral("Content-Length: 0")};
        // A CANCEL has to look like the INVITE it stops, which was sent before the peer had a tag
        // or a route was known. So the URI and To are overridden and Contact and Route are
        // switched off, while From and Call-ID still come from the dialog.
        SIPDialog::Request cancel;
        cancel.method = QStringLiteral("CANCEL");
        cancel.cseq = 2;
        cancel.withContact = false;
        cancel.withRoutes = false;
        cancel.uri = QStringLiteral("sip:2002@example.org");
        cancel.to = QStringLiteral("<sip:2002@example.org>");
        QTest::newRow("CANCEL of the first INVITE")
            << d.request(cancel)
            << QStringList{QStringLiteral("CANCEL sip:2002@example.org SIP/2.0"), QStringLiteral("Max-Forwards: 70"),
                           QStringLiteral("From: <sip:2001@example.org>;tag=ours"), QStringLiteral("To: <sip:2002@example.org>"),
                           QStringLiteral("Call-ID: call-1"), QStringLiteral("CSeq: 2 CANCEL"), QStringLiteral("Content-Length: 0")};
    }

    void requestsOfADialog()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        QStringList lines = headLines(text);
        // The Via is random, so it is matched by pattern and then removed before the exact
        // comparison. value(1) gives an empty string for a list that is too short, and the failed
        // check returns before removeAt(1) is reached.
        QVERIFY2(newBranch.match(lines.value(1)).hasMatch(), qPrintable(lines.value(1)));
        lines.removeAt(1);
        QCOMPARE(lines, expected);
    }

    void aGivenViaIsKept()
    {
        SIPDialog::Request r;
        r.method = QStringLiteral("ACK");
        r.cseq = 1;
        // The value is given without the header name. Fields left unset here are filled from the
        // dialog.
        r.via = QStringLiteral("SIP/2.0/WSS a.invalid;branch=z9hG4bKb");
        QCOMPARE(headLines(established().request(r)).value(1), QStringLiteral("Via: SIP/2.0/WSS a.invalid;branch=z9hG4bKb"));
        // Two requests, two branches.
        QVERIFY(newVia() != newVia());
    }

    // The length counts the body's UTF-8 bytes, not its characters.
    void bodyLengthInBytes()
    {
        // Nine characters with CR and LF, but eleven bytes: the two letters with a cedilla take
        // two bytes each in UTF-8. The header must therefore say 11.
        const QString body = QStringLiteral("s=Şişli\r\n");
        const QString text = established().request(QStringLiteral("INVITE"), 1, body);
        // Matching the end of the text also shows that Content-Length is the last header and that
        // one empty line stands before the body.
        QVERIFY(text.endsWith(QStringLiteral("Content-Length: %1\r\n\r\n").arg(body.toUtf8().size()) + body));
        // Guards the sample itself: with plain ASCII text the check above would pass for a
        // character count too.
        QCOMPARE(body.toUtf8().size(), body.size() + 2);
    }

    void responses_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("expectedTo");
        const QString untagged = QStringLiteral("<sip:2001@example.org>");
        const QString tagged = QStringLiteral("<sip:2001@example.org>;tag=earlier");
        // All rows offer the tag "ours". A 100 leaves To alone, a 180 appends the tag, and a To
        // that already has one does not get a second.
        QTest::newRow("100 makes no dialog") << 100 << untagged << untagged;
        QTest::newRow("180 is tagged") << 180 << untagged << untagged + QStringLiteral(";tag=ours");
        QTest::newRow("a tag stays") << 200 << tagged << tagged;
    }

    void responses()
    {
        QFETCH(int, code);
        QFETCH(QString, to);
        QFETCH(QString, expectedTo);
        // Two Via and two Record-Route lines, so the test sees that all are copied and that they
        // keep the request's order.
        const SIPMessage request = SIPMessage::parse(
            QStringLiteral("INVITE sip:2001@abc.invalid SIP/2.0\r\nVia: SIP/2.0/WSS p1;branch=z9hG4bK1\r\n"
                           "Via: SIP/2.0/UDP p2;branch=z9hG4bK2\r\nRecord-Route: <sip:p1;lr>\r\nRecord-Route: <sip:p2;lr>\r\n"
                           "From: <sip:2002@example.org>;tag=theirs\r\nTo: ")
            + to + QStringLiteral("\r\nCall-ID: call-2\r\nCSeq: 4 INVITE\r\nContent-Length: 0\r\n\r\n"));
        // The empty string after the contact is the body, hence no Content-Type and a length of 0
        // below.
        const QString text = responseTo(request, code, QStringLiteral("Reason"), QStringLiteral("ours"),
                                        QStringLiteral("<sip:2001@abc.invalid>"), QString(),
                                        {{QStringLiteral("Retry-After"), QStringLiteral("3")}});
        // The whole list is compared, so an extra, missing or moved line fails. The inner
        // parentheses keep the macro from splitting the list at its commas.
        QCOMPARE(headLines(text),
                 (QStringList{QStringLiteral("SIP/2.0 %1 Reason").arg(code), QStringLiteral("Via: SIP/2.0/WSS p1;branch=z9hG4bK1"),
                              QStringLiteral("Via: SIP/2.0/UDP p2;branch=z9hG4bK2"),
                              QStringLiteral("From: <sip:2002@example.org>;tag=theirs"), QStringLiteral("To: ") + expectedTo,
                              QStringLiteral("Call-ID: call-2"), QStringLiteral("CSeq: 4 INVITE"),
                              QStringLiteral("Contact: <sip:2001@abc.invalid>"), QStringLiteral("Record-Route: <sip:p1;lr>"),
                              QStringLiteral("Record-Route: <sip:p2;lr>"), QStringLiteral("Retry-After: 3"),
                              QStringLiteral("Content-Length: 0")}));
    }

    // A peer's line ends inside a value are spaces by the time they are
    // echoed: nothing can be smuggled into a response's header.
    void noHeaderSmuggledThroughAResponse()
    {
        // The line feed after "Call-ID: c" has no CR before it, so the parser does not end the
        // header there: the value reads "c X-Evil: 1".
        const SIPMessage request = SIPMessage::parse(
            QStringLiteral("OPTIONS sip:x SIP/2.0\r\nVia: SIP/2.0/WSS p;branch=z9hG4bK1\r\nFrom: <sip:a@b>;tag=1\r\n"
                           "To: <sip:c@d>\r\nCall-ID: c\nX-Evil: 1\r\nCSeq: 1 OPTIONS\r\n\r\n"));
        const QStringList lines = headLines(responseTo(request, 200, QStringLiteral("OK"), QStringLiteral("t"), QString()));
        for (const QString &line : lines)
            QVERIFY2(!line.startsWith(QLatin1String("X-Evil")), qPrintable(line));
        // Without a Contact of ours, none is written.
        QVERIFY(!lines.join(u'\n').contains(QLatin1String("Contact:")));
    }
};

// Runs on a QCoreApplication, without a GUI. The moc file is included below because the Q_OBJECT
// class is defined in this source file.
QTEST_GUILESS_MAIN(TestSIPDialog)
#include "tst_sipdialog.moc"
