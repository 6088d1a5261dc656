// The call screens over a controller that receives on the lab Kamailio: a
// real caller rings, the user answers, uses the controls and the keypad and
// hangs up, all through the window.
#include "tests/app/ScreenDriver.h"
#include "tests/controller/Layers.h"
#include "tests/controller/PhoneFixture.h"
#include "tests/support/call/TestCallee.h"
#include "tests/support/call/TestCaller.h"
#include "tests/support/lab/Kamailio.h"

#include <QJsonArray>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>

// Runs calls end to end: a test server carries the SIP traffic, a scripted panel answers the
// sign-in requests, and a driver clicks and reads the real QML window. Each test first brings its
// phone to the ready phase, then lets a scripted caller or callee play the other side. Checks are
// made at both ends, on the screen and on what the other side received. Panel replies are queued
// before the step that asks for them, and screen checks that follow a phase change mostly retry,
// because the window catches up through the event loop.
Q_IMPORT_QML_PLUGIN(KaviraControllerPlugin)
Q_IMPORT_QML_PLUGIN(KaviraAppPlugin)

using namespace kavira;
using namespace kavira::test;
using kavira::testcall::TestCallee;
using kavira::testcall::TestCaller;
using kavira::testlab::Kamailio;

namespace {

// A phone with its window for one test. The driver is built on the phone that the base class
// holds; as a member of the derived struct it is destroyed before that base, so the window never
// outlives its phone.
struct CallScreens : PhoneFixture {
    RecordingCallProvider provider;
    std::unique_ptr<ScreenDriver> ui;

    CallScreens()
    {
        // These hooks are set in the constructor so that they are in place before receiving()
        // calls start().
        callProvider = &provider;
        makeAgent = [](const QJsonObject &credentials, SIP::EventCallback event) {
            SIPOptions options;
            options.network = NetworkConfig{QString(), QStringLiteral(KAVIRA_TEST_CERTS_DIR "/ca.pem")};
            options.media.audio = AudioDevices::Mode::TestTone;
            options.media.loopbackOnly = true;
            return std::make_unique<SIP>(credentials, std::move(event), std::move(options));
        };
    }

    bool reaches(const QString &phase, int timeoutMs = 15000)
    {
        // qWaitFor keeps the event loop running while it polls, so network and QML work go on. A
        // phase that comes and goes between two polls can be missed; wait only for phases that
        // last.
        return QTest::qWaitFor([&] { return phone->phaseName() == phase; }, timeoutMs);
    }

    // Signed in from a stored session and receiving on 201 through the
    // extension screen.
    bool receiving(const QJsonObject &credentials)
    {
        // The reply has to be queued before start(). It offers a single extension, 201, so the
        // test need not pick one on the extension screen.
        panel.enqueue("session", TestPanel::json({{"success", true}, {"authenticated", true}, {"company_id", 3},
                                                  {"company_name", "Acme"},
                                                  {"extensions", QJsonArray{QJsonObject{{"id", "7"}, {"extension_number", "201"}}}}}));
        start();
        ui = std::make_unique<ScreenDriver>(*phone);
        if (!ui->shown() || !reaches("select"))
            return false;
        // The account from the test server becomes the panel's answer: the SIP credentials are
        // kept and the fields of a panel reply are added to a copy.
        QJsonObject reply = credentials;
        reply.insert("success", true);
        reply.insert("extension_number", 201);
        reply.insert("extension_label", "Satış");
        panel.enqueue("credentials", TestPanel::json(reply));
        // The phase can change before the screen has drawn its button, so the click waits for the
        // button itself.
        if (!QTest::qWaitFor([&] { return ui->button("Çağrı almaya başla") != nullptr; }, 5000))
            return false;
        ui->click("Çağrı almaya başla");
        return reaches("ready");
    }
};

} // namespace

class ScreensCallsTest : public QObject
{
    Q_OBJECT

    Kamailio kamailio;

private slots:
    void initTestCase()
    {
        QmlWarnings::install();
        // 201 is the phone under test, 202 the other party, and "dis-hat" the account handed out
        // for outgoing calls. The server is shared by all tests in the class.
        QVERIFY2(kamailio.start(QMap<QString, QString>{{"201", "gizli-201"}, {"202", "gizli-202"}, {"dis-hat", "gizli-dis"}}),
                 qPrintable(kamailio.errorText()));
    }

    void cleanup()
    {
        const QStringList warnings = QmlWarnings::take();
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
        if (QTest::currentTestFailed())
            qInfo().noquote() << "Kamailio log (end):\n" << kamailio.log().right(4000);
    }

    void answerUseTheKeypadAndHangUp()
    {
        CallScreens f;
        QVERIFY(f.receiving(kamailio.credentials("201")));
        QTRY_VERIFY(f.ui->shows("Çağrı bekleniyor"));

        // Its tone at a microphone's rate paces the packets as a microphone does.
        MediaOptions callerMedia = lab::Caller::defaultMedia();
        callerMedia.toneRate = 48000;
        TestCaller caller(nullptr, callerMedia);
        QVERIFY(caller.start(kamailio.wssUrl(), "202", Kamailio::domain(), "gizli-202"));
        QVERIFY(caller.invite("201"));
        QVERIFY(f.reaches("ringing"));
        QTRY_VERIFY(f.ui->button("Cevapla"));
        QVERIFY(!f.ui->named("callQuality"));
        QVERIFY(f.ui->shows("Gelen çağrı"));
        QVERIFY(f.ui->shows("202"));
        QVERIFY(f.ui->button("Reddet"));
        QVERIFY(!f.ui->button("Sessiz"));
        QVERIFY(!f.ui->button("Tuş takımı"));
        // No sign-out or going back while a call is on.
        QVERIFY(!f.ui->named("back"));
        QVERIFY(!f.ui->named("signOut")->isEnabled());
        f.ui->click(f.ui->named("signOut"));
        QCOMPARE(f.panel.requests("logout").size(), 0);

        // Answered from the keyboard: ringing, "Cevapla" has the focus.
        QTRY_VERIFY(f.ui->window()->activeFocusItem());
        QTRY_COMPARE(f.ui->window()->activeFocusItem()->property("text").toString(), QString("Cevapla"));
        QTest::keyClick(f.ui->window(), Qt::Key_Return);
        const SIPMessage ok = caller.response(200, 15000);
        QCOMPARE(ok.statusCode(), 200);
        QVERIFY(caller.acknowledge(ok));
        QVERIFY(f.reaches("active"));
        QTRY_VERIFY(f.ui->shows("Görüşme"));
        QVERIFY(!f.ui->button("Cevapla"));
        QVERIFY(f.ui->named("hangUp"));
        QVERIFY(!f.ui->named("signOut")->isEnabled());

        // The talk time runs from the answer and goes on while held.
        QQuickItem *talkTime = f.ui->named("talkTime");
        QVERIFY(talkTime);
        QVERIFY(talkTime->property("text").toString().startsWith("00:0"));
        QTRY_VERIFY_WITH_TIMEOUT(talkTime->property("text").toString() >= QString("00:01"), 3000);
        f.phone->setHeld(true);
        QTRY_VERIFY(talkTime->property("text").toString().endsWith(" · Beklemede"));
        QVERIFY(talkTime->property("text").toString() >= QString("00:01"));
        f.phone->setHeld(false);
        QTRY_VERIFY(!talkTime->property("text").toString().contains("Beklemede"));

        // A toggle shows the controller's new state.
        QVERIFY(f.ui->click("Sessiz"));
        QTRY_VERIFY(f.ui->button("Sesi aç"));
        QVERIFY(f.phone->muted());
        QVERIFY(f.ui->find([](QQuickItem *item) { return item->property("glyph").toString() == "mic-slash"; }));
        QVERIFY(f.ui->click("Sesi aç"));
        QTRY_VERIFY(f.ui->button("Sessiz"));
        QVERIFY(!f.phone->muted());

        QVERIFY(QTest::qWaitFor([&] { return caller.heardAudio(); }, 10000));
        QVERIFY(f.ui->click("Tuş takımı"));
        QTRY_VERIFY(f.ui->button("#"));
        QCOMPARE(f.ui->named("sheetTitle")->property("text").toString(), QString("Tuş takımı"));
        for (const QString key : {"1", "5", "#"}) {
            QVERIFY(f.ui->click(key));
            QTest::qWait(300);
        }
        QVERIFY(QTest::qWaitFor([&] { return caller.telephoneEvents().size() >= 3; }, 5000));
        QTest::qWait(300);
        QCOMPARE(caller.telephoneEvents(), (QList<int>{1, 5, 11}));
        // The sheet stays open; the keys are not echoed anywhere.
        QVERIFY(f.ui->button("#"));
        QVERIFY(f.ui->click("Kapat"));
        QTRY_VERIFY(!f.ui->button("#"));
        // Typed on the call screen, a key goes out as a tone too.
        QTest::keyClick(f.ui->window(), '7');
        QVERIFY(QTest::qWaitFor([&] { return caller.telephoneEvents().size() >= 4; }, 5000));
        QCOMPARE(caller.telephoneEvents().last(), 7);

        // The agent's judgement of the clean line reaches the bars.
        QTRY_COMPARE_WITH_TIMEOUT(f.phone->callQuality(), QString("good"), 15000);
        QTRY_VERIFY(f.ui->named("callQuality"));

        f.ui->click(f.ui->named("hangUp"));
        QVERIFY(caller.expectBye());
        QVERIFY(f.reaches("ready"));
        QCOMPARE(f.phone->callQuality(), QString());
        QVERIFY(!f.ui->named("callQuality"));
        // The ready screen offers to call the number back, and lists the call.
        QTRY_VERIFY(f.ui->button("Geri ara"));
        QVERIFY(f.ui->shows("202"));
        QVERIFY(f.ui->named("signOut")->isEnabled());
        QVERIFY(!f.ui->named("talkTime"));
        QVERIFY(!f.phone->answeredAt().isValid());
        QCOMPARE(f.phone->history()->rowCount(), 1);
        QVERIFY(f.ui->find([](QQuickItem *item) {
            return item->property("text").toString().startsWith("Gelen · 00:0");
        }));
    }

    void declineWhileRinging()
    {
        CallScreens f;
        QVERIFY(f.receiving(kamailio.credentials("201")));
        TestCaller caller;
        QVERIFY(caller.start(kamailio.wssUrl(), "202", Kamailio::domain(), "gizli-202"));
        QVERIFY(caller.invite("201"));
        QVERIFY(f.reaches("ringing"));
        QTRY_VERIFY(f.ui->button("Reddet"));
        QVERIFY(f.ui->click("Reddet"));
        // Asks for a status from 300 up, which passes over provisional answers such as 180 and
        // leaves the final refusal.
        const SIPMessage final = caller.response(300, 10000);
        QVERIFY2(final.statusCode() >= 400, qPrintable(QString::number(final.statusCode())));
        QVERIFY(f.reaches("ready"));
        QTRY_VERIFY(f.ui->shows("Çağrı bekleniyor"));
    }

    // Typed into the call sheet, placed with "Ara", ended with "Kapat" while
    // the other side still rings.
    void placeACallFromTheSheet()
    {
        CallScreens f;
        QVERIFY(f.receiving(kamailio.credentials("201")));
        // The callee signs in as 202 before the call is placed, so that the server has somewhere
        // to deliver it.
        TestCallee callee;
        QVERIFY(callee.start(kamailio.wssUrl(), "202", Kamailio::domain(), "gizli-202"));
        QJsonObject outbound = kamailio.credentials("dis-hat");
        outbound.insert("success", true);
        f.panel.enqueue("outbound_credentials", TestPanel::json(outbound));

        f.ui->click(f.ui->named("callTile"));
        QTRY_VERIFY(f.ui->named("recipient"));
        f.ui->type(f.ui->named("recipient"), "202");
        QVERIFY(f.ui->click("Ara"));
        QVERIFY(f.reaches("dialing"));
        // The INVITE must have arrived before ring() can answer it; an empty start line means none
        // came in time.
        QVERIFY(!callee.nextInvite(15000).start.isEmpty());
        callee.ring();
        // The sheet is gone; the call screen shows the grid and "Kapat" at once.
        QTRY_COMPARE(f.ui->view()->property("sheet").toString(), QString());
        QTRY_VERIFY(f.ui->shows("Aranıyor"));
        QVERIFY(f.ui->button("Sessiz"));
        QVERIFY(!f.ui->button("Cevapla"));
        // The grid's rows line up: mute beside hold, loudspeaker beside keypad.
        const auto top = [&](const QString &title) { return f.ui->button(title)->mapToScene({0, 0}).y(); };
        QTRY_COMPARE(top("Sessiz"), top("Beklet"));
        QTRY_COMPARE(top("Hoparlör"), top("Tuş takımı"));
        QVERIFY(!f.ui->named("signOut")->isEnabled());
        f.ui->click(f.ui->named("hangUp"));
        // The callee has only rung, never answered, so hanging up sends a CANCEL; the answered
        // call in the first test ends with a BYE instead.
        QVERIFY(!callee.expectCancel().start.isEmpty());
        QVERIFY(f.reaches("ready"));
        QTRY_VERIFY(f.ui->button("Geri ara"));
    }
};

QTEST_MAIN(ScreensCallsTest)
#include "tst_screens_calls.moc"
