// The screens over a controller whose panel is the test panel: what they
// show for each phase and record, and what the user's taps and typing do.
#include "tests/app/ScreenDriver.h"
#include "tests/controller/PhoneFixture.h"

#include <QJsonArray>
#include <QQuickItem>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(KaviraControllerPlugin)
Q_IMPORT_QML_PLUGIN(KaviraAppPlugin)

using namespace kavira;
using namespace kavira::test;

namespace {

TestPanel::Reply signedOut()
{
    return TestPanel::json({{"success", true}, {"authenticated", false}, {"csrf", "t0"}});
}

TestPanel::Reply signedIn(const QJsonArray &extensions = {QJsonObject{{"id", "7"}, {"extension_number", "201"},
                                                                       {"label", "Satış"}}},
                          const QString &company = QStringLiteral("Acme Lojistik"))
{
    return TestPanel::json({{"success", true}, {"authenticated", true}, {"company_id", 3}, {"company_name", company},
                            {"extensions", extensions}});
}

// A controller over the test panel, shown in the real main window.
struct Screens : PhoneFixture {
    std::unique_ptr<ScreenDriver> ui;

    bool show()
    {
        start();
        ui = std::make_unique<ScreenDriver>(*phone);
        return ui->shown();
    }
    bool reaches(const QString &phase) { return QTest::qWaitFor([&] { return phone->phase() == phase; }, 10000); }
    QVariant viewField(const char *name) const { return ui->view()->property(name); }

    // Signed in from a stored session, on the given phase.
    bool signedInOn(const QString &phase, const QJsonArray &extensions = {QJsonObject{{"id", "7"}, {"extension_number", "201"}, {"label", "Satış"}}})
    {
        panel.enqueue("session", signedIn(extensions));
        if (!show() || !reaches("select"))
            return false;
        // The usage load of the session settles before the test sets its own.
        if (!QTest::qWaitFor([&] { return panel.actions().contains("operator_usage"); }, 5000))
            return false;
        QTest::qWait(100);
        phone->setPhase(phase);
        return true;
    }
};

QStringList comboLabels(QQuickItem *combo)
{
    QStringList labels;
    const int count = combo->property("count").toInt();
    for (int i = 0; i < count; ++i) {
        QString text;
        QMetaObject::invokeMethod(combo, "textAt", Q_RETURN_ARG(QString, text), Q_ARG(int, i));
        labels.append(text);
    }
    return labels;
}

} // namespace

class ScreensTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QmlWarnings::install(); }

    void cleanup()
    {
        const QStringList warnings = QmlWarnings::take();
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    void signInWithTheKeyboardAndMouse()
    {
        Screens f;
        f.panel.enqueue("session", signedOut());
        QVERIFY(f.show());
        QVERIFY(f.reaches("login"));
        QTRY_VERIFY(f.ui->shows("Santral girişi"));
        QVERIFY(!f.ui->named("back") && !f.ui->named("signOut"));
        QVERIFY(!f.ui->named("usage_voice_minutes"));

        f.panel.enqueue("lookup", TestPanel::json({{"success", true}, {"company_name", "Acme Lojistik"},
                                                   {"users", QJsonArray{QJsonObject{{"id", 4}, {"name", "Ayşe Demir"}},
                                                                        QJsonObject{{"id", 5}, {"name", "Mert Kaya"}}}}}));
        f.ui->type(f.ui->named("phone"), "0850 555 01 00");
        QVERIFY(f.ui->click("Devam"));
        QVERIFY(f.reaches("password"));
        QCOMPARE(f.panel.requests("lookup").first().field("phone"), QString("0850 555 01 00"));
        QTRY_VERIFY(f.ui->shows("Kullanıcı girişi"));
        QCOMPARE(f.viewField("userID").toString(), QString("4"));
        QQuickItem *users = f.ui->named("picker");
        QVERIFY(users);
        QCOMPARE(users->property("displayText").toString(), QString("Ayşe Demir"));
        QVERIFY(f.ui->shows("Acme Lojistik"));

        // The second user, picked with the keyboard.
        users->forceActiveFocus();
        QTest::keyClick(f.ui->window(), Qt::Key_Down);
        QCOMPARE(f.viewField("userID").toString(), QString("5"));

        f.panel.enqueue("login", signedIn(QJsonArray{QJsonObject{{"id", 12}, {"extension_number", 201}, {"label", "A"}},
                                                     QJsonObject{{"id", "13"}, {"extension_number", "202"}}}));
        f.ui->type(f.ui->named("password"), "demo-1234");
        QVERIFY(f.ui->click("Giriş yap"));
        QVERIFY(f.reaches("select"));
        QCOMPARE(f.panel.requests("login").first().field("user_id"), QString("5"));
        QCOMPARE(f.panel.requests("login").first().field("password"), QString("demo-1234"));
        QTRY_VERIFY(f.ui->shows("Çağrı alacak dahili"));
        QCOMPARE(f.viewField("password").toString(), QString());
        QCOMPARE(f.viewField("extensionID").toString(), QString("12"));
        QQuickItem *extensions = f.ui->named("picker");
        QCOMPARE(comboLabels(extensions), QStringList({"201 · A", "202 · "}));
        QCOMPARE(extensions->property("displayText").toString(), QString("201 · A"));
        QVERIFY(f.ui->button("Çağrı almaya başla")->isEnabled());
        // "select" offers sign-out only; the usage bar shows once signed in.
        QVERIFY(!f.ui->named("back"));
        QVERIFY(f.ui->named("signOut"));
        QTRY_VERIFY(f.ui->named("usage_voice_minutes"));
    }

    void passwordBackKeepsTheNumber()
    {
        Screens f;
        f.panel.enqueue("session", signedOut());
        QVERIFY(f.show());
        QVERIFY(f.reaches("login"));
        f.panel.enqueue("lookup", TestPanel::json({{"success", true}, {"users", QJsonArray{}}}));
        f.ui->type(f.ui->named("phone"), "08505550100");
        QVERIFY(f.ui->click("Devam"));
        QVERIFY(f.reaches("password"));
        // No users: an empty picker and nothing chosen.
        QCOMPARE(f.viewField("userID").toString(), QString());
        QTRY_VERIFY(f.ui->named("password"));
        f.ui->type(f.ui->named("password"), "yanlis");
        QVERIFY(f.ui->click("Geri"));
        QCOMPARE(f.phone->phase(), QString("login"));
        QTRY_VERIFY(f.ui->named("phone"));
        QCOMPARE(f.ui->named("phone")->property("text").toString(), QString("08505550100"));
        QCOMPARE(f.viewField("password").toString(), QString());
        QCOMPARE(f.panel.requests("lookup").size(), 1);
    }

    void continueTappedTwiceLooksUpOnce()
    {
        Screens f;
        f.panel.enqueue("session", signedOut());
        QVERIFY(f.show());
        QVERIFY(f.reaches("login"));
        f.panel.enqueue("lookup", TestPanel::json({{"success", false}, {"message", "Santral bulunamadı."}}));
        f.ui->type(f.ui->named("phone"), "123");
        QQuickItem *proceed = f.ui->button("Devam");
        f.ui->click(proceed);
        QVERIFY(f.viewField("busy").toBool());
        QVERIFY(!proceed->isEnabled());
        f.ui->click(proceed);
        // A guarded run refuses a second one outright, button or not.
        QVariant accepted;
        QVERIFY(QMetaObject::invokeMethod(f.ui->view(), "runBusy", Q_RETURN_ARG(QVariant, accepted),
                                          Q_ARG(QVariant, QVariant(QVariantList{}))));
        QCOMPARE(accepted.toBool(), false);
        QTRY_VERIFY(!f.viewField("busy").toBool());
        QCOMPARE(f.panel.requests("lookup").size(), 1);
        // The failure shows under the form and the button can be tapped again.
        QCOMPARE(f.phone->phase(), QString("login"));
        QQuickItem *message = f.ui->named("message");
        QVERIFY(message);
        QCOMPARE(message->property("text").toString(), QString("Santral bulunamadı."));
        QVERIFY(proceed->isEnabled());
    }
};

QTEST_MAIN(ScreensTest)
#include "tst_screens.moc"
