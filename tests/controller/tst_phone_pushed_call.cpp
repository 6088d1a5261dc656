// A pushed call end to end on the SIP side: the push launches the controller,
// its agent registers at the lab Kamailio, and the caller's INVITE comes after.
// The push service and the call interface are recording stand-ins.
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

const QString kCall = QStringLiteral("3d0f6a52-1c7e-4b9a-8f21-6e4c2b7d9a10");

struct Pushed : PhoneFixture {
    ScriptedPermissions grants;
    CountingActivity activities;
    RecordingCallProvider provider;
    RecordingPushRegistry registry;
    TestCaller caller;

    explicit Pushed(Kamailio &lab)
    {
        permissions = &grants;
        activity = &activities;
        callProvider = &provider;
        pushRegistry = &registry;
        makeAgent = [](const QJsonObject &credentials, SIP::EventCallback event) {
            SIPOptions options;
            options.network = NetworkConfig{QString(), QStringLiteral(KAVIRA_TEST_CERTS_DIR "/ca.pem")};
            return std::make_unique<SIP>(credentials, std::move(event), std::move(options));
        };
        panel.setDefault("session", TestPanel::json({{"success", true}, {"authenticated", true}, {"company_id", 3},
                                                     {"company_name", "Acme"},
                                                     {"extensions", QJsonArray{QJsonObject{{"id", "7"}}}}}));
        panel.setDefault("customer_lookup", TestPanel::json({{"success", true}, {"found", false}}));
        QJsonObject credentials = lab.credentials("201");
        credentials.insert("success", true);
        credentials.insert("extension_number", 201);
        panel.enqueue("credentials", TestPanel::json(credentials));
        // The user was receiving calls on extension 7 at the last run.
        settings.setValue("ready", true);
        settings.setValue("extension", "7");
    }
    ~Pushed() { phone.reset(); }

    bool reaches(const QString &phase, int timeoutMs = 10000)
    {
        return QTest::qWaitFor([&] { return phone->phaseName() == phase; }, timeoutMs);
    }

    QStringList callEvents() const
    {
        QStringList events;
        for (const auto &request : panel.requests("call_event"))
            events << request.field("event");
        return events;
    }
};

} // namespace

class PhonePushedCallTest : public QObject
{
    Q_OBJECT

    Kamailio m_lab;

private slots:
    void initTestCase()
    {
        QVERIFY2(m_lab.start(QMap<QString, QString>{{"201", "gizli-201"}, {"202", "gizli-202"}}),
                 qPrintable(m_lab.errorText()));
    }

    void cleanup()
    {
        if (QTest::currentTestFailed())
            qInfo().noquote() << "Kamailio log (end):\n" << m_lab.log().right(3000);
    }

    // The user answers in the call window before the INVITE has come: the
    // agent answers it the moment it rings.
    void answeredBeforeTheInviteArrives()
    {
        Pushed f(m_lab);
        Phone &phone = f.start();
        const auto completed = f.registry.push({{"call_uuid", kCall}, {"extension_id", "7"}, {"caller", "Destek"}});
        QCOMPARE(phone.phaseName(), QString("ringing"));
        const QUuid call = QUuid::fromString(kCall);
        QCOMPARE(f.provider.incoming, (QList<QPair<QUuid, QString>>{{call, "Destek"}}));

        // The wake-up registers the stored extension and tells the panel.
        QTRY_VERIFY_WITH_TIMEOUT(f.panel.actions().contains("voip_ready"), 10000);
        QVERIFY(m_lab.hasBinding("201"));
        QCOMPARE(*completed, 1);

        QVERIFY(f.provider.delegate->performAnswerCall(call));
        QCOMPARE(phone.phaseName(), QString("connecting"));
        QVERIFY(!phone.ringing());

        QVERIFY(f.caller.start(m_lab.wssUrl(), QStringLiteral("202"), Kamailio::domain(), QStringLiteral("gizli-202")));
        QVERIFY(f.caller.invite(QStringLiteral("201")));
        const SIPMessage ok = f.caller.response(200, 15000);
        QCOMPARE(ok.statusCode(), 200);
        QVERIFY(f.caller.acknowledge(ok));
        QVERIFY(f.reaches("active"));
        // Shown once, by the push, under the name the push gave.
        QCOMPARE(f.provider.incoming.size(), 1);
        QCOMPARE(phone.caller(), QString("Destek"));
        QCOMPARE(phone.callID(), call);
        QVERIFY(!phone.answerRequested());

        f.caller.bye();
        QVERIFY(f.reaches("ready"));
        QVERIFY(phone.wakeUUID().isEmpty());
        QVERIFY(!phone.wakeTimer().isActive());
        QCOMPARE(f.provider.ended, (QList<QPair<QUuid, CallProvider::EndedReason>>{
                                       {call, CallProvider::EndedReason::RemoteEnded}}));
        QTRY_COMPARE_WITH_TIMEOUT(f.callEvents(), (QStringList{"ringing", "answered", "ended"}), 3000);
    }
};

QTEST_GUILESS_MAIN(PhonePushedCallTest)
#include "tst_phone_pushed_call.moc"
