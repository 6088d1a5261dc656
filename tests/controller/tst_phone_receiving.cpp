// The controller against a real SIP server: the test panel hands out
// credentials whose WebSocket address is the lab Kamailio.
#include "tests/controller/Layers.h"
#include "tests/controller/PhoneFixture.h"
#include "tests/support/lab/Kamailio.h"

#include <QJsonArray>
#include <QTest>

using namespace kavira;
using namespace kavira::test;
using kavira::testlab::Kamailio;

namespace {

// Compared whole with phone.message(), so a change of wording in the application has to be
// repeated here.
const QString kAuthError = QStringLiteral("Dahili kimlik doğrulaması başarısız.");

// Serves as the reply to both "session" and "login". Its one extension has id "7", the id that the
// tests then pass to start().
TestPanel::Reply signedIn()
{
    return TestPanel::json({{"success", true}, {"authenticated", true}, {"company_id", 3}, {"company_name", "Acme"},
                            {"extensions", QJsonArray{QJsonObject{{"id", "7"}, {"extension_number", "201"}}}}});
}

// A controller whose agents trust the test authority and reconnect quickly.
struct Receiving : PhoneFixture {
    CountingActivity activities;

    Receiving()
    {
        activity = &activities;
        // Builds a real agent for the credentials the panel hands out. The CA file lets it accept
        // the lab server's certificate, and the 300 ms retry lets the lost-server test see two new
        // attempts well within its ten seconds.
        makeAgent = [](const QJsonObject &credentials, SIP::EventCallback event) {
            SIPOptions options;
            options.network = NetworkConfig{QString(), QStringLiteral(KAVIRA_TEST_CERTS_DIR "/ca.pem")};
            options.reconnectMs = 300;
            return std::make_unique<SIP>(credentials, std::move(event), std::move(options));
        };
    }

    void handOut(const QJsonObject &credentials)
    {
        // Works on a copy and adds what the panel sends beside the SIP account. The number is 201
        // even for the accounts 202 and 203, so a label is only worth checking in tests that use
        // 201.
        QJsonObject reply = credentials;
        reply.insert("success", true);
        reply.insert("extension_number", 201);
        reply.insert("extension_label", "Satış");
        panel.enqueue("credentials", TestPanel::json(reply));
    }

    bool reaches(const QString &phase, int timeoutMs = 10000)
    {
        // qWaitFor runs the event loop while it polls, which the sockets and coroutines need to
        // get on. It looks at the current phase only, so a phase that passes quickly can be
        // missed; tests that care about the sequence compare f.phases.
        return QTest::qWaitFor([&] { return phone->phaseName() == phase; }, timeoutMs);
    }

    // Signed in from a stored session, then receiving on extension 7 with
    // these credentials; whether it got to "ready".
    bool receiving(const QJsonObject &credentials)
    {
        panel.enqueue("session", signedIn());
        start();
        if (!reaches("select"))
            return false;
        // Has to be queued before start("7"), which asks the panel for it.
        handOut(credentials);
        QCoro::waitFor(phone->start("7"));
        // The start coroutine ends before the server has accepted the registration, so "ready"
        // needs a wait of its own.
        return reaches("ready");
    }
};

} // namespace

class PhoneReceivingTest : public QObject
{
    Q_OBJECT

    Kamailio kamailio;

private slots:
    void initTestCase()
    {
        // One server serves the whole class. 201 is the ordinary account, 202 is used only with a
        // wrong password, and 203 belongs to the sign-out test.
        QVERIFY2(kamailio.start(QMap<QString, QString>{{"201", "gizli-201"}, {"202", "gizli-202"}, {"203", "gizli-203"}}),
                 qPrintable(kamailio.errorText()));
    }

    void init()
    {
        // lostServerShowsOfflineAndComesBack stops the server; if it fails before its own restart,
        // the next test still finds one running.
        if (!kamailio.isRunning())
            QVERIFY2(kamailio.restart(), qPrintable(kamailio.errorText()));
    }

    void cleanup()
    {
        if (QTest::currentTestFailed())
            qInfo().noquote() << "Kamailio log (end):\n" << kamailio.log().right(4000);
    }

    void signInToReady()
    {
        Receiving f;
        f.panel.enqueue("session", TestPanel::json({{"success", true}, {"authenticated", false}, {"csrf", "t0"}}));
        Phone &phone = f.start();
        QVERIFY(f.reaches("login"));

        f.panel.enqueue("lookup", TestPanel::json({{"success", true}, {"company_name", "Acme"},
                                                   {"users", QJsonArray{QJsonObject{{"id", 4}, {"name", "Ayşe"}}}}}));
        QCOMPARE(failure(phone.lookup("02125550000")), std::nullopt);
        QCOMPARE(phone.phaseName(), QString("password"));
        f.panel.enqueue("login", signedIn());
        QCOMPARE(failure(phone.login("4", "parola")), std::nullopt);
        QCOMPARE(phone.phaseName(), QString("select"));

        f.handOut(kamailio.credentials("201"));
        // Drops the phases of the sign-in, so that the comparison below covers the start alone.
        f.phases.clear();
        QCoro::waitFor(phone.start("7"));
        QVERIFY(f.reaches("ready"));
        QCOMPARE(f.phases, QStringList({"registering", "ready"}));
        QCOMPARE(phone.message(), QString());
        QCOMPARE(phone.extensionLabel(), QString("201 · Satış"));
        QVERIFY(kamailio.hasBinding("201"));
        QVERIFY(phone.keepaliveRunning());
        QCOMPARE(f.settings.record("macLastSIPEvent").value("state").toString(), QString("ready"));
    }

    void wrongSIPPasswordShowsTheAuthenticationError()
    {
        Receiving f;
        f.panel.enqueue("session", signedIn());
        Phone &phone = f.start();
        QVERIFY(f.reaches("select"));
        QJsonObject credentials = kamailio.credentials("202");
        // insert() replaces the value under an existing key: the account stays real and only its
        // password is wrong.
        credentials.insert("sip_password", "yanlış");
        f.handOut(credentials);
        QCoro::waitFor(phone.start("7"));
        // The refusal comes from the server after start() has finished, so the message is polled.
        // The phase stays "registering" and does not fall back to "select".
        QTRY_COMPARE_WITH_TIMEOUT(phone.message(), kAuthError, 10000);
        QCOMPARE(phone.phaseName(), QString("registering"));
        QVERIFY(!kamailio.hasBinding("202"));
    }

    void lostServerShowsOfflineAndComesBack()
    {
        Receiving f;
        QVERIFY(f.receiving(kamailio.credentials("201")));
        Phone &phone = *f.phone;

        // Cleared while still connected, so the first entry recorded afterwards must be "offline",
        // as checked at the end.
        f.phases.clear();
        kamailio.stop();
        QVERIFY(f.reaches("offline"));
        // The keepalive goes to the panel, not to the SIP server, and so keeps running while the
        // latter is away.
        QVERIFY(phone.keepaliveRunning());
        // The agent keeps trying on its own; the controller mirrors it.
        QTRY_VERIFY_WITH_TIMEOUT(f.phases.count("registering") >= 2, 10000);
        QVERIFY(phone.keepaliveRunning());

        QVERIFY2(kamailio.restart(), qPrintable(kamailio.errorText()));
        QVERIFY(f.reaches("ready", 15000));
        QVERIFY(kamailio.hasBinding("201"));
        QCOMPARE(f.phases.first(), QString("offline"));
    }

    // A user of its own: agents of other tests may leave bindings behind.
    void signOutWithThePanelGoneReleasesTheBinding()
    {
        Receiving f;
        QVERIFY(f.receiving(kamailio.credentials("203")));
        Phone &phone = *f.phone;
        QVERIFY(kamailio.hasBinding("203"));

        // From here the panel can't be told anything, so the binding can only go through the
        // agent's own exchange with Kamailio. That may finish after stop() does, hence the polling
        // below.
        f.panel.stop();
        QCoro::waitFor(phone.stop(true));
        QCOMPARE(phone.phaseName(), QString("login"));
        QCOMPARE(phone.company(), QString());
        QVERIFY(phone.users().isEmpty());
        QVERIFY(phone.usage().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!kamailio.hasBinding("203"), 5000);
        // Nothing of the old agent reaches the controller any more.
        QTest::qWait(500);
        QCOMPARE(phone.phaseName(), QString("login"));
    }

    void storedExtensionStartsByItself()
    {
        Receiving f;
        f.settings.setValue("ready", true);
        f.settings.setValue("extension", "7");
        f.panel.enqueue("session", signedIn());
        // Both replies are queued before start(), because the controller goes on from the session
        // to the credentials without a further call from the test.
        f.handOut(kamailio.credentials("201"));
        Phone &phone = f.start();
        QCOMPARE(phone.phaseName(), QString("loading"));
        QVERIFY(f.reaches("ready"));
        QCOMPARE(f.phases, QStringList({"select", "registering", "ready"}));
        QCOMPARE(f.panel.requests("credentials").first().field("extension_id"), QString("7"));
    }

    void storedExtensionWaitsWhenTheUserStopped()
    {
        Receiving f;
        f.settings.setValue("ready", false);
        f.settings.setValue("extension", "7");
        f.panel.enqueue("session", signedIn());
        f.start();
        QVERIFY(f.reaches("select"));
        // A start that must not happen can't be waited for, so this gives an unwanted one 300 ms
        // to show itself.
        QTest::qWait(300);
        QCOMPARE(f.phases, QStringList{"select"});
        QVERIFY(!f.panel.actions().contains("credentials"));
    }
};

QTEST_GUILESS_MAIN(PhoneReceivingTest)
#include "tst_phone_receiving.moc"
