/*
 * Checks what the panel client keeps between runs: two identifiers in the settings, and the cookie
 * jar as JSON text in the secret store. Some cases call the plain functions for identifiers,
 * expiry texts and jars directly. The others go through an API object from the fixture, with
 * prepared replies, and then look into the fixture's settings and secrets to see what was stored
 * or cleared.
 */
#include "panel/API.h"
#include "panel/CookieStorage.h"
#include "panel/Identifiers.h"
#include "platform/Settings.h"
#include "tests/support/panel/PanelFixture.h"

#include <QRegularExpression>
#include <QTest>

using namespace kavira;
using namespace kavira::test;

class StorageTest : public QObject
{
    Q_OBJECT

private slots:
    void identifiersAreMadeOnceAndKept()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + "/defaults.ini";
        QString tab, device;
        {
            // This object is destroyed before the path is opened again below, so the second pass
            // checks what outlives it.
            Settings settings(path);
            tab = storedIdentifier(settings, "tab");
            device = storedIdentifier(settings, "device");
        }
        // A UUID without dashes has 32 hex digits, with its version at index 12 and its variant at
        // 16. The second UUID starts at index 32, so its version is at 44, while its variant would
        // be at 48, just past the end. The identifier is thus one whole UUID and the first 16
        // digits of another.
        const QRegularExpression form("^[0-9a-f]{48}$");
        for (const QString &id : {tab, device}) {
            QVERIFY2(form.match(id).hasMatch(), qPrintable(id));
            QCOMPARE(id.at(12), QChar('4')); // version digits of the two UUIDs
            QCOMPARE(id.at(44), QChar('4'));
            QVERIFY(QString("89ab").contains(id.at(16))); // variant digit of the first
        }
        QVERIFY(tab != device);

        Settings again(path);
        QCOMPARE(storedIdentifier(again, "tab"), tab);
        QCOMPARE(storedIdentifier(again, "device"), device);
    }

    void storedIdentifierIsLowerCasedNotRewritten()
    {
        QTemporaryDir dir;
        Settings settings(dir.path() + "/defaults.ini");
        // The right length but no version digit 4 at index 12, and still the value is accepted.
        // Only the returned text is lower-cased; the settings keep the upper-case one.
        const QString upper = QString(48, 'A');
        settings.setValue("tab", upper);
        QCOMPARE(storedIdentifier(settings, "tab"), QString(48, 'a'));
        QCOMPARE(settings.string("tab"), std::optional<QString>(upper));
    }

    void clearSessionKeepsTheInstallation()
    {
        PanelFixture f;
        auto api = f.makeAPI();
        // The reply carries a cookie, a company number and a CSRF token, so that clearSession()
        // has something to clear.
        f.panel.enqueue("session", TestPanel::json({{"success", true}, {"authenticated", true}, {"company_id", 4},
                                                    {"csrf", "t"}}, 200, {"sid=abc"}));
        QVERIFY(!finish(api->request("session", {}, API::sessionEndpoint, true)).error);
        f.settings.setValue("extension", "12");
        f.settings.setValue("ready", true);
        const QString nt = api->nt(), token = api->clientToken();

        api->clearSession();
        QVERIFY(api->cookies().isEmpty());
        // The item itself must go; an empty jar left in the secret store would fail here.
        QVERIFY(!f.secrets.items.contains("cookies"));
        QCOMPARE(api->companyID(), 0);
        QCOMPARE(api->csrf(), QString());
        // The extension key must be gone, while for "ready" it is enough that it reads as false.
        QVERIFY(!f.settings.contains("extension"));
        QCOMPARE(f.settings.boolean("ready"), false);
        // The identifiers belong to the installation, not to the login, so both survive, and nt()
        // still equals the stored "tab".
        QCOMPARE(api->nt(), nt);
        QCOMPARE(api->clientToken(), token);
        QCOMPARE(f.settings.string("tab"), std::optional<QString>(nt));
    }

    void expiryText_data()
    {
        QTest::addColumn<qint64>("msecs");
        QTest::addColumn<QString>("text");
        // The text is in seconds with at least one decimal and no further trailing zeros:
        // 1765000000500 ms gives 1765000000.5, and a whole second still ends in ".0".
        QTest::newRow("whole") << qint64(1765000000000) << "1765000000.0";
        QTest::newRow("half") << qint64(1765000000500) << "1765000000.5";
        QTest::newRow("millisecond") << qint64(1765000000001) << "1765000000.001";
        QTest::newRow("epoch") << qint64(0) << "0.0";
        // Integer division gives -1 and a remainder of -500 here, so a text joined from the two
        // parts must not repeat the sign.
        QTest::newRow("before epoch") << qint64(-1500) << "-1.5";
    }
    void expiryText()
    {
        QFETCH(qint64, msecs);
        QFETCH(QString, text);
        QCOMPARE(kavira::expiryText(QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC)), text);
    }

    void jarRoundTrip()
    {
        // A semicolon would end the value in a cookie header; the stored jar has to bring it back
        // whole.
        QNetworkCookie session("sid", "a b;c");
        session.setDomain("panel.example");
        session.setPath("/");
        session.setSecure(true);
        session.setHttpOnly(true);
        QNetworkCookie lasting("lang", "tr");
        lasting.setDomain(".panel.example");
        lasting.setPath("/panel/customer/");
        lasting.setExpirationDate(QDateTime::fromMSecsSinceEpoch(1765000000250, Qt::UTC));

        const QByteArray stored = serializeCookieJar({session, lasting});
        QVERIFY(!stored.contains('\n'));
        QVERIFY(!stored.contains("\"Expires\":\"\"")); // a session cookie has no expiry property
        QVERIFY(stored.contains("\"Expires\":\"1765000000.25\""));

        const auto jar = parseCookieJar(stored);
        QCOMPARE(jar.size(), 2);
        QCOMPARE(jar.at(0).value(), QByteArray("a b;c"));
        QVERIFY(jar.at(0).isSecure() && jar.at(0).isHttpOnly());
        // No expiry property reads back as an invalid date, which is how Qt marks a session
        // cookie.
        QVERIFY(!jar.at(0).expirationDate().isValid());
        QCOMPARE(jar.at(1).domain(), QString(".panel.example"));
        QCOMPARE(jar.at(1).path(), QString("/panel/customer/"));
        QCOMPARE(jar.at(1).expirationDate().toMSecsSinceEpoch(), 1765000000250);
        QVERIFY(!jar.at(1).isSecure());
    }

    void badJars_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QStringList>("names");
        const QByteArray good = R"({"Name":"a","Value":"1","Domain":"h","Path":"/"})";
        QTest::newRow("empty") << QByteArray() << QStringList();
        QTest::newRow("not json") << QByteArray("\xff\xfe garbage") << QStringList();
        QTest::newRow("object at top") << QByteArray(R"({"Name":"a"})") << QStringList();
        // A wrong type spoils the whole jar: the good cookie beside the 1, or beside the numeric
        // Value in the next row, is dropped as well.
        QTest::newRow("element not an object") << "[" + good + ",1]" << QStringList();
        QTest::newRow("one non-string value") << "[" + good + R"(,{"Name":"b","Value":2,"Domain":"h"}])"
                                              << QStringList();
        // An object that merely lacks something is skipped alone, and the good cookie after it
        // still loads.
        QTest::newRow("empty object skipped") << "[{}," + good + "]" << QStringList{"a"};
        QTest::newRow("no domain skipped") << QByteArray(R"([{"Name":"b","Value":"1"}])") << QStringList();
        QTest::newRow("no value skipped") << QByteArray(R"([{"Name":"b","Domain":"h"}])") << QStringList();
        // An expiry that is not a plain number loses the cookie: "soon", " 5.0" with its leading
        // blank, and "nan". The number 1e300 is far beyond any date, yet that cookie is kept.
        QTest::newRow("expiry not a number") << QByteArray(R"([{"Name":"b","Value":"1","Domain":"h","Expires":"soon"}])")
                                             << QStringList();
        QTest::newRow("expiry with blank") << QByteArray(R"([{"Name":"b","Value":"1","Domain":"h","Expires":" 5.0"}])")
                                           << QStringList();
        QTest::newRow("expiry out of range")
            << QByteArray(R"([{"Name":"b","Value":"1","Domain":"h","Expires":"1e300"}])") << QStringList{"b"};
        QTest::newRow("expiry nan") << QByteArray(R"([{"Name":"b","Value":"1","Domain":"h","Expires":"nan"}])")
                                    << QStringList();
        // A missing path is accepted, and an empty value counts as a value, unlike the missing one
        // above.
        QTest::newRow("no path") << QByteArray(R"([{"Name":"b","Value":"","Domain":"h"}])") << QStringList{"b"};
    }
    void badJars()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QStringList, names);
        QStringList loaded;
        for (const QNetworkCookie &cookie : parseCookieJar(stored))
            loaded.append(QString::fromLatin1(cookie.name()));
        QCOMPARE(loaded, names);
    }

    void corruptStoredJarStartsEmptyAndIsOverwritten()
    {
        PanelFixture f;
        // The name is a number, so the stored jar is refused as a whole.
        f.secrets.items.insert("cookies", "[{\"Name\":5}]");
        auto api = f.makeAPI();
        QVERIFY(api->cookies().isEmpty());
        QVERIFY(f.settings.string("tab").has_value());
        f.panel.enqueue("session", TestPanel::json({{"success", true}}, 200, {"sid=1"}));
        QVERIFY(!finish(api->request("session", {}, API::sessionEndpoint, true)).error);
        // The next cookie received replaces the unreadable text with a jar that parses.
        QCOMPARE(parseCookieJar(f.secrets.items.value("cookies")).size(), 1);
    }
};

QTEST_GUILESS_MAIN(StorageTest)
#include "tst_storage.moc"
