// A ringing call on the desktop: the controller against the lab Kamailio,
// its call interface on a notification server of the test's own (a private
// session bus), the ringtone on the null output.
#include "NotificationServer.h"
#include "PrivateBus.h"

#include "mac/MacIntegration.h"
#include "platform/NotificationCallProvider.h"
#include "tests/controller/Layers.h"
#include "tests/controller/PhoneFixture.h"
#include "tests/support/call/TestCaller.h"
#include "tests/support/lab/Kamailio.h"

#include <QJsonArray>
#include <QTest>

using namespace kavira;
using namespace kavira::test;
using kavira::testcall::TestCaller;
using kavira::testlab::Kamailio;

namespace {

const QString callerNumber = QStringLiteral("202");

struct Desktop : PhoneFixture {
    CountingActivity activities;
    NotificationServer *server = nullptr;
    std::unique_ptr<NotificationServer> ownServer;
    std::unique_ptr<NotificationCallProvider> provider;
    MacIntegration bridge{{}, settings}; // no tray plug-in
    TestCaller caller;

    Desktop(PrivateBus &bus, bool withServer, int id)
    {
        activity = &activities;
        mac = &bridge;
        if (withServer) {
            ownServer = std::make_unique<NotificationServer>(bus.connect(QStringLiteral("server-%1").arg(id)));
            server = ownServer.get();
        }
        provider = std::make_unique<NotificationCallProvider>(bus.connect(QStringLiteral("kavira-%1").arg(id)));
        callProvider = provider.get();
        makeAgent = [](const QJsonObject &credentials, SIP::EventCallback event) {
            SIPOptions options;
            options.network = NetworkConfig{QString(), QStringLiteral(KAVIRA_TEST_CERTS_DIR "/ca.pem")};
            return std::make_unique<SIP>(credentials, std::move(event), std::move(options));
        };
    }

    bool reaches(const QString &phase, int timeoutMs = 10000)
    {
        return QTest::qWaitFor([&] { return phone->phaseName() == phase; }, timeoutMs);
    }

    // Receiving on extension 201, the caller registered as 202.
    bool receiving(Kamailio &lab)
    {
        if (server && !server->start())
            return false;
        panel.enqueue("session", TestPanel::json({{"success", true}, {"authenticated", true}, {"company_id", 3},
                                                  {"company_name", "Acme"},
                                                  {"extensions", QJsonArray{QJsonObject{{"id", "7"}, {"extension_number", "201"}}}}}));
        start();
        provider->setDetails([this] { return phone->trace(); });
        if (!reaches("select"))
            return false;
        QJsonObject reply = lab.credentials("201");
        reply.insert("success", true);
        reply.insert("extension_number", 201);
        reply.insert("extension_label", "Satış");
        panel.enqueue("credentials", TestPanel::json(reply));
        QCoro::waitFor(phone->start("7"));
        return reaches("ready")
            && caller.start(lab.wssUrl(), callerNumber, Kamailio::domain(), QStringLiteral("gizli-202"));
    }

    // The caller rings 201 and the controller takes the call in.
    bool rings()
    {
        return caller.invite(QStringLiteral("201")) && reaches("ringing");
    }

    QStringList callEvents() const
    {
        QStringList events;
        for (const auto &request : panel.requests("call_event"))
            events << request.field("event");
        return events;
    }

    bool missedShown() const
    {
        for (const auto &n : server->notified)
            if (n.summary == QStringLiteral("Cevapsız çağrı"))
                return true;
        return false;
    }

    QString ringtoneState() const { return settings.string("macRingtoneState").value_or(QString()); }
};

} // namespace

class PhoneDesktopTest : public QObject
{
    Q_OBJECT

    Kamailio m_lab;
    std::unique_ptr<PrivateBus> m_bus;
    int m_id = 0;

private slots:
    void initTestCase()
    {
        m_bus = std::make_unique<PrivateBus>();
        QVERIFY2(m_bus->isRunning(), "dbus-daemon did not start");
        QVERIFY2(m_lab.start(QMap<QString, QString>{{"201", "gizli-201"}, {"202", "gizli-202"}}),
                 qPrintable(m_lab.errorText()));
    }

    void cleanup()
    {
        if (QTest::currentTestFailed())
            qInfo().noquote() << "Kamailio log (end):\n" << m_lab.log().right(3000);
    }

    void answeredFromTheNotification()
    {
        Desktop f(*m_bus, true, ++m_id);
        QVERIFY(f.receiving(m_lab));
        f.panel.enqueue("customer_lookup",
                        TestPanel::json({{"success", true}, {"found", true},
                                         {"customer", QJsonObject{{"full_name", "Ayşe Yılmaz"}}},
                                         {"ivr_trace", QJsonObject{{"display_path", "Satış > Kurumsal"}}}}));
        QVERIFY(f.rings());
        QTRY_VERIFY_WITH_TIMEOUT(f.phone->ringing(), 5000);
        QCOMPARE(f.ringtoneState(), QStringLiteral("playing"));
        QCOMPARE(f.server->notified.first().summary, callerNumber);
        QCOMPARE(f.server->notified.first().actions, (QStringList{"answer", "Cevapla", "decline", "Reddet"}));
        // The lookup names the caller in the same notification.
        QTRY_COMPARE_WITH_TIMEOUT(f.server->notified.size(), 2, 5000);
        const uint id = f.server->notified.first().id;
        QCOMPARE(f.server->notified.last().id, id);
        QCOMPARE(f.server->notified.last().summary, QStringLiteral("Ayşe Yılmaz"));
        QCOMPARE(f.server->notified.last().body, QStringLiteral("Satış > Kurumsal"));
        QCOMPARE(f.server->open(), QList<uint>{id});

        f.server->invoke(id, QStringLiteral("answer"));
        f.server->invoke(id, QStringLiteral("answer")); // a second click answers nothing more
        const SIPMessage ok = f.caller.response(200, 15000);
        QCOMPARE(ok.statusCode(), 200);
        QVERIFY(f.caller.acknowledge(ok));
        QVERIFY(f.reaches("active"));
        QVERIFY(!f.phone->ringing());
        QCOMPARE(f.ringtoneState(), QStringLiteral("stopped"));
        QVERIFY(f.server->open().isEmpty());
        QVERIFY(QTest::qWaitFor([&] { return f.caller.heardAudio(); }, 10000));

        f.caller.bye();
        QVERIFY(f.reaches("ready"));
        QTRY_COMPARE_WITH_TIMEOUT(f.callEvents(), (QStringList{"ringing", "answered", "ended"}), 3000);
        QTest::qWait(200);
        QVERIFY(!f.missedShown());
    }

    void refusedFromTheNotification()
    {
        Desktop f(*m_bus, true, ++m_id);
        QVERIFY(f.receiving(m_lab));
        QVERIFY(f.rings());
        QTRY_COMPARE_WITH_TIMEOUT(f.server->notified.size(), 2, 5000); // shown, then named by the lookup
        f.server->invoke(f.server->notified.first().id, QStringLiteral("decline"));
        const SIPMessage refusal = f.caller.response(300, 10000);
        QVERIFY2(refusal.statusCode() >= 400, qPrintable(refusal.start));
        f.caller.acknowledgeFailure(refusal);
        QVERIFY(f.reaches("ready"));
        QVERIFY(!f.phone->ringing());
        QTRY_VERIFY_WITH_TIMEOUT(f.server->open().isEmpty(), 3000);
        QTRY_COMPARE_WITH_TIMEOUT(f.callEvents().size(), 2, 3000);
        QCOMPARE(f.callEvents(), (QStringList{"ringing", "rejected"}));
        QTest::qWait(200);
        QVERIFY(!f.missedShown()); // a refused call is not a missed one
    }

    void callerGivesUpLeavingAMissedCall()
    {
        Desktop f(*m_bus, true, ++m_id);
        QVERIFY(f.receiving(m_lab));
        QVERIFY(f.rings());
        QTRY_COMPARE_WITH_TIMEOUT(f.server->notified.size(), 2, 5000);
        const uint id = f.server->notified.first().id;
        f.caller.cancel();
        f.caller.acknowledgeFailure(f.caller.response(300));
        QVERIFY(f.reaches("ready"));
        QVERIFY(!f.phone->ringing());
        QTRY_VERIFY_WITH_TIMEOUT(f.server->closed.contains(id), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(f.missedShown(), 3000);
        QCOMPARE(f.server->notified.last().summary, QStringLiteral("Cevapsız çağrı"));
        QCOMPARE(f.server->notified.last().body, callerNumber);
        QCOMPARE(f.server->open(), QList<uint>{f.server->notified.last().id});
        QTRY_COMPARE_WITH_TIMEOUT(f.callEvents().size(), 2, 3000);
        QCOMPARE(f.callEvents().last(), QStringLiteral("missed"));
    }

    // The ringtone gives up after its time while the call still rings.
    void ringingStopsByItself()
    {
        Desktop f(*m_bus, true, ++m_id);
        f.ringTimeout = std::chrono::milliseconds(1500);
        QVERIFY(f.receiving(m_lab));
        QVERIFY(f.rings());
        QTRY_VERIFY_WITH_TIMEOUT(f.phone->ringing(), 5000);
        const RingtonePlayer *player = f.phone->ringer().player();
        QVERIFY(player);
        QTRY_VERIFY_WITH_TIMEOUT(player->playedMs() > 300, 3000);
        QTRY_VERIFY_WITH_TIMEOUT(!f.phone->ringing(), 5000);
        QCOMPARE(f.ringtoneState(), QStringLiteral("stopped"));
        QCOMPARE(f.phone->phaseName(), QStringLiteral("ringing"));
        QCOMPARE(f.server->open().size(), 1); // the call itself still shows
        // Answered from the window all the same.
        f.phone->answer();
        const SIPMessage ok = f.caller.response(200, 15000);
        QCOMPARE(ok.statusCode(), 200);
        QVERIFY(f.caller.acknowledge(ok));
        QVERIFY(f.reaches("active"));
        f.caller.bye();
        QVERIFY(f.reaches("ready"));
    }

    // Without a notification server the call still reaches the window.
    void noNotificationServer()
    {
        Desktop f(*m_bus, false, ++m_id);
        QVERIFY(f.receiving(m_lab));
        QVERIFY(f.rings());
        QTRY_COMPARE_WITH_TIMEOUT(f.phone->message(), QStringLiteral("Çağrı ekranı: Bildirim hizmeti çalışmıyor."), 8000);
        QCOMPARE(f.phone->phaseName(), QStringLiteral("ringing"));
        f.phone->answer();
        const SIPMessage ok = f.caller.response(200, 15000);
        QCOMPARE(ok.statusCode(), 200);
        QVERIFY(f.caller.acknowledge(ok));
        QVERIFY(f.reaches("active"));
        QVERIFY(QTest::qWaitFor([&] { return f.caller.heardAudio(); }, 10000));
        f.phone->hangUp();
        QVERIFY(f.caller.expectBye());
        QVERIFY(f.reaches("ready"));
    }
};

QTEST_GUILESS_MAIN(PhoneDesktopTest)
#include "tst_phone_desktop.moc"
