// Walks the real main window, at its smallest size, through every screen
// against the local exchange and saves one PNG per screen and sheet, for
// reviewers:
//   kavira-screenshots OUTPUT_DIR KAVIRA_LAB_BINARY
// KAVIRA_PANEL_HOST and KAVIRA_EXTRA_CA point at the running exchange (the
// script scripts/screenshots.sh sets them). KAVIRA_SHOTS_DARK=1 gives the
// application a dark desktop palette first; QT_SCALE_FACTOR gives 200 %.
#include "tests/app/ScreenDriver.h"

#include "app/AppShell.h"
#include "history/CallHistory.h"

#include <QDir>
#include <QGuiApplication>
#include <QPalette>
#include <QProcess>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>

#include <cstdio>

// The QML modules are linked in statically; without these references the linker could drop their
// plugins and the imports would fail at run time. The macro has to stand outside any namespace.
Q_IMPORT_QML_PLUGIN(KaviraControllerPlugin)
Q_IMPORT_QML_PLUGIN(KaviraAppPlugin)

using namespace kavira;
using namespace kavira::test;

namespace {

// The steps of the walk with a shared list of failures. A failed step is recorded rather than
// ending the program, so main decides whether later screens can still be reached.
struct Walk {
    ScreenDriver &ui;
    Phone &phone;
    QDir out;
    QStringList failures;

    // Events are processed while it waits, so the window and the call go on working. On a timeout
    // the phase and message are recorded, which shows where the application stood.
    bool waitFor(const std::function<bool()> &condition, const QString &what, int timeoutMs = 20000)
    {
        if (QTest::qWaitFor(condition, timeoutMs))
            return true;
        failures.append(QStringLiteral("timed out waiting for %1 (phase %2, message \"%3\")")
                            .arg(what, phone.phaseName(), phone.message()));
        return false;
    }
    bool phase(const QString &name) { return waitFor([&] { return phone.phaseName() == name; }, name); }
    // Waits up to 5 s for the button to be both visible and enabled, because ScreenDriver::click
    // would also press a disabled one. The final click looks the button up again instead of
    // keeping a pointer across the wait.
    bool click(const QString &text)
    {
        if (!waitFor([&] { return ui.button(text) && ui.button(text)->isEnabled(); }, "button " + text, 5000))
            return false;
        return ui.click(text);
    }
    // The ".png" ending also selects the image format. A picture that cannot be grabbed or saved
    // counts as a failure, but the walk goes on.
    void shot(const QString &name)
    {
        QTest::qWait(400); // let the last change settle on screen
        const QImage image = ui.window()->grabWindow();
        const QString file = out.filePath(name + QStringLiteral(".png"));
        if (image.isNull() || !image.save(file))
            failures.append(QStringLiteral("could not save %1").arg(file));
        else
            std::printf("%s\n", qPrintable(file));
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    setUpApplication();
    // Set before the window is created, so its first frame already uses the dark colours. An unset
    // variable reads as 0 and leaves the palette alone.
    if (qEnvironmentVariableIntValue("KAVIRA_SHOTS_DARK") == 1) {
        QPalette dark = QGuiApplication::palette();
        dark.setColor(QPalette::Window, QColor("#202124"));
        dark.setColor(QPalette::WindowText, QColor("#e8eaed"));
        dark.setColor(QPalette::Base, QColor("#17181a"));
        dark.setColor(QPalette::Text, QColor("#e8eaed"));
        dark.setColor(QPalette::Button, QColor("#2a2b2e"));
        dark.setColor(QPalette::ButtonText, QColor("#e8eaed"));
        QGuiApplication::setPalette(dark);
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: kavira-screenshots OUTPUT_DIR KAVIRA_LAB_BINARY\n");
        // Exit code 2 marks wrong usage; 1 means that the window did not come up or a step failed,
        // 0 that every step passed.
        return 2;
    }
    QDir out(QString::fromLocal8Bit(argv[1]));
    // Creates the output directory itself, with any missing parents. The result is not checked
    // here: if it fails, the saves in shot() report it.
    out.mkpath(QStringLiteral("."));
    const QString lab = QString::fromLocal8Bit(argv[2]);

    Phone &phone = Phone::shared();
    phone.recordPushTrace(QStringLiteral("application_launched"));
    ScreenDriver ui(phone, QSize(360, 560));
    if (!ui.shown())
        return 1;
    Walk walk{ui, phone, out, {}};
    // Used at every exit from here on, so failures gathered before an early return are still
    // printed.
    auto done = [&] {
        for (const QString &failure : std::as_const(walk.failures))
            std::fprintf(stderr, "screenshots: %s\n", qPrintable(failure));
        return walk.failures.isEmpty() ? 0 : 1;
    };

    // A previous run may have left the session signed in.
    walk.waitFor([&] { return phone.phaseName() != "loading"; }, "start-up");
    if (phone.phaseName() != "login") {
        // Blocks until the coroutine has finished, while events are still processed; the check for
        // "login" comes only after that.
        QCoro::waitFor(phone.stop(true));
    }
    // The walk stops where later steps depend on the phase: the next screen's fields would not be
    // there, and type() needs an item that exists.
    if (!walk.phase("login"))
        return done();
    walk.shot("01-login");

    ui.type(ui.named("phone"), QStringLiteral("0850 555 01 00"));
    walk.click("Devam");
    if (!walk.phase("password"))
        return done();
    ui.type(ui.named("password"), QStringLiteral("demo-1234"));
    walk.shot("02-password");

    walk.click("Giriş yap");
    if (!walk.phase("select"))
        return done();
    walk.shot("03-select");

    walk.click("Çağrı almaya başla");
    if (!walk.phase("ready"))
        return done();
    walk.waitFor([&] { return !phone.usage().isEmpty(); }, "usage");
    walk.shot("04-ready");

    // The lab program plays the customer and runs beside the walk. It is only started here; the
    // wait for "ringing" is what shows that its call arrived.
    QProcess caller;
    caller.start(lab, {QStringLiteral("call"), QStringLiteral("201"), QStringLiteral("--from"), QStringLiteral("05321234567")});
    if (!walk.phase("ringing"))
        return done();
    // Not fatal: when no trace arrives within 5 s the failure is noted and the screen is saved
    // without it.
    walk.waitFor([&] { return !phone.trace().isEmpty(); }, "customer lookup", 5000);
    walk.shot("05-ringing");

    walk.click("Cevapla");
    if (!walk.phase("active"))
        return done();
    walk.click("Tuş takımı");
    // The key "5" stands for the whole keypad: its button appearing shows that the sheet is open,
    // and its absence later that the sheet has gone before the next picture.
    walk.waitFor([&] { return ui.button("5") != nullptr; }, "keypad");
    walk.click("5");
    walk.shot("06-active-keypad");
    walk.click("Kapat"); // the sheet's
    walk.waitFor([&] { return ui.button("5") == nullptr; }, "keypad closed", 5000);
    walk.waitFor([&] { return !phone.callQuality().isEmpty(); }, "call quality", 15000);
    walk.shot("07-active");
    // The quality bars at the two other levels.
    const QString quality = phone.callQuality();
    // Written straight into the controller, since a local call would not reliably give these
    // levels. The measured value is put back after the two pictures.
    phone.setCallQuality(QStringLiteral("fair"));
    walk.shot("07-active-fair");
    phone.setCallQuality(QStringLiteral("poor"));
    walk.shot("07-active-poor");
    phone.setCallQuality(quality);
    // The longest the call screen gets: a deep voice-menu path and a message.
    const QString trace = phone.trace();
    // Added to the real trace, which is restored after the picture together with an empty message,
    // so the later screens do not show them.
    phone.setTrace(trace + QStringLiteral(" › Kurumsal müşteriler › İstanbul Avrupa Yakası › Öncelikli hat"));
    phone.setMessage(QStringLiteral("Ses bağlantısı zayıf. Bağlantınızı denetleyin; görüşme sürüyor."));
    walk.shot("08-active-long-path");
    phone.setTrace(trace);
    phone.clearMessage();
    // Found by object name rather than by its text. This overload takes the item itself and does
    // not check for null, so the button must be on screen.
    ui.click(ui.named("hangUp"));
    walk.phase("ready");
    // Lets the first caller exit, for at most 10 s, before the walk goes on to a second one.
    caller.waitForFinished(10000);
    walk.waitFor([&] { return ui.button("Geri ara") != nullptr; }, "call-back button", 5000);
    walk.shot("09-ready-after-call");

    // A second caller, refused; and a call missed while Kavira was away.
    CallRecord missed;
    missed.number = QStringLiteral("05059876543");
    // Three hours back: 3 * 3600 is 10800 seconds. The record goes straight into the history, with
    // no call behind it.
    missed.started = QDateTime::currentDateTimeUtc().addSecs(-3 * 3600);
    missed.ending = CallRecord::Ending::Missed;
    phone.history()->add(missed);
    QProcess second;
    second.start(lab, {QStringLiteral("call"), QStringLiteral("201"), QStringLiteral("--from"), QStringLiteral("02125550123")});
    // If the second call never rings, only the refusal is skipped; the sheets after it can still
    // be shown.
    if (walk.phase("ringing")) {
        walk.click("Reddet");
        walk.phase("ready");
    }
    second.waitForFinished(10000);
    // The three are the answered call, the record added above and the refused call. "At least"
    // allows for entries already in the history.
    walk.waitFor([&] { return phone.history()->rowCount() >= 3; }, "three calls in the history", 5000);
    walk.shot("10-recent-calls");

    walk.click("Geri ara");
    walk.waitFor([&] { return ui.named("recipient") != nullptr; }, "call sheet");
    walk.shot("11-call-sheet");
    walk.click("Kapat");
    // The SMS sheet has a field named "recipient" as well. Were the call sheet still visible, the
    // look-up below could find its field and type the number there.
    walk.waitFor([&] { return ui.named("recipient") == nullptr; }, "call sheet closed", 5000);

    ui.click(ui.named("smsTile"));
    walk.waitFor([&] { return ui.named("smsText") != nullptr; }, "SMS sheet");
    ui.type(ui.named("recipient"), QStringLiteral("0532 123 45 67"));
    ui.type(ui.named("smsText"), QStringLiteral("Siparişiniz yola çıktı, yarın teslim edilecek."));
    walk.shot("12-sms");
    // The sheet is closed without pressing a send button; the message is typed only for the
    // picture.
    walk.click("Kapat");
    walk.waitFor([&] { return ui.named("smsText") == nullptr; }, "SMS sheet closed", 5000);

    ui.click(ui.named("audioDevices"));
    walk.waitFor([&] { return ui.named("microphonePicker") != nullptr; }, "audio devices sheet");
    walk.shot("13-audio-devices");
    walk.click("Kapat");
    walk.waitFor([&] { return ui.named("microphonePicker") == nullptr; }, "audio devices sheet closed", 5000);

    ui.click(ui.named("signOut"));
    if (!walk.phase("login"))
        return done();
    // The field may still hold the number from the first sign-in. Ctrl+A selects it so that the
    // typed number replaces it, as type() by itself would only insert.
    ui.named("phone")->forceActiveFocus();
    QTest::keyClick(ui.window(), Qt::Key_A, Qt::ControlModifier);
    ui.type(ui.named("phone"), QStringLiteral("0212 000 00 00"));
    walk.click("Devam");
    // Here a message is the wanted outcome: the walk expects this number to be turned down, and a
    // timeout without any message counts as a failure.
    walk.waitFor([&] { return !phone.message().isEmpty(); }, "lookup failure");
    walk.shot("14-failure");
    return done();
}
