// The view model without QML: what the screens share and the busy rule of
// their forms, over a controller talking to a test panel.
#include "app/CallLink.h"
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
    // What a call link dials: the number, never its parameters or a name.
    void callLinks_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("number"); // empty: no number in it
        QTest::newRow("tel, spaces encoded") << "tel:+90%20532%20123%2045%2067" << "+905321234567";
        QTest::newRow("tel, as typed on a command line") << "tel:+90 532 123 45 67" << "+905321234567";
        QTest::newRow("tel, dashes and parameters") << "tel:0532-123-45-67;ext=12;phone-context=example.com"
                                                     << "05321234567";
        QTest::newRow("tel, dots and brackets") << "TEL:(0212) 555.01.00" << "02125550100";
        QTest::newRow("tel, service code") << "tel:*21%23" << "*21#";
        QTest::newRow("sip, number user") << "sip:05321234567@santral.example;user=phone" << "05321234567";
        QTest::newRow("sips, with a password") << "sips:201:secret@santral.example" << "";
        QTest::newRow("sip, a name") << "sip:ayse@santral.example" << "";
        QTest::newRow("sip, no user") << "sip:santral.example" << "";
        QTest::newRow("callto, slashes") << "callto://+905321234567" << "+905321234567";
        QTest::newRow("callto, bare") << "callto:201" << "201";
        QTest::newRow("tel, letters") << "tel:0800-KAVIRA" << "";
        QTest::newRow("tel, empty") << "tel:" << "";
        QTest::newRow("tel, plus only") << "tel:+" << "";
        QTest::newRow("tel, absurdly long") << QStringLiteral("tel:") + QString(200, u'1') << "";
        QTest::newRow("tel, script injection") << "tel:1;$(reboot)" << "1";
        QTest::newRow("web address") << "https://santral.example/?tel=0532" << "";
        QTest::newRow("other digits") << QStringLiteral("tel:٠٥٣٢١٢٣٤٥٦٧") << "05321234567";
    }
    void callLinks()
    {
        QFETCH(QString, link);
        QFETCH(QString, number);
        QCOMPARE(numberInCallLink(link).value_or(QString()), number);
        QCOMPARE(isCallLink(link), !link.startsWith(QLatin1String("https")));
    }

    // A paste keeps the digits and a leading '+'; single keys stay as typed.
    void pastingANumber_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<QString>("kept");
        QTest::newRow("pasted into empty") << "" << "+90 (532) 123-45-67" << "+905321234567";
        QTest::newRow("pasted with a name") << "" << "Ayşe: 0532 123 45 67\n" << "05321234567";
        QTest::newRow("pasted after digits") << "0" << "0+532 123" << "0532123";
        QTest::newRow("pasted in the middle") << "0567" << "05 32 1467" << "05321467";
        QTest::newRow("pasted over a selection") << "0532" << "0+90 555" << "090555";
        QTest::newRow("nothing dialable") << "05" << "05abc" << "05";
        QTest::newRow("a typed space stays") << "0532" << "0532 " << "0532 ";
        QTest::newRow("a typed letter stays") << "" << "a" << "a";
        QTest::newRow("deleting") << "0532 12" << "0532" << "0532";
    }
    void pastingANumber()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(QString, kept);
        QCOMPARE(NumberText::afterEdit(before, after), kept);
    }

    // A number from a link waits for the ready screen, then opens the call
    // sheet with it; nothing is dialled.
    void offeredNumberWaitsForReady()
    {
        Model f;
        Phone &phone = f.signedOutPhone();
        f.model.offerNumber(QStringLiteral("05321234567"));
        QCOMPARE(f.model.sheet(), QString());
        phone.setPhase(Phone::Phase::Ringing);
        QCOMPARE(f.model.sheet(), QString());
        f.model.offerNumber(QStringLiteral("+905551112233")); // the newer one wins
        phone.setPhase(Phone::Phase::Ready);
        QCOMPARE(f.model.sheet(), QString("call"));
        QCOMPARE(f.model.recipient(), QString("+905551112233"));
        QCOMPARE(f.model.offeredNumber(), QString());
        QCOMPARE(phone.phase(), Phone::Phase::Ready);
        // Once only: the next time the phone is ready nothing opens again.
        f.model.setSheet(QString());
        phone.setPhase(Phone::Phase::Active);
        phone.setPhase(Phone::Phase::Ready);
        QCOMPARE(f.model.sheet(), QString());
        // Ready already: at once.
        f.model.offerNumber(QStringLiteral("201"));
        QCOMPARE(f.model.sheet(), QString("call"));
        QCOMPARE(f.model.recipient(), QString("201"));
    }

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
