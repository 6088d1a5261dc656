// The view model without QML: what the screens share and the busy rule of
// their forms, over a controller talking to a test panel.
#include "app/NumberText.h"
#include "app/PhoneViewModel.h"
#include "tests/controller/PhoneFixture.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

using namespace kavira;
using namespace kavira::test;

namespace {

TestPanel::Reply signedOut()
{
    return TestPanel::json({{"success", true}, {"authenticated", false}});
}

TestPanel::Reply company()
{
    return TestPanel::json({{"success", true}, {"company_name", "Acme"},
                            {"users", QJsonArray{QJsonObject{{"id", 4}, {"name", "Ayşe"}}, QJsonObject{{"id", 5}, {"name", "Can"}}}}});
}

struct Model : PhoneFixture {
    PhoneViewModel model;

    Phone &signedOutPhone()
    {
        panel.enqueue("session", signedOut());
        Phone &p = start();
        model.setPhone(&p);
        if (!QTest::qWaitFor([&] { return p.phase() == Phone::Phase::Login; }, 10000))
            qWarning("the controller did not come to login");
        return p;
    }

    bool idle(int timeoutMs = 10000)
    {
        return QTest::qWaitFor([&] { return !model.busy(); }, timeoutMs);
    }
};

} // namespace

class ViewModelTest : public QObject
{
    Q_OBJECT

private slots:
    // Shown numbers are grouped the Turkish way where they have the usual
    // shapes; anything else is shown as it came.
    void numbersAsPeopleReadThem_data()
    {
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("shown");
        QTest::newRow("mobile") << "05321234567" << "0532 123 45 67";
        QTest::newRow("0850") << "08505550100" << "0850 555 01 00";
        QTest::newRow("Istanbul") << "02125550000" << "0212 555 00 00";
        QTest::newRow("without the 0") << "5321234567" << "532 123 45 67";
        QTest::newRow("international") << "+905321234567" << "+90 532 123 45 67";
        QTest::newRow("already grouped") << "0532 123 45 67" << "0532 123 45 67";
        QTest::newRow("written with dashes") << "0532-123-45-67" << "0532 123 45 67";
        QTest::newRow("444 line") << "4441234" << "444 12 34";
        QTest::newRow("extension") << "202" << "202";
        QTest::newRow("another country") << "+4930123456" << "+4930123456";
        QTest::newRow("international prefix 00") << "00905321234567" << "00905321234567";
        QTest::newRow("a name") << "Bilinmiyor" << "Bilinmiyor";
        QTest::newRow("SIP address") << "sip:202@santral" << "sip:202@santral";
        QTest::newRow("empty") << "" << "";
    }

    void numbersAsPeopleReadThem()
    {
        QFETCH(QString, number);
        QFETCH(QString, shown);
        QCOMPARE(NumberText::grouped(number), shown);
    }

    // One run at a time: a second tap while the panel has not answered is
    // dropped, not queued; the message line is emptied when a run starts and
    // carries its failure after.
    void oneRunAtATime()
    {
        Model f;
        Phone &phone = f.signedOutPhone();
        phone.showMessage(QStringLiteral("eski hata"));
        f.panel.enqueue("lookup", TestPanel::json({{"success", false}, {"message", "Santral bulunamadı."}}));
        f.model.setNumber(QStringLiteral("123"));
        QSignalSpy busy(&f.model, &PhoneViewModel::busyChanged);
        QVERIFY(f.model.lookUp());
        QVERIFY(f.model.busy());
        QCOMPARE(phone.message(), QString());
        QVERIFY(!f.model.lookUp());
        QVERIFY(!f.model.signIn());
        QVERIFY(f.idle());
        QCOMPARE(f.panel.requests("lookup").size(), 1);
        QCOMPARE(phone.message(), QString("Santral bulunamadı."));
        QCOMPARE(busy.size(), 2);
        // A failed run leaves the form as it was and the next tap runs.
        QCOMPARE(f.model.userID(), QString());
        f.panel.enqueue("lookup", company());
        QVERIFY(f.model.lookUp());
        QVERIFY(f.idle());
        QCOMPARE(phone.message(), QString());
    }

    // What each form leaves behind when it succeeds.
    void formsLeaveTheirResults()
    {
        Model f;
        Phone &phone = f.signedOutPhone();
        f.panel.enqueue("lookup", company());
        f.model.setNumber(QStringLiteral("0850 555 01 00"));
        QVERIFY(f.model.lookUp());
        QVERIFY(f.idle());
        QCOMPARE(phone.phase(), Phone::Phase::Password);
        QCOMPARE(f.model.userID(), QString("4"));

        // Back to the number: the password goes, the number stays.
        f.model.setPassword(QStringLiteral("yanlış"));
        f.model.backToLogin();
        QCOMPARE(phone.phase(), Phone::Phase::Login);
        QCOMPARE(f.model.password(), QString());
        QCOMPARE(f.model.number(), QString("0850 555 01 00"));

        f.panel.enqueue("lookup", company());
        QVERIFY(f.model.lookUp());
        QVERIFY(f.idle());
        f.model.setUserID(QStringLiteral("5"));
        f.model.setPassword(QStringLiteral("demo-1234"));
        f.panel.enqueue("login", TestPanel::json({{"success", true}, {"authenticated", true}, {"company_id", 3},
                                                  {"company_name", "Acme"}, {"csrf", "tok"},
                                                  {"extensions", QJsonArray{QJsonObject{{"id", 12}}, QJsonObject{{"id", 13}}}}}));
        QVERIFY(f.model.signIn());
        QVERIFY(f.idle());
        QCOMPARE(f.panel.requests("login").first().field("user_id"), QString("5"));
        QCOMPARE(phone.phase(), Phone::Phase::Select);
        QCOMPARE(f.model.password(), QString());
        QCOMPARE(f.model.extensionID(), QString("12"));
    }

    // Coming to the extension choice picks the first extension, but never
    // overrides one the user picked.
    void extensionIsPreselectedOnce()
    {
        Model f;
        f.panel.enqueue("session", TestPanel::json({{"success", true}, {"authenticated", true}, {"company_id", 3},
                                                    {"company_name", "Acme"}, {"csrf", "tok"},
                                                    {"extensions", QJsonArray{QJsonObject{{"id", "7"}}, QJsonObject{{"id", "8"}}}}}));
        Phone &phone = f.start();
        f.model.setPhone(&phone);
        QTRY_COMPARE(phone.phase(), Phone::Phase::Select);
        QCOMPARE(f.model.extensionID(), QString("7"));
        f.model.setExtensionID(QStringLiteral("8"));
        phone.setPhase(Phone::Phase::Ready);
        phone.setPhase(Phone::Phase::Select);
        QCOMPARE(f.model.extensionID(), QString("8"));
    }

    void sheetsOpenAndClose()
    {
        Model f;
        Phone &phone = f.signedOutPhone();
        f.model.openCall(QStringLiteral("05321234567"));
        QCOMPARE(f.model.sheet(), QString("call"));
        QCOMPARE(f.model.recipient(), QString("05321234567"));
        // The SMS sheet opens only once its sender titles are known.
        f.panel.enqueue("sms_metadata", TestPanel::json({{"success", false}, {"message", "SMS kapalı."}}));
        f.model.setSheet(QString());
        QVERIFY(f.model.openSms());
        QVERIFY(f.idle());
        QCOMPARE(f.model.sheet(), QString());
        QCOMPARE(phone.message(), QString("SMS kapalı."));
    }

    // The screens may go while a run is under way; the run ends quietly.
    void viewGoneDuringARun()
    {
        PhoneFixture f;
        f.panel.enqueue("session", signedOut());
        Phone &phone = f.start();
        QTRY_COMPARE(phone.phase(), Phone::Phase::Login);
        f.panel.enqueue("lookup", company());
        {
            auto model = std::make_unique<PhoneViewModel>();
            model->setPhone(&phone);
            model->setNumber(QStringLiteral("1"));
            QVERIFY(model->lookUp());
        }
        QTRY_COMPARE(phone.phase(), Phone::Phase::Password);
        QTest::qWait(50);
    }
};

QTEST_GUILESS_MAIN(ViewModelTest)
#include "tst_view_model.moc"
