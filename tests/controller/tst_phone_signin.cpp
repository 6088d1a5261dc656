/*
 * Drives the controller through sign-in, starting and stopping an extension, and SIP reports, with
 * a scripted panel in place of the real one. A test queues the panel replies it cares about before
 * the call that asks for them, runs the coroutine to its end with QCoro::waitFor, and then
 * compares the phase, the message, the settings and the requests the panel received. Tests of the
 * login form start from a bare PhoneFixture; the others use SignedIn, whose ready() returns once
 * start-up has settled. SIP reports are fed straight into handleSIPEvent, and tests that need the
 * panel to be busy hold the API lock themselves.
 */
#include "tests/controller/Layers.h"
#include "tests/controller/PhoneFixture.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QTest>

using namespace kavira;
using namespace kavira::test;

namespace {

const QString kMicrophoneText = QStringLiteral("Çağrı için Ayarlar’dan mikrofon iznini açın.");

// Answers "session" and "login" alike. The extension has an id but no number, so a number seen in
// extensionLabel() comes from the credentials reply.
TestPanel::Reply signedIn()
{
    return TestPanel::json({{"success", true}, {"authenticated", true}, {"company_id", 3}, {"company_name", "Acme"},
                            {"csrf", "tok"}, {"extensions", QJsonArray{QJsonObject{{"id", "7"}}}}});
}

// Credentials without a WebSocket address: the agent is made but never
// connects, so these tests need no SIP server.
TestPanel::Reply credentials(const QJsonObject &extra = {})
{
    QJsonObject reply{{"success", true}, {"sip_username", "201"}, {"sip_domain", "127.0.0.1"}, {"sip_password", "pw"}};
    // insert() replaces existing keys, so a value in extra wins over the one above. Without extra
    // the reply has neither extension number nor label.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        reply.insert(it.key(), it.value());
    return TestPanel::json(reply);
}

struct SignedIn : PhoneFixture {
    // Grants the microphone unless a test clears the flag. With holdMicrophone set, the question
    // stays open until answerMicrophone() is called.
    ScriptedPermissions grants;
    // begun counts the activities ever started, running those not yet ended; a restart that keeps
    // its activity leaves begun at 1.
    CountingActivity activities;

    SignedIn()
    {
        permissions = &grants;
        activity = &activities;
        // Queued in the constructor, so it is there before ready() calls start() and the
        // controller asks for its session.
        panel.enqueue("session", signedIn());
    }

    Phone &ready()
    {
        Phone &p = start();
        // Start-up ends with the usage load; wait for it so tests see only
        // their own requests.
        if (!QTest::qWaitFor([&] { return p.phaseName() == QLatin1String("select") && panel.actions().contains("operator_usage")
                                          && !api->lock().busy(); }, 10000))
            qWarning("the controller did not settle in select");
        // Returned after a timeout too: QVERIFY leaves a function without a value and can't be
        // used here, so the warning is the hint when a test's own checks then fail.
        return p;
    }
};

} // namespace

class PhoneSignInTest : public QObject
{
    Q_OBJECT

private slots:
    void lookupShowsTheCompanyAndItsUsers()
    {
        PhoneFixture f;
        f.panel.enqueue("session", TestPanel::json({{"success", true}, {"authenticated", false}}));
        Phone &phone = f.start();
        QTRY_COMPARE(phone.phaseName(), QString("login"));

        f.panel.enqueue("lookup", TestPanel::json({{"success", true}, {"company_name", "Acme"},
                                                   {"users", QJsonArray{QJsonObject{{"id", 4}, {"name", "Ayşe"}}}}}));
        QCOMPARE(failure(phone.lookup(" 0212 555 00 00")), std::nullopt);
        // The number goes to the panel as typed, leading space included; the controller does no
        // tidying of its own.
        QCOMPARE(f.panel.requests("lookup").first().field("phone"), QString(" 0212 555 00 00"));
        QCOMPARE(phone.phaseName(), QString("password"));
        QCOMPARE(phone.company(), QString("Acme"));
        QCOMPARE(phone.users().first().toMap().value("name").toString(), QString("Ayşe"));

        // A refused lookup throws its text and leaves everything as it was.
        f.panel.enqueue("lookup", TestPanel::json({{"success", false}, {"message", "Numara bulunamadı."}}));
        QCOMPARE(failure(phone.lookup("1")), QString("Numara bulunamadı."));
        QCOMPARE(phone.phaseName(), QString("password"));
        QCOMPARE(phone.company(), QString("Acme"));
        QCOMPARE(phone.users().size(), 1);
    }

    void loginAppliesTheSessionOrThrows()
    {
        PhoneFixture f;
        f.panel.enqueue("session", TestPanel::json({{"success", true}, {"authenticated", false}}));
        Phone &phone = f.start();
        QTRY_COMPARE(phone.phaseName(), QString("login"));
        // Set by hand to skip the lookup: login() needs only the user id and the password given to
        // it.
        phone.setPhase(Phone::Phase::Password);

        f.panel.enqueue("login", TestPanel::json({{"success", false}, {"message", "Şifre hatalı."}}));
        QCOMPARE(failure(phone.login("4", "yanlış")), QString("Şifre hatalı."));
        QCOMPARE(phone.phaseName(), QString("password"));

        f.panel.enqueue("login", signedIn());
        QCOMPARE(failure(phone.login("4", "doğru")), std::nullopt);
        // The refused attempt is in the list as well, so first() would give the wrong password.
        const auto sent = f.panel.requests("login").last();
        QCOMPARE(sent.field("user_id"), QString("4"));
        QCOMPARE(sent.field("password"), QString("doğru"));
        QCOMPARE(phone.phaseName(), QString("select"));
        QCOMPARE(phone.company(), QString("Acme"));
        QCOMPARE(phone.extensions().size(), 1);
    }

    // The history is the signed-in user's: it goes with the sign-out and
    // comes back with the same user's next sign-in, not with another's.
    void historyBelongsToWhoSignedIn()
    {
        PhoneFixture f;
        f.panel.enqueue("session", TestPanel::json({{"success", true}, {"authenticated", false}}));
        Phone &phone = f.start();
        QTRY_COMPARE(phone.phaseName(), QString("login"));
        // The panel's reply is the same for every user, so only the id passed to login() can tell
        // the histories apart. Waiting for the lock lets the requests that follow a login finish
        // before the test goes on.
        const auto signIn = [&](const QString &user) {
            f.panel.enqueue("login", signedIn());
            return failure(phone.login(user, "doğru")) == std::nullopt
                && QTest::qWaitFor([&] { return !f.api->lock().busy(); }, 5000);
        };
        const auto signOut = [&] {
            // The session request is the last one a sign-out makes, and it needs a reply that no
            // longer says authenticated. The requests before it get the panel's default answers.
            f.panel.enqueue("session", TestPanel::json({{"success", true}, {"csrf", "t"}}));
            QCoro::waitFor(phone.stop(true));
        };

        QVERIFY(signIn("4"));
        QCOMPARE(phone.history()->rowCount(), 0);
        // The two reports belong to one call: "ringing" opens it and "missed" closes it, which
        // leaves one record and one unseen missed call. No agent is needed, as the reports are
        // handed in directly.
        phone.handleSIPEvent("ringing", "05321234567", false);
        phone.handleSIPEvent("missed", "05321234567", false);
        QCOMPARE(phone.history()->rowCount(), 1);
        QCOMPARE(phone.history()->unseenMissed(), 1);

        signOut();
        QCOMPARE(phone.phaseName(), QString("login"));
        QCOMPARE(phone.history()->rowCount(), 0);
        QCOMPARE(phone.history()->unseenMissed(), 0);

        // Another user comes in between, so a history that was merely hidden and shown again at
        // the next sign-in would turn up here.
        QVERIFY(signIn("5"));
        QCOMPARE(phone.history()->rowCount(), 0);
        signOut();

        QVERIFY(signIn("4"));
        QCOMPARE(phone.history()->rowCount(), 1);
        QCOMPARE(phone.history()->records().first().number, QString("05321234567"));
        // The unseen mark is kept with the record: signing out and in again doesn't count as
        // having looked at it.
        QCOMPARE(phone.history()->unseenMissed(), 1);
    }

    void refusedMicrophoneStartsNothing()
    {
        SignedIn f;
        f.grants.microphone = false;
        Phone &phone = f.ready();
        // An old text is put there first, to show that the refusal replaces it.
        phone.setMessage("eski");
        QCoro::waitFor(phone.start("7"));
        QCOMPARE(phone.phaseName(), QString("select"));
        QCOMPARE(phone.message(), kMicrophoneText);
        // The microphone is asked for before the panel, so a refusal costs no request and leaves
        // no agent, activity or keepalive behind.
        QVERIFY(!f.panel.actions().contains("credentials"));
        QCOMPARE(phone.incomingAgent(), nullptr);
        QCOMPARE(f.activities.begun, 0);
        QVERIFY(!phone.keepaliveRunning());
        QVERIFY(!f.settings.boolean("ready"));
    }

    void startTakesTheExtension()
    {
        SignedIn f;
        Phone &phone = f.ready();
        // The number is a JSON number here and a string in the second start below; the label has
        // to come out right from both.
        f.panel.enqueue("credentials", credentials({{"extension_number", 201}}));
        f.phases.clear();
        QCoro::waitFor(phone.start("7"));

        QCOMPARE(f.phases, QStringList{"registering"});
        QCOMPARE(f.panel.requests("credentials").first().field("extension_id"), QString("7"));
        QCOMPARE(f.panel.requests("credentials").first().endpoint, API::consoleEndpoint);
        QVERIFY(phone.incomingAgent());
        QCOMPARE(phone.extensionID(), QString("7"));
        // Without a label in the reply the separator stays, with its trailing space: "201 · ".
        QCOMPARE(phone.extensionLabel(), QString("201 · "));
        QCOMPARE(f.settings.string("extension"), QString("7"));
        // "ready" and "extension" together are what makes the next launch start this extension by
        // itself.
        QVERIFY(f.settings.boolean("ready"));
        QVERIFY(phone.keepaliveRunning());
        QCOMPARE(f.activities.running, 1);
        QCOMPARE(f.activities.lastOptions, quint64(0x00EFFFFF));
        QCOMPARE(f.activities.lastReason, QString("Kavira gelen çağrı bağlantısı"));
        QCOMPARE(f.grants.notificationsAsked, 1);

        // A new start for the same, already made agent replaces it; the
        // activity is not begun twice.
        SIP *first = phone.incomingAgent();
        f.panel.enqueue("credentials", credentials({{"extension_number", "101"}, {"extension_label", "Satış"}}));
        QCoro::waitFor(phone.start("7"));
        QVERIFY(phone.incomingAgent() != first);
        QCOMPARE(phone.extensionLabel(), QString("101 · Satış"));
        QCOMPARE(f.activities.begun, 1);
    }

    void secondStartWhileOneRunsDoesNothing()
    {
        SignedIn f;
        Phone &phone = f.ready();
        f.panel.enqueue("credentials", credentials());
        // A QCoro task runs at once up to its first real wait. The first start has therefore
        // raised its guard before the second is called, and the second ends without asking for the
        // microphone or the credentials.
        auto first = phone.start("7");
        auto second = phone.start("8");
        QCoro::waitFor(std::move(first));
        QCoro::waitFor(std::move(second));
        QCOMPARE(f.panel.requests("credentials").size(), 1);
        QCOMPARE(phone.extensionID(), QString("7"));
        QCOMPARE(f.grants.microphoneAsked, 1);
    }

    void refusedCredentialsGoBackToSelect()
    {
        SignedIn f;
        Phone &phone = f.ready();
        f.panel.enqueue("credentials", TestPanel::json({{"success", false}, {"message", "Dahili meşgul."}}));
        QCoro::waitFor(phone.start("7"));
        // The panel's own text becomes the message, and the phase returns to "select" so that the
        // user can choose again.
        QCOMPARE(phone.phaseName(), QString("select"));
        QCOMPARE(phone.message(), QString("Dahili meşgul."));
        QCOMPARE(phone.incomingAgent(), nullptr);
        QVERIFY(!phone.keepaliveRunning());
        // The guard is down again: a later start goes through.
        f.panel.enqueue("credentials", credentials());
        QCoro::waitFor(phone.start("7"));
        QVERIFY(phone.incomingAgent());
    }

    void keepaliveFailureIsShownAndTheTimerGoesOn()
    {
        SignedIn f;
        Phone &phone = f.ready();
        f.panel.enqueue("credentials", credentials());
        QCoro::waitFor(phone.start("7"));

        // A refusal from the panel is only shown. It doesn't stop the timer, so the next tick
        // tries again.
        f.panel.enqueue("keepalive", TestPanel::json({{"success", false}, {"message", "Oturum düştü."}}));
        QCoro::waitFor(phone.sendKeepalive());
        QCOMPARE(phone.message(), QString("Oturum düştü."));
        QVERIFY(phone.keepaliveRunning());
        QCOMPARE(f.panel.requests("keepalive").first().field("extension_id"), QString("7"));

        // A good keepalive refreshes the usage.
        f.panel.enqueue("operator_usage", TestPanel::json({{"success", true}, {"usage", QJsonObject{{"sms_units", 9}}}}));
        // Only the usage is scripted; the keepalive gets the panel's default answer, which counts
        // as a good one and leads to the usage request.
        QCoro::waitFor(phone.sendKeepalive());
        QCOMPARE(phone.usage().value("sms_units").toInt(), 9);
    }

    // While one keepalive waits for the panel, further ticks add nothing to
    // the queue in front of sign-out and SMS.
    void keepalivesDoNotPileUp()
    {
        SignedIn f;
        Phone &phone = f.ready();
        f.panel.enqueue("credentials", credentials());
        QCoro::waitFor(phone.start("7"));
        f.panel.clearRequests();

        // Holding the lock keeps the first keepalive waiting in the queue, the state in which
        // further ticks must be dropped.
        QCoro::waitFor(f.api->acquire()); // the panel is busy with something else
        auto first = phone.sendKeepalive();
        auto second = phone.sendKeepalive();
        auto third = phone.sendKeepalive();
        // One waiter, not three: the second and third calls saw a keepalive under way and returned
        // without queueing.
        QCOMPARE(f.api->lock().waiting(), 1);
        f.api->release();
        QCoro::waitFor(std::move(first));
        QCoro::waitFor(std::move(second));
        QCoro::waitFor(std::move(third));
        QCOMPARE(f.panel.requests("keepalive").size(), 1);

        // Once answered, the next tick goes out again.
        QCoro::waitFor(phone.sendKeepalive());
        // Two in all, the one that waited and this one, so the mark that a keepalive is under way
        // was taken back.
        QCOMPARE(f.panel.requests("keepalive").size(), 2);
        QVERIFY(!f.api->lock().busy());
    }

    // A stop wins over a start that has not finished, however their panel
    // requests interleave: nothing keeps receiving or comes back at the next
    // launch.
    void stopWinsOverAnUnfinishedStart_data()
    {
        QTest::addColumn<QString>("order");
        QTest::addColumn<bool>("logout");
        // Three orders, each with and without signing out, make six rows. They share one test body
        // because the outcome differs only in the final phase.
        for (const bool logout : {false, true}) {
            const char *suffix = logout ? ", signing out" : "";
            QTest::addRow("stop while the microphone is asked%s", suffix) << "microphone" << logout;
            QTest::addRow("stop queued ahead of the credentials%s", suffix) << "stop first" << logout;
            QTest::addRow("credentials queued ahead of the stop%s", suffix) << "start first" << logout;
        }
    }
    void stopWinsOverAnUnfinishedStart()
    {
        QFETCH(QString, order);
        QFETCH(bool, logout);
        SignedIn f;
        Phone &phone = f.ready();
        // A default rather than a queued reply: whether the abandoned start gets as far as asking
        // depends on the row, and the start at the end of the test needs an answer in every row.
        f.panel.setDefault("credentials", credentials());

        // Declared outside the branches, so that a task begun in one of them is still there to be
        // waited for below. In the microphone rows stopping stays empty and is not waited for.
        QCoro::Task<> starting, stopping;
        if (order == "microphone") {
            // The start is held before its first panel request, and the stop runs to its end
            // meanwhile. The permission is then granted, so only the start's own check after the
            // wait can keep it from going on.
            f.grants.holdMicrophone = true;
            starting = phone.start("7");
            QCoro::waitFor(phone.stop(logout));
            f.grants.answerMicrophone();
        } else {
            // With the lock taken, neither can send anything; they line up in the order they are
            // called, and release() lets them through in that order.
            QCoro::waitFor(f.api->acquire()); // lines both up behind the lock
            if (order == "stop first") {
                stopping = phone.stop(logout);
                starting = phone.start("7");
            } else {
                starting = phone.start("7");
                stopping = phone.stop(logout);
            }
            f.api->release();
            QCoro::waitFor(std::move(stopping));
        }
        QCoro::waitFor(std::move(starting));
        // Polled, because requests made on the side may still hold the lock when both tasks have
        // ended.
        QTRY_VERIFY(!f.api->lock().busy());

        QCOMPARE(phone.phaseName(), logout ? QString("login") : QString("select"));
        QCOMPARE(phone.incomingAgent(), nullptr);
        QVERIFY(!phone.keepaliveRunning());
        QCOMPARE(f.activities.running, 0);
        QVERIFY(!f.settings.boolean("ready"));
        // Not stored even after a plain stop, because the start never got far enough to take the
        // extension. Stopping a finished start keeps it, as stopSendsItsRequestsInOrder shows.
        QCOMPARE(f.settings.contains("extension"), false);

        // The abandoned start leaves the way open for the next one.
        f.grants.holdMicrophone = false;
        // In the sign-out rows the phase is "login" at this point, and start() still goes through;
        // nothing of the earlier stop may cancel it.
        QCoro::waitFor(phone.start("7"));
        QVERIFY(phone.incomingAgent());
        QVERIFY(f.settings.boolean("ready"));
    }

    void stopSendsItsRequestsInOrder()
    {
        SignedIn f;
        Phone &phone = f.ready();
        f.panel.enqueue("credentials", credentials());
        QCoro::waitFor(phone.start("7"));
        // Leaves only the requests of the stop for the comparison of the whole list.
        f.panel.clearRequests();

        QCoro::waitFor(phone.stop(false));
        QCOMPARE(f.panel.actions(), QStringList({"voip_unregister", "release_binding"}));
        QCOMPARE(f.panel.requests("voip_unregister").first().field("client_token"), f.api->clientToken());
        QCOMPARE(f.panel.requests("release_binding").first().field("extension_id"), QString("7"));
        QCOMPARE(phone.phaseName(), QString("select"));
        QCOMPARE(phone.incomingAgent(), nullptr);
        QVERIFY(!phone.keepaliveRunning());
        QCOMPARE(f.activities.running, 0);
        QVERIFY(!f.settings.boolean("ready"));
        // The extension is remembered while "ready" is off, so the next launch knows the choice
        // but waits in "select". The company stays as well, since the user is still signed in.
        QCOMPARE(f.settings.string("extension"), QString("7"));
        QCOMPARE(phone.company(), QString("Acme"));
    }

    void stopEndsACallTheDesktopShows()
    {
        RecordingCallProvider calls; // outlives the controller, which lets go of it last
        SignedIn f;
        f.callProvider = &calls;
        Phone &phone = f.ready();
        f.panel.enqueue("credentials", credentials());
        QCoro::waitFor(phone.start("7"));
        // There is no SIP call behind this: a call id and the phase are all that stop() needs to
        // find a call to end.
        const QUuid call = QUuid::createUuid();
        phone.setCallID(call);
        phone.setPhase(Phone::Phase::Ringing);

        QCoro::waitFor(phone.stop(false));
        QCOMPARE(calls.ended.size(), 1);
        QCOMPARE(calls.ended.first().first, call);
        // The desktop is told RemoteEnded although it was the user who stopped receiving.
        QVERIFY(calls.ended.first().second == CallProvider::EndedReason::RemoteEnded);
        QVERIFY(phone.callID().isNull());
        QCOMPARE(phone.phaseName(), QString("select"));
        QCOMPARE(phone.incomingAgent(), nullptr);

        // Without a call there is nothing to report.
        QCoro::waitFor(phone.stop(false));
        QCOMPARE(calls.ended.size(), 1);
    }

    void signOutWithThePanelGoneStillEndsInLogin()
    {
        SignedIn f;
        Phone &phone = f.ready();
        f.panel.enqueue("credentials", credentials());
        QCoro::waitFor(phone.start("7"));
        // Users and usage are filled first, as the checks for empty lists below would otherwise
        // prove nothing.
        phone.setUsers({QVariantMap{{"id", "4"}}});
        phone.setUsage({{"sms_units", 3}});
        const QString tab = f.settings.string("tab").value_or(QString());
        // An empty value would make the later comparison pass even if the sign-out had wiped the
        // tab.
        QVERIFY(!tab.isEmpty());

        f.panel.stop();
        QCoro::waitFor(phone.stop(true));
        QCOMPARE(phone.phaseName(), QString("login"));
        QCOMPARE(phone.company(), QString());
        QVERIFY(phone.users().isEmpty());
        QVERIFY(phone.usage().isEmpty());
        QCOMPARE(phone.incomingAgent(), nullptr);
        QVERIFY(!f.settings.contains("extension"));
        QVERIFY(!f.settings.boolean("ready"));
        // The tab id outlives the sign-out, unlike the extension, which is removed.
        QCOMPARE(f.settings.string("tab"), tab);
        // Cookies are dropped locally, without waiting for the panel to confirm the logout.
        QVERIFY(f.api->cookies().isEmpty());
        QVERIFY(!f.api->lock().busy());
    }

    void signOutRefreshesTheSession()
    {
        SignedIn f;
        Phone &phone = f.ready();
        // Start-up has already asked for the session and the usage; without this the list below
        // would begin with those.
        f.panel.clearRequests();
        f.panel.enqueue("session", TestPanel::json({{"success", true}, {"csrf", "neu"}}));
        QCoro::waitFor(phone.stop(true));
        // The unregister and the release go out even though no extension was started here. The
        // session comes last because it brings the token for the next sign-in.
        QCOMPARE(f.panel.actions(), QStringList({"voip_unregister", "release_binding", "logout", "session"}));
        QCOMPARE(f.api->csrf(), QString("neu"));
        // The new session names no company, so the id falls from 3 back to 0.
        QCOMPARE(f.api->companyID(), 0);
    }

    // A report moves the phase only if it comes from the incoming agent and no call is on: "ready"
    // turns "registering" into "ready" but leaves "active" alone. With outgoing set, the phase
    // stays as it was in all three rows.
    void registrationEvents_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<bool>("outgoing");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("after");

        QTest::newRow("registered") << "registering" << false << "ready" << "ready";
        QTest::newRow("lost") << "ready" << false << "offline" << "offline";
        QTest::newRow("reconnecting") << "offline" << false << "registering" << "registering";
        QTest::newRow("refresh during a call") << "active" << false << "ready" << "active";
        QTest::newRow("reconnect while ringing") << "ringing" << false << "registering" << "ringing";
        QTest::newRow("lost while dialling") << "dialing" << false << "offline" << "dialing";
        QTest::newRow("lost while connecting") << "connecting" << false << "offline" << "connecting";
        QTest::newRow("outgoing agent registering") << "ready" << true << "registering" << "ready";
        QTest::newRow("outgoing agent lost") << "ready" << true << "offline" << "ready";
        QTest::newRow("outgoing agent registered") << "preparing" << true << "ready" << "preparing";
        QTest::newRow("unknown name") << "ready" << false << "progress" << "ready";
    }
    void registrationEvents()
    {
        QFETCH(QString, before);
        QFETCH(bool, outgoing);
        QFETCH(QString, name);
        QFETCH(QString, after);
        SignedIn f;
        Phone &phone = f.ready();
        // Dereferenced without a check, so "before" has to be a name that phaseNamed() knows.
        phone.setPhase(*Phone::phaseNamed(before));
        phone.handleSIPEvent(name, QString(), outgoing);
        QCOMPARE(phone.phaseName(), after);
        // Every report is recorded, whatever it did to the phase.
        QCOMPARE(f.settings.record("macLastSIPEvent").value("state").toString(), name);
    }

    void theLastEventIsRecorded()
    {
        SignedIn f;
        Phone &phone = f.ready();
        f.foreground = false;
        phone.handleSIPEvent("offline", QString(), false);
        f.settings.sync();
        // Read back through a second Settings on the same file, after sync(), to show that the
        // record reached the disk and not just the first object's memory.
        const QVariantMap record = Settings(f.settings.fileName()).record("macLastSIPEvent");
        QCOMPARE(record.size(), 3);
        QCOMPARE(record.value("state").toString(), QString("offline"));
        // The type is checked as well as the value, since the text "false" would also give false
        // from toBool().
        QCOMPARE(record.value("foreground").typeId(), QMetaType::Bool);
        QCOMPARE(record.value("foreground").toBool(), false);
        const QString at = record.value("at").toString();
        // UTC to the second, with a closing Z and no fraction.
        QVERIFY2(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$").match(at).hasMatch(), qPrintable(at));
        // qAbs allows for a difference either way; a local time written with a Z would be off by
        // the zone's offset and fail.
        QVERIFY(qAbs(QDateTime::fromString(at, Qt::ISODate).secsTo(QDateTime::currentDateTimeUtc())) < 60);
    }

    void heldAndErrorReports_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<bool>("held");
        QTest::addColumn<QString>("message");
        // The call starts out held: every detail but exactly "true" resumes it.
        QTest::newRow("held") << "held" << "true" << true << "";
        QTest::newRow("resumed") << "held" << "false" << false << "";
        QTest::newRow("letter case counts") << "held" << "True" << false << "";
        QTest::newRow("upper case") << "held" << "TRUE" << false << "";
        QTest::newRow("padded") << "held" << " true" << false << "";
        QTest::newRow("one") << "held" << "1" << false << "";
        QTest::newRow("no detail") << "held" << "" << false << "";
        // An error touches the message only: the call stays held, and its detail "x" is shown
        // unchanged.
        QTest::newRow("held stays through another report") << "error" << "x" << true << "x";
        QTest::newRow("error text shown") << "error" << "Dahili kimlik doğrulaması başarısız." << true
                                          << "Dahili kimlik doğrulaması başarısız.";
    }
    void heldAndErrorReports()
    {
        QFETCH(QString, name);
        QFETCH(QString, detail);
        QFETCH(bool, held);
        QFETCH(QString, message);
        SignedIn f;
        Phone &phone = f.ready();
        phone.setPhase(Phone::Phase::Active);
        // Holding the call first means that the rows expecting false show a real change, not just
        // the initial value.
        phone.handleSIPEvent("held", "true", false);
        QVERIFY(phone.held());
        phone.handleSIPEvent(name, detail, false);
        QCOMPARE(phone.held(), held);
        QCOMPARE(phone.message(), message);
        // Neither report ends the call: even after an error the phase is still "active".
        QCOMPARE(phone.phaseName(), QString("active"));
    }
};

// Runs with a QCoreApplication, which gives the coroutines and sockets their event loop without
// needing a display.
QTEST_GUILESS_MAIN(PhoneSignInTest)
#include "tst_phone_signin.moc"
