/*
 * Compares md5Hex with fixed hashes and digest with complete expected Authorization values. The
 * rows of answers_data come from one challenge string that is cut or altered step by step, and
 * answers passes a fixed client nonce as the last argument so that the whole result can be
 * compared as text. freshClientNonce leaves that argument out, so digest makes its own nonce and
 * two results can only be compared after the varying parts are removed.
 */
#include "sip/Digest.h"

#include <QRegularExpression>
#include <QTest>

using namespace kavira;

class TestDigest : public QObject {
    Q_OBJECT

private slots:
    // RFC 1321 appendix A.5.
    void md5Vectors_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty") << "" << "d41d8cd98f00b204e9800998ecf8427e";
        QTest::newRow("a") << "a" << "0cc175b9c0f1b6a831c399e269772661";
        QTest::newRow("abc") << "abc" << "900150983cd24fb0d6963f7d28e17f72";
        QTest::newRow("message digest") << "message digest" << "f96b697d7cb7938d525a2f31aaf161d0";
        QTest::newRow("alphabet") << "abcdefghijklmnopqrstuvwxyz" << "c3fcd3d76192e4007dfb496cca67e13b";
        QTest::newRow("alphanumeric") << "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                                      << "d174ab98d277d9f5a5611c2c9f419d9f";
        QTest::newRow("digits") << "12345678901234567890123456789012345678901234567890123456789012345678901234567890"
                                << "57edf4a22be3c955ac49da2e2107b67a";
        // The dotless i is the two bytes C4 B1 in UTF-8, so this hash holds only if md5Hex encodes
        // the string as UTF-8 before hashing.
        QTest::newRow("UTF-8 bytes") << QStringLiteral("ı") << "8ded568231f5e3b7f6e65ae73f6f9a81";
    }

    void md5Vectors()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(md5Hex(input), expected);
    }

    // RFC 2617 section 3.5, and the same challenge in its other forms.
    void answers_data()
    {
        QTest::addColumn<QString>("challenge");
        QTest::addColumn<QString>("expected");
        const QString rfc = QStringLiteral(
            "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
        // Ends inside the open quote of response, so each row appends its hash, the closing quote
        // and the parameters that follow.
        const QString head = QStringLiteral(
            "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
            "uri=\"/dir/index.html\", response=\"");
        QTest::newRow("RFC 2617 example") << rfc
            << head + "6629fae49393a05397450978507c4ef1\", algorithm=MD5, qop=auth, nc=00000001, "
                      "cnonce=\"0a4f113b\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
        QString noOpaque = rfc;
        noOpaque.remove(QStringLiteral(", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""));
        QTest::newRow("no opaque") << noOpaque
            << head + "6629fae49393a05397450978507c4ef1\", algorithm=MD5, qop=auth, nc=00000001, cnonce=\"0a4f113b\"";
        QString spaced = noOpaque;
        // A space and a tab surround the entries and auth comes second, yet the result must equal
        // the one for "auth,auth-int".
        spaced.replace(QStringLiteral("\"auth,auth-int\""), QStringLiteral("\"auth-int , \tauth \""));
        QTest::newRow("qop entries trimmed") << spaced
            << head + "6629fae49393a05397450978507c4ef1\", algorithm=MD5, qop=auth, nc=00000001, cnonce=\"0a4f113b\"";
        // Without qop the hash covers only the user hash, the nonce and the request hash. The nc
        // and cnonce values are not part of it, so they are absent from the header and the
        // response differs from the qop rows.
        const QString without = head + "670fd8c2df070c60b045671b8b24ff02\", algorithm=MD5";
        QString onlyInt = noOpaque;
        onlyInt.replace(QStringLiteral("\"auth,auth-int\""), QStringLiteral("\"auth-int\""));
        QTest::newRow("auth-int only: no qop") << onlyInt << without;
        QString unquoted = noOpaque;
        unquoted.replace(QStringLiteral("\"auth,auth-int\""), QStringLiteral("auth"));
        QTest::newRow("unquoted qop: no qop") << unquoted << without;
        QString noQop = noOpaque;
        noQop.remove(QStringLiteral("qop=\"auth,auth-int\", "));
        QTest::newRow("no qop") << noQop << without;
        QString upper = noOpaque;
        upper.replace(QStringLiteral("qop="), QStringLiteral("QOP="));
        QTest::newRow("parameter names case-sensitive") << upper << without;
        QTest::newRow("algorithm not read") << noQop + QStringLiteral(", algorithm=\"SHA-256\"") << without;
        // Realm and nonce are both empty here. The user hash is therefore taken over
        // "Mufasa::Circle Of Life", and the two hashes are joined by "::" because nothing stands
        // between the colons.
        QTest::newRow("nothing but the scheme")
            << QStringLiteral("Digest")
            << QStringLiteral("Digest username=\"Mufasa\", realm=\"\", nonce=\"\", uri=\"/dir/index.html\", response=\"%1\", algorithm=MD5")
                   .arg(md5Hex(md5Hex(QStringLiteral("Mufasa::Circle Of Life")) + "::" + md5Hex(QStringLiteral("GET:/dir/index.html"))));
    }

    void answers()
    {
        QFETCH(QString, challenge);
        QFETCH(QString, expected);
        // The fixed client nonce enters the response hash when qop is used; a random one would
        // make these rows impossible to compare.
        QCOMPARE(digest(challenge, QStringLiteral("GET"), QStringLiteral("/dir/index.html"), QStringLiteral("Mufasa"),
                        QStringLiteral("Circle Of Life"), QStringLiteral("0a4f113b")),
                 expected);
    }

    // A fresh cnonce each time; only it and the response differ.
    void freshClientNonce()
    {
        const QString challenge = QStringLiteral("Digest realm=\"127.0.0.1\", nonce=\"n1\", qop=\"auth\"");
        const QString a = digest(challenge, QStringLiteral("REGISTER"), QStringLiteral("sip:127.0.0.1"), QStringLiteral("alice"), QStringLiteral("pw"));
        const QString b = digest(challenge, QStringLiteral("REGISTER"), QStringLiteral("sip:127.0.0.1"), QStringLiteral("alice"), QStringLiteral("pw"));
        // The client nonce is matched in upper-case hex and the response in lower-case hex, each
        // exactly 32 digits.
        static const QRegularExpression cnonce(QStringLiteral("cnonce=\"([0-9A-F]{32})\""));
        static const QRegularExpression response(QStringLiteral("response=\"([0-9a-f]{32})\""));
        const auto ca = cnonce.match(a), cb = cnonce.match(b);
        QVERIFY(ca.hasMatch() && cb.hasMatch());
        QVERIFY(ca.captured(1) != cb.captured(1));
        // The client nonce is hashed into the response, so a new nonce has to change the response
        // too.
        QVERIFY(response.match(a).captured(1) != response.match(b).captured(1));
        // Removal works on copies because the checks below still need the full strings. Whatever
        // is left, including order and punctuation, must be identical.
        QString strippedA = a, strippedB = b;
        strippedA.remove(cnonce).remove(response);
        strippedB.remove(cnonce).remove(response);
        QCOMPARE(strippedA, strippedB);
        // The count stays at 1 in both results, since each one starts with a client nonce not used
        // before.
        QVERIFY(a.contains(QLatin1String("nc=00000001")) && b.contains(QLatin1String("nc=00000001")));
        QVERIFY(a.contains(QLatin1String("uri=\"sip:127.0.0.1\"")));
    }
};

QTEST_GUILESS_MAIN(TestDigest)
#include "tst_digest.moc"
