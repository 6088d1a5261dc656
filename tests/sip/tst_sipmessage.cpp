/*
 * Fixes how a SIP text frame is split into start line, header fields and body, and what the
 * lookups, the classification and the small text helpers make of it. Most cases are tables: a
 * _data slot lists inputs with their exact results, and the slot of the same name runs one row at
 * a time. Many rows hold malformed input, for which the code returns empty or partial values
 * instead of an error. Callers therefore have to check the values they get.
 */
#include "sip/SIPMessage.h"

#include <QRegularExpression>
#include <QTest>

using namespace kavira;

using Fields = QList<QPair<QString, QString>>;

class TestSIPMessage : public QObject {
    Q_OBJECT

private slots:
    void parse_data()
    {
        QTest::addColumn<QString>("frame");
        QTest::addColumn<QString>("start");
        // A list of pairs, not a map: the comparison covers the order of the fields and would
        // notice a repeated name.
        QTest::addColumn<Fields>("fields");
        QTest::addColumn<QString>("body");

        QTest::newRow("request with body")
            << QStringLiteral("INVITE sip:2001@pbx SIP/2.0\r\nCall-ID: abc\r\nContent-Length: 4\r\n\r\nv=0\n")
            << QStringLiteral("INVITE sip:2001@pbx SIP/2.0")
            << Fields{{"call-id", "abc"}, {"content-length", "4"}} << QStringLiteral("v=0\n");
        // Only the ends are trimmed, the space inside "x y" stays. "Via:a" shows that no space is
        // needed after the colon.
        QTest::newRow("names lower-cased, values trimmed of spaces and tabs")
            << QStringLiteral("SIP/2.0 200 OK\r\nCALL-id:\t x y \t\r\nVia:a\r\n\r\n")
            << QStringLiteral("SIP/2.0 200 OK") << Fields{{"call-id", "x y"}, {"via", "a"}} << QString();
        // The field is stored as "via " with its space, so a lookup of Via does not find it.
        QTest::newRow("name is not trimmed")
            << QStringLiteral("SIP/2.0 200 OK\r\nVia : x\r\n\r\n") << QStringLiteral("SIP/2.0 200 OK")
            << Fields{{"via ", "x"}} << QString();
        // The name ends at the first colon. The frame also stops after one CRLF, and the empty
        // piece behind it adds no field.
        QTest::newRow("value keeps later colons")
            << QStringLiteral("X\r\nContact: <sip:a@b:5060>\r\n") << QStringLiteral("X")
            << Fields{{"contact", "<sip:a@b:5060>"}} << QString();
        QTest::newRow("lines without colon vanish")
            << QStringLiteral("OPTIONS x SIP/2.0\r\nno colon here\r\nTo: t\r\n\r\n")
            << QStringLiteral("OPTIONS x SIP/2.0") << Fields{{"to", "t"}} << QString();
        // Each continuation is trimmed and then joined with a single space: "a", "folded
        // continuation" and "and more" make one value.
        QTest::newRow("folded lines join their header with one space")
            << QStringLiteral("OPTIONS x SIP/2.0\r\nSubject: a\r\n  folded continuation \r\n\tand more\r\nTo: t\r\n\r\n")
            << QStringLiteral("OPTIONS x SIP/2.0") << Fields{{"subject", "a folded continuation and more"}, {"to", "t"}}
            << QString();
        // The leading space is decisive before any colon is looked for. Otherwise the second line
        // would become a field named " <sip" and From would lose its address.
        QTest::newRow("a folded line holding a colon is no header of its own")
            << QStringLiteral("INVITE x SIP/2.0\r\nFrom: \"Santral\"\r\n <sip:2002@pbx>;tag=9\r\n\r\n")
            << QStringLiteral("INVITE x SIP/2.0") << Fields{{"from", "\"Santral\" <sip:2002@pbx>;tag=9"}} << QString();
        // Nothing is joined to nothing: the value does not start with a space.
        QTest::newRow("folding an empty value")
            << QStringLiteral("X\r\nTo:\r\n <sip:a@b>\r\n") << QStringLiteral("X") << Fields{{"to", "<sip:a@b>"}} << QString();
        // Here " Via: a" follows the start line and " Call-ID: b" a skipped line. Neither has a
        // header to continue, so neither is attached to another field or read as one.
        QTest::newRow("continuation of a skipped line or of the start line vanishes")
            << QStringLiteral("INVITE x SIP/2.0\r\n Via: a\r\nno colon\r\n Call-ID: b\r\nTo: t\r\n\r\n")
            << QStringLiteral("INVITE x SIP/2.0") << Fields{{"to", "t"}} << QString();
        // Only CR and LF together end a line, so "X-Injected: 1" stays part of the Call-ID. The
        // line feed after "u" leaves nothing, because the value ends up trimmed. QStringLiteral
        // knows the literal's length and keeps the NUL.
        QTest::newRow("CR, LF and NUL inside a value become spaces")
            << QStringLiteral("OPTIONS x SIP/2.0\r\nCall-ID: a\rb\nX-Injected: 1\r\nTo: t\0u\n\r\n\r\n")
            << QStringLiteral("OPTIONS x SIP/2.0") << Fields{{"call-id", "a b X-Injected: 1"}, {"to", "t u"}} << QString();
        // The body is everything after the first empty line, later empty lines included. It does
        // not depend on a Content-Length, which this frame lacks.
        QTest::newRow("body keeps its inner empty lines")
            << QStringLiteral("SIP/2.0 200 OK\r\nA: 1\r\n\r\nv=0\r\n\r\no=x\r\n\r\n")
            << QStringLiteral("SIP/2.0 200 OK") << Fields{{"a", "1"}} << QStringLiteral("v=0\r\n\r\no=x\r\n\r\n");
        QTest::newRow("no separator: no body")
            << QStringLiteral("BYE x SIP/2.0\r\nCall-ID: 1") << QStringLiteral("BYE x SIP/2.0")
            << Fields{{"call-id", "1"}} << QString();
        QTest::newRow("empty frame") << QString() << QString() << Fields{} << QString();
        QTest::newRow("only separator") << QStringLiteral("\r\n\r\n") << QString() << Fields{} << QString();
        // Without a single CRLF the whole text is the start line, so there are no fields and no
        // body.
        QTest::newRow("bare line feeds are not line ends")
            << QStringLiteral("INVITE x SIP/2.0\nCall-ID: 1\n\nbody") << QStringLiteral("INVITE x SIP/2.0\nCall-ID: 1\n\nbody")
            << Fields{} << QString();
        // Compact names are replaced while parsing, so a lookup needs only the long name. The
        // upper-case T shows that case does not matter here either.
        QTest::newRow("compact names read as long names")
            << QStringLiteral("INVITE x SIP/2.0\r\nv: a\r\nf: b\r\nT: c\r\ni: 1\r\nm: d\r\nl: 0\r\nc: e\r\nk: f\r\n"
                              "s: g\r\ne: h\r\no: i\r\nr: j\r\nu: k\r\n\r\n")
            << QStringLiteral("INVITE x SIP/2.0")
            << Fields{{"via", "a"}, {"from", "b"}, {"to", "c"}, {"call-id", "1"}, {"contact", "d"},
                      {"content-length", "0"}, {"content-type", "e"}, {"supported", "f"}, {"subject", "g"},
                      {"content-encoding", "h"}, {"event", "i"}, {"refer-to", "j"}, {"allow-events", "k"}}
            << QString();
        // Only an exact single letter is replaced: "v " with its space does not become via, and
        // "ii" is not read as i.
        QTest::newRow("other short names stay as they are")
            << QStringLiteral("INVITE x SIP/2.0\r\nq: 1\r\nii: 2\r\nv : 3\r\n\r\n") << QStringLiteral("INVITE x SIP/2.0")
            << Fields{{"q", "1"}, {"ii", "2"}, {"v ", "3"}} << QString();
        // A colon is enough to make a field, even with nothing before or after it. Only lines
        // without a colon are dropped.
        QTest::newRow("empty name and empty value")
            << QStringLiteral("X\r\n: v\r\nQ:\r\n") << QStringLiteral("X") << Fields{{"", "v"}, {"q", ""}} << QString();
    }

    void parse()
    {
        QFETCH(QString, frame);
        QFETCH(QString, start);
        QFETCH(Fields, fields);
        QFETCH(QString, body);
        const auto message = SIPMessage::parse(frame);
        QCOMPARE(message.start, start);
        QCOMPARE(message.fields, fields);
        QCOMPARE(message.body, body);
    }

    // header() gives the first match and values() all of them in frame order, whatever the case of
    // the name. A missing header gives an empty string, which header() alone cannot tell from an
    // empty value. "Via : hidden" is not found because of the space in its name.
    void lookup()
    {
        const auto message = SIPMessage::parse(QStringLiteral(
            "SIP/2.0 200 OK\r\nVia: v1\r\ncall-id: first\r\nVIA: v2\r\nCALL-ID: second\r\nVia : hidden\r\n\r\n"));
        QCOMPARE(message.header(QStringLiteral("Call-ID")), QStringLiteral("first"));
        QCOMPARE(message.values(QStringLiteral("Call-ID")), QStringList({"first", "second"}));
        QCOMPARE(message.values(QStringLiteral("Via")), QStringList({"v1", "v2"}));
        QCOMPARE(message.header(QStringLiteral("Record-Route")), QString());
        QVERIFY(message.values(QStringLiteral("Record-Route")).isEmpty());
    }

    // A response takes its method from CSeq, a request from the first word of its start line. A
    // status code that cannot be read is 0.
    void classify_data()
    {
        QTest::addColumn<QString>("frame");
        QTest::addColumn<bool>("response");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("method");

        QTest::newRow("ringing") << "SIP/2.0 180 Ringing\r\nCSeq: 1 INVITE\r\n\r\n" << true << 180 << "INVITE";
        QTest::newRow("no code") << "SIP/2.0\r\nCSeq: 2 REGISTER\r\n\r\n" << true << 0 << "REGISTER";
        QTest::newRow("code not a number") << "SIP/2.0 abc OK\r\n\r\n" << true << 0 << "";
        // The line is split at each single space, giving "SIP/2.0", an empty piece, "200" and
        // "OK". The code is read from the second piece, so it is 0 and not 200.
        QTest::newRow("two spaces: empty second piece") << "SIP/2.0  200 OK\r\n\r\n" << true << 0 << "";
        // The number conversion accepts a plus sign, so this still counts as 401.
        QTest::newRow("signed code") << "SIP/2.0 +401 X\r\nCSeq: 1 REGISTER\r\n\r\n" << true << 401 << "REGISTER";
        // Too large for an int, so the conversion fails and gives 0 rather than a wrapped number.
        QTest::newRow("huge code") << "SIP/2.0 99999999999999999999 X\r\n\r\n" << true << 0 << "";
        // With no space in CSeq the whole value comes back, so method() can return a number.
        QTest::newRow("CSeq without method") << "SIP/2.0 200 OK\r\nCSeq: 7\r\n\r\n" << true << 200 << "7";
        QTest::newRow("lower-case method kept") << "SIP/2.0 200 OK\r\nCSeq: 7 register\r\n\r\n" << true << 200 << "register";
        // The version is compared with case. In lower case the line counts as a request whose
        // method is "sip/2.0".
        QTest::newRow("lower-case version is a request") << "sip/2.0 200 OK\r\n\r\n" << false << 0 << "sip/2.0";
        QTest::newRow("request") << "OPTIONS sip:x SIP/2.0\r\n\r\n" << false << 0 << "OPTIONS";
        QTest::newRow("junk") << "hello world" << false << 0 << "hello";
    }

    void classify()
    {
        QFETCH(QString, frame);
        QFETCH(bool, response);
        QFETCH(int, code);
        QFETCH(QString, method);
        const auto message = SIPMessage::parse(frame);
        QCOMPARE(message.isResponse(), response);
        // The code column holds 0 for requests as a filler and is not compared.
        if (response)
            QCOMPARE(message.statusCode(), code);
        QCOMPARE(message.method(), method);
    }

    void uriFrom_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        // Brackets decide: parameters inside belong to the URI and stay, the tag outside is
        // dropped.
        QTest::newRow("display name and brackets")
            << "\"Santral\" <sip:2001@pbx.example;transport=ws>;tag=1" << "sip:2001@pbx.example;transport=ws";
        // Without brackets the text is cut at the first semicolon, so even a parameter meant for
        // the URI would go.
        QTest::newRow("bare with parameters") << "sip:2001@pbx.example;tag=1" << "sip:2001@pbx.example";
        QTest::newRow("bare") << "sip:2001@pbx.example" << "sip:2001@pbx.example";
        // Brackets count only with something between them. Here the cut at the semicolon applies
        // and leaves "<>".
        QTest::newRow("empty brackets fall back") << "<>;tag=1" << "<>";
        QTest::newRow("empty") << "" << "";
    }

    void uriFrom()
    {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        QCOMPARE(uri(value), expected);
    }

    // Each kind of failure gives an empty string: no match, an unused group or a broken pattern. A
    // caller cannot tell them apart.
    void firstGroupCases_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("caller number") << "sip:([^@;>]+)" << "<sip:2001@pbx.example>;tag=9" << "2001";
        QTest::newRow("no match") << "sip:([^@;>]+)" << "<tel:2001>" << "";
        QTest::newRow("nonce") << "nonce=\"([^\"]+)\"" << "Digest realm=\"r\", nonce=\"abc\"" << "abc";
        QTest::newRow("unquoted value not taken") << "qop=\"([^\"]+)\"" << "Digest qop=auth" << "";
        QTest::newRow("case-sensitive") << "nonce=\"([^\"]+)\"" << "Digest NONCE=\"abc\"" << "";
        // The pattern matches through its first branch, so the group in the second captures
        // nothing.
        QTest::newRow("group not taking part") << "a|(b)" << "a" << "";
        QTest::newRow("pattern that does not compile") << "(unclosed" << "unclosed" << "";
        QTest::newRow("first match wins") << "x=(\\d)" << "x=1 x=2" << "1";
        // By default the dot does not match a line feed, so a capture with .* stays on its line:
        // "bc", without "def".
        QTest::newRow("dot stops at line end") << "a(.*)" << "abc\ndef" << "bc";
    }

    void firstGroupCases()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(firstGroup(pattern, text), expected);
    }

    // Tokens go into Via hosts, branches, tags and Call-IDs, so they must be plain hex digits,
    // without the braces and dashes of a UUID.
    void tokens()
    {
        static const QRegularExpression shape(QStringLiteral("^[0-9A-F]{32}$"));
        const QString a = newToken();
        const QString b = newToken();
        QVERIFY2(shape.match(a).hasMatch(), qPrintable(a));
        QVERIFY2(shape.match(b).hasMatch(), qPrintable(b));
        QVERIFY(a != b);
        // Eight and four digits come before the version digit, which puts it at index 12 once the
        // dashes are gone.
        QCOMPARE(a[12], QLatin1Char('4')); // version 4 UUID
    }

    // Checks that neither the number of fields nor the length of a value is capped: 2000 small
    // headers and one of 200000 characters give 2001 fields. The long one comes last, so a frame
    // cut short would lose it.
    void hugeFrameStaysWhole()
    {
        const QString value(200000, u'x');
        QString frame = QStringLiteral("MESSAGE x SIP/2.0\r\n");
        for (int i = 0; i < 2000; ++i)
            frame += QStringLiteral("X-H%1: v\r\n").arg(i);
        frame += QStringLiteral("Big: ") + value + QStringLiteral("\r\n\r\n");
        const auto message = SIPMessage::parse(frame);
        QCOMPARE(message.fields.size(), 2001);
        QCOMPARE(message.header(QStringLiteral("Big")), value);
    }
};

QTEST_GUILESS_MAIN(TestSIPMessage)
#include "tst_sipmessage.moc"
