// The screens over a controller whose panel is the test panel: what they
// show for each phase and record, and what the user's taps and typing do.
#include "tests/app/ScreenDriver.h"
#include "tests/controller/PhoneFixture.h"
#include "platform/ApplicationService.h"
#include "PrivateBus.h"
#include "TestDevices.h"

#include <QAccessible>
#include <QClipboard>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QGuiApplication>
#include <QJsonArray>
#include <QPalette>
#include <QQuickItem>
#include <QTest>
#include <QtQuickTest/quicktest.h>
#include <QtQml/QQmlExtensionPlugin>

// Names the plugin class of a statically linked QML module, so that the linker keeps it and the
// QML engine can find the module's types. Without the two imports the main window's QML could fail
// to load at run time although everything compiles.
Q_IMPORT_QML_PLUGIN(KaviraControllerPlugin)
Q_IMPORT_QML_PLUGIN(KaviraAppPlugin)

using namespace kavira;
using namespace kavira::test;

namespace {

// The "session" answer that makes a started controller go to "login". Tests queue it before
// show(), because starting the controller is what asks for it.
TestPanel::Reply signedOut()
{
    return TestPanel::json({{"success", true}, {"authenticated", false}, {"csrf", "t0"}});
}

// One reply shape serves two requests: "session", for a user who is already signed in, and
// "login", for one who has just typed the password. After either, the tests find the controller on
// "select". The default list holds one extension with the id "7", so a test that doesn't care
// about extensions still gets one it can start.
TestPanel::Reply signedIn(const QJsonArray &extensions = {QJsonObject{{"id", "7"}, {"extension_number", "201"},
                                                                       {"label", "Satış"}}},
                          const QString &company = QStringLiteral("Acme Lojistik"))
{
    return TestPanel::json({{"success", true}, {"authenticated", true}, {"company_id", 3}, {"company_name", company},
                            {"extensions", extensions}});
}

// A controller over the test panel, shown in the real main window.
struct Screens : PhoneFixture {
    // Empty until show() or smallest() runs, because the driver needs a started controller. As a
    // member of the derived struct it is destroyed before the PhoneFixture base, so the window
    // goes before the controller it shows.
    std::unique_ptr<ScreenDriver> ui;

    // Queue the "session" reply before calling this. start() has to come before the driver is
    // made, since the driver takes the controller by reference from *phone.
    bool show()
    {
        start();
        ui = std::make_unique<ScreenDriver>(*phone);
        return ui->shown();
    }
    // Signed in from a stored session into the smallest window, on "select".
    bool smallest(const QString &company = QStringLiteral("Acme Lojistik"))
    {
        // The explicit {} is an empty array and not the default argument, so this session has no
        // extensions at all and the picker on "select" is empty. Only the company name varies.
        panel.enqueue("session", signedIn({}, company));
        start();
        ui = std::make_unique<ScreenDriver>(*phone, QSize(360, 560));
        return ui->shown() && reaches("select");
    }
    // Runs the event loop until the controller is on the phase, for at most ten seconds. It
    // returns false on a timeout instead of failing the test itself, so the helpers can chain it
    // with && and the caller's QVERIFY reports the line that waited.
    bool reaches(const QString &phase) { return QTest::qWaitFor([&] { return phone->phaseName() == phase; }, 10000); }
    // Reads a property of the root view by name. A name the view doesn't have gives an invalid
    // QVariant, which reads as an empty string or false, so a check for emptiness also needs the
    // name spelled exactly as in the QML.
    QVariant viewField(const char *name) const { return ui->view()->property(name); }

    // Signed in from a stored session, on the given phase.
    bool signedInOn(const QString &phase, const QJsonArray &extensions = {QJsonObject{{"id", "7"}, {"extension_number", "201"}, {"label", "Satış"}}})
    {
        // The way always leads through "select" first, even for "login" or "active": the session
        // is real, and only the last step sets the phase by hand. A failure or timeout on the way
        // returns false before the phase is touched.
        panel.enqueue("session", signedIn(extensions));
        if (!show() || !reaches("select"))
            return false;
        // The usage load of the session settles before the test sets its own.
        if (!QTest::qWaitFor([&] { return panel.actions().contains("operator_usage"); }, 5000))
            return false;
        // The loop above ends as soon as the panel has received the request; the answer still has
        // to travel back. This pause lets it land, so it can't overwrite a usage record that a
        // test sets right afterwards.
        QTest::qWait(100);
        // Puts the controller on the phase directly, so a test reaches "active" or "ringing"
        // without placing a call. The name must be one that phaseNamed() knows, since its result
        // is dereferenced here.
        phone->setPhase(*Phone::phaseNamed(phase));
        return true;
    }
};

// Asks the combo box itself for the text of each row, so the result is what the user reads and not
// the raw model record. A combo box with two rows is asked for textAt(0) and textAt(1); an empty
// one gives an empty list.
QStringList comboLabels(QQuickItem *combo)
{
    QStringList labels;
    const int count = combo->property("count").toInt();
    for (int i = 0; i < count; ++i) {
        QString text;
        // textAt() belongs to the QML control and isn't known to this C++ code as a function, so
        // it is called by name through the meta-object. If the call fails, the text stays empty
        // and the comparison in the test shows it.
        QMetaObject::invokeMethod(combo, "textAt", Q_RETURN_ARG(QString, text), Q_ARG(int, i));
        labels.append(text);
    }
    return labels;
}

// One node of the accessibility tree as a screen reader gets it.
struct Spoken {
    // Role, name and state are copied out of the interface, so a list of these is a snapshot: it
    // doesn't follow later changes of the screen, and a test that waits for a change has to build
    // a new one.
    QAccessible::Role role;
    QString name;
    QAccessible::State state;
};

// Walks the tree depth first, a parent before its children, and returns one flat list in that
// order. A null node gives an empty list, and the depth limit ends the walk below level 64 should
// the tree nest without end.
QList<Spoken> accessibilityTree(QAccessibleInterface *node, int depth = 0)
{
    QList<Spoken> nodes;
    if (!node || depth > 64)
        return nodes;
    // An invisible node is left out of the list, but the loop below still visits its children, so
    // a visible child under an invisible parent is reported.
    if (!node->state().invisible)
        nodes.append({node->role(), node->text(QAccessible::Name), node->state()});
    for (int i = 0; i < node->childCount(); ++i)
        nodes += accessibilityTree(node->child(i), depth + 1);
    return nodes;
}

// Returns the first node with exactly this name, and with this role if one is given. The pointer
// points into the list that was passed in: it is valid while that list lives unchanged. Calling it
// on a temporary list is fine as long as the result is used within the same expression.
const Spoken *spoken(const QList<Spoken> &tree, const QString &name, std::optional<QAccessible::Role> role = {})
{
    for (const Spoken &node : tree)
        if (node.name == name && (!role || node.role == *role))
            return &node;
    return nullptr;
}

// Compares the whole name, so a button called "Görüşmeyi kapat" isn't counted as "Kapat". Texts
// and other roles with the same name aren't counted either.
int buttonsNamed(const QList<Spoken> &tree, const QString &name)
{
    return int(std::count_if(tree.cbegin(), tree.cend(), [&](const Spoken &node) {
        return node.role == QAccessible::Button && node.name == name;
    }));
}

// Typed as on a keyboard, one key after another, to whatever has the focus.
void typeKeys(QQuickWindow *window, const QString &text)
{
    // Each character goes out as a single Latin-1 key, which covers the digits, plain letters and
    // hyphen used here. toLatin1() turns a letter outside that set, such as "ş", into 0, so such
    // texts need another way in.
    for (const QChar c : text)
        QTest::keyClick(window, c.toLatin1());
}

} // namespace

// Qt Test runs each private slot as a test, once for each row when a slot of the same name ending
// in _data supplies rows. Every test builds its own Screens, so controller, panel and window start
// afresh. The clipboard, the application palette and the test audio devices belong to the whole
// process, which is why the palette and device tests put them back at the end.
class ScreensTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the first test, so that warnings from the very first window are already
    // collected for cleanup().
    void initTestCase() { QmlWarnings::install(); }

    // Runs after every test function and every data row. A QML warning, for example from a binding
    // that reads a property of null, fails the test even when all of its own checks passed.
    void cleanup()
    {
        const QStringList warnings = QmlWarnings::take();
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    // Walks from the company number through the user and password to the extension list. Each
    // panel reply is queued just before the click that asks for it, and each request is then
    // checked for what the form put into it.
    void signInWithTheKeyboardAndMouse()
    {
        Screens f;
        f.panel.enqueue("session", signedOut());
        QVERIFY(f.show());
        QVERIFY(f.reaches("login"));
        QTRY_VERIFY(f.ui->shows("Santral girişi"));
        // named() gives null for what isn't on show, so these lines prove that the frame offers
        // neither way out, and no usage, before anybody is signed in.
        QVERIFY(!f.ui->named("back") && !f.ui->named("signOut"));
        QVERIFY(!f.ui->named("usage_voice_minutes"));

        // Two users are needed here: the first is preselected, so only a choice of the second can
        // show that the picker changes what is sent.
        f.panel.enqueue("lookup", TestPanel::json({{"success", true}, {"company_name", "Acme Lojistik"},
                                                   {"users", QJsonArray{QJsonObject{{"id", 4}, {"name", "Ayşe Demir"}},
                                                                        QJsonObject{{"id", 5}, {"name", "Mert Kaya"}}}}}));
        f.ui->type(f.ui->named("phone"), "0850 555 01 00");
        QVERIFY(f.ui->click("Devam"));
        QVERIFY(f.reaches("password"));
        QCOMPARE(f.panel.requests("lookup").first().field("phone"), QString("0850 555 01 00"));
        QTRY_VERIFY(f.ui->shows("Kullanıcı girişi"));
        // The id came as the JSON number 4 and is held as the text "4". Nobody has touched the
        // picker yet, so the first user is chosen by the view itself.
        QCOMPARE(f.viewField("userID").toString(), QString("4"));
        QQuickItem *users = f.ui->named("picker");
        QVERIFY(users);
        QCOMPARE(users->property("displayText").toString(), QString("Ayşe Demir"));
        QVERIFY(f.ui->shows("Acme Lojistik"));

        // The second user, picked with the keyboard.
        users->forceActiveFocus();
        // On a closed combo box the Down key moves the choice at once, without opening the list:
        // from row 0 to row 1, and so from user 4 to user 5.
        QTest::keyClick(f.ui->window(), Qt::Key_Down);
        QCOMPARE(f.viewField("userID").toString(), QString("5"));

        // The two records mix their types on purpose: the first has numbers for id and extension
        // number, the second has texts and no label. Both must come out as text below, as "201 ·
        // A" and as "202 · " with nothing after the separator.
        f.panel.enqueue("login", signedIn(QJsonArray{QJsonObject{{"id", 12}, {"extension_number", 201}, {"label", "A"}},
                                                     QJsonObject{{"id", "13"}, {"extension_number", "202"}}}));
        f.ui->type(f.ui->named("password"), "demo-1234");
        QVERIFY(f.ui->click("Giriş yap"));
        QVERIFY(f.reaches("select"));
        QCOMPARE(f.panel.requests("login").first().field("user_id"), QString("5"));
        QCOMPARE(f.panel.requests("login").first().field("password"), QString("demo-1234"));
        QTRY_VERIFY(f.ui->shows("Çağrı alacak dahili"));
        // The view forgets the password once the sign-in has succeeded, and takes the first
        // extension, number 12, as the text "12".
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

    // Each phase's screen is made from its own file when the phase comes,
    // and made again when the phase comes back: the window no longer holds
    // every screen's type from the start.
    void screenMadeForEachPhase_data()
    {
        QTest::addColumn<QString>("phase");
        // The name of the QML file without its suffix. The test uses it twice, for the type of the
        // loaded item and for the file the loader's source points to.
        QTest::addColumn<QString>("screen");
        QTest::newRow("loading") << "loading" << "LoadingScreen";
        QTest::newRow("login") << "login" << "LoginScreen";
        QTest::newRow("password") << "password" << "PasswordScreen";
        QTest::newRow("select") << "select" << "SelectScreen";
        QTest::newRow("ready") << "ready" << "ReadyScreen";
    }

    // Checks the loader on three changes: the screen of the row's phase, another one in its place,
    // and the first one again. Each wait looks at the item that is really loaded and not just at
    // the source it was told to load.
    void screenMadeForEachPhase()
    {
        QFETCH(QString, phase);
        QFETCH(QString, screen);
        Screens f;
        QVERIFY(f.signedInOn(phase));
        QQuickItem *loader = f.ui->named("screen");
        QVERIFY(loader);
        // Qt names the type of a QML file after the file and adds a suffix that starts with an
        // underscore and varies between runs. Comparing the beginning "ReadyScreen_" therefore
        // identifies the screen. The text is empty while the loader holds no item.
        auto shown = [loader] {
            const auto *item = loader->property("item").value<QObject *>();
            return item ? QString::fromLatin1(item->metaObject()->className()) : QString();
        };
        QTRY_VERIFY2(shown().startsWith(screen + '_'), qPrintable(shown()));
        QCOMPARE(loader->property("source").toUrl().fileName(), screen + ".qml");

        // The phase in between must have a different screen, or nothing would be unloaded: the
        // "ready" row goes by way of "select", all the others by way of "ready".
        const QString other = phase == "ready" ? "select" : "ready";
        f.phone->setPhase(*Phone::phaseNamed(other));
        // The check for a non-empty name makes this wait until the other screen is really there;
        // the moment when the first is gone and nothing has replaced it isn't enough.
        QTRY_VERIFY(!shown().isEmpty() && !shown().startsWith(screen + '_'));
        f.phone->setPhase(*Phone::phaseNamed(phase));
        QTRY_VERIFY2(shown().startsWith(screen + '_'), qPrintable(shown()));
    }

    // The audio sheet from the bar: the three pickers list the devices, a
    // choice made with the keyboard is kept, and the sheet closes with Escape.
    void audioDevicesSheet()
    {
        using testaudio::TestDevices;
        // The devices are shared by the whole process, so the test clears them before and after.
        // They are plugged in before the controller exists, so that it finds them when it starts.
        TestDevices::unplugAll();
        // The last argument tells an input from an output. The headset appears as both under the
        // same display name, so the checks below can only tell the two apart by their ids,
        // "in:usb-mic" among the microphones and "out:usb-out" among the outputs.
        TestDevices::plug("usb-mic", "USB Kulaklık", true);
        TestDevices::plug("usb-out", "USB Kulaklık", false);
        TestDevices::plug("speakers", "Hoparlörler", false);
        Screens f;
        QVERIFY(f.signedInOn("ready"));
        QQuickItem *open = f.ui->named("audioDevices");
        QVERIFY(open);
        QCOMPARE(open->property("text").toString(), QString("Ses"));
        f.ui->click(open);
        QTRY_COMPARE(f.viewField("sheet").toString(), QString("audio"));
        QTRY_COMPARE(f.ui->named("sheetTitle")->property("text").toString(), QString("Ses aygıtları"));
        QQuickItem *microphone = f.ui->named("microphonePicker");
        QQuickItem *ring = f.ui->named("ringOutputPicker");
        QVERIFY(microphone && ring && f.ui->named("callOutputPicker"));
        // The three pickers each wrap a combo box, and all of these are called "picker". Searching
        // from the wrapper finds the one that belongs to it.
        const auto box = [](QQuickItem *picker) { return picker->findChild<QQuickItem *>("picker"); };
        // The system default comes first and the devices follow in the order they were plugged in.
        // With one input that makes two rows for the microphone, and with two outputs three rows
        // for the ringer.
        QCOMPARE(comboLabels(box(microphone)), (QStringList{"Sistem varsayılanı", "USB Kulaklık"}));
        QCOMPARE(comboLabels(box(ring)), (QStringList{"Sistem varsayılanı", "USB Kulaklık", "Hoparlörler"}));
        QCOMPARE(box(microphone)->property("displayText").toString(), QString("Sistem varsayılanı"));

        // Keys only: the microphone's menu has the focus.
        QTRY_VERIFY(box(microphone)->hasActiveFocus());
        QTest::keyClick(f.ui->window(), Qt::Key_Down);
        QTRY_COMPARE(f.phone->audioDevices()->chosen().value("microphone").toString(), QString("in:usb-mic"));
        // The choice is stored with the display name of the device as well as reaching the running
        // controller, which the line before checks.
        QCOMPARE(f.settings.record("audioDevices").value("microphone").toMap().value("name").toString(),
                 QString("USB Kulaklık"));
        box(ring)->forceActiveFocus();
        // Two steps down from the default: row 1 is the headset and row 2 the speakers, so
        // "out:speakers" must be the result.
        QTest::keyClick(f.ui->window(), Qt::Key_Down);
        QTest::keyClick(f.ui->window(), Qt::Key_Down);
        QTRY_COMPARE(f.phone->audioDevices()->chosen().value("ringOutput").toString(), QString("out:speakers"));
        QCOMPARE(box(ring)->property("displayText").toString(), QString("Hoparlörler"));
        QTest::keyClick(f.ui->window(), Qt::Key_Escape);
        QTRY_COMPARE(f.viewField("sheet").toString(), QString());
        TestDevices::unplugAll();
    }

    // A call link another program hands over on the session bus: the window
    // comes up and, once the phone is ready, the call sheet holds the number;
    // nothing is dialled. A paste into the field keeps what can be dialled.
    void callLinkOverTheBus()
    {
        // The test runs on a message bus of its own, so neither the name it claims nor the links
        // it sends can meet a Kavira running in the user's session.
        PrivateBus bus;
        QVERIFY(bus.isRunning());
        const QString appID = QStringLiteral("tr.com.santral.Kavira");
        ApplicationService service(bus.connect(QStringLiteral("kavira")), appID);
        // The object is exported before the name is claimed. A caller who sees the name on the bus
        // can then reach the object behind it at once.
        QVERIFY(service.exportObject());
        QVERIFY(service.claimName());

        // Declared after the service, so at the end of the test the shell that serves it is
        // destroyed first.
        Screens f;
        QVERIFY(f.signedInOn("select"));
        f.ui->shell().serve(service);
        // Hidden so that the check for a visible window further down can only pass if the link
        // brought it up.
        f.ui->window()->hide();

        QDBusConnection browser = bus.connect(QStringLiteral("browser"));
        QVERIFY(ApplicationService(browser, appID).ownedElsewhere());
        // Sends the Open call of the freedesktop application interface: the list of links, then an
        // empty map of platform data. The call has to be asynchronous, because the service answers
        // from this same event loop; a blocking call would wait for an answer that this thread
        // could not give.
        const auto open = [&](const QStringList &links) {
            QDBusMessage message = QDBusMessage::createMethodCall(appID, ApplicationService::objectPath(appID),
                                                                  QStringLiteral("org.freedesktop.Application"),
                                                                  QStringLiteral("Open"));
            message << links << QVariantMap();
            return browser.asyncCall(message);
        };
        // The spaces are percent-encoded, as a browser hands them over. Decoded and stripped,
        // "+90%20532%20123%2045%2067" becomes "+905321234567" in the field.
        QDBusPendingCall call = open({QStringLiteral("tel:+90%20532%20123%2045%2067")});
        QTRY_VERIFY(call.isFinished());
        QVERIFY(!call.isError());
        QVERIFY(f.ui->window()->isVisible());
        // Still choosing the extension: the number waits.
        QCOMPARE(f.viewField("sheet").toString(), QString());
        // Reaching "ready" is the only thing that happens between the two checks of the sheet, so
        // it is what releases the number that was kept waiting.
        f.phone->setPhase(Phone::Phase::Ready);
        QTRY_COMPARE(f.viewField("sheet").toString(), QString("call"));
        QTRY_VERIFY(f.ui->named("recipient"));
        QQuickItem *field = f.ui->named("recipient");
        QCOMPARE(field->property("text").toString(), QString("+905321234567"));
        // Leaves time for a call to start if the link were to dial by itself; the phase must still
        // be "ready" afterwards.
        QTest::qWait(100);
        QCOMPARE(f.phone->phase(), Phone::Phase::Ready);

        // A link with no number in it says so and leaves the sheet as it is.
        call = open({QStringLiteral("sip:ayse@santral.example")});
        QTRY_VERIFY(call.isFinished());
        QTRY_COMPARE(f.phone->message(), QString("Bağlantıda aranacak bir numara yok."));
        QCOMPARE(field->property("text").toString(), QString("+905321234567"));

        // A number copied from a web page, pasted over what is there.
        QGuiApplication::clipboard()->setText(QStringLiteral("Tel: +90 (212) 555-01-00"));
        // Selecting everything first makes the paste replace the old number. From "Tel: +90 (212)
        // 555-01-00" the word, brackets, spaces and dashes fall away and "+902125550100" is left.
        field->forceActiveFocus();
        QTest::keySequence(f.ui->window(), QKeySequence::SelectAll);
        QTest::keySequence(f.ui->window(), QKeySequence::Paste);
        QTRY_COMPARE(f.viewField("recipient").toString(), QString("+902125550100"));
        QCOMPARE(field->property("text").toString(), QString("+902125550100"));
        // The plus sign and twelve digits make 13 characters, so the cursor stands at the end of
        // the cleaned number, not where the longer pasted text would have ended.
        QCOMPARE(field->property("cursorPosition").toInt(), 13);
    }

    // The whole way from the company number to a dialled call, keys only:
    // every screen and sheet starts with a sensible focus, Enter presses the
    // focused button and submits the password and number forms, and digits
    // typed on the ready screen open the call sheet with them.
    void keyboardOnly()
    {
        Screens f;
        f.panel.enqueue("session", signedOut());
        QVERIFY(f.show());
        QVERIFY(f.reaches("login"));
        QQuickWindow *window = f.ui->window();
        // Names what has the focus: the object name where there is one, as for "phone" or
        // "callTile", otherwise the item's text, as for the button "Devam". Nothing focused gives
        // an empty text, so the waits below can simply try again.
        const auto focused = [window] {
            QQuickItem *item = window->activeFocusItem();
            return item ? item->objectName().isEmpty() ? item->property("text").toString() : item->objectName()
                        : QString();
        };
        QTRY_COMPARE(focused(), QString("phone"));
        typeKeys(window, "08505550100");
        QCOMPARE(f.viewField("number").toString(), QString("08505550100"));
        // The company number field itself sends nothing on Enter.
        QTest::keyClick(window, Qt::Key_Return);
        // There is no event to wait for when nothing is to happen, so the test gives a request
        // time to arrive before it checks that none did.
        QTest::qWait(200);
        QVERIFY(f.panel.requests("lookup").isEmpty());

        f.panel.enqueue("lookup", TestPanel::json({{"success", true}, {"company_name", "Acme Lojistik"},
                                                   {"users", QJsonArray{QJsonObject{{"id", 4}, {"name", "Ayşe Demir"}}}}}));
        QTest::keyClick(window, Qt::Key_Tab);
        QCOMPARE(focused(), QString("Devam"));
        QTest::keyClick(window, Qt::Key_Return);
        QVERIFY(f.reaches("password"));

        // The screen is loaded after the phase has changed and takes the focus only then, so this
        // has to wait. Typing before it would send the keys to an item that is about to go.
        QTRY_COMPARE(focused(), QString("password"));
        f.panel.enqueue("login", signedIn());
        typeKeys(window, "demo-1234");
        QTest::keyClick(window, Qt::Key_Return);
        QVERIFY(f.reaches("select"));
        QCOMPARE(f.panel.requests("login").first().field("password"), QString("demo-1234"));
        QTRY_COMPARE(focused(), QString("picker"));

        // Straight to the ready screen: its first focus is "Ara".
        QVERIFY(QTest::qWaitFor([&] { return !f.api->lock().busy(); }, 5000));
        // The wait before this sees the API lock free, so requests of the sign-in are no longer
        // running when the phase is changed by hand.
        f.phone->setPhase(Phone::Phase::Ready);
        QTRY_COMPARE(focused(), QString("callTile"));
        // Enter on a focused tile opens its sheet, as Space does.
        QTest::keyClick(window, Qt::Key_Tab);
        QCOMPARE(focused(), QString("smsTile"));
        f.panel.enqueue("sms_metadata", TestPanel::json({{"success", true}, {"senders", QJsonArray{"ACME"}}}));
        QTest::keyClick(window, Qt::Key_Return);
        QTRY_COMPARE(f.viewField("sheet").toString(), QString("sms"));
        QTRY_COMPARE(focused(), QString("recipient"));
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_COMPARE(f.viewField("sheet").toString(), QString());

        // Digits typed on the ready screen open the call sheet and go on in its field.
        QTRY_VERIFY(window->activeFocusItem());
        // After the sheet has closed, the focus is put on a tile, which takes no text. The digits
        // that follow can therefore only reach a field if the screen itself picks them up.
        f.ui->named("callTile")->forceActiveFocus();
        typeKeys(window, "0532");
        QTRY_COMPARE(f.viewField("sheet").toString(), QString("call"));
        QTRY_COMPARE(focused(), QString("recipient"));
        // The first four digits opened the sheet and these seven go into its field. All eleven
        // must be there in order, "0532" followed by "1234567", so none is lost or doubled while
        // the focus moves.
        typeKeys(window, "1234567");
        QTRY_COMPARE(f.viewField("recipient").toString(), QString("05321234567"));
        // Enter dials: the usage check goes out first.
        f.panel.clearRequests();
        // The panel's record was emptied just before, so a usage request found after this key must
        // come from the dialling and not from the sign-in.
        QTest::keyClick(window, Qt::Key_Return);
        QTRY_VERIFY(f.panel.actions().contains("operator_usage"));
    }

    // What a screen reader finds on the call screen: the caller's number,
    // toggles with their state, and two "Kapat" that do not sound alike.
    void callScreenForScreenReaders()
    {
        Screens f;
        QVERIFY(f.signedInOn("ready"));
        // Set as bare digits and found below as "0532 123 45 67": the screen reader gets the
        // grouped form that is also shown.
        f.phone->setCaller("05321234567");
        f.phone->setPhase(Phone::Phase::Active);
        // Only one of the three toggles is switched on, so a toggle that reports a fixed state or
        // the state of another one is noticed.
        f.phone->setMuted(true);
        QTRY_VERIFY(f.ui->named("hangUp"));
        QAccessibleInterface *window = QAccessible::queryAccessibleInterface(f.ui->window());
        QVERIFY(window);

        // The pointers taken from this snapshot, such as caller and hangUp, are used up before the
        // list is assigned again further down; after that they would point into a list that is
        // gone.
        QList<Spoken> tree = accessibilityTree(window);
        const Spoken *caller = spoken(tree, "0532 123 45 67");
        QVERIFY(caller);
        QCOMPARE(caller->role, QAccessible::StaticText);
        const Spoken *hangUp = spoken(tree, "Görüşmeyi kapat");
        QVERIFY(hangUp);
        QCOMPARE(hangUp->role, QAccessible::Button);
        QCOMPARE(buttonsNamed(tree, "Kapat"), 0);
        for (const auto &[name, checked] : {std::pair{"Sessiz", true}, std::pair{"Beklet", false}, std::pair{"Hoparlör", false}}) {
            const Spoken *toggle = spoken(tree, name);
            QVERIFY2(toggle, name);
            QVERIFY2(toggle->state.checkable, name);
            // The checked flag is a bit-field, so it is turned into a plain bool for QCOMPARE,
            // which needs both sides to have the same type.
            QCOMPARE(bool(toggle->state.checked), checked);
        }

        // The keypad sheet: a dialog with its title, a close of its own.
        f.ui->view()->setProperty("sheet", "dtmf");
        QTRY_VERIFY(f.ui->named("sheetTitle"));
        // Builds a new snapshot on every try. Searching an old one again would never find a sheet
        // that appeared after it was taken.
        QTRY_VERIFY(spoken(accessibilityTree(window), "Tuş takımını kapat"));
        tree = accessibilityTree(window);
        // The role is needed here because the button that opens the keypad has the same name as
        // the sheet; without it the search could stop at the button.
        QVERIFY(spoken(tree, "Tuş takımı", QAccessible::Dialog));
        QCOMPARE(buttonsNamed(tree, "Görüşmeyi kapat"), 1);
        QCOMPARE(buttonsNamed(tree, "Kapat"), 0);
        QVERIFY(spoken(tree, "Kare"));
        f.ui->view()->setProperty("sheet", "");

        // Fields carry their names; the call sheet's number field among them.
        f.phone->setPhase(Phone::Phase::Ready);
        f.ui->view()->setProperty("sheet", "call");
        QTRY_VERIFY(f.ui->named("recipient"));
        QTRY_VERIFY(spoken(accessibilityTree(window), "Telefon numarası"));
        QCOMPARE(spoken(accessibilityTree(window), "Telefon numarası")->role, QAccessible::EditableText);
    }

    // Beside the talk time, three bars tell how the call sounds: their count
    // the level, their colour its status hue, the name what a screen reader says.
    void callQualityIndicator_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::addColumn<QString>("level");
        QTest::addColumn<int>("lit"); // 0: not shown
        // The hue is in degrees as QColor gives it. The three ranges, 100 to 160 for green, 15 to
        // 45 for orange and 0 to 10 for red, don't overlap, so the colour of one level can't pass
        // for that of another.
        QTest::addColumn<int>("hueFrom");
        QTest::addColumn<int>("hueTo");
        QTest::addColumn<QString>("name");
        QTest::newRow("good") << "active" << "good" << 3 << 100 << 160 << "Bağlantı kalitesi: iyi";
        QTest::newRow("fair") << "active" << "fair" << 2 << 15 << 45 << "Bağlantı kalitesi: orta";
        QTest::newRow("poor") << "active" << "poor" << 1 << 0 << 10 << "Bağlantı kalitesi: zayıf";
        QTest::newRow("no statistics yet") << "active" << "" << 0 << 0 << 0 << "";
        // A level is set here too, yet nothing may be shown: the indicator depends on the call
        // being answered and not just on a level being known.
        QTest::newRow("ringing") << "ringing" << "good" << 0 << 0 << 0 << "";
    }

    // Sets the controller's call record by hand, then checks the indicator in turn by its bars,
    // its place on the screen, its name for screen readers, its tooltip and its disappearance.
    void callQualityIndicator()
    {
        QFETCH(QString, phase);
        QFETCH(QString, level);
        QFETCH(int, lit);
        QFETCH(int, hueFrom);
        QFETCH(int, hueTo);
        QFETCH(QString, name);
        Screens f;
        QVERIFY(f.signedInOn("ready"));
        f.phone->setCaller("05321234567");
        f.phone->setPhase(*Phone::phaseNamed(phase));
        f.phone->setAnsweredAt(QDateTime::currentDateTimeUtc());
        f.phone->setCallQuality(level);
        // Waits for a button that only the call screen of this phase has. Otherwise the check for
        // a missing indicator could pass simply because the screen wasn't there yet.
        QTRY_VERIFY(f.ui->button(phase == "ringing" ? "Cevapla" : "Kapat"));
        // Layouts settle their sizes in the polish step. The heights and rectangles read below
        // would otherwise be those of an unfinished layout.
        QVERIFY(QQuickTest::qWaitForPolish(f.ui->window()));

        QQuickItem *indicator = f.ui->named("callQuality");
        if (lit == 0) {
            QVERIFY(!indicator);
            return;
        }
        QVERIFY(indicator);
        QList<QQuickItem *> bars;
        for (QQuickItem *item : f.ui->visibleItems())
            if (item->objectName() == "qualityBar" && indicator->isAncestorOf(item))
                bars << item;
        QCOMPARE(bars.size(), 3);
        // The order in which the items are found needn't be their order on the screen, so they are
        // sorted from left to right before they are compared with their neighbours.
        std::sort(bars.begin(), bars.end(), [](QQuickItem *a, QQuickItem *b) { return a->x() < b->x(); });
        // The last bar is the reference for an unlit colour when it is off, as with "fair" and
        // "poor". With "good" all three are lit and there is no such bar; the invalid QColor used
        // instead differs from every real colour, so the comparison below holds.
        const QColor unlit = bars.last()->property("on").toBool() ? QColor() : bars.last()->property("color").value<QColor>();
        for (int i = 0; i < 3; ++i) {
            // Signal-style: each bar taller than the one before.
            if (i > 0)
                QVERIFY(bars[i]->height() > bars[i - 1]->height());
            // The bars light up from the left: with two lit, bars 0 and 1 are on and bar 2 is off.
            QCOMPARE(bars[i]->property("on").toBool(), i < lit);
            const QColor colour = bars[i]->property("color").value<QColor>();
            if (i < lit) {
                // A grey has no hue and gives -1, which lies outside every range, so a lit bar
                // without colour fails as well.
                const int hue = colour.hslHue();
                QVERIFY2(hue >= hueFrom && hue <= hueTo, qPrintable(colour.name()));
                QVERIFY(colour != unlit);
            }
        }
        // The talk time and the bars share a line, both in the window.
        QQuickItem *talk = f.ui->named("talkTime");
        QVERIFY(talk);
        // The two items may have different parents, so both rectangles are turned into window
        // coordinates before they are compared.
        const QRectF talkRect = talk->mapRectToScene(QRectF(0, 0, talk->width(), talk->height()));
        const QRectF barsRect = indicator->mapRectToScene(QRectF(0, 0, indicator->width(), indicator->height()));
        QVERIFY(barsRect.left() >= talkRect.right());
        QVERIFY(barsRect.center().y() > talkRect.top() && barsRect.center().y() < talkRect.bottom());

        // Read by name, and no stop for Tab.
        QAccessibleInterface *window = QAccessible::queryAccessibleInterface(f.ui->window());
        QVERIFY(window);
        const QList<Spoken> tree = accessibilityTree(window);
        const Spoken *spokenLevel = spoken(tree, name);
        QVERIFY(spokenLevel);
        QCOMPARE(spokenLevel->role, QAccessible::StaticText);
        QVERIFY(!indicator->activeFocusOnTab());
        // The pointer resting on the bars brings up the same words.
        QVERIFY(!f.ui->shows(name));
        // The pointer first goes to a corner outside the bars, so that the next move enters them;
        // a tooltip depends on that change and not on the position alone.
        QTest::mouseMove(f.ui->window(), QPoint(1, 1));
        QTest::mouseMove(f.ui->window(), barsRect.center().toPoint());
        QTRY_VERIFY(f.ui->shows(name));

        // The level follows the controller, and goes with the call.
        f.phone->setCallQuality(level == "poor" ? "good" : "poor");
        // The level has just been switched to a different one, so the old name must leave the tree
        // while the call is still on. Only after that does the test end the call and expect the
        // indicator itself to go.
        QTRY_VERIFY(!spoken(accessibilityTree(window), name));
        f.phone->setPhase(Phone::Phase::Ready);
        f.phone->setCallQuality({});
        QTRY_VERIFY(!f.ui->named("callQuality"));
    }

    // Going back keeps what belongs to the earlier step and drops what belongs to the later one:
    // the number is still in its field, the password is thrown away.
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
        QCOMPARE(f.phone->phaseName(), QString("login"));
        QTRY_VERIFY(f.ui->named("phone"));
        QCOMPARE(f.ui->named("phone")->property("text").toString(), QString("08505550100"));
        QCOMPARE(f.viewField("password").toString(), QString());
        // Going back only changes the screen; the panel isn't asked a second time.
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
        // Checked at once and not with a wait: the run starts within the click itself. The event
        // loop hasn't had the chance to deliver the panel's answer yet, so the button is certain
        // to be seen disabled.
        QVERIFY(f.viewField("busy").toBool());
        QVERIFY(!proceed->isEnabled());
        f.ui->click(proceed);
        // A guarded run refuses a second one outright, button or not.
        bool accepted = true;
        // Calls the model's lookUp() directly, past the disabled button. The result variable
        // starts as true, so the false expected below can only have come from the call.
        QVERIFY(QMetaObject::invokeMethod(f.viewField("model").value<QObject *>(), "lookUp", Q_RETURN_ARG(bool, accepted)));
        QCOMPARE(accepted, false);
        QTRY_VERIFY(!f.viewField("busy").toBool());
        // Two clicks and one direct call have been made by now, and exactly one request has
        // reached the panel.
        QCOMPARE(f.panel.requests("lookup").size(), 1);
        // The failure shows under the form and the button can be tapped again.
        QCOMPARE(f.phone->phaseName(), QString("login"));
        QQuickItem *message = f.ui->named("message");
        QVERIFY(message);
        QCOMPARE(message->property("text").toString(), QString("Santral bulunamadı."));
        QVERIFY(proceed->isEnabled());
    }

    // What the frame offers in each phase.
    void frameFollowsThePhase_data()
    {
        // The rows fall into three groups. Before the sign-in the logo stands without any buttons;
        // between calls both "back" and an enabled "signOut" are offered, except that "select" has
        // no way back; during a call there is no "back", no logo, and "signOut" is visible but
        // disabled.
        QTest::addColumn<QString>("phase");
        QTest::addColumn<bool>("back");
        QTest::addColumn<bool>("signOut");
        QTest::addColumn<bool>("signOutEnabled");
        QTest::addColumn<bool>("logo");
        QTest::addColumn<QString>("screenText");

        QTest::newRow("select") << "select" << false << true << true << true << "Çağrı alacak dahili";
        QTest::newRow("registering") << "registering" << true << true << true << true << "Bağlanıyor";
        QTest::newRow("ready") << "ready" << true << true << true << true << "Çağrı bekleniyor";
        QTest::newRow("offline") << "offline" << true << true << true << true << "Bağlantı yenileniyor";
        // A phase without a text of its own shows its name.
        QTest::newRow("preparing") << "preparing" << true << true << true << true << "preparing";
        QTest::newRow("ringing") << "ringing" << false << true << false << false << "Gelen çağrı";
        QTest::newRow("connecting") << "connecting" << false << true << false << false << "Bağlanıyor";
        QTest::newRow("active") << "active" << false << true << false << false << "Görüşme";
        QTest::newRow("dialing") << "dialing" << false << true << false << false << "Aranıyor";
        QTest::newRow("login") << "login" << false << false << false << true << "Santral girişi";
        QTest::newRow("password") << "password" << false << false << false << true << "Kullanıcı girişi";
    }

    // The wait for the screen's own text comes first. The checks after it look at once, also for
    // things that must be missing, and would mean little before the new screen is up.
    void frameFollowsThePhase()
    {
        QFETCH(QString, phase);
        QFETCH(bool, back);
        QFETCH(bool, signOut);
        QFETCH(bool, signOutEnabled);
        QFETCH(bool, logo);
        QFETCH(QString, screenText);

        Screens f;
        QVERIFY(f.signedInOn(phase));
        QTRY_VERIFY2(f.ui->shows(screenText), qPrintable(f.ui->texts().join(" | ")));
        QCOMPARE(f.ui->named("back") != nullptr, back);
        QCOMPARE(f.ui->named("signOut") != nullptr, signOut);
        if (signOut)
            QCOMPARE(f.ui->named("signOut")->isEnabled(), signOutEnabled);
        // Looks for a shown image item whose source ends in the logo's file name, so it doesn't
        // depend on an object name or on the path the resource is loaded from.
        const bool logoShown = f.ui->find([](QQuickItem *item) {
            return item->inherits("QQuickImage") && item->property("source").toString().endsWith("kavira.svg");
        }) != nullptr;
        QCOMPARE(logoShown, logo);
        // The usage bar belongs to the signed-in phases.
        QCOMPARE(f.ui->named("usage_voice_minutes") != nullptr, phase != "login" && phase != "password");
    }

    void statusLineColours_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::addColumn<bool>("held");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("green");

        QTest::newRow("ready") << "ready" << false << "Çağrı bekleniyor" << true;
        QTest::newRow("offline") << "offline" << false << "Bağlantı yenileniyor" << false;
        // The held state wins over the phase: the call is still "active", but the line reads
        // "Beklemede" and isn't green.
        QTest::newRow("active, held") << "active" << true << "Beklemede" << false;
    }

    void statusLineColours()
    {
        QFETCH(QString, phase);
        QFETCH(bool, held);
        QFETCH(QString, text);
        QFETCH(bool, green);

        Screens f;
        QVERIFY(f.signedInOn(phase));
        f.phone->setHeld(held);
        f.phone->setExtension("201", "Satış");
        QTRY_VERIFY(f.ui->named("status"));
        QQuickItem *status = f.ui->named("status");
        QTRY_COMPARE(status->property("text").toString(), text);
        const QColor colour = status->property("color").value<QColor>();
        // Any clearly green tone counts, with green above 100 and red below 100 on the scale to
        // 255, so a slightly different shade in the theme doesn't break the test.
        QCOMPARE(colour.green() > 100 && colour.red() < 100, green);
        QVERIFY(f.ui->shows("201 · Satış"));
        // The icon changes together with the colour, so the state can also be told without seeing
        // colours: a check mark for the green line, a telephone for the others.
        QVERIFY(f.ui->find([&](QQuickItem *item) {
            return item->property("glyph").toString() == (green ? "check-circle" : "phone");
        }));
        // The hold button tells the same state.
        if (held)
            QVERIFY(f.ui->button("Geri al"));
    }

    void usageBarAndTiles()
    {
        Screens f;
        QVERIFY(f.signedInOn("ready"));
        // Before anything is known: dashes, both tiles usable, the same caption twice.
        f.phone->setUsage({});
        QTRY_COMPARE(f.ui->named("usage_voice_minutes")->property("text").toString(), QString("— dk"));
        QCOMPARE(f.ui->named("usage_sms_units")->property("text").toString(), QString("—"));
        QCOMPARE(f.ui->named("usage_credit_tl")->property("text").toString(), QString("— TL"));
        // One caption under each of the two tiles. Unknown usage doesn't lock them: a tile is
        // disabled only when the panel says so.
        QCOMPARE(f.ui->texts().count("Bakiye bilgisi alınamadı."), 2);
        QVERIFY(f.ui->named("callTile")->isEnabled());

        // Three kinds of value at once: numbers that are shown, a text where a number belongs,
        // which is treated as unknown and shown as a dash, and a voice record that forbids calls
        // and gives the reason.
        f.phone->setUsage({{"voice_minutes", 120}, {"credit_tl", 12.5}, {"sms_units", "çok"},
                           {"voice", QVariantMap{{"enabled", false}, {"reason", "Dakika paketiniz bitti."}}},
                           {"sms", QVariantMap{{"enabled", true}}}});
        f.phone->setCaller("05321234567");
        QTRY_COMPARE(f.ui->named("usage_voice_minutes")->property("text").toString(), QString("120 dk"));
        QCOMPARE(f.ui->named("usage_sms_units")->property("text").toString(), QString("—"));
        QCOMPARE(f.ui->named("usage_credit_tl")->property("text").toString(), QString("12.5 TL"));
        QQuickItem *callTile = f.ui->named("callTile");
        QVERIFY(!callTile->isEnabled());
        QCOMPARE(callTile->opacity(), 0.4);
        QVERIFY(f.ui->shows("Dakika paketiniz bitti."));
        // Calling back uses the same minutes as the tile, so it is locked together with it, while
        // SMS has a record of its own and stays usable.
        QVERIFY(!f.ui->button("Geri ara")->isEnabled());
        QVERIFY(f.ui->named("smsTile")->isEnabled());
        QCOMPARE(f.ui->named("smsTile")->opacity(), 1.0);
        f.ui->click(callTile);
        QCOMPARE(f.viewField("sheet").toString(), QString());

        // The refresh button asks the panel again, every time it is tapped.
        f.panel.clearRequests();
        // This usage says nothing about voice. The earlier ban must go with the old record, so the
        // call tile is usable again once the 90 minutes have arrived.
        f.panel.enqueue("operator_usage", TestPanel::json({{"success", true}, {"usage", QJsonObject{{"voice_minutes", 90}}}}));
        f.ui->click(f.ui->named("refreshUsage"));
        QTRY_COMPARE(f.ui->named("usage_voice_minutes")->property("text").toString(), QString("90 dk"));
        QVERIFY(f.ui->named("callTile")->isEnabled());
        QCOMPARE(f.panel.actions(), QStringList{"operator_usage"});
    }

    void callBackFillsTheCallSheet()
    {
        Screens f;
        QVERIFY(f.signedInOn("ready"));
        f.phone->setCaller("05321234567");
        QTRY_VERIFY(f.ui->button("Geri ara"));
        QVERIFY(f.ui->shows("0532 123 45 67")); // grouped for reading; the sheet gets the digits
        QVERIFY(f.ui->click("Geri ara"));
        QTRY_VERIFY(f.ui->named("sheetTitle"));
        QCOMPARE(f.ui->named("sheetTitle")->property("text").toString(), QString("Arama"));
        QTRY_VERIFY(f.ui->named("recipient"));
        QCOMPARE(f.ui->named("recipient")->property("text").toString(), QString("05321234567"));
        QVERIFY(f.ui->button("Ara")->isEnabled());

        // Escape closes the sheet as "Kapat" does; a closed sheet is not
        // kept, hidden, in the window.
        QTest::keyClick(f.ui->window(), Qt::Key_Escape);
        QTRY_COMPARE(f.viewField("sheet").toString(), QString());
        QTRY_VERIFY(!f.ui->named("sheetTitle"));
        // Unlike named(), which looks at what is on show, findChild() searches the whole object
        // tree of the window. It would also find a field that was only hidden, so this proves that
        // the sheet was destroyed.
        QTRY_VERIFY(!f.ui->window()->findChild<QObject *>(QStringLiteral("recipient")));

        // The call tile starts from an empty number; "Ara" waits for one character.
        f.ui->click(f.ui->named("callTile"));
        QTRY_VERIFY(f.ui->named("recipient"));
        QCOMPARE(f.ui->named("recipient")->property("text").toString(), QString());
        QQuickItem *call = f.ui->button("Ara");
        QVERIFY(!call->isEnabled());
        f.ui->type(f.ui->named("recipient"), " ");
        // A single space is enough. The button only asks for a text that isn't empty and leaves it
        // to the controller to judge the number.
        QVERIFY(call->isEnabled());
        QVERIFY(f.ui->click("Kapat"));
        QTRY_COMPARE(f.viewField("sheet").toString(), QString());
    }

    // The ready screen lists the recent calls, marks and counts the missed
    // ones; a row fills the call sheet with its number, never dialling.
    void recentCallsOnTheReadyScreen()
    {
        Screens f;
        QVERIFY(f.signedInOn("ready"));
        CallHistory *history = f.phone->history();
        QVERIFY(history->isOpen());
        QTRY_VERIFY(f.ui->shows("Henüz çağrı yok"));
        // With an empty history there is nothing to clear, so the button isn't offered.
        QVERIFY(!f.ui->button("Geçmişi temizle"));

        CallRecord answered;
        answered.number = "05321234567";
        answered.customer = "Ayşe Yılmaz";
        answered.started = QDateTime::currentDateTimeUtc();
        answered.durationSeconds = 75;
        answered.ending = CallRecord::Ending::Answered;
        history->add(answered);
        // Copied from the answered record, so both have the same start time and differ in number,
        // name, duration and ending. The name is cleared so that the row has to fall back to the
        // number.
        CallRecord missed = answered;
        missed.number = "0555 987 65 43";
        missed.customer.clear();
        missed.durationSeconds = 0;
        missed.ending = CallRecord::Ending::Missed;
        history->add(missed);

        QTRY_VERIFY(f.ui->shows("0555 987 65 43"));
        QVERIFY(f.ui->shows("Ayşe Yılmaz"));
        // The 75 seconds of the answered call are shown as minutes and seconds: one minute and
        // fifteen seconds give "01:15".
        QVERIFY(f.ui->shows("Gelen · 01:15"));
        QVERIFY(f.ui->shows("Cevapsız"));
        QCOMPARE(f.ui->named("recentTitle")->property("text").toString(), QString("Son çağrılar · 1 cevapsız"));
        // Each row reads as one sentence to a screen reader.
        QQuickItem *row = f.ui->find([](QQuickItem *item) {
            return item->inherits("QQuickItemDelegate") && item->property("number").toString() == "0555 987 65 43";
        });
        QVERIFY(row);
        // Only the beginning is compared, because the rest of the sentence depends on when the
        // test runs.
        QVERIFY2(row->property("spoken").toString().startsWith("0555 987 65 43, Cevapsız, "),
                 qPrintable(row->property("spoken").toString()));

        f.ui->click(row);
        QTRY_VERIFY(f.ui->named("recipient"));
        QCOMPARE(f.ui->named("recipient")->property("text").toString(), QString("0555 987 65 43"));
        // Placing a call would ask the panel for outbound credentials. None were asked for, so the
        // row has only filled in the number.
        QVERIFY(f.panel.requests("outbound_credentials").isEmpty());
        QTest::keyClick(f.ui->window(), Qt::Key_Escape);
        QTRY_COMPARE(f.viewField("sheet").toString(), QString());

        QVERIFY(f.ui->click("Geçmişi temizle"));
        QTRY_VERIFY(f.ui->shows("Henüz çağrı yok"));
        // The records are gone from the controller's history as well as from the list on the
        // screen.
        QCOMPARE(history->rowCount(), 0);
        QCOMPARE(f.ui->named("recentTitle")->property("text").toString(), QString("Son çağrılar"));
    }

    void smsIsSentUnderTheChosenSender()
    {
        Screens f;
        QVERIFY(f.signedInOn("ready"));
        // The sheet opens only after the panel has named the senders, so this reply must be
        // waiting before the tile is clicked.
        f.panel.enqueue("sms_metadata", TestPanel::json({{"success", true},
                                                         {"senders", QJsonArray{"ORNEKLOJ", "ORNEK DESTEK"}},
                                                         {"default_sender", "ORNEKLOJ"}}));
        f.ui->click(f.ui->named("smsTile"));
        QTRY_VERIFY(f.ui->named("smsText"));
        QCOMPARE(f.ui->named("sheetTitle")->property("text").toString(), QString("SMS"));
        QCOMPARE(f.ui->named("smsCounter")->property("text").toString(), QString("0/1000"));
        QQuickItem *send = f.ui->button("Gönder");
        QVERIFY(!send->isEnabled());

        // The inner combo box is looked up through its wrapper, as with the audio pickers, because
        // "picker" is a name that several controls use.
        QQuickItem *senders = f.ui->named("senderPicker")->findChild<QQuickItem *>("picker");
        QCOMPARE(comboLabels(senders), QStringList({"ORNEKLOJ", "ORNEK DESTEK"}));
        QCOMPARE(senders->property("displayText").toString(), QString("ORNEKLOJ"));
        senders->forceActiveFocus();
        QTest::keyClick(f.ui->window(), Qt::Key_Down);
        // The controller has the choice at once, before anything is sent.
        QCOMPARE(f.phone->selectedSender(), QString("ORNEK DESTEK"));

        f.ui->type(f.ui->named("recipient"), "0532 123 45 67");
        f.ui->type(f.ui->named("smsText"), "Merhaba");
        QCOMPARE(f.ui->named("smsCounter")->property("text").toString(), QString("7/1000"));
        // A recipient and a text are both there now; with neither the button was disabled.
        QVERIFY(send->isEnabled());
        f.panel.enqueue("sms_send", TestPanel::json({{"success", true}}));
        f.ui->click(send);
        QTRY_COMPARE(f.viewField("sheet").toString(), QString());
        const auto sent = f.panel.requests("sms_send");
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.first().field("sender"), QString("ORNEK DESTEK"));
        QCOMPARE(sent.first().field("message"), QString("Merhaba"));
        // The sent text is dropped from the view, not just hidden with the sheet, so the next
        // message can't start with it.
        QCOMPARE(f.viewField("smsText").toString(), QString());
        QTRY_COMPARE(f.ui->named("message")->property("text").toString(), QString("SMS gönderildi."));

        // Reopened: empty number and text.
        f.panel.enqueue("sms_metadata", TestPanel::json({{"success", true}, {"senders", QJsonArray{"ORNEKLOJ"}}}));
        f.ui->click(f.ui->named("smsTile"));
        QTRY_VERIFY(f.ui->named("smsText"));
        QCOMPARE(f.ui->named("recipient")->property("text").toString(), QString());
        QCOMPARE(f.ui->named("smsText")->property("text").toString(), QString());
    }

    void failedSendKeepsTheForm()
    {
        Screens f;
        QVERIFY(f.signedInOn("ready"));
        f.panel.enqueue("sms_metadata", TestPanel::json({{"success", true}, {"senders", QJsonArray{"ORNEKLOJ"}}}));
        f.ui->click(f.ui->named("smsTile"));
        QTRY_VERIFY(f.ui->named("smsText"));
        f.ui->type(f.ui->named("recipient"), "05321234567");
        f.ui->type(f.ui->named("smsText"), "Deneme");
        f.panel.enqueue("sms_send", TestPanel::json({{"success", false}, {"message", "Yetersiz SMS bakiyesi."}}));
        QVERIFY(f.ui->click("Gönder"));
        // The end of the busy state means that the refusal has been dealt with. Checking the sheet
        // earlier would find it open simply because the answer was still on its way.
        QTRY_VERIFY(!f.viewField("busy").toBool());
        QCOMPARE(f.viewField("sheet").toString(), QString("sms"));
        QCOMPARE(f.viewField("smsText").toString(), QString("Deneme"));
        // Shown in the sheet and under the main view.
        QTRY_COMPARE(f.ui->texts().count("Yetersiz SMS bakiyesi."), 2);
    }

    // Without a sender nothing could be sent, so the controller's message appears in place of a
    // sheet that would lead nowhere.
    void noSendersKeepsTheSheetClosed()
    {
        Screens f;
        QVERIFY(f.signedInOn("ready"));
        f.panel.enqueue("sms_metadata", TestPanel::json({{"success", true}, {"senders", QJsonArray{}}}));
        f.ui->click(f.ui->named("smsTile"));
        QTRY_COMPARE(f.phone->message(), QString("SMS gönderici başlığı bulunamadı."));
        QTRY_VERIFY(!f.viewField("busy").toBool());
        QCOMPARE(f.viewField("sheet").toString(), QString());
    }

    void smsCounter_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("counter");
        QTest::addColumn<bool>("sendable");

        // One character to the reader but two UTF-16 units in a QString. Ten of them are 20 units
        // and must count as 10, so a counter that used the length of the string would be caught.
        const QString emoji = QString::fromUtf8("\xF0\x9F\x91\x8D");           // thumbs up
        // Three emoji tied together by two invisible joiners: eight UTF-16 units that are drawn as
        // one picture and must count as one character.
        const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
        const QString combining = QStringLiteral("e") + QChar(0x0301);        // é as two code points
        QTest::newRow("empty") << QString() << "0/1000" << false;
        QTest::newRow("exactly 1000") << QString(1000, 'a') << "1000/1000" << true;
        // One character over the limit: the text isn't cut, the counter shows 1001 and sending is
        // blocked until it is shortened.
        QTest::newRow("1001") << QString(1001, 'a') << "1001/1000" << false;
        QTest::newRow("ten emoji") << emoji.repeated(10) << "10/1000" << true;
        QTest::newRow("joined emoji family") << family << "1/1000" << true;
        QTest::newRow("combining accent") << combining.repeated(3) << "3/1000" << true;
        // Exactly at the limit by characters although the string holds 2000 units, so the limit
        // has to use the same count as the display.
        QTest::newRow("1000 emoji") << emoji.repeated(1000) << "1000/1000" << true;
    }

    void smsCounter()
    {
        QFETCH(QString, text);
        QFETCH(QString, counter);
        QFETCH(bool, sendable);

        Screens f;
        QVERIFY(f.signedInOn("ready"));
        f.panel.enqueue("sms_metadata", TestPanel::json({{"success", true}, {"senders", QJsonArray{"ORNEKLOJ"}}}));
        f.ui->click(f.ui->named("smsTile"));
        QTRY_VERIFY(f.ui->named("smsText"));
        f.ui->type(f.ui->named("recipient"), "05321234567");
        // The text is set on the view in one step, because up to a thousand characters, and emoji
        // among them, are a poor fit for single key presses. The next line checks that the field
        // follows the property.
        f.ui->view()->setProperty("smsText", text);
        QCOMPARE(f.ui->named("smsText")->property("text").toString(), text);
        QCOMPARE(f.ui->named("smsCounter")->property("text").toString(), counter);
        QCOMPARE(f.ui->button("Gönder")->isEnabled(), sendable);
    }

    // Records as a careless panel sends them.
    void pickersShowLooseRecords_data()
    {
        QTest::addColumn<QJsonArray>("extensions");
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<QString>("preselected");

        QTest::newRow("numbers") << QJsonArray{QJsonObject{{"id", 12}, {"extension_number", 201}, {"label", "A"}}}
                                 << QStringList{"201 · A"} << "12";
        // The preselection takes the first record, not the first usable one. That one has no id,
        // so the choice is empty and the start button stays disabled although the second record
        // has the id "9".
        QTest::newRow("missing keys") << QJsonArray{QJsonObject{{"extension_number", "202"}}, QJsonObject{{"id", "9"}}}
                                      << QStringList{"202 · ", " · "} << "";
        // A fraction is a number like any other and becomes "12.5". An array or an object can't be
        // shown as text and leaves its part of the label empty, without a QML warning.
        QTest::newRow("fraction and foreign types") << QJsonArray{QJsonObject{{"id", 12.5}, {"extension_number", QJsonArray{1}}, {"label", QJsonObject{}}}}
                                                    << QStringList{" · "} << "12.5";
        QTest::newRow("empty list") << QJsonArray{} << QStringList{} << "";
    }

    void pickersShowLooseRecords()
    {
        QFETCH(QJsonArray, extensions);
        QFETCH(QStringList, labels);
        QFETCH(QString, preselected);

        Screens f;
        QVERIFY(f.signedInOn("select", extensions));
        QTRY_VERIFY(f.ui->named("picker"));
        QCOMPARE(comboLabels(f.ui->named("picker")), labels);
        QCOMPARE(f.viewField("extensionID").toString(), preselected);
        // The button depends on the chosen id alone, so a row with an empty label but an id can
        // still be started.
        QCOMPARE(f.ui->button("Çağrı almaya başla")->isEnabled(), !preselected.isEmpty());
    }

    void userPickerLabelsAndValues()
    {
        Screens f;
        f.panel.enqueue("session", signedOut());
        QVERIFY(f.show());
        QVERIFY(f.reaches("login"));
        // The three users cover a name that is a number, the same id once as a number and once as
        // a text, and a missing id. The name 42 isn't a text, so that row shows the general word
        // "Kullanıcı" instead.
        f.panel.enqueue("lookup", TestPanel::json({{"success", true},
                                                   {"users", QJsonArray{QJsonObject{{"id", 7}, {"name", 42}},
                                                                        QJsonObject{{"id", "7"}, {"name", "Ayşe"}},
                                                                        QJsonObject{{"name", "Kimliksiz"}}}}}));
        QVERIFY(f.ui->click("Devam"));
        QVERIFY(f.reaches("password"));
        QTRY_VERIFY(f.ui->named("picker"));
        QQuickItem *users = f.ui->named("picker");
        QCOMPARE(comboLabels(users), QStringList({"Kullanıcı", "Ayşe", "Kimliksiz"}));
        QCOMPARE(f.viewField("userID").toString(), QString("7"));
        // The number 7 and the text "7" are the same value.
        QCOMPARE(users->property("currentIndex").toInt(), 0);
        // "Devam" was clicked without typing anything: an empty number isn't held back by the form
        // but goes to the panel, which decides.
        QCOMPARE(f.panel.requests("lookup").first().field("phone"), QString());
    }

    // Very long texts wrap inside the narrowest window, and a message that
    // changes under an open sheet shows in both places.
    void longTextsFitTheNarrowestWindow()
    {
        Screens f;
        QVERIFY(f.smallest("Çok Uzun İsimli Uluslararası Taşımacılık Lojistik ve Depolama Sanayi Ticaret Anonim Şirketi Kadıköy Şubesi"));
        f.phone->setPhase(Phone::Phase::Ready);
        // Eighty digits without a space, which offer no word boundary to wrap at and would stretch
        // a layout that gave way to its content.
        f.phone->setCaller(QString(80, '5'));
        f.phone->setMessage(QString("Bağlantı sırasında beklenmeyen bir hata oluştu, lütfen biraz sonra yeniden deneyin. ").repeated(4));
        QTRY_VERIFY(f.ui->named("company"));
        for (const char *name : {"company", "message"}) {
            QQuickItem *item = f.ui->named(name);
            // The window is 360 wide and 40 of that are taken off, so 320 is the most a text may
            // have; the extra half pixel allows for rounding.
            QTRY_VERIFY2(item->width() <= 360 - 40 + 0.5, qPrintable(QString("%1 %2 wide in a window %3 wide").arg(name).arg(item->width()).arg(f.ui->window()->width())));
            // More than one line proves that the text was wrapped to fit and not shortened to a
            // single line.
            QVERIFY2(item->property("lineCount").toInt() > 1, name);
        }
        f.ui->click(f.ui->named("callTile"));
        QTRY_VERIFY(f.ui->named("sheetTitle"));
        f.phone->setMessage("Yeni durum");
        QTRY_COMPARE(f.ui->texts().count("Yeni durum"), 2);
        f.phone->setMessage({});
        QTRY_COMPARE(f.ui->texts().count("Yeni durum"), 0);
    }

    // At the smallest window, a long voice-menu path, a long name and a
    // message leave every control of the call in sight with its whole title,
    // and the message is brought into view.
    void callControlsStayInSight_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::addColumn<QStringList>("controls");
        QTest::newRow("ringing") << "ringing" << QStringList{"Reddet", "Cevapla"};
        QTest::newRow("active") << "active" << QStringList{"Sessiz", "Beklet", "Hoparlör", "Tuş takımı", "Kapat"};
    }

    // Loads the smallest window with long values in every place that can grow, then checks that
    // each control lies wholly inside the window and that its title isn't cut.
    void callControlsStayInSight()
    {
        QFETCH(QString, phase);
        QFETCH(QStringList, controls);

        Screens f;
        QVERIFY(f.smallest("Uluslararası Taşımacılık Lojistik ve Depolama Sanayi Ticaret A.Ş."));
        f.phone->setExtension("201", "Satış ve Kurumsal Müşteri Hizmetleri");
        f.phone->setPhase(*Phone::phaseNamed(phase));
        f.phone->setCaller("05321234567");
        f.phone->setCustomer("Zeynep Arslan Yıldırım Karadeniz Ereğlisi Şubesi");
        f.phone->setTrace(QString("Karşılama › Satış › Kurumsal müşteriler › İstanbul Avrupa Yakası › Öncelikli hat › ").repeated(2));
        // Talk time and quality exist only for an answered call. Setting them here adds their line
        // to the layout, which makes the "active" row the tighter of the two.
        if (phase == "active") {
            f.phone->setAnsweredAt(QDateTime::currentDateTimeUtc());
            f.phone->setCallQuality("fair");
        }
        f.phone->setMessage("Ses bağlantısı kurulamadı. Tekrar deneyin. Bağlantınızı denetleyip yeniden arayın.");
        QVERIFY(QQuickTest::qWaitForPolish(f.ui->window()));
        QTest::qWait(100);

        const QRectF window(QPointF(0, 0), f.ui->window()->size());
        for (const QString &title : controls) {
            QQuickItem *button = f.ui->button(title);
            QVERIFY2(button, qPrintable(title));
            const QRectF shown = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
            QVERIFY2(window.contains(shown), qPrintable(QString("%1 at %2,%3 %4x%5").arg(title).arg(shown.x()).arg(shown.y()).arg(shown.width()).arg(shown.height())));
            // The button's own text property says nothing about being cut off; only the text item
            // drawn inside it knows. It is found by its title and by being a descendant of this
            // button, as the same words may stand elsewhere.
            QQuickItem *label = f.ui->find([&](QQuickItem *item) {
                return item->inherits("QQuickText") && item->property("text").toString() == title && button->isAncestorOf(item);
            });
            QVERIFY2(label, qPrintable(title));
            QVERIFY2(!label->property("truncated").toBool(), qPrintable(title + " is cut off"));
        }
        // So are the talk time and the quality bars beside it.
        if (phase == "active") {
            for (const char *name : {"talkTime", "callQuality"}) {
                QQuickItem *item = f.ui->named(name);
                QVERIFY2(item && item->isVisible(), name);
                QVERIFY2(window.contains(item->mapRectToScene(QRectF(0, 0, item->width(), item->height()))), name);
            }
            QVERIFY(!f.ui->named("talkTime")->property("truncated").toBool());
        }
        QQuickItem *scroller = f.ui->named("scroller");
        QQuickItem *message = f.ui->named("message");
        const QRectF viewport = scroller->mapRectToScene(QRectF(0, 0, scroller->width(), scroller->height()));
        // The scrolling follows the layout with a delay, so this waits until the whole message,
        // and not just its first line, lies inside the visible part.
        QTRY_VERIFY(viewport.contains(message->mapRectToScene(QRectF(0, 0, message->width(), message->height()))));
    }

    // Tabbing into what lies below the fold scrolls it into view, and back.
    void focusIsScrolledIntoView()
    {
        Screens f;
        QVERIFY(f.smallest());
        f.phone->setPhase(Phone::Phase::Ready);
        f.phone->setCaller("05321234567");
        for (int i = 0; i < 10; ++i) {
            CallRecord record;
            record.number = QString("0532 123 45 %1").arg(10 + i);
            // Each call is a minute older than the one before, so the ten records have distinct
            // times and a settled order.
            record.started = QDateTime::currentDateTimeUtc().addSecs(-60 * i);
            record.ending = CallRecord::Ending::Answered;
            f.phone->history()->add(record);
        }
        QTRY_VERIFY(f.ui->named("recentList"));
        QQuickItem *scroller = f.ui->named("scroller");
        QVERIFY(QQuickTest::qWaitForPolish(f.ui->window()));
        // A precondition of the test: if everything fitted into the window, nothing would have to
        // scroll and the checks below would prove nothing.
        QVERIFY(scroller->property("contentHeight").toReal() > scroller->height());
        // Both rectangles are taken in window coordinates at the moment of the call, so the result
        // follows the scroll position. An item that is only partly visible doesn't count.
        auto inView = [&](QQuickItem *item) {
            const QRectF viewport = scroller->mapRectToScene(QRectF(0, 0, scroller->width(), scroller->height()));
            return viewport.contains(item->mapRectToScene(QRectF(0, 0, item->width(), item->height())));
        };
        QTRY_VERIFY(f.ui->named("callTile")->hasActiveFocus());

        QQuickItem *focused = nullptr;
        // Tabs until a row of the list has the focus. The limit of 20 keeps a focus chain that
        // never reaches the list from looping for ever; the check after the loop then fails
        // instead.
        for (int i = 0; i < 20 && !(focused && focused->inherits("QQuickItemDelegate")); ++i) {
            QTest::keyClick(f.ui->window(), Qt::Key_Tab);
            focused = f.ui->window()->activeFocusItem();
        }
        QVERIFY(focused && focused->inherits("QQuickItemDelegate"));
        // The list is one stop; its rows are walked with the arrows.
        for (int i = 0; i < 9; ++i)
            QTest::keyClick(f.ui->window(), Qt::Key_Down);
        // Nine steps down from row 0 lead to row 9, the last of the ten and the one furthest below
        // the fold.
        QQuickItem *last = f.ui->window()->activeFocusItem();
        QCOMPARE(last->property("index").toInt(), 9);
        QTRY_VERIFY(inView(last));
        QVERIFY(scroller->property("contentY").toReal() > 0);

        for (int i = 0; i < 20 && !f.ui->named("callTile")->hasActiveFocus(); ++i)
            QTest::keyClick(f.ui->window(), Qt::Key_Backtab);
        QVERIFY(f.ui->named("callTile")->hasActiveFocus());
        QTRY_VERIFY(inView(f.ui->named("callTile")));
    }

    // A dark desktop palette gives the dark look, with the status colours
    // still readable; a light one brings the light look back.
    void followsTheDesktopPalette()
    {
        Screens f;
        QVERIFY(f.signedInOn("ready"));
        f.phone->setExtension("201", "Satış");
        QTRY_VERIFY(f.ui->named("status"));
        // The palette belongs to the whole application, so the original is kept and set again at
        // the end, both to test the way back and to leave later tests the light look.
        const QPalette light = QGuiApplication::palette();
        // The lightness of the window's background from 0 to 1. The dark colour #202020 used below
        // has about 0.13, well under the limit of 0.2, and the light look must be above 0.5.
        auto shade = [&] { return f.ui->window()->color().lightnessF(); };
        auto statusColour = [&] { return f.ui->named("status")->property("color").value<QColor>(); };
        QVERIFY(shade() > 0.5);
        const QColor lightGreen = statusColour();

        QPalette dark = light;
        dark.setColor(QPalette::Window, QColor("#202020"));
        dark.setColor(QPalette::WindowText, QColor("#f0f0f0"));
        dark.setColor(QPalette::Base, QColor("#181818"));
        dark.setColor(QPalette::Text, QColor("#f0f0f0"));
        QGuiApplication::setPalette(dark);
        QTRY_VERIFY(shade() < 0.2);
        const QColor darkGreen = statusColour();
        // The green isn't kept but replaced by a brighter one, since a tone made for a white
        // background would be hard to read on a dark one.
        QVERIFY(darkGreen != lightGreen);
        QVERIFY(darkGreen.green() > 150 && darkGreen.red() < 100);
        // The text of the screens turned light with the background.
        QQuickItem *extension = f.ui->find([](QQuickItem *item) {
            return item->inherits("QQuickText") && item->property("text").toString() == "201 · Satış";
        });
        QVERIFY(extension);
        QVERIFY(extension->property("color").value<QColor>().lightnessF() > 0.8);

        QGuiApplication::setPalette(light);
        QTRY_VERIFY(shade() > 0.5);
        QCOMPARE(statusColour(), lightGreen);
    }

    // "Ara" hands the typed number to the controller; the sheet closes unless
    // the controller reports a failure.
    void callSheetDials_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::addColumn<QJsonObject>("usage");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QStringList>("sent");

        // The controller places nothing while offline and reports no failure either, so the view
        // treats the run as done and closes the sheet without a request.
        QTest::newRow("not ready: nothing placed, sheet closes")
            << "offline" << QJsonObject{} << QString() << QStringList{};
        QTest::newRow("minutes used up: sheet stays with the reason")
            << "ready" << QJsonObject{{"voice", QJsonObject{{"enabled", false}, {"reason", "Dakika paketiniz bitti."}}}}
            << "Dakika paketiniz bitti." << QStringList{"operator_usage"};
    }

    void callSheetDials()
    {
        QFETCH(QString, phase);
        QFETCH(QJsonObject, usage);
        QFETCH(QString, failure);
        QFETCH(QStringList, sent);

        Screens f;
        QVERIFY(f.signedInOn(phase));
        // Clears the usage that came with the session, so the call tile is usable at first and the
        // ban can only come from the check that "Ara" starts.
        f.phone->setUsage({});
        f.panel.clearRequests();
        f.panel.enqueue("operator_usage", TestPanel::json({{"success", true}, {"usage", usage}}));
        f.ui->click(f.ui->named("callTile"));
        QTRY_VERIFY(f.ui->named("recipient"));
        f.ui->type(f.ui->named("recipient"), "600");
        QVERIFY(f.ui->click("Ara"));
        QTRY_VERIFY(!f.viewField("busy").toBool());
        QCOMPARE(f.panel.actions(), sent);
        // Neither row gets as far as a call, so the phase must be the same as before the click.
        QCOMPARE(f.phone->phaseName(), phase);
        QCOMPARE(f.viewField("sheet").toString(), failure.isEmpty() ? QString() : QString("call"));
        // The reason shows in the sheet, under the main view and as the call tile's caption.
        if (!failure.isEmpty())
            QTRY_COMPARE(f.ui->texts().count(failure), 3);
    }
};

// Supplies main() with the application object and runs the tests of this class. The .moc file has
// to be included after the class, because Q_OBJECT stands in a .cpp file and the generated code
// needs the full definition.
QTEST_MAIN(ScreensTest)
#include "tst_screens.moc"
