// Pushes in the controller: the push service is a recording stand-in, the
// panel the test panel, the call interface a recording one, and the receiving
// agent talks to a WebSocket peer on 127.0.0.1.
#include "tests/controller/Layers.h"
#include "tests/controller/PhoneFixture.h"
#include "tests/controller/PeerFrames.h"

#include <QJsonArray>
#include <QTest>

using namespace kavira;
using namespace kavira::test;
using namespace std::chrono_literals;

namespace {

using Reason = CallProvider::EndedReason;
using Ended = QList<QPair<QUuid, Reason>>;

// Upper case on purpose: the panel gets the text back exactly as it sent it.
const QString kCall = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF");
// A second identifier, so that pendingCallAtStartup can tell by UUID alone whether the pushed call
// or the panel's pending call won.
const QString kOtherCall = QStringLiteral("0b5f3c2e-7d41-4a8e-9c3b-2f6d8e1a4b70");

// The one extension listed has the id "7" as a string. Pushes and stored settings in these tests
// refer to it by that id, and "8" stands for an extension the account does not have.
QJsonObject signedInReply()
{
    return {{"success", true}, {"authenticated", true}, {"company_id", 3}, {"company_name", "Acme"},
            {"extensions", QJsonArray{QJsonObject{{"id", "7"}}}}};
}

// The fields are QVariants rather than strings so that a row can send a value of the wrong type:
// pushFor(42) carries call_uuid as a number, and an extension of QVariant() keeps the key but
// gives it no value.
QVariantMap pushFor(const QVariant &call, const QVariant &extension = QStringLiteral("7"),
                    const QVariant &caller = kCaller)
{
    return {{"call_uuid", call}, {"extension_id", extension}, {"caller", caller}};
}

// A PhoneFixture with recording layers in place of the desktop's. The layers are members of the
// derived struct while the controller belongs to the base, so by C++ order the layers would be
// destroyed first, leaving the controller with pointers to dead objects. The destructor therefore
// resets the controller itself. A new layer added here is covered by the same reset.
struct Push : PhoneFixture {
    ScriptedPermissions grants;
    CountingActivity activities;
    RecordingCallProvider provider;
    RecordingPushRegistry registry;

    // The pointers must be in place before start(), which copies them into the controller's
    // dependencies; setting them later would change nothing. The signed-in session default is for
    // session checks a test does not script itself, such as the one a wake-up makes after
    // start-up.
    Push()
    {
        permissions = &grants;
        activity = &activities;
        callProvider = &provider;
        pushRegistry = &registry;
        panel.setDefault("customer_lookup", TestPanel::json({{"success", true}, {"found", false}}));
        panel.setDefault("session", TestPanel::json(signedInReply()));
    }
    // The controller goes before the layers it is the delegate of.
    ~Push() { phone.reset(); }

    // Waits up to 10 seconds for the API's lock to be free. That is a moment, not a final state:
    // work queued behind it can take the lock again, which is why several tests wait a little
    // longer and check once more before they claim that nothing further was sent.
    bool settled() { return QTest::qWaitFor([&] { return !api->lock().busy(); }, 10000); }

    // The controller keeps its push trace in the settings under "macPushTrace", a list of maps.
    // Reading the stage names in stored order lets a test compare the exact path a push took,
    // including the point at which it stopped.
    QStringList stages() const
    {
        QStringList names;
        for (const QVariant &entry : settings.list("macPushTrace"))
            names.append(entry.toMap().value("stage").toString());
        return names;
    }
    // Start-up leaves stages of its own in the trace, so exact comparisons need this before the
    // push under test.
    void clearTrace() { settings.setValue("macPushTrace", QVariantList{}); }

    // Panel actions in the order sent, leaving out those of no interest here.
    QStringList actions() const
    {
        // Because call_event is taken out here, checks about call events have to look at
        // panel.actions() or panel.requests() directly.
        QStringList names = panel.actions();
        names.removeAll("operator_usage");
        names.removeAll("customer_lookup");
        names.removeAll("call_event");
        return names;
    }

    // The session reply is queued before start(), since start-up asks for it. Reaching "select" is
    // not enough to go on: the operator_usage request has to be recorded and the lock free as
    // well, or a late request could land in a record the test has just cleared. A timeout gives a
    // warning and still returns the controller, so the failure shows in the test's own checks.
    Phone &signIn()
    {
        panel.enqueue("session", TestPanel::json(signedInReply()));
        Phone &p = start();
        if (!QTest::qWaitFor([&] { return p.phaseName() == QLatin1String("select") && panel.actions().contains("operator_usage")
                                          && settled(); }, 10000))
            qWarning("the controller did not settle in select");
        return p;
    }

    // Queues one credentials reply, whose websocket_url leads the agent to the peer. Call it
    // before the step that starts the agent, as the panel is asked for credentials during that
    // start.
    void handOut(SipPeer &peer)
    {
        panel.enqueue("credentials", TestPanel::json({{"success", true}, {"sip_username", "201"},
                                                      {"sip_domain", "127.0.0.1"}, {"sip_password", "pw"},
                                                      {"websocket_url", peer.url()}, {"extension_number", "201"}}));
    }

    // The peer accepts the agent's REGISTER; whether the phase got to `phase`.
    bool registers(SipPeer &peer, const QString &phase = QStringLiteral("ready"))
    {
        // Frames ahead of the REGISTER are skipped, and an empty result means that none was found.
        const QString reg = frameStarting(peer, "REGISTER");
        if (reg.isEmpty())
            return false;
        // The answer is built from the received frame so that it matches the agent's request. It
        // accepts at once, without a challenge.
        peer.send(SipPeer::reply(reg, 200, QStringLiteral("OK")));
        // The agent pointer is tested first because there may be no agent yet. The expected phase
        // is a parameter because registering does not lead to "ready" when a pushed call is
        // already ringing. The final wait lets the panel requests set off by the registration
        // finish.
        return QTest::qWaitFor([&] { return phone->incomingAgent() && phone->incomingAgent()->isRegistered()
                                            && phone->phaseName() == phase; }, 10000)
            && settled();
    }

    // Signed in and receiving on extension 7 through the peer; the panel's
    // record and the trace start empty from here.
    bool receiving(SipPeer &peer)
    {
        // The order matters: credentials are queued, the start returns while the registration is
        // still open, and registers() then answers the first REGISTER by hand. The peer answers by
        // itself only from then on, so registersAnswered counts just the later ones. Clearing the
        // record and the trace comes last, after registers() has waited for the requests of the
        // start.
        Phone &p = signIn();
        handOut(peer);
        QCoro::waitFor(p.start("7"));
        const bool ready = registers(peer);
        // A wake-up proves the connection with a REGISTER of its own.
        peer.answerRegisters = true;
        panel.clearRequests();
        clearTrace();
        return ready;
    }

    // The pushed call rings, announced, with its wake-up acknowledged.
    bool woken()
    {
        // The acknowledgement and the poll timer are separate steps and can come in either order,
        // so both are awaited before the lock is checked.
        return QTest::qWaitFor([&] { return stages().contains("ready_acknowledged") && phone->wakeTimer().isActive(); },
                               10000)
            && settled();
    }
};

} // namespace

// Drives the controller from both ends: pushes enter through the registry, INVITEs through the
// peer, and the outcome is read from the phase, the trace, the panel's requests and the recorded
// call interface. Tests that use a peer declare it before the fixture, so it is destroyed after
// the controller whose agent is connected to it. Where a real answer would need a media exchange,
// handleSIPEvent() sets the state directly.
class PhonePushTest : public QObject
{
    Q_OBJECT

private slots:
    // A token that comes before any extension is kept; the agent's
    // registration sends it.
    void tokenIsRegisteredOnceTheAgentIsReady()
    {
        SipPeer peer;
        Push f;
        // Has to be set before signIn(), because the registry hands the token out from within
        // requestCallPushes(). The bytes 0a ff 00 must become "0aff00": a leading zero digit and a
        // final zero byte show whether the conversion drops either.
        f.registry.tokenOnRequest = QByteArray::fromHex("0aff00");
        Phone &phone = f.signIn();
        QCOMPARE(f.registry.delegate, static_cast<PushRegistryDelegate *>(&phone));
        QCOMPARE(f.registry.requested, 1);
        QCOMPARE(phone.pushToken(), QString("0aff00"));
        // Only the beginning is compared, as further stages may follow during start-up.
        QCOMPARE(f.stages().mid(0, 2), (QStringList{"registry_setup", "token_updated"}));
        QVERIFY(!f.panel.actions().contains("voip_register"));

        f.handOut(peer);
        QCoro::waitFor(phone.start("7"));
        QVERIFY(f.settled());
        QVERIFY(!f.panel.actions().contains("voip_register")); // not before the agent registered
        QVERIFY(f.registers(peer));

        const auto registrations = f.panel.requests("voip_register");
        QCOMPARE(registrations.size(), 1);
        const auto &sent = registrations.first();
        QCOMPARE(sent.endpoint, API::sessionEndpoint);
        QCOMPARE(sent.field("extension_id"), QString("7"));
        QCOMPARE(sent.field("client_token"), f.api->clientToken());
        QVERIFY(!f.api->clientToken().isEmpty());
        QCOMPARE(sent.field("device_token"), QString("0aff00"));
        QCOMPARE(sent.field("environment"), QString("production"));
        // No pushed call waits: the acknowledgement that follows sends nothing.
        QVERIFY(!f.panel.actions().contains("voip_ready"));
        QCOMPARE(phone.phaseName(), QString("ready"));

        // Once destroyed, the controller must no longer be the registry's delegate, or the next
        // token or push would be delivered to a dead object.
        f.phone.reset();
        QCOMPARE(f.registry.delegate, nullptr);
    }

    void registrationNeedsTokenAndReady_data()
    {
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<int>("sent");

        // 32 bytes, the same 16 twice, which gives the 64 hex digits expected of pushToken()
        // below.
        const QByteArray token = QByteArray::fromHex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
        // Once for the token, once for the agent's report.
        QTest::newRow("token and ready") << token << true << 2;
        // With no token there is nothing to send, so the agent's report alone must cause no
        // request.
        QTest::newRow("no token") << QByteArray() << true << 0;
        QTest::newRow("ready false") << token << false << 0;
    }
    void registrationNeedsTokenAndReady()
    {
        QFETCH(QByteArray, token);
        QFETCH(bool, ready);
        QFETCH(int, sent);
        SipPeer peer;
        Push f;
        QVERIFY(f.receiving(peer));
        Phone &phone = *f.phone;
        // Changed after receiving(), so in the "ready false" row the agent is still registered and
        // the stored setting alone holds the token back. The controller must therefore read the
        // setting when it is about to send, not rely on the value it had at start-up.
        f.settings.setValue("ready", ready);

        if (!token.isEmpty())
            f.registry.delegate->pushRegistryDidUpdateCredentials(token);
        // The event is fed in directly, so no second REGISTER is needed. In the first row the
        // token's arrival has already sent one request and this event sends another, which makes
        // the 2 in the table.
        phone.handleSIPEvent("ready", QString(), false); // as after a re-registration
        QVERIFY(f.settled());

        const auto registrations = f.panel.requests("voip_register");
        QCOMPARE(registrations.size(), sent);
        for (const auto &request : registrations)
            QCOMPARE(request.field("device_token"), QString::fromLatin1(token.toHex()));
        if (sent)
            QCOMPARE(phone.pushToken().size(), 64);
        // The stage belongs to the token's arrival. It is recorded even when the setting keeps the
        // token from being sent.
        QCOMPARE(f.stages().contains("token_updated"), !token.isEmpty());
    }

    // Registering the token and receiving over SIP are independent. A refusal by the panel adds
    // its text to the message, while the phase stays "ready" and the agent stays registered, so
    // INVITEs can still come in.
    void refusedRegistrationShowsThePanelsText()
    {
        SipPeer peer;
        Push f;
        QVERIFY(f.receiving(peer));
        Phone &phone = *f.phone;
        f.panel.enqueue("voip_register", TestPanel::json({{"success", false}, {"message", "Cihaz kaydı reddedildi."}}));
        f.registry.delegate->pushRegistryDidUpdateCredentials(QByteArray::fromHex("0aff00"));
        QTRY_COMPARE(phone.message(), QString("Çağrı bildirimi kaydedilemedi: Cihaz kaydı reddedildi."));
        QCOMPARE(phone.phaseName(), QString("ready"));
        QVERIFY(phone.incomingAgent()->isRegistered());
    }

    // Withdrawing needs the client token but no extension, unlike registering. The phone is in
    // "select" here with the token already held. The token must be gone as soon as the
    // invalidation returns, whatever becomes of the request that follows.
    void invalidatedTokenIsWithdrawnEvenWithoutAnExtension()
    {
        Push f;
        f.registry.tokenOnRequest = QByteArray::fromHex("0aff00");
        Phone &phone = f.signIn();
        QVERIFY(phone.extensionID().isEmpty());
        f.panel.clearRequests();

        f.registry.delegate->pushRegistryDidInvalidateToken();
        QCOMPARE(phone.pushToken(), QString());
        QVERIFY(f.settled());
        QCOMPARE(f.panel.actions(), QStringList{"voip_unregister"});
        const auto sent = f.panel.requests("voip_unregister").first();
        QCOMPARE(sent.endpoint, API::sessionEndpoint);
        QCOMPARE(sent.field("client_token"), f.api->clientToken());
    }

    // What a push brings decides whether a call is shown and woken up. The
    // agent is registered on the stored extension 7.
    void pushPayloads_data()
    {
        // The caller and woken columns describe three outcomes: an empty caller means the push is
        // refused unseen, a caller without woken means the call is shown and then dropped, and
        // both together mean it goes on ringing.
        QTest::addColumn<QVariantMap>("payload");
        QTest::addColumn<QJsonObject>("session"); // the wake-up's session reply
        QTest::addColumn<bool>("ready");
        QTest::addColumn<QString>("caller");      // empty: no call shown
        QTest::addColumn<bool>("woken");
        QTest::addColumn<QStringList>("stages");
        QTest::addColumn<QString>("message");

        const QJsonObject in = signedInReply();
        // The expected traces build on each other and show how far a push gets. An unusable
        // payload stops after 2 stages, a call that has been shown has 3, a confirmed session
        // makes 4, and a full wake-up has 6.
        const QStringList invalid{"received_modern", "invalid_payload"};
        const QStringList shown{"received_modern", "payload_parsed", "call_reported"};
        const QStringList wokenUp = shown + QStringList{"session_ok", "extension_valid", "ready_acknowledged"};

        QTest::newRow("no call_uuid") << QVariantMap{{"extension_id", "7"}, {"caller", kCaller}} << in << true
                                      << QString() << false << invalid << QString();
        QTest::newRow("call_uuid a number") << pushFor(42)
                                            << in << true << QString() << false << invalid << QString();
        QTest::newRow("call_uuid not a UUID") << pushFor(QString("arama-1")) << in << true << QString() << false << invalid
                                              << QString();
        // QUuid::fromString() accepts braces, so a check that relied on Qt's parser alone would
        // let this text through. The controller has to be stricter.
        QTest::newRow("call_uuid in braces") << pushFor(QString("{" + kCall + "}")) << in << true << QString() << false
                                             << invalid << QString();
        // This text parses without error, but to a null QUuid, which the controller uses to mean
        // that it has no call. Accepting it would show a call that callID() reports as none.
        QTest::newRow("nil call_uuid") << pushFor(QString("00000000-0000-0000-0000-000000000000")) << in << true << QString()
                                       << false << invalid << QString();

        QTest::newRow("valid") << pushFor(kCall) << in << true << kCaller << true << wokenUp << QString();
        // QUuid compares by value, so both spellings name the same call. wakeUUID() and the panel
        // must still get the text in the case it came in.
        QTest::newRow("lower-case call_uuid") << pushFor(kCall.toLower()) << in << true << kCaller << true << wokenUp
                                              << QString();
        // An unusable caller does not make the push invalid, as an unusable call_uuid does. The
        // call is shown under a placeholder name and woken up as usual.
        QTest::newRow("caller a number") << pushFor(kCall, "7", 5321234567LL) << in << true << "Bilinmeyen" << true
                                         << wokenUp << QString();
        QVariantMap noCaller = pushFor(kCall);
        noCaller.remove("caller");
        QTest::newRow("no caller") << noCaller << in << true << "Bilinmeyen" << true << wokenUp << QString();

        // These rows pass the session check and fail at the next one, so the trace ends without
        // "extension_valid". The call has been shown by then and has to be ended again.
        const QStringList checked = shown + QStringList{"session_ok"};
        QTest::newRow("another extension") << pushFor(kCall, "8") << in << true << kCaller << false << checked
                                           << QString();
        // The number 7 is not taken for the string "7"; the id must have the right type as well as
        // the right value.
        QTest::newRow("extension a number") << pushFor(kCall, 7) << in << true << kCaller << false << checked
                                            << QString();
        QTest::newRow("no extension") << pushFor(kCall, QVariant()) << in << true << kCaller << false << checked
                                      << QString();
        QTest::newRow("not receiving") << pushFor(kCall) << in << false << kCaller << false << checked << QString();
        QTest::newRow("signed out") << pushFor(kCall) << QJsonObject{{"success", true}, {"authenticated", false}}
                                    << true << kCaller << false << shown + QStringList{"session_missing"}
                                    << QString();
        // Unlike the signed-out row, where the panel gave a valid answer and no message is shown,
        // a failed check is traced as "wake_failed" and shows the panel's text.
        QTest::newRow("session fails") << pushFor(kCall)
                                       << QJsonObject{{"success", false}, {"message", "Oturum doğrulanamadı."}} << true
                                       << kCaller << false << shown + QStringList{"wake_failed"}
                                       << "Oturum doğrulanamadı.";
    }
    void pushPayloads()
    {
        QFETCH(QVariantMap, payload);
        QFETCH(QJsonObject, session);
        QFETCH(bool, ready);
        QFETCH(QString, caller);
        QFETCH(bool, woken);
        QFETCH(QStringList, stages);
        QFETCH(QString, message);
        SipPeer peer;
        Push f;
        QVERIFY(f.receiving(peer));
        Phone &phone = *f.phone;
        f.settings.setValue("ready", ready);
        // Queued after receiving(), whose sign-in used a session reply of its own. In the rows
        // with an invalid payload it is left unused, because no session check is made.
        f.panel.enqueue("session", TestPanel::json(session));
        // The system log's lines for the steps taken.
        QTest::ignoreMessage(QtInfoMsg, "Kavira VoIP received");
        // ignoreMessage() also works as a check: Qt Test fails the test when an announced message
        // does not come. The lines have to be announced before the push that causes them, and just
        // for the rows that reach that step.
        if (!caller.isEmpty())
            QTest::ignoreMessage(QtInfoMsg, "Kavira CallKit report result ok");
        if (stages.contains("session_ok"))
            QTest::ignoreMessage(QtInfoMsg, "Kavira wake authenticated 1");
        if (stages.contains("session_missing"))
            QTest::ignoreMessage(QtInfoMsg, "Kavira wake authenticated 0");
        if (woken)
            QTest::ignoreMessage(QtInfoMsg, "Kavira wake ready");

        const auto completed = f.registry.push(payload);
        QTRY_COMPARE(f.stages(), stages);
        QVERIFY(f.settled());
        QTest::qWait(50); // anything queued behind the last stage
        // The first comparison passes as soon as the list matches, so an extra stage arriving
        // later would go unseen. Comparing again after the wait catches it.
        QCOMPARE(f.stages(), stages);
        // Exactly one: the completion must run for refused and dropped pushes too, and must not
        // run a second time when the wake-up ends.
        QCOMPARE(*completed, 1);
        QCOMPARE(phone.message(), message);

        if (caller.isEmpty()) {
            // Nothing shown, nothing asked, nothing changed.
            QVERIFY(f.provider.incoming.isEmpty());
            // The payload is checked before anything is sent, so an invalid push costs the panel
            // no request.
            QVERIFY(f.panel.actions().isEmpty());
            QCOMPARE(phone.phaseName(), QString("ready"));
            QCOMPARE(phone.caller(), QString());
            QVERIFY(phone.callID().isNull());
            QVERIFY(phone.wakeUUID().isEmpty());
            return;
        }
        // The text and the parsed value are kept apart: the call interface is checked by QUuid,
        // the panel's field by the text as it was sent.
        const QString text = payload.value("call_uuid").toString();
        const QUuid call = QUuid::fromString(text);
        QCOMPARE(f.provider.incoming, (QList<QPair<QUuid, QString>>{{call, caller}}));
        QCOMPARE(phone.caller(), caller);
        QCOMPARE(f.actions().first(), QString("session"));
        // The agent was registered: none is started, but its connection is
        // proved before the panel hears it is ready.
        QVERIFY(!f.panel.actions().contains("credentials"));
        // The wake-up's REGISTER comes after the session and extension checks. A call dropped at
        // either of them must leave this count at 0.
        QCOMPARE(peer.registersAnswered, woken ? 1 : 0);
        if (woken) {
            QCOMPARE(phone.phaseName(), QString("ringing"));
            QCOMPARE(phone.direction(), QString("incoming"));
            QCOMPARE(phone.callID(), call);
            QCOMPARE(phone.wakeUUID(), text);
            QVERIFY(phone.ringing());
            QVERIFY(phone.wakeTimer().isActive());
            QVERIFY(f.provider.ended.isEmpty());
            // Polls for the call's state may follow, so just the first two actions have a fixed
            // place.
            QCOMPARE(f.actions().mid(0, 2), (QStringList{"session", "voip_ready"}));
            const auto ack = f.panel.requests("voip_ready").first();
            QCOMPARE(ack.endpoint, API::sessionEndpoint);
            QCOMPARE(ack.field("call_uuid"), text);
            QCOMPARE(ack.field("client_token"), f.api->clientToken());
            QCOMPARE(phone.company(), QString("Acme"));
        } else {
            // Dropped: the window closes, the phone waits for calls again.
            QCOMPARE(f.provider.ended, (Ended{{call, Reason::RemoteEnded}}));
            QCOMPARE(phone.phaseName(), QString("ready"));
            QVERIFY(phone.callID().isNull());
            QVERIFY(phone.wakeUUID().isEmpty());
            QVERIFY(!phone.wakeTimer().isActive());
            QVERIFY(!phone.ringing());
            QVERIFY(!f.panel.actions().contains("voip_ready"));
            // No call event: the panel knows the call better than we do.
            QVERIFY(!f.panel.actions().contains("call_event"));
        }
    }

    // The second push has the same UUID but another caller. It is recognised by the UUID: its
    // completion runs at once, the first caller stays on show, and it brings no second report to
    // the call interface and no new session check.
    void samePushTwiceOnlyCompletes()
    {
        SipPeer peer;
        Push f;
        QVERIFY(f.receiving(peer));
        Phone &phone = *f.phone;
        const auto first = f.registry.push(pushFor(kCall));
        QVERIFY(f.woken());
        f.panel.clearRequests();
        f.clearTrace();

        const auto second = f.registry.push(pushFor(kCall, "7", "başka"));
        QCOMPARE(*first, 1);
        QCOMPARE(*second, 1);
        QCOMPARE(f.stages(), (QStringList{"received_modern", "payload_parsed"}));
        QCOMPARE(f.provider.incoming.size(), 1);
        QCOMPARE(phone.caller(), kCaller);
        QVERIFY(f.settled());
        QVERIFY(!f.panel.actions().contains("session"));
    }

    void pushDuringACallIsEndedUnanswered_data()
    {
        // Both rows have a current call that a push must leave alone, once with the agent for
        // incoming calls and once with the one for outgoing calls.
        QTest::addColumn<bool>("outgoing");
        QTest::newRow("incoming call established") << false;
        QTest::newRow("own call dialling") << true;
    }
    void pushDuringACallIsEndedUnanswered()
    {
        QFETCH(bool, outgoing);
        SipPeer peer;
        Push f;
        QVERIFY(f.receiving(peer));
        Phone &phone = *f.phone;
        if (outgoing) {
            f.panel.enqueue("outbound_credentials", TestPanel::json({{"success", true}, {"sip_username", "dis-hat"},
                                                                     {"sip_domain", "127.0.0.1"}, {"sip_password", "pw"}}));
            QCOMPARE(failure(phone.dial("02125550000")), std::nullopt);
            QCOMPARE(phone.phaseName(), QString("dialing"));
        } else {
            peer.send(invite("call-1"));
            QTRY_COMPARE(phone.phaseName(), QString("ringing"));
            // Sets the established state without answering, so the test needs no media. The push
            // then meets a call in progress rather than one that rings.
            phone.handleSIPEvent("active", kCaller, false); // the caller's ACK came
        }
        const QString phase = phone.phaseName();
        const QUuid current = phone.callID();
        QVERIFY(!current.isNull());
        SIP *outgoingAgent = phone.outgoingAgent();
        // In the incoming row the INVITE's own call has been announced already, so the increase is
        // checked below and not a fixed total.
        const int shownBefore = f.provider.incoming.size();
        QVERIFY(f.settled());
        f.panel.clearRequests();
        f.clearTrace();

        // The pushed call is still announced under its own UUID and then ended as unanswered,
        // which leaves a trace of it for the user without touching the current call. This happens
        // within the push itself, as the checks below do not wait. The panel is not asked about
        // the session, since no wake-up begins.
        const auto completed = f.registry.push(pushFor(kCall, "7", "0212"));
        const QUuid pushed = QUuid::fromString(kCall);
        QCOMPARE(*completed, 1);
        QCOMPARE(f.provider.incoming.size(), shownBefore + 1);
        QCOMPARE(f.provider.incoming.last(), (QPair<QUuid, QString>{pushed, "0212"}));
        QCOMPARE(f.provider.ended, (Ended{{pushed, Reason::Unanswered}}));
        QCOMPARE(phone.phaseName(), phase);
        QCOMPARE(phone.callID(), current);
        QCOMPARE(phone.caller(), outgoing ? QString("02125550000") : kCaller);
        QCOMPARE(phone.outgoingAgent(), outgoingAgent);
        QVERIFY(phone.wakeUUID().isEmpty());
        QCOMPARE(f.stages(), (QStringList{"received_modern", "payload_parsed"}));
        QVERIFY(f.settled());
        QTest::qWait(50);
        QVERIFY(f.panel.actions().isEmpty());
    }

    // Pushes and INVITEs travel apart, so the push of a call may come after
    // its INVITE: it takes the ringing call over. A push that names another
    // number is a second call: shown as missed, never by refusing the one
    // that rings.
    void pushWhileACallRingsOverSIP_data()
    {
        QTest::addColumn<QString>("pushCaller");
        QTest::addColumn<bool>("sameCall");
        QTest::newRow("the same number") << kCaller << true;
        // 05321234567 and +905321234567 differ only in the national 0 and the country code 90.
        // Comparing the texts as they stand would take one call for two.
        QTest::newRow("the same number, international") << "+905321234567" << true;
        // A name cannot contradict the number of the ringing call, so the push is taken to belong
        // to it.
        QTest::newRow("a name, not a number") << "Destek" << true;
        QTest::newRow("another number") << "02125550000" << false;
    }

    void pushWhileACallRingsOverSIP()
    {
        QFETCH(QString, pushCaller);
        QFETCH(bool, sameCall);
        SipPeer peer;
        Push f;
        QVERIFY(f.receiving(peer));
        Phone &phone = *f.phone;
        peer.send(invite("call-1"));
        QTRY_COMPARE(phone.phaseName(), QString("ringing"));
        QTRY_VERIFY(phone.ringing());
        // Remembered because a takeover must not change it: the desktop already shows the call
        // under this UUID.
        const QUuid ringing = phone.callID();

        const auto completed = f.registry.push(pushFor(kCall, "7", pushCaller));
        QTRY_COMPARE(*completed, 1);
        QVERIFY(f.settled());
        QCOMPARE(phone.phaseName(), QString("ringing"));
        QCOMPARE(phone.callID(), ringing);
        QCOMPARE(phone.caller(), kCaller);
        QVERIFY(phone.ringing());
        QVERIFY(peer.frames.filter("SIP/2.0 486").isEmpty());
        // After a takeover the call has two identities. callID() stays the one announced for the
        // INVITE, which the call interface knows, while wakeUUID() holds the pushed one, which the
        // panel knows and which the acknowledgement needs.
        if (sameCall) {
            QCOMPARE(f.provider.incoming.size(), 1); // its one notification stays
            QVERIFY(f.provider.ended.isEmpty());
            QCOMPARE(phone.wakeUUID(), kCall);
            QCOMPARE(f.panel.requests("voip_ready").size(), 1);
            QVERIFY(f.stages().contains("call_taken_over"));
        } else {
            QCOMPARE(f.provider.incoming.size(), 2);
            QCOMPARE(f.provider.incoming.last().second, pushCaller);
            // The end must carry the UUID of the second announcement. With the first call's UUID
            // the desktop would close the window of the call that is still ringing.
            QCOMPARE(f.provider.ended, (Ended{{f.provider.incoming.last().first, Reason::Unanswered}}));
            QVERIFY(phone.wakeUUID().isEmpty());
            QVERIFY(!f.panel.actions().contains("voip_ready"));
        }
        // The ringing INVITE is still there to refuse.
        f.phone->hangUp();
        // frameStarting() passes over earlier frames such as provisional answers. That a 486 can
        // still be sent shows the push did not use up or replace the INVITE.
        QVERIFY(!frameStarting(peer, "SIP/2.0 486").isEmpty());
        QTRY_COMPARE(phone.phaseName(), QString("ready"));
    }

    // The wake-up polls the call's state until the call is settled.
    void pollingEndsOnlyARingingCall_data()
    {
        // The same "ended" status must reset a ringing call and leave an answered one alone: once
        // the call is up, SIP decides when it ends, not the panel's state.
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<bool>("reset");
        QTest::newRow("ended while ringing") << "ended" << false << true;
        QTest::newRow("ended while answered") << "ended" << true << false;
        QTest::newRow("still ringing") << "ringing" << false << false;
    }
    void pollingEndsOnlyARingingCall()
    {
        QFETCH(QString, status);
        QFETCH(bool, answered);
        QFETCH(bool, reset);
        SipPeer peer;
        Push f;
        // Set before receiving(), because start() copies the interval into the controller. With
        // the default of 2 seconds the repeated polls below would take far longer.
        f.wakePollInterval = 100ms;
        QVERIFY(f.receiving(peer));
        Phone &phone = *f.phone;
        f.registry.push(pushFor(kCall));
        const QUuid pushed = QUuid::fromString(kCall);
        QVERIFY(f.woken());
        QTRY_VERIFY(f.panel.requests("voip_state").size() >= 3); // it repeats
        for (const auto &poll : f.panel.requests("voip_state")) {
            QCOMPARE(poll.field("call_uuid"), kCall);
            QCOMPARE(poll.field("client_token"), f.api->clientToken());
        }

        // The INVITE comes: not announced again, the pushed caller stays.
        peer.send(invite("call-1"));
        // The phase has been "ringing" since the push, so it cannot show that the INVITE arrived.
        // The agent has to be asked.
        QTRY_COMPARE(phone.incomingAgent()->hasInvite(), true);
        QCOMPARE(phone.phaseName(), QString("ringing"));
        QCOMPARE(f.provider.incoming.size(), 1);
        if (answered)
            phone.handleSIPEvent("active", kCaller, false);
        const QString phase = phone.phaseName();

        // A default rather than a queued reply, because several polls follow and they must get the
        // same status.
        f.panel.setDefault("voip_state", TestPanel::json({{"success", true}, {"status", status}}));
        const int polls = f.panel.requests("voip_state").size();
        if (reset)
            QTRY_VERIFY(phone.wakeUUID().isEmpty());
        else
            QTRY_VERIFY(f.panel.requests("voip_state").size() >= polls + 2);
        // In the rows without a reset, two further polls have been seen by now, so the unchanged
        // phase is judged after the new status was served and not before.
        QVERIFY(f.settled());
        if (reset) {
            // Polling stops with the call.
            const int last = f.panel.requests("voip_state").size();
            // Three poll intervals of 100 ms: a timer still running would have added requests by
            // then.
            QTest::qWait(300);
            QCOMPARE(f.panel.requests("voip_state").size(), last);
            QCOMPARE(phone.phaseName(), QString("ready"));
            QCOMPARE(f.provider.ended, (Ended{{pushed, Reason::RemoteEnded}}));
            QVERIFY(phone.callID().isNull());
            QVERIFY(phone.wakeUUID().isEmpty());
            QVERIFY(!phone.wakeTimer().isActive());
            QVERIFY(!phone.ringing());
            QCOMPARE(phone.caller(), kCaller);
            // The INVITE had arrived before the panel reported the end, so resetting the call must
            // also refuse it. Otherwise the caller's side would go on waiting for an answer.
            QVERIFY(frameStarting(peer, "SIP/2.0 486").contains("Call-ID: call-1"));
        } else {
            QCOMPARE(phone.phaseName(), phase);
            QCOMPARE(phone.callID(), pushed);
            QVERIFY(f.provider.ended.isEmpty());
            QVERIFY(phone.wakeTimer().isActive());
        }
    }

    // A call that ended before its INVITE came leaves the agent idle: the
    // panel hears of no end for the call before it.
    void droppedPushReportsNoCallEvent()
    {
        // A first call over SIP is rung and refused, so the agent has a past call behind it. When
        // the pushed call is then dropped before an INVITE, an end reported for that earlier call
        // would show up as a third call event.
        SipPeer peer;
        Push f;
        f.wakePollInterval = 100ms;
        QVERIFY(f.receiving(peer));
        Phone &phone = *f.phone;
        peer.send(invite("call-0"));
        QTRY_COMPARE(phone.phaseName(), QString("ringing"));
        phone.hangUp();
        QTRY_COMPARE(phone.phaseName(), QString("ready"));
        QVERIFY(f.settled());
        const int events = f.panel.requests("call_event").size();
        QCOMPARE(events, 2); // ringing, rejected

        // Set before the push, so that the first poll already finds the call ended and no INVITE
        // is involved.
        f.panel.setDefault("voip_state", TestPanel::json({{"success", true}, {"status", "ended"}}));
        f.registry.push(pushFor(kCall));
        QTRY_VERIFY(phone.wakeUUID().isEmpty());
        QCOMPARE(phone.phaseName(), QString("ready"));
        QVERIFY(f.settled());
        QTest::qWait(100);
        QCOMPARE(f.panel.requests("call_event").size(), events);
        // The last entry is compared because the refused call-0 may have left an end of its own in
        // the list.
        QCOMPARE(f.provider.ended.last(), (QPair<QUuid, Reason>{QUuid::fromString(kCall), Reason::RemoteEnded}));
    }

    // A wake-up whose start fails leaves nothing ringing: no INVITE can come.
    void wakeWhoseStartFailsStopsTheCall()
    {
        Push f;
        Phone &phone = f.signIn();
        // Stored after sign-in, so start-up itself left the phone in "select" with no agent. The
        // wake-up is then the one that has to start extension 7, and the queued refusal meets that
        // start.
        f.settings.setValue("ready", true);
        f.settings.setValue("extension", "7");
        f.panel.enqueue("credentials", TestPanel::json({{"success", false}, {"message", "Dahili bulunamadı."}}));
        f.registry.push(pushFor(kCall));
        // Checked without waiting: the call rings from the push on, before the panel has answered.
        // The failure that follows therefore has a ringing call to stop.
        QCOMPARE(phone.phaseName(), QString("ringing"));
        QTRY_VERIFY(f.stages().contains("start_failed"));
        QVERIFY(f.settled());
        // It goes back to "select" and not to "ready", because no agent is registered that could
        // receive calls.
        QCOMPARE(phone.phaseName(), QString("select"));
        QCOMPARE(phone.message(), QString("Dahili bulunamadı."));
        QVERIFY(!phone.ringing());
        QVERIFY(!phone.wakeTimer().isActive());
        QVERIFY(phone.wakeUUID().isEmpty());
        QVERIFY(phone.callID().isNull());
        QCOMPARE(f.provider.ended, (QList<QPair<QUuid, Reason>>{{QUuid::fromString(kCall), Reason::RemoteEnded}}));
        QVERIFY(!f.panel.actions().contains("voip_ready"));
    }

    // "Reddet" on a pushed call whose INVITE has not come is kept: the
    // INVITE is refused when it comes, without ringing again, and the panel
    // hears "rejected" once.
    void refusalBeforeTheInviteIsKept()
    {
        SipPeer peer;
        Push f;
        QVERIFY(f.receiving(peer));
        Phone &phone = *f.phone;
        f.registry.push(pushFor(kCall));
        QVERIFY(f.woken());
        const QUuid call = QUuid::fromString(kCall);
        // Calls the delegate as the desktop does when the user refuses the call in its window.
        // There is no INVITE to answer yet, so the controller has to remember the refusal.
        QVERIFY(f.provider.delegate->performEndCall(call));
        QCOMPARE(phone.phaseName(), QString("ready"));
        QVERIFY(!phone.ringing());
        QVERIFY(!phone.wakeTimer().isActive());
        // The recorded phases are emptied here so that the check below also catches a brief change
        // to "ringing", which a look at the final phase would miss.
        f.phases.clear();

        peer.send(invite(QStringLiteral("call-1")));
        QVERIFY(!frameStarting(peer, QStringLiteral("SIP/2.0 486 ")).isEmpty());
        QVERIFY(f.settled());
        QTest::qWait(100);
        QCOMPARE(phone.phaseName(), QString("ready"));
        QVERIFY(!f.phases.contains("ringing"));
        QVERIFY(!phone.ringing());
        QCOMPARE(f.provider.incoming.size(), 1);
        QStringList events;
        for (const auto &request : f.panel.requests("call_event"))
            events << request.field("event");
        // The whole list is compared, so a second "rejected" sent when the INVITE is refused would
        // fail here, and so would a "ringing".
        QCOMPARE(events, QStringList{"rejected"});
        QCOMPARE(f.panel.requests("call_event").first().field("caller_number"), kCaller);

        // The refusal was for that call only: the next one rings.
        peer.send(invite(QStringLiteral("call-2")));
        // The kept refusal has to be used up by call-1. If it stayed, later callers would be
        // refused without the user hearing them.
        QTRY_COMPARE(phone.phaseName(), QString("ringing"));
    }

    // A push that starts the application: the agent is started on the stored
    // extension, and its registration sends the token and the acknowledgement.
    void pushAtLaunchStartsTheStoredExtension()
    {
        SipPeer peer;
        Push f;
        f.wakePollInterval = 100ms;
        f.registry.tokenOnRequest = QByteArray::fromHex("0aff00");
        // The settings and the credentials reply must be there before start(), because start-up
        // begins receiving on the stored extension by itself.
        f.settings.setValue("ready", true);
        f.settings.setValue("extension", "7");
        f.handOut(peer);
        Phone &phone = f.start();
        // Sent straight after start(), without waiting for start-up to finish, so the wake-up and
        // the start-up run into each other.
        const auto completed = f.registry.push(pushFor(kCall));
        QCOMPARE(phone.phaseName(), QString("ringing"));

        // The phase to wait for is "ringing": the registration completes under the pushed call and
        // must not turn the phone back to "ready".
        QVERIFY(f.registers(peer, "ringing"));
        QVERIFY(f.woken());
        QTRY_VERIFY(f.panel.actions().contains("voip_state"));
        // The start under way when the wake-up asked for one returned at
        // once: polling may begin before the agent has registered.
        QStringList actions = f.actions();
        actions.removeAll("voip_state");
        // The first session check is start-up's, the second the wake-up's. Both want the agent
        // running, yet credentials are asked for once, so a single agent is started. The token and
        // the acknowledgement follow in that order.
        QCOMPARE(actions.mid(0, 5), (QStringList{"session", "session", "credentials", "voip_register", "voip_ready"}));
        QCOMPARE(f.panel.requests("voip_register").first().field("device_token"), QString("0aff00"));
        QCOMPARE(f.panel.requests("voip_ready").first().field("call_uuid"), kCall);
        QCOMPARE(f.panel.requests("credentials").size(), 1);
        // Start-up must not overwrite the call's phase on its way. The list would otherwise also
        // hold phases such as "registering" or "ready".
        QCOMPARE(f.phases, QStringList{"ringing"});
        QCOMPARE(*completed, 1);
        QCOMPARE(f.stages(), (QStringList{"registry_setup", "token_updated", "received_modern", "payload_parsed",
                                          "call_reported", "session_ok", "extension_valid", "ready_acknowledged"}));
    }

    // Dropped while nobody is signed in, the phone shows the sign-in, not a
    // phone waiting for calls.
    void pushAtLaunchWhileSignedOutEndsAtSignIn()
    {
        Push f;
        f.settings.setValue("ready", true);
        f.settings.setValue("extension", "7");
        // Replaces the signed-in default from the constructor, so that start-up's check and the
        // wake-up's check both find nobody signed in.
        f.panel.setDefault("session", TestPanel::json({{"success", true}, {"authenticated", false}}));
        Phone &phone = f.start();
        f.registry.push(pushFor(kCall));
        QTRY_VERIFY(f.stages().contains("session_missing"));
        QVERIFY(f.settled());
        QCOMPARE(phone.phaseName(), QString("login"));
        QCOMPARE(f.provider.ended, (Ended{{QUuid::fromString(kCall), Reason::RemoteEnded}}));
        QVERIFY(phone.callID().isNull());
        QVERIFY(!f.panel.actions().contains("credentials"));
    }

    // Failures on the way keep the call: it still rings and can be answered.
    void wakeGoesOnAfterAFailure_data()
    {
        // The two rows fail at different ends: the first when the call is reported to the desktop,
        // the second when the panel is told the phone is ready. Neither may take the call away
        // from the user.
        QTest::addColumn<bool>("interfaceRefuses");
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("message");
        QTest::newRow("call interface refuses") << true << "call_report_failed"
                                                << "Çağrı ekranı: Bildirim hizmeti yok.";
        QTest::newRow("panel refuses the acknowledgement")
            << false << "ready_ack_failed" << "Çağrı bağlantısı onaylanamadı: Çağrı bulunamadı.";
    }
    void wakeGoesOnAfterAFailure()
    {
        QFETCH(bool, interfaceRefuses);
        QFETCH(QString, stage);
        QFETCH(QString, message);
        SipPeer peer;
        Push f;
        QVERIFY(f.receiving(peer));
        Phone &phone = *f.phone;
        if (interfaceRefuses) {
            // The recording provider clears this text when it uses it, so just the one report
            // fails.
            f.provider.failNextReport = "Bildirim hizmeti yok.";
            QTest::ignoreMessage(QtInfoMsg, "Kavira CallKit report result Bildirim hizmeti yok.");
        }
        else
            f.panel.enqueue("voip_ready", TestPanel::json({{"success", false}, {"message", "Çağrı bulunamadı."}}));

        const auto completed = f.registry.push(pushFor(kCall));
        QTRY_VERIFY(phone.wakeTimer().isActive());
        // The acknowledgement follows the registration, which a loaded
        // machine may finish after the panel lock was first seen free.
        QTRY_VERIFY_WITH_TIMEOUT(f.stages().contains(stage), 10000);
        QVERIFY(f.settled());
        // The push is completed even when the call interface refused the report.
        QCOMPARE(*completed, 1);
        QCOMPARE(phone.message(), message);
        QCOMPARE(phone.phaseName(), QString("ringing"));
        QCOMPARE(phone.callID(), QUuid::fromString(kCall));
        QVERIFY(f.panel.actions().contains("voip_ready"));
        // A silent call would be missed: it rings even when the desktop does not show it.
        QVERIFY(phone.ringing());
    }

    // The call interface may answer after the controller is gone.
    void lateReportAfterTheControllerIsGone()
    {
        Push f;
        // Keeps the interface's answer back, so the test can give it after the controller has been
        // destroyed.
        f.provider.holdReports = true;
        f.panel.enqueue("session", TestPanel::json(signedInReply()));
        f.start();
        const auto completed = f.registry.push(pushFor(kCall));
        QCOMPARE(*completed, 0); // only the interface's answer completes the push
        QCOMPARE(f.provider.heldReports.size(), 1);
        f.phone.reset();
        // The held completion runs with no controller left. It must not reach into the destroyed
        // object, yet it still has to complete the push. The counter is shared with the completion
        // and so outlives both sides.
        f.provider.heldReports.takeFirst()(QString());
        QCOMPARE(*completed, 1);
        // Lets queued events run, so that work left over from the late answer happens inside this
        // test.
        QTest::qWait(50);
    }

    void pendingCallAtStartup_data()
    {
        // The asked column tells whether the panel is questioned about a waiting call, and
        // takenOver whether its answer leads to a ringing call. An empty stage means that no
        // particular stage is looked for.
        QTest::addColumn<QJsonObject>("pendingReply");
        QTest::addColumn<bool>("ready");
        QTest::addColumn<bool>("pushFirst");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("takenOver");
        QTest::addColumn<QString>("stage");

        const QJsonObject pending{{"call_uuid", kCall}, {"extension_id", "7"}, {"caller", kCaller}};
        // Takes the valid record and changes one field, so a row can fail for that field alone. It
        // copies the record first, which leaves it unchanged for the other rows.
        auto with = [&](const char *key, const QJsonValue &value) {
            QJsonObject changed = pending;
            changed.insert(key, value);
            return QJsonObject{{"success", true}, {"pending", changed}};
        };
        const QJsonObject waiting{{"success", true}, {"pending", pending}};
        QTest::newRow("a call waits") << waiting << true << false << true << true << "pending_call_recovered";
        QTest::newRow("nothing waits") << QJsonObject{{"success", true}} << true << false << true << false << "";
        QTest::newRow("pending not a record") << QJsonObject{{"success", true}, {"pending", "yok"}} << true << false
                                              << true << false << "";
        QTest::newRow("extension a number") << with("extension_id", 7) << true << false << true << false << "";
        QTest::newRow("another extension") << with("extension_id", "8") << true << false << true << false << "";
        QTest::newRow("call_uuid not a UUID") << with("call_uuid", "arama") << true << false << true << false << "";
        // A failed check is traced and otherwise has no effect: the phone starts as if nothing
        // were waiting.
        QTest::newRow("check fails") << QJsonObject{{"success", false}, {"message", "Hata"}} << true << false << true
                                     << false << "pending_check_failed";
        QTest::newRow("not receiving") << waiting << false << false << false << false << "";
        // The pushed call has another UUID than the waiting one. Since the phone already has a
        // call, the panel is not asked, and the pending reply stays unused.
        QTest::newRow("a push came first") << waiting << true << true << false << false << "";
    }
    void pendingCallAtStartup()
    {
        QFETCH(QJsonObject, pendingReply);
        QFETCH(bool, ready);
        QFETCH(bool, pushFirst);
        QFETCH(bool, asked);
        QFETCH(bool, takenOver);
        QFETCH(QString, stage);
        Push f;
        f.settings.setValue("ready", ready);
        f.settings.setValue("extension", "7");
        f.panel.setDefault("session", TestPanel::json(signedInReply()));
        f.panel.enqueue("voip_pending", TestPanel::json(pendingReply));
        Phone &phone = f.start();
        if (pushFirst)
            f.registry.push(pushFor(kOtherCall));
        QTRY_VERIFY(phone.phaseName() != QLatin1String("loading"));
        QVERIFY(f.settled());
        // The lock can be free for a moment between two requests of start-up. The short wait and
        // the second check make it less likely that the record is read in such a gap.
        QTest::qWait(50);
        QVERIFY(f.settled());

        QCOMPARE(f.panel.actions().contains("voip_pending"), asked);
        if (asked) {
            const auto check = f.panel.requests("voip_pending").first();
            QCOMPARE(check.endpoint, API::sessionEndpoint);
            QCOMPARE(check.field("client_token"), f.api->clientToken());
        }
        if (!stage.isEmpty())
            QVERIFY(f.stages().contains(stage));
        if (takenOver) {
            QCOMPARE(phone.phaseName(), QString("ringing"));
            QCOMPARE(phone.callID(), QUuid::fromString(kCall));
            QCOMPARE(phone.caller(), kCaller);
            QCOMPARE(f.provider.incoming, (QList<QPair<QUuid, QString>>{{QUuid::fromString(kCall), kCaller}}));
            const QStringList stages = f.stages();
            // A recovered call joins the path of a pushed one at the parsing step, so these two
            // stages must follow each other directly. The missing "received_modern" tells it apart
            // from a real push.
            QCOMPARE(stages.mid(stages.indexOf("pending_call_recovered"), 2),
                     (QStringList{"pending_call_recovered", "payload_parsed"}));
            QVERIFY(!stages.contains("received_modern"));
            // Its wake-up: a second session check, then the agent is started.
            QCOMPARE(f.actions().mid(0, 4), (QStringList{"session", "voip_pending", "session", "credentials"}));
        } else if (pushFirst) {
            QCOMPARE(phone.callID(), QUuid::fromString(kOtherCall));
            QCOMPARE(phone.phaseName(), QString("ringing"));
        } else {
            QVERIFY(f.provider.incoming.isEmpty());
            // Says the same of the trace: an unusable pending record must not be noted as
            // recovered.
            QVERIFY(!f.stages().contains("pending_call_recovered"));
            // Start-up goes on as without a pending call.
            QCOMPARE(f.panel.actions().contains("credentials"), ready);
            QCOMPARE(phone.phaseName(), ready ? QString("registering") : QString("select"));
        }
    }
};

// The controller is tested without a window, so a QCoreApplication is enough and the test can run
// on a machine without a display.
QTEST_GUILESS_MAIN(PhonePushTest)
#include "tst_phone_push.moc"
