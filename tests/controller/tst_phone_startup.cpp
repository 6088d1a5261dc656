/*
 * Takes a Phone through its start against a scripted panel and checks the phases it reports, the
 * message it leaves and the requests it sends. Where a test needs a reply, it queues it under the
 * action's name before f.start(), because the session check belongs to the start. f.phases gathers
 * the phase changes in order, so comparing the whole list also shows that no other phase came in
 * between. Replies come in through the event loop, hence the QTRY_ waits. A new PhoneFixture in
 * each test keeps queued replies and recorded requests apart.
 */
#include "tests/controller/PhoneFixture.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

using namespace kavira;
using namespace kavira::test;

class PhoneStartupTest : public QObject
{
    Q_OBJECT

private slots:
    void noStoredSessionAsksForLogin()
    {
        PhoneFixture f;
        f.panel.enqueue("session", TestPanel::json({{"success", true}, {"authenticated", false}, {"csrf", "t"}}));
        Phone &phone = f.start();
        // The starting phase can be read here, but it is not recorded as a change: the list below
        // holds "login" alone.
        QCOMPARE(phone.phaseName(), QString("loading"));
        QTRY_COMPARE(f.phases, QStringList{"login"});
        // A well-formed "not signed in" is an ordinary answer, so the login page opens without an
        // error text.
        QCOMPARE(phone.message(), QString());
        QCOMPARE(f.panel.actions(), QStringList{"session"});
        QCOMPARE(f.panel.requests().first().endpoint, API::sessionEndpoint);
        QVERIFY(!f.api->lock().busy());
    }

    // The rows cover a body that is not JSON (a general text with the status, 502), a refusal
    // under status 200 (the panel's own message), and status 500 with an approving body, where the
    // status wins and the session is not accepted.
    void failedSessionShowsTheError_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::newRow("bad gateway page") << 502 << QByteArray("<html/>") << "Sunucu yanıtı alınamadı (502).";
        QTest::newRow("panel refusal") << 200 << QByteArray(R"({"success":false,"message":"Bakımda."})") << "Bakımda.";
        QTest::newRow("authenticated but refused")
            << 500 << QByteArray(R"({"success":true,"authenticated":true})") << "İşlem tamamlanamadı (500).";
    }
    void failedSessionShowsTheError()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        PhoneFixture f;
        f.panel.enqueue("session", TestPanel::Reply{status, {}, body});
        Phone &phone = f.start();
        QTRY_COMPARE(f.phases, QStringList{"login"});
        QCOMPARE(phone.message(), message);
    }

    void networkFailureShowsTheNetworkText()
    {
        PhoneFixture f;
        // Port 0 lets the system pick a free port. Closing the listener leaves a port nobody
        // serves, so the connection is refused at once instead of running into a timeout.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const QString host = QStringLiteral("127.0.0.1:%1").arg(closed.serverPort());
        closed.close();
        Phone &phone = f.start(NetworkConfig{host, f.config().extraCAFile()});
        QTRY_COMPARE(f.phases, QStringList{"login"});
        QCOMPARE(phone.message(), QString("Sunucu bağlantıyı reddetti."));
    }

    void validSessionGoesToSelectAndLoadsUsage()
    {
        PhoneFixture f;
        const QJsonArray extensions{QJsonObject{{"id", "7"}, {"number", "101"}, {"label", "Satış"}}};
        f.panel.enqueue("session", TestPanel::json({{"success", true}, {"authenticated", true}, {"company_id", 3},
                                                    {"company_name", "Acme"}, {"extensions", extensions}}));
        f.panel.enqueue("operator_usage", TestPanel::json({{"success", true}, {"usage", QJsonObject{{"sms_units", 40}}}}));
        Phone &phone = f.start();
        // Set before the session's answer is handled, so that the size check further down would
        // notice an answer that cleared the list.
        phone.setUsers({QVariantMap{{"id", "u1"}}});
        // Usage is the last thing to arrive. Waiting for it means that the phases and both
        // requests are complete when they are compared.
        QTRY_COMPARE(phone.usage().value("sms_units").toInt(), 40);
        QCOMPARE(f.phases, QStringList{"select"});
        QCOMPARE(phone.company(), QString("Acme"));
        QCOMPARE(phone.extensions().size(), 1);
        QCOMPARE(phone.extensions().first().toMap().value("label").toString(), QString("Satış"));
        QCOMPARE(phone.users().size(), 1); // the session leaves the looked-up users alone
        QCOMPARE(f.panel.actions(), QStringList({"session", "operator_usage"}));
        // The panel sent the number 3; it goes back as a form field and is therefore compared as
        // text.
        QCOMPARE(f.panel.requests().last().field("company_id"), QString("3"));
        QVERIFY(!f.api->lock().busy());
    }

    // A list is taken whole or not at all: one good record followed by the number 5 gives no
    // extensions, not one. The session itself still counts, so the phase is "select" in these rows
    // too.
    void extensionsOfTheWrongShapeAreEmpty_data()
    {
        QTest::addColumn<QJsonValue>("extensions");
        QTest::newRow("text") << QJsonValue("7");
        QTest::newRow("record") << QJsonValue(QJsonObject{{"id", "7"}});
        QTest::newRow("list with a number") << QJsonValue(QJsonArray{QJsonObject{{"id", "7"}}, 5});
        QTest::newRow("null") << QJsonValue(QJsonValue::Null);
    }
    void extensionsOfTheWrongShapeAreEmpty()
    {
        QFETCH(QJsonValue, extensions);
        PhoneFixture f;
        f.panel.enqueue("session",
                        TestPanel::json({{"success", true}, {"authenticated", true}, {"extensions", extensions}}));
        Phone &phone = f.start();
        QTRY_COMPARE(f.phases, QStringList{"select"});
        QVERIFY(phone.extensions().isEmpty());
    }

    void pushedCallDuringStartupRings()
    {
        PhoneFixture f;
        f.panel.enqueue("session", TestPanel::json({{"success", true}, {"authenticated", true}}));
        Phone &phone = f.start();
        phone.setCallID(QUuid::createUuid()); // a push arrives while the session is being checked
        // A "select" recorded ahead of "ringing" would make the lists differ, so the session's
        // answer must not get in before the call.
        QTRY_COMPARE(f.phases, QStringList{"ringing"});
    }

    // The call-state poll of a pushed call's wake-up asks again every 2 s
    // until the call is settled, not once.
    void wakePollRepeats()
    {
        PhoneFixture f;
        Phone &phone = f.start();
        QVERIFY(!phone.wakeTimer().isSingleShot());
        QCOMPARE(phone.wakeTimer().interval(), 2000);
    }

    void settersNotifyOnlyOnChange()
    {
        PhoneFixture f;
        Phone &phone = f.start();
        // The start has to be over before the spies are attached, or its own changes could be
        // counted with the setters'.
        QTRY_COMPARE(phone.phaseName(), QString("login"));
        QSignalSpy message(&phone, &Phone::messageChanged);
        QSignalSpy usage(&phone, &Phone::usageChanged);
        phone.setMessage("a");
        phone.setMessage("a");
        phone.setUsage({{"sms_units", 3}});
        phone.setUsage({{"sms_units", 3}});
        QCOMPARE(message.count(), 1);
        QCOMPARE(usage.count(), 1);
    }
};

QTEST_GUILESS_MAIN(PhoneStartupTest)
#include "tst_phone_startup.moc"
