/*
 * Checks the API client end to end: a fixture runs a local panel server, and real requests go to
 * it. A typical test queues replies for named actions, drives a request to its end with finish(),
 * and then looks at the Outcome, the request the panel recorded, and what the client or the
 * secrets store now holds. Clients made from one fixture share its store, which is how a restart
 * is played. Later tests use a raw listener for replies that break off, and the client's lock for
 * calls that take turns. Some slots test the encoding, cookie and error text functions alone.
 */
#include "panel/API.h"
#include "panel/FormEncoding.h"
#include "panel/NetworkErrorText.h"
#include "panel/PanelCookies.h"
#include "panel/PhoneError.h"
#include "tests/support/panel/PanelFixture.h"

#include <QJsonArray>
#include <QTcpServer>
#include <QTest>

using namespace kavira;
using namespace kavira::test;

// QTest::addColumn() and QFETCH() pass values through the meta-type system, so the type is
// declared to it here, at global scope and with its full name.
Q_DECLARE_METATYPE(kavira::test::TestPanel::RawReply)

namespace {

const QJsonObject kOk{{"success", true}};

QJsonObject signedIn(qint64 companyID, const QString &csrf = QStringLiteral("tok"))
{
    return {{"success", true}, {"authenticated", true}, {"company_id", companyID},
            {"company_name", "Örnek A.Ş."}, {"csrf", csrf}};
}

// Takes the lock, notes its name and gives the lock back. The name is passed by value because the
// coroutine may sit in acquire() long after the call returned; api and order are references and
// have to outlive it.
QCoro::Task<> takeTurn(API &api, QStringList &order, QString name)
{
    co_await api.acquire();
    order.append(name);
    api.release();
}

} // namespace

class ApiTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each slot and each data row, so queued replies, recorded requests,
    // stored secrets and write counts start afresh.
    void init()
    {
        f = std::make_unique<PanelFixture>();
        QVERIFY(f->panel.isListening());
    }
    void cleanup() { f.reset(); }

    void envelopeOverwritesCallerFields()
    {
        auto api = f->makeAPI();
        const API::Parameters caller{{"action", "mine"}, {"_csrf", "mine"}, {"_nt", "mine"},
                                     {"client_token", "mine"}, {"company_id", "7"}, {"extension_id", "5"}};

        QVERIFY(!finish(api->request("keepalive", caller, API::sessionEndpoint, true)).error);
        auto sent = f->panel.requests().last();
        QCOMPARE(sent.field("action"), QString("keepalive"));
        QCOMPARE(sent.field("_csrf"), QString());
        QCOMPARE(sent.field("_nt"), api->nt());
        QCOMPARE(sent.field("client_token"), QString("mine")); // survives off the console endpoint
        QCOMPARE(sent.field("company_id"), QString("7"));      // survives while no company is signed in

        QVERIFY(!finish(api->request("keepalive", caller, API::consoleEndpoint, true)).error);
        sent = f->panel.requests().last();
        QCOMPARE(sent.endpoint, API::consoleEndpoint);
        QCOMPARE(sent.field("client_token"), api->clientToken());

        // Only a reply that signs a company in makes the client own company_id. From here the
        // caller's 7 gives way to 42, and the token tok from the same reply fills _csrf.
        f->panel.enqueue("session", TestPanel::json(signedIn(42)));
        QVERIFY(!finish(api->request("session", {}, API::sessionEndpoint, true)).error);
        QCOMPARE(api->companyID(), 42);
        QCOMPARE(api->companyName(), QString("Örnek A.Ş."));

        QVERIFY(!finish(api->request("keepalive", caller, API::consoleEndpoint, true)).error);
        sent = f->panel.requests().last();
        QCOMPARE(sent.field("company_id"), QString("42"));
        QCOMPARE(sent.field("_csrf"), QString("tok"));
        QCOMPARE(sent.fieldNames(),
                 QStringList({"_csrf", "_nt", "action", "client_token", "company_id", "extension_id"}));
    }

    void headers()
    {
        auto api = f->makeAPI();
        QVERIFY(!finish(api->request("session", {}, API::sessionEndpoint, true)).error);
        const auto sent = f->panel.requests().last();
        QCOMPARE(sent.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        QCOMPARE(sent.header("Accept"), QByteArray("application/json"));
        QCOMPARE(sent.header("X-Kavira-Tab"), api->nt().toUtf8());
        QCOMPARE(sent.header("User-Agent"), QByteArray("KaviraMac/Native-1.0.7"));
        QCOMPARE(sent.header("Cookie"), QByteArray()); // an empty jar sends no cookie header
    }

    // Values are encoded as UTF-8, byte by byte: ş is U+015F, two bytes, so it becomes %C5%9F. A
    // space becomes %20 and a real plus %2B, because a form decoder reads a bare plus as a space.
    void percentEncoding_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("encoded");
        QTest::newRow("plus") << "+" << QByteArray("%2B");
        QTest::newRow("space") << " " << QByteArray("%20");
        QTest::newRow("ampersand") << "&" << QByteArray("%26");
        QTest::newRow("equals") << "=" << QByteArray("%3D");
        QTest::newRow("s-cedilla") << "ş" << QByteArray("%C5%9F");
        QTest::newRow("query delimiters") << ";?#" << QByteArray("%3B%3F%23");
        QTest::newRow("kept as is") << "/:@!$'()*,-._~aZ09" << QByteArray("/:@!$'()*,-._~aZ09");
        QTest::newRow("percent and newline") << "%\n" << QByteArray("%25%0A");
        QTest::newRow("emoji") << "😀" << QByteArray("%F0%9F%98%80");
    }
    void percentEncoding()
    {
        QFETCH(QString, value);
        QFETCH(QByteArray, encoded);
        QCOMPARE(percentEncodeFormValue(value), encoded);
    }

    void bodyOnTheWire()
    {
        auto api = f->makeAPI();
        QVERIFY(!finish(api->request("sms_send", {{"message", "+ &=ş/:@"}}, API::operatorEndpoint, true)).error);
        const auto sent = f->panel.requests().last();
        // The bytes are compared as sent, where field() below gives the decoded value. The empty
        // token still gets its place as _csrf=, fields come sorted by name, and slash, colon and
        // at sign stay bare.
        QCOMPARE(sent.body, "_csrf=&_nt=" + api->nt().toUtf8() + "&action=sms_send&message=%2B%20%26%3D%C5%9F/:@");
        QCOMPARE(sent.field("message"), QString("+ &=ş/:@"));
    }

    void fieldsSortedByCodePoint()
    {
        // U+FB01 sorts after U+1F600 in UTF-16 code units but before it in code points.
        const QByteArray body = encodeForm({{"\U0001F600", "b"}, {"\uFB01", "a"}, {"Z", ""}, {"_a", ""}, {"a", ""}});
        // U+1F600 is stored as a surrogate pair starting with D83D, which is below FB01, so
        // comparing QStrings directly would swap the last two fields. Fields with no value keep
        // their equals sign.
        QCOMPARE(body, QByteArray("Z=&_a=&a=&%EF%AC%81=a&%F0%9F%98%80=b"));
    }

    // Only the same host counts, with or without the leading dot: neither a subdomain nor a parent
    // domain matches, which is narrower than the usual browser rule. The name xpanel.example is
    // there because it ends in the host's name.
    void cookieSendRule_data()
    {
        QTest::addColumn<QString>("domain");
        QTest::addColumn<int>("expiresInSeconds"); // 0: no expiry
        QTest::addColumn<bool>("sent");
        QTest::newRow("exact host") << "panel.example" << 0 << true;
        QTest::newRow("dot host") << ".panel.example" << 0 << true;
        QTest::newRow("subdomain") << "a.panel.example" << 0 << false;
        QTest::newRow("dot subdomain") << ".a.panel.example" << 0 << false;
        QTest::newRow("parent") << ".example" << 0 << false;
        QTest::newRow("suffix trick") << "xpanel.example" << 0 << false;
        QTest::newRow("other") << "other.example" << 0 << false;
        QTest::newRow("future expiry") << "panel.example" << 3600 << true;
        QTest::newRow("expired") << "panel.example" << -1 << false;
    }
    void cookieSendRule()
    {
        QFETCH(QString, domain);
        QFETCH(int, expiresInSeconds);
        QFETCH(bool, sent);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        QNetworkCookie cookie("sid", "v");
        cookie.setDomain(domain);
        // The rule takes a host and a time but no request path, so this odd path must not keep a
        // cookie back.
        cookie.setPath("/somewhere/else");
        // One value of now serves both the expiry and the check, so -1 is exactly one second past,
        // however slow the run is.
        if (expiresInSeconds != 0)
            cookie.setExpirationDate(now.addSecs(expiresInSeconds));
        QCOMPARE(cookieIsSent(cookie, "panel.example", now), sent);
    }

    void replyCookiesAreKeptAndSent()
    {
        auto api = f->makeAPI();
        f->panel.enqueue("session", TestPanel::json(kOk, 200,
                                                    {"sid=abc; Path=/; Secure; HttpOnly", "foreign=1; Domain=example.org",
                                                     "lang=tr"}));
        QVERIFY(!finish(api->request("session", {}, API::sessionEndpoint, true)).error);
        QCOMPARE(api->cookies().size(), 3);
        // The reply names no domain for sid, so it gets the panel's host without the port. An
        // explicit domain gets a leading dot, and a missing path becomes the folder of the
        // request's URL.
        QCOMPARE(api->cookies().at(0).domain(), QString("127.0.0.1"));
        QCOMPARE(api->cookies().at(1).domain(), QString(".example.org"));
        QCOMPARE(api->cookies().at(2).path(), QString("/panel/customer/"));
        QVERIFY(f->secrets.items.contains("cookies"));

        QVERIFY(!finish(api->request("keepalive", {}, API::consoleEndpoint, true)).error);
        // The foreign cookie stays in the jar but belongs to another host, so only two of the
        // three are sent, in jar order.
        QCOMPARE(f->panel.requests().last().header("Cookie"), QByteArray("sid=abc; lang=tr"));
    }

    // A server deletes a cookie by sending it again with a past expiry. The client does not drop
    // it: the expired one replaces sid, taking the jar from sid, keep to keep, sid, and the send
    // rule then holds it back.
    void deletedCookieReplacesStoredOne()
    {
        auto api = f->makeAPI();
        f->panel.enqueue("session", TestPanel::json(kOk, 200, {"sid=abc; Path=/", "keep=1; Path=/"}));
        f->panel.enqueue("logout", TestPanel::json(kOk, 200, {"sid=deleted; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}));
        QVERIFY(!finish(api->request("session", {}, API::sessionEndpoint, true)).error);
        QVERIFY(!finish(api->request("logout", {}, API::sessionEndpoint, true)).error);
        QCOMPARE(api->cookies().size(), 2);
        QCOMPARE(api->cookies().at(1).name(), QByteArray("sid")); // the replacement goes to the end
        QCOMPARE(api->cookies().at(1).value(), QByteArray("deleted"));

        QVERIFY(!finish(api->request("session", {}, API::sessionEndpoint, true)).error);
        QCOMPARE(f->panel.requests().last().header("Cookie"), QByteArray("keep=1"));
    }

    void malformedSetCookieIsHarmless_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::newRow("empty") << QByteArray("");
        QTest::newRow("no value") << QByteArray("novalue");
        QTest::newRow("only separators") << QByteArray("=; ;;");
        QTest::newRow("bad expiry") << QByteArray("a=b; Expires=never ever");
        QTest::newRow("control bytes") << QByteArray("a\x01=b\x02; Path=\x7f");
        QTest::newRow("long") << QByteArray("a=" + QByteArray(100'000, 'x'));
    }
    // What the jar makes of each header is left open. The test asks that the reply's body still
    // counts, so company 3 is signed in, and that the next request, which could carry whatever was
    // kept, still goes through.
    void malformedSetCookieIsHarmless()
    {
        QFETCH(QByteArray, header);
        auto api = f->makeAPI();
        f->panel.enqueue("session", TestPanel::json(signedIn(3), 200, {header}));
        const Outcome outcome = finish(api->request("session", {}, API::sessionEndpoint, true));
        QVERIFY(!outcome.error);
        QCOMPARE(api->companyID(), 3);
        const Outcome next = finish(api->request("keepalive", {}, API::consoleEndpoint, true));
        QVERIFY(!next.error);
    }

    void jarSurvivesRestart()
    {
        qint64 expiry = 0;
        QString nt;
        {
            // The inner block ends the first client's life, so the second one can know the cookies
            // only from the secrets store.
            auto api = f->makeAPI();
            nt = api->nt();
            f->panel.enqueue("session", TestPanel::json(kOk, 200, {"sid=abc; Path=/; Max-Age=3600", "tmp=1"}));
            QVERIFY(!finish(api->request("session", {}, API::sessionEndpoint, true)).error);
            expiry = api->cookies().at(0).expirationDate().toSecsSinceEpoch();
        }
        auto restarted = f->makeAPI();
        QCOMPARE(restarted->nt(), nt);
        QCOMPARE(restarted->cookies().size(), 2);
        // Max-Age is relative, so the jar has to store the moment it ends: a client that stored
        // 3600 would push the expiry on at each start. The cookie without an expiry is stored too
        // and must come back without one.
        QCOMPARE(restarted->cookies().at(0).expirationDate().toSecsSinceEpoch(), expiry);
        QVERIFY(!restarted->cookies().at(1).expirationDate().isValid());
        QVERIFY(!finish(restarted->request("session", {}, API::sessionEndpoint, true)).error);
        QCOMPARE(f->panel.requests().last().header("Cookie"), QByteArray("sid=abc; tmp=1"));
    }

    // Status 419 means the token is out of date. The client then asks for session by itself, takes
    // the new token, company and cookie from that reply, and sends the first request again, so the
    // caller sees one call that succeeded.
    void expiredTokenRefreshesAndResendsOnce()
    {
        auto api = f->makeAPI();
        f->panel.enqueue("keepalive", TestPanel::json({{"success", false}}, 419));
        f->panel.enqueue("session", TestPanel::json(signedIn(9, "fresh"), 200, {"sid=new; Path=/"}));
        f->panel.enqueue("keepalive", TestPanel::json({{"success", true}, {"n", 2}}));

        const Outcome outcome = finish(api->request("keepalive", {{"extension_id", "5"}}, API::consoleEndpoint, true));
        QVERIFY(!outcome.error);
        QCOMPARE(outcome.reply.value("n").toInt(), 2);
        QCOMPARE(f->panel.actions(), QStringList({"keepalive", "session", "keepalive"}));
        const auto resend = f->panel.requests().last();
        // The resend is built anew rather than repeated: token, company and cookie come from the
        // refresh, while the caller's extension_id is carried over.
        QCOMPARE(resend.field("_csrf"), QString("fresh"));
        QCOMPARE(resend.field("company_id"), QString("9"));
        QCOMPARE(resend.field("extension_id"), QString("5"));
        QCOMPARE(resend.header("Cookie"), QByteArray("sid=new"));
    }

    void expiredTokenFailures_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QList<int>>("statuses"); // replies in the order they are asked for
        // This column serves twice: it names the action each status is queued for, and it is the
        // exact sequence the panel should see.
        QTest::addColumn<QStringList>("actions");
        QTest::addColumn<QString>("error");
        // One refresh per call is the limit; a second 419 ends the call instead of looping.
        QTest::newRow("second 419 is a refusal")
            << "keepalive" << QList<int>{419, 200, 419} << QStringList{"keepalive", "session", "keepalive"}
            << "İşlem tamamlanamadı (419).";
        // The session action is itself the refresh, so a 419 to it is reported at once.
        QTest::newRow("419 to session itself") << "session" << QList<int>{419} << QStringList{"session"}
                                               << "İşlem tamamlanamadı (419).";
        // The caller gets the refresh's own status, 500, not the 419 that led to it.
        QTest::newRow("refresh fails") << "keepalive" << QList<int>{419, 500} << QStringList{"keepalive", "session"}
                                       << "İşlem tamamlanamadı (500).";
    }
    void expiredTokenFailures()
    {
        QFETCH(QString, action);
        QFETCH(QList<int>, statuses);
        QFETCH(QStringList, actions);
        QFETCH(QString, error);
        auto api = f->makeAPI();
        for (qsizetype i = 0; i < statuses.size(); ++i)
            f->panel.enqueue(actions.at(i), TestPanel::json({{"success", statuses.at(i) == 200}}, statuses.at(i)));
        const Outcome outcome = finish(api->request(action, {}, API::consoleEndpoint, true));
        QCOMPARE(outcome.error, std::optional<QString>(error));
        QCOMPARE(f->panel.actions(), actions);
    }

    void expiredTokenWithMessage()
    {
        auto api = f->makeAPI();
        f->panel.enqueue("session", TestPanel::json({{"success", false}, {"message", "Oturum süresi doldu."}}, 419));
        const Outcome outcome = finish(api->request("session", {}, API::sessionEndpoint, true));
        QCOMPARE(outcome.error, std::optional<QString>("Oturum süresi doldu."));
    }

    // There are two general texts, both with the HTTP status. A body that is not a JSON object
    // gives "Sunucu yanıtı alınamadı"; an object that does not count as success gives "İşlem
    // tamamlanamadı", unless it has a message string to show instead. Success has to be boolean
    // true, so "true" and 1 are refused.
    void refusals_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        QTest::newRow("200 success false") << 200 << QByteArray(R"({"success":false,"message":"Şifre hatalı."})")
                                           << "Şifre hatalı.";
        QTest::newRow("empty message kept") << 200 << QByteArray(R"({"success":false,"message":""})") << "";
        QTest::newRow("500 success true") << 500 << QByteArray(R"({"success":true})") << "İşlem tamamlanamadı (500).";
        QTest::newRow("502 html") << 502 << QByteArray("<html>Bad Gateway</html>") << "Sunucu yanıtı alınamadı (502).";
        QTest::newRow("empty body") << 200 << QByteArray() << "Sunucu yanıtı alınamadı (200).";
        QTest::newRow("array at top") << 200 << QByteArray(R"([{"success":true}])") << "Sunucu yanıtı alınamadı (200).";
        QTest::newRow("json string") << 200 << QByteArray(R"("ok")") << "Sunucu yanıtı alınamadı (200).";
        QTest::newRow("success as text") << 200 << QByteArray(R"({"success":"true"})") << "İşlem tamamlanamadı (200).";
        QTest::newRow("success as number") << 200 << QByteArray(R"({"success":1})") << "İşlem tamamlanamadı (200).";
        QTest::newRow("message of wrong type") << 403 << QByteArray(R"({"message":42})") << "İşlem tamamlanamadı (403).";
        QTest::newRow("404 with message") << 404 << QByteArray(R"({"message":"Bulunamadı"})") << "Bulunamadı";
        // A body of 4 MiB is read to the end and fails as JSON, while one of 8 MiB is given up for
        // its size with a text of its own.
        QTest::newRow("just under the size cap, not json")
            << 200 << QByteArray(4 * 1024 * 1024, 'x') << "Sunucu yanıtı alınamadı (200).";
        QTest::newRow("over the size cap") << 200 << QByteArray(8 * 1024 * 1024, 'x') << "Sunucu yanıtı çok büyük.";
        QTest::newRow("long message is cut")
            << 200 << QByteArray(R"({"success":false,"message":")" + QString(4000, u'ş').toUtf8() + R"("})")
            << QString(300, u'ş') + "…";
        QTest::newRow("message of exactly the limit")
            << 200 << QByteArray(R"({"success":false,"message":")" + QByteArray(300, 'a') + R"("})")
            << QString(300, 'a');
        // The message is 299 letters, an emoji of two UTF-16 units and three more letters, 304
        // units in all. Cutting at 300 would leave half of the emoji, so the cut falls back to
        // 299.
        QTest::newRow("cut never splits a character")
            << 200 << QByteArray(R"({"success":false,"message":")" + QByteArray(299, 'a') + R"(\ud83d\ude00bbb"})")
            << QString(299, 'a') + "…";
    }
    void refusals()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        auto api = f->makeAPI();
        f->panel.enqueue("lookup", TestPanel::Reply{status, {}, body});
        const Outcome outcome = finish(api->request("lookup", {}, API::sessionEndpoint, true));
        QCOMPARE(outcome.error, std::optional<QString>(error));
        QVERIFY(!outcome.transport);
    }

    // Cookies are taken from a refused reply too, but token and company only from a successful
    // one. The refused login offers company 77 and token second; the client stays at 5 and first
    // and still gains sid.
    void refusedReplyChangesOnlyCookies()
    {
        auto api = f->makeAPI();
        f->panel.enqueue("session", TestPanel::json(signedIn(5, "first")));
        QVERIFY(!finish(api->request("session", {}, API::sessionEndpoint, true)).error);
        QJsonObject refused = signedIn(77, "second");
        refused.insert("success", false);
        f->panel.enqueue("login", TestPanel::json(refused, 200, {"sid=x"}));
        QVERIFY(finish(api->request("login", {}, API::sessionEndpoint, true)).error);
        QCOMPARE(api->csrf(), QString("first"));
        QCOMPARE(api->companyID(), 5);
        QCOMPARE(api->cookies().size(), 1);
    }

    // Each field is checked for its type. A csrf that is not a string is ignored. Company fields
    // are looked at only when authenticated is boolean true, and then an id that is missing or of
    // the wrong type falls to 0 instead of staying at 5.
    void replyFieldTypes_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("csrf");
        QTest::addColumn<qint64>("companyID");
        QTest::addColumn<QString>("companyName");
        // Starting from csrf "old", company 5 "Eski".
        QTest::newRow("empty csrf is taken") << QByteArray(R"({"success":true,"csrf":""})") << "" << qint64(5) << "Eski";
        QTest::newRow("csrf of wrong type") << QByteArray(R"({"success":true,"csrf":12})") << "old" << qint64(5) << "Eski";
        QTest::newRow("not authenticated keeps company")
            << QByteArray(R"({"success":true,"authenticated":false,"company_id":9})") << "old" << qint64(5) << "Eski";
        QTest::newRow("authenticated without company")
            << QByteArray(R"({"success":true,"authenticated":true})") << "old" << qint64(0) << "";
        QTest::newRow("company fields of wrong type")
            << QByteArray(R"({"success":true,"authenticated":true,"company_id":"9","company_name":[1]})") << "old"
            << qint64(0) << "";
        // 9.5 is no whole number and gives 0, not 9; the name beside it is still taken.
        QTest::newRow("fractional company id")
            << QByteArray(R"({"success":true,"authenticated":true,"company_id":9.5,"company_name":"Yeni"})") << "old"
            << qint64(0) << "Yeni";
        QTest::newRow("authenticated as text")
            << QByteArray(R"({"success":true,"authenticated":"true","company_id":9})") << "old" << qint64(5) << "Eski";
    }
    void replyFieldTypes()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, csrf);
        QFETCH(qint64, companyID);
        QFETCH(QString, companyName);
        auto api = f->makeAPI();
        f->panel.enqueue("session", TestPanel::Reply{
                                        200, {}, R"({"success":true,"authenticated":true,"company_id":5,"company_name":"Eski","csrf":"old"})"});
        f->panel.enqueue("session", TestPanel::Reply{200, {}, body});
        QVERIFY(!finish(api->request("session", {}, API::sessionEndpoint, true)).error);
        QVERIFY(!finish(api->request("session", {}, API::sessionEndpoint, true)).error);
        QCOMPARE(api->csrf(), csrf);
        QCOMPARE(api->companyID(), companyID);
        QCOMPARE(api->companyName(), companyName);
    }

    // The write count runs from the start of the test and across both clients, so each figure
    // builds on the one before.
    void jarIsWrittenOnlyWhenItChanges()
    {
        auto api = f->makeAPI();
        QVERIFY(!finish(api->request("session", {}, API::sessionEndpoint, true)).error);
        // The jar is still empty here, but no item exists yet, so it is stored once as an empty
        // list.
        QCOMPARE(f->secrets.writes, 1); // the first reply makes the item
        QVERIFY(!finish(api->request("keepalive", {}, API::consoleEndpoint, true)).error);
        QCOMPARE(f->secrets.writes, 1);

        f->panel.enqueue("session", TestPanel::json(kOk, 200, {"sid=abc; Path=/"}));
        QVERIFY(!finish(api->request("session", {}, API::sessionEndpoint, true)).error);
        QCOMPARE(f->secrets.writes, 2);
        // The same cookie again changes nothing stored.
        f->panel.enqueue("session", TestPanel::json(kOk, 200, {"sid=abc; Path=/"}));
        QVERIFY(!finish(api->request("session", {}, API::sessionEndpoint, true)).error);
        QCOMPARE(f->secrets.writes, 2);
        f->panel.enqueue("session", TestPanel::json(kOk, 200, {"sid=def; Path=/"}));
        QVERIFY(!finish(api->request("session", {}, API::sessionEndpoint, true)).error);
        QCOMPARE(f->secrets.writes, 3);

        // A restarted client knows what is stored.
        auto restarted = f->makeAPI();
        QVERIFY(!finish(restarted->request("keepalive", {}, API::consoleEndpoint, true)).error);
        QCOMPARE(f->secrets.writes, 3);

        // After a sign-out the item is gone: the next reply writes it again.
        restarted->clearSession();
        QVERIFY(!finish(restarted->request("keepalive", {}, API::consoleEndpoint, true)).error);
        QCOMPARE(f->secrets.writes, 4);
        QCOMPARE(f->secrets.items.value("cookies"), QByteArray("[]"));
    }

    void networkErrorTexts_data()
    {
        QTest::addColumn<QNetworkReply::NetworkError>("error");
        QTest::addColumn<QString>("text");
        const QString timedOut = "Sunucu zamanında yanıt vermedi.";
        QTest::newRow("time-out") << QNetworkReply::TimeoutError << timedOut;
        // Qt reports a request stopped by its transfer time-out as a cancelled operation, so both
        // codes share a text.
        QTest::newRow("transfer time-out") << QNetworkReply::OperationCanceledError << timedOut;
        QTest::newRow("refused") << QNetworkReply::ConnectionRefusedError << "Sunucu bağlantıyı reddetti.";
        QTest::newRow("host not found") << QNetworkReply::HostNotFoundError << "Sunucu bulunamadı.";
        QTest::newRow("tls") << QNetworkReply::SslHandshakeFailedError << "Sunucuyla güvenli bağlantı kurulamadı.";
        QTest::newRow("network down") << QNetworkReply::TemporaryNetworkFailureError << "Ağ bağlantısı kurulamadı.";
        QTest::newRow("network unreachable") << QNetworkReply::UnknownNetworkError << "Ağ bağlantısı kurulamadı.";
        QTest::newRow("closed by the server") << QNetworkReply::RemoteHostClosedError << "Sunucu bağlantıyı kesti.";
        QTest::newRow("proxy refused") << QNetworkReply::ProxyConnectionRefusedError << "Sunucu bağlantıyı reddetti.";
        QTest::newRow("broken protocol") << QNetworkReply::ProtocolFailure << "Sunucuya ulaşılamadı.";
        QTest::newRow("anything else") << QNetworkReply::TooManyRedirectsError << "Sunucuya ulaşılamadı.";
    }
    void networkErrorTexts()
    {
        QFETCH(QNetworkReply::NetworkError, error);
        QFETCH(QString, text);
        QCOMPARE(networkErrorText(error), text);
    }

    void transportErrors()
    {
        // Listening on port 0 lets the system pick a free port. Closing the server leaves a port
        // number that nothing listens on, so connecting to it is refused at once.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const quint16 port = closed.serverPort();
        closed.close();

        f->panel.enqueue("session", TestPanel::json(kOk, 200, {"sid=abc"}));
        auto api = f->makeAPI();
        QVERIFY(!finish(api->request("session", {}, API::sessionEndpoint, true)).error);
        const int writes = f->secrets.writes;

        auto unreachable = f->makeAPI(NetworkConfig{QStringLiteral("127.0.0.1:%1").arg(port), f->config().extraCAFile()});
        const Outcome refused = finish(unreachable->request("session", {}, API::sessionEndpoint, true));
        QVERIFY(refused.transport);
        QCOMPARE(*refused.error, QString("Sunucu bağlantıyı reddetti."));
        QCOMPARE(f->secrets.writes, writes);
        // The client loaded the cookie stored by the first one and keeps it: a failed connection
        // neither clears the jar nor rewrites it.
        QCOMPARE(unreachable->cookies().size(), 1);

        // Without the test authority the panel's certificate is not trusted.
        auto untrusted = f->makeAPI(NetworkConfig{f->panel.host(), QString()});
        const qsizetype before = f->panel.requests().size();
        const Outcome tls = finish(untrusted->request("session", {}, API::sessionEndpoint, true));
        QVERIFY(tls.transport);
        QCOMPARE(*tls.error, QString("Sunucuyla güvenli bağlantı kurulamadı."));
        QCOMPARE(f->panel.requests().size(), before);
    }

    // Replies that go wrong after their head: none is taken as a reply, the
    // jar and the session stay as they were, and the user reads why.
    void brokenReplies_data()
    {
        using How = TestPanel::RawReply::How;
        QTest::addColumn<TestPanel::RawReply>("reply");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("transport");
        // Taken as a reply, this body would sign company 8 in and set the token partial, so a
        // trace of either shows that a broken reply was used.
        const QByteArray body = R"({"success":true,"authenticated":true,"company_id":8,"csrf":"partial"})";
        const QList<QByteArray> cookie{"sid=partial; Path=/"};
        QTest::newRow("dropped after the head")
            << TestPanel::RawReply{How::DropAfter, 200, cookie, body, 0} << "Sunucu bağlantıyı kesti." << true;
        QTest::newRow("dropped inside the body")
            << TestPanel::RawReply{How::DropAfter, 200, cookie, body, body.size() - 1} << "Sunucu bağlantıyı kesti."
            << true;
        // The break counts before the status: the caller reads of a lost connection, not of a 500.
        QTest::newRow("error status, dropped inside the body")
            << TestPanel::RawReply{How::DropAfter, 500, cookie, body, 10} << "Sunucu bağlantıyı kesti." << true;
        // The reply is still under way when its time is up, against the 1500 ms set in
        // brokenReplies().
        QTest::newRow("dripping past the deadline")
            << TestPanel::RawReply{How::Drip, 200, cookie, body, 0, 250} << "Sunucu zamanında yanıt vermedi." << true;
        TestPanel::RawReply announced{How::Stream, 200, cookie};
        // 64 MiB against the 4 MiB allowed in brokenReplies(). With a length announced the excess
        // is known from the head; in the chunked row it shows only as the data arrives. Neither
        // counts as a transport failure.
        announced.streamBytes = 64 * 1024 * 1024;
        QTest::newRow("oversized, length announced") << announced << "Sunucu yanıtı çok büyük." << false;
        TestPanel::RawReply chunked = announced;
        chunked.chunked = true;
        QTest::newRow("oversized, chunked") << chunked << "Sunucu yanıtı çok büyük." << false;
    }
    void brokenReplies()
    {
        QFETCH(TestPanel::RawReply, reply);
        QFETCH(QString, error);
        QFETCH(bool, transport);
        f->panel.enqueue("session", TestPanel::json(signedIn(5, "good"), 200, {"sid=good; Path=/"}));
        auto good = f->makeAPI();
        QVERIFY(!finish(good->request("session", {}, API::sessionEndpoint, true)).error);
        const QByteArray stored = f->secrets.items.value("cookies");
        const int writes = f->secrets.writes;

        // This second client talks to the raw listener but shares the store, so it starts with the
        // cookie good. Token and company are not stored, which is why they are expected empty and
        // 0 at the end.
        auto api = f->makeAPI(NetworkConfig{f->panel.rawHost(), f->config().extraCAFile()});
        api->setReplyLimits({std::chrono::milliseconds(1500), 4 * 1024 * 1024});
        f->panel.enqueueRaw(reply);
        const Outcome outcome = finish(api->request("keepalive", {}, API::consoleEndpoint, true));
        QCOMPARE(outcome.error, std::optional<QString>(error));
        QCOMPARE(outcome.transport, transport);
        QCOMPARE(f->panel.actions().last(), QString("keepalive"));
        QCOMPARE(api->cookies().size(), 1);
        QCOMPARE(api->cookies().first().value(), QByteArray("good"));
        QCOMPARE(f->secrets.writes, writes);
        QCOMPARE(f->secrets.items.value("cookies"), stored);
        QCOMPARE(api->csrf(), QString());
        QCOMPARE(api->companyID(), 0);
        // The connection is given up, not left to run on.
        QTRY_VERIFY(f->panel.rawConnectionsClosed() >= 1);
    }

    // The counterpart to brokenReplies(): the connection is dropped only after the last body byte,
    // and the same listener's reply is then accepted in full. It shows that the failures there
    // come from the break and not from the listener.
    void wholeReplyFromTheRawListener()
    {
        const QByteArray body = R"({"success":true,"csrf":"whole"})";
        f->panel.enqueueRaw({TestPanel::RawReply::How::DropAfter, 200, {"sid=whole; Path=/"}, body, body.size()});
        auto api = f->makeAPI(NetworkConfig{f->panel.rawHost(), f->config().extraCAFile()});
        const Outcome outcome = finish(api->request("keepalive", {}, API::consoleEndpoint, true));
        QVERIFY(!outcome.error);
        QCOMPARE(api->csrf(), QString("whole"));
        QCOMPARE(api->cookies().first().value(), QByteArray("whole"));
    }

    void waitersAreServedInOrder()
    {
        auto api = f->makeAPI();
        QStringList order;
        // Holding the lock first forces the three turns to queue. Each takeTurn() runs at once up
        // to its acquire() and waits there, so waiting() is 3 before anything is released.
        QCoro::waitFor(api->acquire());
        auto first = takeTurn(*api, order, "first");
        auto second = takeTurn(*api, order, "second");
        auto third = takeTurn(*api, order, "third");
        QCOMPARE(api->lock().waiting(), 3);
        api->release();
        // The lock passes straight on: a newcomer cannot overtake the queue.
        QVERIFY(api->lock().busy());
        auto late = takeTurn(*api, order, "late");
        // The waiters may go on only once the event loop runs, so the order is polled for. The
        // late one comes last although it asked right after release().
        QTRY_COMPARE(order, QStringList({"first", "second", "third", "late"}));
        QVERIFY(!api->lock().busy());
    }

    void requestsUnderTheLockNeverOverlap()
    {
        auto api = f->makeAPI();
        QStringList finished;
        // The closure owns these reference captures, not the coroutine frames, so call has to stay
        // alive until all three tasks are done.
        auto call = [&](QString action) -> QCoro::Task<> {
            co_await api->acquire();
            // A failure comes back inside the Outcome, so release() is reached then too; otherwise
            // the tasks behind would wait for good.
            const Outcome outcome = co_await capture(api->request(action, {}, API::sessionEndpoint, true));
            api->release();
            finished.append(action + (outcome.error ? "!" : ""));
        };
        auto a = call("a");
        auto b = call("b");
        auto c = call("c");
        QTRY_COMPARE(finished, QStringList({"a", "b", "c"}));
        QCOMPARE(f->panel.actions(), QStringList({"a", "b", "c"}));
    }

private:
    std::unique_ptr<PanelFixture> f;
};

QTEST_GUILESS_MAIN(ApiTest)
#include "tst_api.moc"
