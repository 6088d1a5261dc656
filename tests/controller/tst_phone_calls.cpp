// Calls in the controller with the test panel, a recording call interface and,
// where the agent's own behaviour matters, a WebSocket peer on 127.0.0.1 in
// place of the SIP server.
#include "tests/controller/Layers.h"
#include "tests/controller/PhoneFixture.h"
#include "tests/controller/PeerFrames.h"

#include <QJsonArray>
#include <QPointer>
#include <QRegularExpression>
#include <QTest>

// Lets the ending be a column of a test data table. The macro must stand at global scope, outside
// the namespaces.
Q_DECLARE_METATYPE(kavira::CallRecord::Ending)

using namespace kavira;
using namespace kavira::test;

namespace {

using Reason = CallProvider::EndedReason;

// The extension carries an id but no number. Where a test expects extension_number "201", it comes
// from the credentials reply or from setExtension().
TestPanel::Reply signedIn()
{
    return TestPanel::json({{"success", true}, {"authenticated", true}, {"company_id", 3}, {"company_name", "Acme"},
                            {"extensions", QJsonArray{QJsonObject{{"id", "7"}}}}});
}

// A signed-in controller with a recording call interface; the agents it makes
// report to it as usual and also into `agentEvents`.
struct Calls : PhoneFixture {
    ScriptedPermissions grants;
    CountingActivity activities;
    RecordingCallProvider provider;
    // Event names from the receiving and the outgoing agent alike, in order of arrival, since one
    // factory makes both. Events a test passes straight to handleSIPEvent() do not appear here.
    QStringList agentEvents;

    // Without a provider the pointer stays null, and the view has to answer the agent directly.
    explicit Calls(bool withProvider = true)
    {
        permissions = &grants;
        activity = &activities;
        if (withProvider)
            callProvider = &provider;
        // The name is recorded before the event is passed on, so it is in the list by the time the
        // controller reacts. The callback is copied into the lambda because the agent calls it
        // long after this function has returned.
        makeAgent = [this](const QJsonObject &credentials, SIP::EventCallback event) {
            return std::make_unique<SIP>(credentials, [this, event](const QString &name, const QString &detail) {
                agentEvents.append(name);
                event(name, detail);
            });
        };
        // The session reply must be waiting before start() builds the controller, which asks for
        // it at once.
        panel.enqueue("session", signedIn());
        panel.setDefault("customer_lookup", TestPanel::json({{"success", true}, {"found", false}}));
    }
    // The controller goes before the call interface it is the delegate of.
    ~Calls() { phone.reset(); }

    // Waits for the panel to have nothing in flight.
    bool settled() { return QTest::qWaitFor([&] { return !api->lock().busy(); }, 10000); }

    // Starts the controller and leaves it in "select" with an empty request list. The phases of
    // the start-up are kept, so a test that compares phases clears them itself. A timeout only
    // warns, because the function has to return the phone.
    Phone &signIn()
    {
        Phone &p = start();
        // Waits for the start-up's own operator_usage request as well. If it arrived after the
        // clearing, it would appear in tests that compare the exact list of actions.
        if (!QTest::qWaitFor([&] { return p.phaseName() == QLatin1String("select") && panel.actions().contains("operator_usage")
                                          && settled(); }, 10000))
            qWarning("the controller did not settle in select");
        panel.clearRequests();
        return p;
    }

    // Signed in and receiving on extension 7 through the peer.
    bool receiving(SipPeer &peer)
    {
        Phone &p = signIn();
        panel.enqueue("credentials", TestPanel::json({{"success", true}, {"sip_username", "201"},
                                                      {"sip_domain", "127.0.0.1"}, {"sip_password", "pw"},
                                                      {"websocket_url", peer.url()}, {"extension_number", "201"},
                                                      {"extension_label", "Satış"}}));
        QCoro::waitFor(p.start("7"));
        // The first frame has to be the registration. It is accepted without a challenge, which
        // takes the controller to "ready".
        const QString reg = peer.next();
        if (!reg.startsWith(QLatin1String("REGISTER")))
            return false;
        peer.send(SipPeer::reply(reg, 200, QStringLiteral("OK")));
        const bool ready = QTest::qWaitFor([&] { return p.phaseName() == QLatin1String("ready"); }, 10000) && settled();
        panel.clearRequests();
        return ready;
    }

    // Hands out outbound credentials and dials; the outgoing agent connects nowhere.
    std::optional<QString> dial(const QString &number)
    {
        // There is no websocket_url in this reply, so the agent has no address to connect to.
        // Tests that dial this way pass the agent's events to handleSIPEvent() themselves.
        panel.enqueue("outbound_credentials", TestPanel::json({{"success", true}, {"sip_username", "dis-hat"},
                                                               {"sip_domain", "127.0.0.1"}, {"sip_password", "pw"}}));
        return failure(phone->dial(number));
    }

    // Waits for a minimum number of events and for the panel to be idle, then returns whatever is
    // there. An unexpected extra event therefore shows up in the caller's exact comparison.
    QList<TestPanel::Request> callEvents(int atLeast)
    {
        if (!QTest::qWaitFor([&] { return panel.requests("call_event").size() >= atLeast && !api->lock().busy(); }, 10000))
            qWarning("fewer call events than expected");
        return panel.requests("call_event");
    }

    QStringList eventNames(int atLeast)
    {
        QStringList names;
        for (const auto &request : callEvents(atLeast))
            names.append(request.field("event"));
        return names;
    }
};

// A response to the request with the To tag and body given (no tag: none).
QString response(const QString &requestText, const QString &status, const QString &tag, const QString &body = {},
                 const QString &extra = {})
{
    // The headers that tie a response to its request (Via, From, To, Call-ID, CSeq) are copied
    // from the request itself. A response to a repeated INVITE must therefore be built from the
    // repeated one.
    const SIPMessage request = SIPMessage::parse(requestText);
    QString text = QStringLiteral("SIP/2.0 ") + status + QStringLiteral("\r\n");
    for (const QString &via : request.values(QStringLiteral("Via")))
        text += QStringLiteral("Via: ") + via + QStringLiteral("\r\n");
    text += QStringLiteral("From: ") + request.header(QStringLiteral("From")) + QStringLiteral("\r\n");
    text += QStringLiteral("To: ") + request.header(QStringLiteral("To"))
        + (tag.isEmpty() ? QString() : QStringLiteral(";tag=") + tag) + QStringLiteral("\r\n");
    text += QStringLiteral("Call-ID: ") + request.header(QStringLiteral("Call-ID")) + QStringLiteral("\r\n");
    text += QStringLiteral("CSeq: ") + request.header(QStringLiteral("CSeq")) + QStringLiteral("\r\n");
    // The extra text goes in among the headers, so it must be whole header lines with their own
    // line ends, as the challenge in outgoingCallFailures() is.
    text += QStringLiteral("Contact: <sip:2002@127.0.0.1;transport=ws>\r\n") + extra;
    if (!body.isEmpty())
        text += QStringLiteral("Content-Type: application/sdp\r\n");
    // The length counts UTF-8 bytes, not characters. The body "v=0\r\nthis is no session\r\n"
    // gives 5 + 20 = 25; an empty one gives 0 and no Content-Type. The body is appended after
    // arg(), so a percent sign in it is left alone.
    text += QStringLiteral("Content-Length: %1\r\n\r\n").arg(body.toUtf8().size()) + body;
    return text;
}

} // namespace

// Tests drive the controller in two ways. Where its reaction alone matters, they call
// handleSIPEvent() with an event name, a detail and a flag that is true for the outgoing agent.
// Where the agent matters too, a SipPeer plays the server and the test reads and writes SIP
// frames. In both cases the results are read from the phone, the recorded provider calls and the
// panel's requests.
class PhoneCallsTest : public QObject
{
    Q_OBJECT

private slots:
    void incomingCallRingsAndIsLookedUp()
    {
        SipPeer peer;
        Calls f;
        QVERIFY(f.receiving(peer));
        Phone &phone = *f.phone;
        // An old path is set first, so the check for an empty trace proves that the new call
        // cleared it.
        phone.setTrace("eski yol");
        // The name has spaces around it, and the controller is expected to show it trimmed.
        f.panel.enqueue("customer_lookup",
                        TestPanel::json({{"success", true}, {"found", true},
                                         {"customer", QJsonObject{{"full_name", " Zeynep Arslan "}}},
                                         {"ivr_trace", QJsonObject{{"display_path", "Karşılama › Satış"}}}}));
        f.phases.clear();
        peer.send(invite("call-1"));

        QTRY_COMPARE(phone.phaseName(), QString("ringing"));
        QCOMPARE(phone.caller(), kCaller);
        // The placeholder shown until the lookup is answered. No event loop runs between these
        // checks, so the reply cannot be taken in halfway through them.
        QCOMPARE(phone.customer(), QString("Gelen çağrı"));
        QCOMPARE(phone.trace(), QString()); // nothing of the last caller's path
        QCOMPARE(phone.direction(), QString("incoming"));
        // The reference is a prefix and a UUID in upper case. QUuid prints lower case, so the
        // match depends on the conversion.
        QVERIFY2(QRegularExpression("^native-ios-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
                     .match(phone.reference()).hasMatch(), qPrintable(phone.reference()));
        QCOMPARE(f.provider.incoming.size(), 1);
        QCOMPARE(f.provider.incoming.first().second, kCaller);
        QCOMPARE(phone.callID(), f.provider.incoming.first().first);
        QVERIFY(phone.ringing());

        // The lookup replaces the placeholder and tells the call interface.
        QTRY_COMPARE(phone.customer(), QString("Zeynep Arslan"));
        QCOMPARE(phone.trace(), QString("Karşılama › Satış"));
        const auto lookup = f.panel.requests("customer_lookup").first();
        QCOMPARE(lookup.field("phone"), kCaller);
        QCOMPARE(lookup.field("extension_number"), QString("201"));
        QCOMPARE(lookup.endpoint, API::consoleEndpoint);
        QCOMPARE(f.provider.updated, (QList<QPair<QUuid, QString>>{{phone.callID(), "Zeynep Arslan"}}));

        const auto events = f.callEvents(1);
        QCOMPARE(events.size(), 1);
        const auto &ringing = events.first();
        QCOMPARE(ringing.endpoint, API::consoleEndpoint);
        QCOMPARE(ringing.field("event"), QString("ringing"));
        QCOMPARE(ringing.field("call_reference"), phone.reference());
        QCOMPARE(ringing.field("extension_id"), QString("7"));
        QCOMPARE(ringing.field("caller_number"), kCaller);
        // An incoming call sends called_number as an empty field instead of leaving it out, hence
        // a check for its presence besides the one for its value.
        QVERIFY(ringing.hasField("called_number"));
        QCOMPARE(ringing.field("called_number"), QString());
        QCOMPARE(ringing.field("direction"), QString("incoming"));

        // The caller gives up: one "missed", the call interface hears of it, and the phone is ready again.
        const QUuid call = phone.callID();
        const QString reference = phone.reference();
        // The CANCEL repeats what invite("call-1") sent: branch "z9hG4bKcall-1", Call-ID "call-1"
        // and CSeq number 1. That is how the agent finds the call it belongs to.
        peer.send(QStringLiteral("CANCEL sip:201@x.invalid SIP/2.0\r\nVia: SIP/2.0/WSS 127.0.0.1;branch=z9hG4bKcall-1\r\n"
                                 "From: <sip:%1@127.0.0.1>;tag=caller\r\nTo: <sip:201@127.0.0.1>\r\nCall-ID: call-1\r\n"
                                 "CSeq: 1 CANCEL\r\nContent-Length: 0\r\n\r\n").arg(kCaller));
        QTRY_COMPARE(phone.phaseName(), QString("ready"));
        QCOMPARE(f.phases, (QStringList{"ringing", "ready"}));
        QVERIFY(!phone.ringing());
        QVERIFY(phone.callID().isNull());
        // The two listeners get different words for the same end: the call interface hears
        // RemoteEnded, the panel "missed".
        QCOMPARE(f.provider.ended, (QList<QPair<QUuid, Reason>>{{call, Reason::RemoteEnded}}));
        QCOMPARE(f.eventNames(2), (QStringList{"ringing", "missed"}));
        QCOMPARE(f.panel.requests("call_event").last().field("call_reference"), reference);
        // What the ended call showed stays until the next one.
        QCOMPARE(phone.caller(), kCaller);
        QCOMPARE(phone.customer(), QString("Zeynep Arslan"));
    }

    void customerNames_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("customer");
        QTest::addColumn<QString>("trace");

        // With no second argument the reply has no ivr_trace key at all, which is a different case
        // from a key holding a value of the wrong type.
        const auto found = [](const QJsonValue &customer, const QJsonValue &ivr = QJsonValue::Undefined) {
            QJsonObject reply{{"success", true}, {"found", true}, {"customer", customer}};
            if (!ivr.isUndefined())
                reply.insert("ivr_trace", ivr);
            return reply;
        };
        QTest::newRow("full name") << found(QJsonObject{{"full_name", "Zeynep Arslan"}, {"first_name", "Can"}})
                                   << "Zeynep Arslan" << "";
        // The text "null" counts as no name. "  Can \n" is trimmed to "Can" and joined to "soyad"
        // with one space.
        QTest::newRow("\"null\", then trimmed first and last name")
            << found(QJsonObject{{"full_name", "null"}, {"first_name", "  Can \n"}, {"soyad", "Öztürk"}})
            << "Can Öztürk" << "";
        // A full name of spaces is passed over, and "ad_soyad" comes before "musteri_adi" and
        // "isim". QJsonObject does not keep the order written here, so the precedence has to come
        // from the controller.
        QTest::newRow("full-name keys in order")
            << found(QJsonObject{{"isim", "Altı"}, {"musteri_adi", "Beş"}, {"ad_soyad", "İki"}, {"full_name", "   "}})
            << "İki" << "";
        // The number 5 is passed over, not turned into text, so the next key supplies the name.
        QTest::newRow("later full-name key") << found(QJsonObject{{"customer_name", 5}, {"isim", "Deniz"}})
                                             << "Deniz" << "";
        // A JSON null is skipped like an absent key, then "name_first" wins over "ad".
        QTest::newRow("first-name keys in order")
            << found(QJsonObject{{"ad", "Üç"}, {"name_first", "İki"}, {"first_name", QJsonValue::Null}})
            << "İki" << "";
        // "last_name" is the text "null", so "name_last" is used. With no first name there must be
        // no leading space.
        QTest::newRow("last name alone") << found(QJsonObject{{"name_last", "Yıldız"}, {"last_name", "null"}})
                                         << "Yıldız" << "";
        // An array and a boolean are no names, and nothing else is left, so the caller's number is
        // shown.
        QTest::newRow("names of other types") << found(QJsonObject{{"full_name", QJsonArray{"Ali"}}, {"ad", true}})
                                              << kCaller << "";
        QTest::newRow("not found, name present")
            << QJsonObject{{"success", true}, {"found", false}, {"customer", QJsonObject{{"full_name", "Ali"}}}}
            << kCaller << "";
        // The flag has to be the JSON value true; the text "true" counts as not found, although a
        // name is present.
        QTest::newRow("found as text")
            << QJsonObject{{"success", true}, {"found", "true"}, {"customer", QJsonObject{{"full_name", "Ali"}}}}
            << kCaller << "";
        QTest::newRow("customer not a record") << found(QJsonValue("Ali")) << kCaller << "";
        QTest::newRow("voice-menu path")
            << found(QJsonObject{{"name", "Ali"}}, QJsonObject{{"display_path", "Karşılama › Destek"}})
            << "Ali" << "Karşılama › Destek";
        // A path that is not text leaves the trace empty but does not spoil the name found beside
        // it.
        QTest::newRow("path of another type") << found(QJsonObject{{"name", "Ali"}}, QJsonObject{{"display_path", 3}})
                                              << "Ali" << "";
        QTest::newRow("voice menu not a record") << found(QJsonObject{{"name", "Ali"}}, QJsonValue("Karşılama"))
                                                 << "Ali" << "";
        QTest::newRow("nothing usable") << QJsonObject{{"success", true}} << kCaller << "";
    }

    void customerNames()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(QString, customer);
        QFETCH(QString, trace);
        Calls f;
        Phone &phone = f.signIn();
        // An earlier trace is set so that the rows expecting an empty one prove it was cleared.
        phone.setTrace("önceki");
        f.panel.enqueue("customer_lookup", TestPanel::json(reply));
        phone.handleSIPEvent("ringing", kCaller, false);
        // Both conditions are needed: the panel could be idle just before the lookup goes out,
        // which would end the wait too early.
        QVERIFY(QTest::qWaitFor([&] { return f.panel.actions().contains("customer_lookup") && f.settled(); }, 10000));
        QCOMPARE(phone.customer(), customer);
        QCOMPARE(phone.trace(), trace);
        // The call interface shows the name only for a customer found.
        const bool wasFound = reply.value("found") == QJsonValue(true);
        // The interface gets one update in either case. For a row such as "not found, name
        // present" it carries the caller's number and not the name in the reply.
        QCOMPARE(f.provider.updated.size(), 1);
        QCOMPARE(f.provider.updated.first().second, wasFound ? customer : kCaller);
    }

    void lookupForAnEarlierCallIsDropped()
    {
        Calls f;
        Phone &phone = f.signIn();
        phone.setExtension("201", "Satış");
        f.panel.enqueue("customer_lookup", TestPanel::json({{"success", true}, {"found", true},
                                                           {"customer", QJsonObject{{"full_name", "Eski Arayan"}}},
                                                           {"ivr_trace", QJsonObject{{"display_path", "Eski yol"}}}}));
        // The second lookup fails on purpose. It changes nothing on screen, so a name appearing
        // there could only come from the first call's late reply.
        f.panel.enqueue("customer_lookup", TestPanel::json({{"success", false}, {"message", "Hata"}}));
        // The three events follow one another without an event loop between them, so the first
        // call has ended and the second rings before either reply is read.
        phone.handleSIPEvent("ringing", "0111", false);
        phone.handleSIPEvent("ended", "0111", false);
        phone.handleSIPEvent("ringing", "0222", false);
        QVERIFY(QTest::qWaitFor([&] { return f.panel.requests("customer_lookup").size() == 2 && f.settled(); }, 10000));
        QCOMPARE(f.panel.requests("customer_lookup").first().field("extension_number"), QString("201"));
        QCOMPARE(phone.caller(), QString("0222"));
        // A failed lookup keeps the placeholder, unlike a reply without a customer, which puts the
        // number in its place.
        QCOMPARE(phone.customer(), QString("Gelen çağrı"));
        QCOMPARE(phone.trace(), QString());
        QVERIFY(f.provider.updated.isEmpty());
    }

    // One ending goes to three places with its own word for each. "answered_elsewhere", for
    // example, reaches the panel as "ended", the call interface as AnsweredElsewhere and the
    // history under its own ending.
    void callEndsReportTheirReason_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<Reason>("reason");
        QTest::addColumn<QString>("reported"); // to the panel
        QTest::addColumn<CallRecord::Ending>("kept"); // in the history, for a call that was answered
        QTest::newRow("ended") << "ended" << Reason::RemoteEnded << "ended" << CallRecord::Ending::Answered;
        QTest::newRow("missed") << "missed" << Reason::RemoteEnded << "missed" << CallRecord::Ending::Missed;
        QTest::newRow("rejected") << "rejected" << Reason::RemoteEnded << "rejected" << CallRecord::Ending::Declined;
        // A call that breaks after the answer was a conversation all the same.
        QTest::newRow("failed") << "failed" << Reason::Failed << "failed" << CallRecord::Ending::Answered;
        // A ring group's colleague took it: no missed call anywhere.
        QTest::newRow("answered elsewhere") << "answered_elsewhere" << Reason::AnsweredElsewhere << "ended"
                                            << CallRecord::Ending::AnsweredElsewhere;
    }

    void callEndsReportTheirReason()
    {
        QFETCH(QString, name);
        QFETCH(Reason, reason);
        QFETCH(QString, reported);
        QFETCH(CallRecord::Ending, kept);
        Calls f;
        Phone &phone = f.signIn();
        phone.handleSIPEvent("ringing", kCaller, false);
        phone.handleSIPEvent("active", kCaller, false);
        // The three flags are switched on first, so that the checks after the end show they were
        // reset. Hold is set through the agent's report, since toggling it would just send a
        // request.
        phone.toggleMute();
        phone.toggleSpeaker();
        phone.handleSIPEvent("held", "true", false);
        QVERIFY(phone.muted() && phone.speaker() && phone.held());
        const QUuid call = phone.callID();
        QVERIFY(!call.isNull());

        phone.handleSIPEvent(name, kCaller, false);
        QCOMPARE(phone.phaseName(), QString("ready"));
        QVERIFY(!phone.muted() && !phone.speaker() && !phone.held());
        QVERIFY(phone.callID().isNull());
        QVERIFY(!phone.answerRequested());
        QCOMPARE(f.provider.ended, (QList<QPair<QUuid, Reason>>{{call, reason}}));
        // Exactly three events: mute, speaker and hold tell the panel nothing.
        QCOMPARE(f.eventNames(3), (QStringList{"ringing", "answered", reported}));
        QCOMPARE(phone.history()->rowCount(), 1);
        const CallRecord record = phone.history()->records().first();
        QCOMPARE(record.number, kCaller);
        QCOMPARE(record.direction, CallRecord::Direction::Incoming);
        QCOMPARE(record.ending, kept);

        // An end with no call still resets, and tells the call interface
        // nothing more, nor the history.
        phone.handleSIPEvent("ended", kCaller, false);
        QCOMPARE(phone.phaseName(), QString("ready"));
        QCOMPARE(f.provider.ended.size(), 1);
        QCOMPARE(phone.history()->rowCount(), 1);
    }

    void registrationDoesNotLeaveACallPhase_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::addColumn<QString>("event");
        // Four phases times three registration events make twelve rows, named like "offline during
        // active".
        for (const char *phase : {"ringing", "connecting", "active", "dialing"})
            for (const char *event : {"registering", "offline", "ready"})
                QTest::addRow("%s during %s", event, phase) << phase << event;
    }

    void registrationDoesNotLeaveACallPhase()
    {
        QFETCH(QString, phase);
        QFETCH(QString, event);
        Calls f;
        Phone &phone = f.signIn();
        // phaseNamed() gives an optional that is dereferenced unchecked, so the names in the table
        // must be real phases.
        phone.setPhase(*Phone::phaseNamed(phase));
        phone.handleSIPEvent(event, {}, false);
        QCOMPARE(phone.phaseName(), phase);
        // The event is still written to the settings although it did not change the phase.
        QCOMPARE(f.settings.record("macLastSIPEvent").value("state").toString(), event);
    }

    void heldFollowsTheExactDetail_data()
    {
        QTest::addColumn<QString>("detail");
        QTest::addColumn<bool>("held");
        QTest::newRow("true") << "true" << true;
        QTest::newRow("True") << "True" << false;
        QTest::newRow("false") << "false" << false;
        QTest::newRow("empty") << "" << false;
    }

    void heldFollowsTheExactDetail()
    {
        QFETCH(QString, detail);
        QFETCH(bool, held);
        Calls f;
        Phone &phone = f.signIn();
        // Starts from the opposite value, so a report that was ignored would fail the test. For
        // "True" the phone begins held and has to end not held.
        phone.setHeld(!held);
        phone.handleSIPEvent("held", detail, false);
        QCOMPARE(phone.held(), held);
    }

    void refusedAnnouncementStillLetsTheViewAnswer()
    {
        Calls f;
        Phone &phone = f.signIn();
        // The recorder uses this text up on the next report. The answer request further down is
        // therefore accepted again.
        f.provider.failNextReport = "Çağrı sınırı aşıldı";
        phone.handleSIPEvent("ringing", kCaller, false);
        QCOMPARE(phone.message(), QString("Çağrı ekranı: Çağrı sınırı aşıldı"));
        QCOMPARE(phone.phaseName(), QString("ringing"));
        QVERIFY(!phone.callID().isNull());
        QVERIFY(phone.ringing()); // the ringtone still calls the user to the window

        phone.answer();
        QCOMPARE(f.provider.requests, QStringList{"answer"});
        QCOMPARE(phone.phaseName(), QString("connecting"));
        QVERIFY(phone.answerRequested());
        // Answering clears the message left by the refused announcement.
        QCOMPARE(phone.message(), QString());

        // A failed answer request shows its text.
        Calls g;
        Phone &other = g.signIn();
        other.handleSIPEvent("ringing", kCaller, false);
        // The recorder returns the error without calling the controller's performAnswerCall(), so
        // the phase has to stay "ringing".
        g.provider.failNextRequest = "Yanıtlanamadı";
        other.answer();
        QCOMPARE(other.message(), QString("Yanıtlanamadı"));
        QCOMPARE(other.phaseName(), QString("ringing"));
    }

    void lateAcceptanceRingsOnlyForItsOwnRingingCall()
    {
        Calls f;
        Phone &phone = f.signIn();
        // The recorder now keeps the completions instead of calling them. The ringtone waits for
        // the acceptance, so the phone stays silent though a call has arrived.
        f.provider.holdReports = true;
        phone.handleSIPEvent("ringing", kCaller, false);
        QVERIFY(!phone.ringing());
        phone.handleSIPEvent("missed", kCaller, false);
        phone.handleSIPEvent("ringing", "0222", false);
        // One completion for each of the two calls, in order of arrival. Calling one with an empty
        // text means that the interface accepted the call.
        QCOMPARE(f.provider.heldReports.size(), 2);

        f.provider.heldReports.takeFirst()({}); // the first call's, after it ended
        QVERIFY(!phone.ringing());
        phone.handleSIPEvent("connecting", "0222", false);
        f.provider.heldReports.takeFirst()({}); // answered before the interface accepted it
        QVERIFY(!phone.ringing());
    }

    void ringingStopsAtEveryStep_data()
    {
        QTest::addColumn<QString>("event");
        QTest::newRow("connecting") << "connecting";
        QTest::newRow("active") << "active";
        QTest::newRow("ended") << "ended";
        QTest::newRow("missed") << "missed";
        QTest::newRow("rejected") << "rejected";
        QTest::newRow("failed") << "failed";
        QTest::newRow("answered elsewhere") << "answered_elsewhere";
    }

    // Each event comes straight after "ringing", without the steps usual in between. "active", for
    // instance, has to silence the phone even if "connecting" was not reported.
    void ringingStopsAtEveryStep()
    {
        QFETCH(QString, event);
        Calls f;
        Phone &phone = f.signIn();
        phone.handleSIPEvent("ringing", kCaller, false);
        QVERIFY(phone.ringing());
        phone.handleSIPEvent(event, kCaller, false);
        QVERIFY(!phone.ringing());
    }

    // The stop button silences the phone at once, not once the panel answered.
    void stopSilencesAtOnce()
    {
        Calls f;
        Phone &phone = f.signIn();
        phone.handleSIPEvent("ringing", kCaller, false);
        QVERIFY(phone.ringing());
        // A QCoro task runs at once up to its first suspension, so the next check sees what stop()
        // did before it waited for anything. Moving the silencing behind the first co_await would
        // fail here. The task is then awaited, so that it finishes while the fixture still exists.
        QCoro::Task<> stopping = phone.stop(false);
        QVERIFY(!phone.ringing());
        QCoro::waitFor(std::move(stopping));
    }

    // Once a call has ended, leaving the extension tells the panel nothing
    // more: the idle agent is not hung up into an end of its own.
    void noEndAfterTheEnd()
    {
        SipPeer peer;
        Calls f;
        QVERIFY(f.receiving(peer));
        Phone &phone = *f.phone;
        peer.send(invite("call-1"));
        QTRY_COMPARE(phone.phaseName(), QString("ringing"));
        phone.hangUp();
        QTRY_COMPARE(phone.phaseName(), QString("ready"));
        QCOMPARE(f.eventNames(2), (QStringList{"ringing", "rejected"}));
        QCoro::waitFor(phone.stop(false));
        // Lets the requests caused by stop() finish, so that an extra end event would be in the
        // list compared next.
        QVERIFY(f.settled());
        QCOMPARE(f.eventNames(2), (QStringList{"ringing", "rejected"}));
    }

    // A dial is its own call from the start: hung up before its agent got
    // the INVITE out, it reports nothing, under the last call's reference least of all.
    void dialEndedBeforeItsInviteReportsNothing()
    {
        Calls f;
        Phone &phone = f.signIn();
        // This call leaves its reference behind. An event sent wrongly for the dial below would
        // show as a third one.
        phone.handleSIPEvent("ringing", kCaller, false);
        phone.handleSIPEvent("missed", kCaller, false);
        QCOMPARE(f.eventNames(2), (QStringList{"ringing", "missed"}));
        QCOMPARE(f.dial("2002"), std::nullopt);
        QCOMPARE(phone.phaseName(), QString("dialing"));
        QCOMPARE(phone.direction(), QString("outgoing"));
        phone.hangUp();
        QCOMPARE(phone.phaseName(), QString("ready"));
        // There is no signal for an event that is not sent, so the test gives it a fixed 200 ms to
        // appear before checking the list.
        QTest::qWait(200);
        QVERIFY(f.settled());
        QCOMPARE(f.eventNames(2), (QStringList{"ringing", "missed"}));
    }

    // An outgoing agent that never gets its call out does not leave the
    // phone dialling until the user gives up.
    void dialThatNeverStartsFails()
    {
        Calls f;
        // Set before signIn(), because start() copies the value into the controller. The fixture's
        // 15 seconds would outlast QTRY_COMPARE's default wait of 5 seconds.
        f.dialSetup = std::chrono::milliseconds(400);
        Phone &phone = f.signIn();
        // No extension was started here, so the phase is set by hand to one from which a dial goes
        // ahead.
        phone.setPhase(Phone::Phase::Ready);
        QCOMPARE(f.dial("2002"), std::nullopt); // its agent connects nowhere
        QCOMPARE(phone.phaseName(), QString("dialing"));
        QTRY_COMPARE(phone.phaseName(), QString("ready"));
        QCOMPARE(phone.message(), QString("Arama kurulamadı (408)."));
        QCOMPARE(phone.outgoingAgent(), nullptr);
        QVERIFY(!phone.macNativeOutgoing());
        // No INVITE went out, so the panel hears neither a start nor an end of this call.
        QVERIFY(f.panel.requests("call_event").isEmpty());
    }

    void withoutACallInterfaceTheViewAnswersTheAgent()
    {
        SipPeer peer;
        Calls f(false);
        QVERIFY(f.receiving(peer));
        Phone &phone = *f.phone;
        peer.send(invite("call-2"));
        QTRY_COMPARE(phone.phaseName(), QString("ringing"));
        // Call ids belong to the call interface: without one an incoming call has none, yet it
        // still rings.
        QVERIFY(phone.callID().isNull());
        QVERIFY(phone.ringing());
        phone.answer();
        // Checked without waiting: the agent reports "connecting" from within answer().
        QVERIFY(f.agentEvents.contains("connecting"));
        QVERIFY(!phone.ringing());
    }

    void answerBeforeTheInviteAnswersOnArrival()
    {
        SipPeer peer;
        Calls f;
        QVERIFY(f.receiving(peer));
        Phone &phone = *f.phone;
        // A call the interface already shows (as after a push), answered there first.
        const QUuid pushed = QUuid::createUuid();
        // The id is set by hand, which puts the controller in the state of a call that is shown
        // but has no INVITE yet.
        phone.setCallID(pushed);
        // Succeeds although there is nothing to answer yet. The wish is kept in answerRequested()
        // and carried out when the INVITE arrives.
        QVERIFY(phone.performAnswerCall(pushed));
        QCOMPARE(phone.phaseName(), QString("connecting"));
        QVERIFY(phone.answerRequested());
        QVERIFY(!f.agentEvents.contains("connecting"));

        peer.send(invite("call-3"));
        QTRY_VERIFY(f.agentEvents.contains("connecting"));
        // Skips the registration events by starting at "ringing", then takes two names. There are
        // at least two, because the line above waited for "connecting".
        QCOMPARE(f.agentEvents.mid(f.agentEvents.indexOf("ringing")).first(2), (QStringList{"ringing", "connecting"}));
        QVERIFY(f.provider.incoming.isEmpty()); // announced once, by the push
    }

    void hangUpDuringRingingRefusesThroughTheInterface()
    {
        SipPeer peer;
        Calls f;
        QVERIFY(f.receiving(peer));
        Phone &phone = *f.phone;
        peer.send(invite("call-4"));
        QTRY_COMPARE(phone.phaseName(), QString("ringing"));

        phone.hangUp();
        QCOMPARE(f.provider.requests, QStringList{"end"});
        // Other frames the agent sent before the refusal are skipped by frameStarting(), which
        // looks at no more than ten.
        QVERIFY(frameStarting(peer, "SIP/2.0 486").contains("Call-ID: call-4"));
        QTRY_COMPARE(phone.phaseName(), QString("ready"));
        QVERIFY(!phone.ringing());
        // The end action cleared the call first: no second end report.
        QVERIFY(f.provider.ended.isEmpty());
        QCOMPARE(f.eventNames(2), (QStringList{"ringing", "rejected"}));
    }

    void failedEndRequestEndsTheCallHere()
    {
        SipPeer peer;
        Calls f;
        QVERIFY(f.receiving(peer));
        Phone &phone = *f.phone;
        peer.send(invite("call-5"));
        QTRY_COMPARE(phone.phaseName(), QString("ringing"));
        const QUuid call = phone.callID();

        // The recorder refuses the request without calling performEndCall(), so the controller has
        // to end the call itself. It then also reports the end to the interface, which would
        // otherwise go on showing the call. In the accepted case above no such report is made.
        f.provider.failNextRequest = "Sonlandırılamadı";
        phone.hangUp();
        QCOMPARE(phone.phaseName(), QString("ready"));
        QVERIFY(phone.callID().isNull());
        QCOMPARE(f.provider.ended, (QList<QPair<QUuid, Reason>>{{call, Reason::RemoteEnded}}));
        QVERIFY(frameStarting(peer, "SIP/2.0 486").contains("Call-ID: call-5"));
        // The agent's own end report follows; the interface hears of the end once.
        QCOMPARE(f.eventNames(2), (QStringList{"ringing", "rejected"}));
        // Checked again after the panel has heard "rejected": the agent's later report must not
        // lead to a second end report.
        QCOMPARE(f.provider.ended.size(), 1);
    }

    void interfaceActions()
    {
        Calls f;
        Phone &phone = f.signIn();
        QVERIFY(f.provider.delegate == &phone);

        // A start from the call history places nothing.
        QVERIFY(phone.performStartCall(QUuid::createUuid()));
        QCOMPARE(phone.phaseName(), QString("select"));
        QVERIFY(f.panel.requests().isEmpty());

        // The id is null and no call exists, yet the action succeeds; the flag follows the
        // interface without a matching call.
        QVERIFY(phone.performSetMutedCall({}, true));
        QVERIFY(phone.muted());
        QVERIFY(phone.performSetHeldCall({}, true));
        QVERIFY(!phone.held()); // only the agent's report moves it
        QVERIFY(phone.performPlayDTMFCall({}, "12#"));

        // Without agents the in-call toggles only flip their flags.
        phone.toggleSpeaker();
        QVERIFY(phone.speaker());
        phone.toggleMute();
        QVERIFY(!phone.muted());
        phone.toggleHold();
        // With no call there is nothing for the interface to hold, so toggleHold() sends no
        // request.
        QVERIFY(f.provider.requests.isEmpty());

        phone.handleSIPEvent("ringing", kCaller, false);
        phone.toggleHold();
        QCOMPARE(f.provider.requests, QStringList{"held"});
        // The recorder's request does not move the flag, so the agent's report is given by hand.
        // With the phone now held, the next toggle asks for "resumed" instead of "held".
        phone.handleSIPEvent("held", "true", false);
        phone.toggleHold();
        QCOMPARE(f.provider.requests, (QStringList{"held", "resumed"}));

        // A reset forgets the call; the agents' reports end it.
        phone.providerDidReset();
        QVERIFY(phone.callID().isNull());
        QVERIFY(!phone.ringing());

        // The controller takes itself out as the delegate when it is destroyed, so the provider is
        // not left with a dangling pointer.
        f.phone.reset();
        QCOMPARE(f.provider.delegate, nullptr);
    }

    // The actions column is the exact list of panel requests the dial may make. An empty list
    // means that the dial must not start at all in that phase.
    void dialChecksFirst_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::addColumn<QJsonObject>("usage");
        QTest::addColumn<QJsonObject>("outbound");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("actions");

        const QJsonObject enabled{{"success", true}, {"usage", QJsonObject{{"voice", QJsonObject{{"enabled", true}}}}}};
        const QJsonObject granted{{"success", true}, {"sip_username", "dis-hat"}};
        QTest::newRow("registering") << "registering" << enabled << granted << "" << QStringList{};
        QTest::newRow("ringing") << "ringing" << enabled << granted << "" << QStringList{};
        // The panel's reason becomes the error text, and no outbound credentials are asked for.
        QTest::newRow("voice refused")
            << "ready"
            << QJsonObject{{"success", true},
                           {"usage", QJsonObject{{"voice", QJsonObject{{"enabled", false}, {"reason", "Dakika bitti."}}}}}}
            << granted << "Dakika bitti." << QStringList{"operator_usage"};
        // Without a reason the dial still fails, with an empty text. That differs from no value,
        // which would mean success.
        QTest::newRow("voice refused without a reason")
            << "ready" << QJsonObject{{"success", true}, {"usage", QJsonObject{{"voice", QJsonObject{{"enabled", false}}}}}}
            << granted << "" << QStringList{"operator_usage"};
        QTest::newRow("credentials refused")
            << "ready" << enabled << QJsonObject{{"success", false}, {"message", "Dış hat kapalı."}} << "Dış hat kapalı."
            << QStringList{"operator_usage", "outbound_credentials"};
    }

    void dialChecksFirst()
    {
        QFETCH(QString, phase);
        QFETCH(QJsonObject, usage);
        QFETCH(QJsonObject, outbound);
        QFETCH(QString, error);
        QFETCH(QStringList, actions);
        Calls f;
        Phone &phone = f.signIn();
        phone.setPhase(*Phone::phaseNamed(phase));
        // An old message tells the two outcomes apart: a dial that does not start leaves it, one
        // that starts clears it.
        phone.setMessage("eski");
        // Both replies are queued for each row, even where they are not expected to be asked for.
        // A request too many would be answered and then show up in the actions.
        f.panel.enqueue("operator_usage", TestPanel::json(usage));
        f.panel.enqueue("outbound_credentials", TestPanel::json(outbound));
        f.phases.clear();

        const std::optional<QString> failed = failure(phone.dial("02125550000"));
        QCOMPARE(f.panel.actions(), actions);
        if (actions.isEmpty()) {
            QCOMPARE(failed, std::nullopt);
            QCOMPARE(phone.phaseName(), phase);
            QCOMPARE(phone.message(), QString("eski"));
            return;
        }
        QCOMPARE(failed, std::optional<QString>(error));
        // A refused dial passes through "preparing" and has to come back to "ready", with no call
        // id, no outgoing flag and no agent left behind.
        QCOMPARE(f.phases, (QStringList{"preparing", "ready"}));
        QCOMPARE(phone.message(), QString());
        QVERIFY(phone.callID().isNull());
        QVERIFY(!phone.macNativeOutgoing());
        QCOMPARE(phone.outgoingAgent(), nullptr);
    }

    // A call that rings while dial waits for the panel keeps the phone; the
    // dial gives way without taking a line or touching the call.
    void callArrivingWhileDialPreparesWins_data()
    {
        QTest::addColumn<QString>("waitingFor");
        QTest::newRow("usage") << "operator_usage";
        QTest::newRow("outbound credentials") << "outbound_credentials";
    }

    void callArrivingWhileDialPreparesWins()
    {
        QFETCH(QString, waitingFor);
        Calls f;
        Phone &phone = f.signIn();
        // Starts from "ready", so the dial gets as far as asking the panel.
        phone.setPhase(Phone::Phase::Ready);
        f.panel.enqueue("outbound_credentials", TestPanel::json({{"success", true}, {"sip_username", "dis-hat"}}));
        // The call rings the moment that request reaches the panel.
        QObject::connect(&f.panel, &TestPanel::requestReceived, &phone, [&](const QString &action) {
            // Runs while dial() is suspended on this very request. When the reply comes, dial()
            // has to notice that the phase is no longer its own.
            if (action == waitingFor)
                phone.handleSIPEvent("ringing", kCaller, false);
        });
        // Giving way to the call is no failure, so no error reaches the view.
        QCOMPARE(failure(phone.dial("2002")), std::nullopt);
        QCOMPARE(phone.phaseName(), QString("ringing"));
        QCOMPARE(phone.caller(), kCaller);
        QCOMPARE(phone.direction(), QString("incoming"));
        QVERIFY(!phone.macNativeOutgoing());
        QCOMPARE(phone.outgoingAgent(), nullptr);
        // The id is the one announced to the interface, so the dial has not replaced it with one
        // for an outgoing call.
        QCOMPARE(phone.callID(), f.provider.incoming.first().first);
        QVERIFY(phone.ringing());
        // A call that rings during the usage check must also stop the request for outbound
        // credentials. In the other row that request has already been made.
        if (waitingFor == QLatin1String("operator_usage"))
            QVERIFY(!f.panel.actions().contains("outbound_credentials"));
    }

    void dialWithUnknownUsageGoesAhead()
    {
        Calls f;
        Phone &phone = f.signIn();
        phone.setPhase(Phone::Phase::Ready);
        // The usage request itself fails here. That does not block the dial; a usage reply with
        // voice switched off does.
        f.panel.enqueue("operator_usage", TestPanel::json({{"success", false}, {"message", "Hata"}}));
        f.phases.clear();
        QCOMPARE(f.dial("02125550000"), std::nullopt);
        QVERIFY(phone.usage().isEmpty());
        QCOMPARE(f.phases, (QStringList{"preparing", "dialing"}));
        QCOMPARE(phone.caller(), QString("02125550000"));
        // An outgoing call gets an id as well, together with the outgoing flag. Later tests use
        // the pair to tell it from a call the interface owns.
        QVERIFY(!phone.callID().isNull());
        QVERIFY(phone.macNativeOutgoing());
        QVERIFY(phone.outgoingAgent());
        QCOMPARE(f.panel.requests("outbound_credentials").first().endpoint, API::consoleEndpoint);
        // The agent was told to connect: with no address it reports nothing.
        QVERIFY(f.agentEvents.isEmpty());
    }

    void outgoingCallEventsAndItsAgentsEnd()
    {
        Calls f;
        Phone &phone = f.signIn();
        phone.setPhase(Phone::Phase::Ready);
        QCOMPARE(f.dial("2002"), std::nullopt);
        // Kept to show that the agent's "dialing" does not give the call a new id.
        const QUuid marker = phone.callID();

        phone.handleSIPEvent("dialing", "2002", true);
        QCOMPARE(phone.phaseName(), QString("dialing"));
        QCOMPARE(phone.customer(), QString("Aranıyor"));
        QCOMPARE(phone.direction(), QString("outgoing"));
        QCOMPARE(phone.callID(), marker);
        // Progress from the far end changes nothing here; the panel's list below has no entry for
        // it either.
        phone.handleSIPEvent("progress", "2002", true);
        phone.handleSIPEvent("active", "2002", true);
        QCOMPARE(phone.phaseName(), QString("active"));

        // The keypad and hold talk to the outgoing agent; hold moves only by its report.
        phone.sendDTMF("5");
        phone.toggleHold();
        QVERIFY(!phone.held());

        // A QPointer turns null when its object is deleted, so it can tell the agent's removal
        // from the controller apart from its destruction.
        QPointer<SIP> agent = phone.outgoingAgent();
        phone.handleSIPEvent("ended", "2002", true);
        QCOMPARE(phone.outgoingAgent(), nullptr);
        QVERIFY(agent); // closed on a later turn, not inside its own report
        QTRY_VERIFY(!agent);
        QCOMPARE(phone.phaseName(), QString("ready"));
        QVERIFY(!phone.macNativeOutgoing());
        QVERIFY(phone.callID().isNull());

        // None of it reached the call interface.
        QVERIFY(f.provider.incoming.isEmpty());
        QVERIFY(f.provider.updated.isEmpty());
        QVERIFY(f.provider.ended.isEmpty());
        QVERIFY(f.provider.connected.isEmpty());
        QVERIFY(f.provider.requests.isEmpty());

        const auto events = f.callEvents(3);
        QStringList names;
        for (const auto &e : events) {
            names.append(e.field("event"));
            QCOMPARE(e.field("direction"), QString("outgoing"));
            QCOMPARE(e.field("called_number"), QString("2002"));
            QCOMPARE(e.field("caller_number"), QString());
        }
        // The agent's "dialing" is told to the panel as "ringing", "active" as "answered" and
        // "ended" as it is; "progress" is left out.
        QCOMPARE(names, (QStringList{"ringing", "answered", "ended"}));
        QCOMPARE(f.panel.requests("customer_lookup").first().field("phone"), QString("2002"));
    }

    void outgoingCallIsNotTheInterfacesToEnd()
    {
        Calls f;
        Phone &phone = f.signIn();
        phone.setPhase(Phone::Phase::Ready);
        QCOMPARE(f.dial("2002"), std::nullopt);
        phone.handleSIPEvent("dialing", "2002", true);
        const QUuid marker = phone.callID();

        // A reset of the interface drops a call the interface shows, but this one was not
        // announced to it, so id, phase and agent have to stay.
        phone.providerDidReset();
        QCOMPARE(phone.callID(), marker);
        // The interface may not end this call even with the right id: the action is refused and
        // nothing changes.
        QVERIFY(!phone.performEndCall(marker));
        QCOMPARE(phone.phaseName(), QString("dialing"));
        QVERIFY(phone.outgoingAgent());

        // The view's hang-up ends it here, without the interface.
        phone.hangUp();
        QCOMPARE(phone.phaseName(), QString("ready"));
        QVERIFY(f.provider.requests.isEmpty());
        QVERIFY(f.provider.ended.isEmpty());
    }

    // What the far end of an outgoing call may answer, over the outgoing
    // agent's own connection: every case ends in "ready" with the agent gone.
    void outgoingCallFailures_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("lastEvent");
        QTest::newRow("challenged twice") << "401 twice" << "Arama kurulamadı (401)." << "failed";
        QTest::newRow("answer the media refuses") << "bad sdp" << "Ses bağlantısı kurulamadı. Tekrar deneyin." << "ended";
        QTest::newRow("ringing without a To tag, then busy") << "180 untagged" << "Arama kurulamadı (486)." << "failed";
        // The user's own cancel is no failure to show.
        QTest::newRow("final answer to a cancelled call") << "cancel" << "" << "ended";
    }

    void outgoingCallFailures()
    {
        QFETCH(QString, answer);
        QFETCH(QString, message);
        QFETCH(QString, lastEvent);
        SipPeer line;
        Calls f;
        Phone &phone = f.signIn();
        phone.setPhase(Phone::Phase::Ready);
        // Unlike Calls::dial(), this reply has a websocket_url, so the agent connects to the peer
        // and sends a real REGISTER and INVITE.
        f.panel.enqueue("outbound_credentials",
                        TestPanel::json({{"success", true}, {"sip_username", "dis-hat"}, {"sip_domain", "127.0.0.1"},
                                         {"sip_password", "pw"}, {"websocket_url", line.url()}}));
        QCOMPARE(failure(phone.dial("2002")), std::nullopt);
        const QString reg = line.next();
        QVERIFY(reg.startsWith("REGISTER"));
        line.send(SipPeer::reply(reg, 200, "OK"));
        const QString invite = frameStarting(line, "INVITE sip:2002@127.0.0.1");
        QVERIFY(!invite.isEmpty());
        QCOMPARE(phone.phaseName(), QString("dialing"));
        // Held as a QPointer, because the controller lets go of the agent first and its deletion
        // follows later.
        QPointer<SIP> agent = phone.outgoingAgent();

        const QString challenge = QStringLiteral("WWW-Authenticate: Digest realm=\"127.0.0.1\", nonce=\"n1\", qop=\"auth\"\r\n");
        if (answer == QLatin1String("401 twice")) {
            // The first challenge is acknowledged and answered with a second INVITE that carries
            // credentials. If that is challenged too, the agent gives up instead of trying again
            // without end.
            line.send(response(invite, "401 Unauthorized", "t1", {}, challenge));
            QVERIFY(frameStarting(line, "ACK").contains("CSeq: "));
            const QString again = frameStarting(line, "INVITE");
            QVERIFY(again.contains("Authorization: Digest"));
            line.send(response(again, "401 Unauthorized", "t1", {}, challenge));
        } else if (answer == QLatin1String("bad sdp")) {
            // The far end believes the call is up once it has sent 200. The agent therefore has to
            // acknowledge it and then send BYE, though it cannot use the session description.
            line.send(response(invite, "200 OK", "t1", "v=0\r\nthis is no session\r\n"));
            QVERIFY(!frameStarting(line, "ACK").isEmpty());
            QVERIFY(!frameStarting(line, "BYE").isEmpty());
        } else if (answer == QLatin1String("180 untagged")) {
            // A ringing answer without a To tag still counts as progress and leaves the call open
            // for the final answer, here 486.
            line.send(response(invite, "180 Ringing", {}));
            QTRY_VERIFY(f.agentEvents.contains("progress"));
            QCOMPARE(phone.phaseName(), QString("dialing"));
            line.send(response(invite, "486 Busy Here", "t1"));
        } else {
            // The phase is "ready" at once, while the agent still finishes the exchange: CANCEL,
            // the 200 for it, the 487 for the INVITE and the ACK for that.
            phone.hangUp();
            QCOMPARE(phone.phaseName(), QString("ready"));
            const QString cancel = frameStarting(line, "CANCEL");
            QVERIFY(!cancel.isEmpty());
            line.send(SipPeer::reply(cancel, 200, "OK"));
            line.send(response(invite, "487 Request Terminated", "t1"));
            QVERIFY(!frameStarting(line, "ACK").isEmpty());
        }

        // Waits for the last event and not just for one of that name, since the order of the
        // reports matters too.
        QTRY_COMPARE(f.agentEvents.last(), lastEvent);
        QCOMPARE(phone.phaseName(), QString("ready"));
        QCOMPARE(phone.message(), message);
        QCOMPARE(phone.outgoingAgent(), nullptr);
        QVERIFY(!phone.macNativeOutgoing());
        QTRY_VERIFY(!agent);
        // Two events for each row: the dial, and one end, even where the controller and the agent
        // both took part in ending the call.
        QCOMPARE(f.eventNames(2), (QStringList{"ringing", lastEvent}));
    }

    // A caller who arrives while a cancelled outgoing call still waits for
    // its final answer keeps ringing when that answer comes.
    void lateEndOfAFinishedOutgoingCallLeavesTheNextCall()
    {
        SipPeer line;
        Calls f;
        Phone &phone = f.signIn();
        phone.setPhase(Phone::Phase::Ready);
        f.panel.enqueue("outbound_credentials",
                        TestPanel::json({{"success", true}, {"sip_username", "dis-hat"}, {"sip_domain", "127.0.0.1"},
                                         {"sip_password", "pw"}, {"websocket_url", line.url()}}));
        QCOMPARE(failure(phone.dial("2002")), std::nullopt);
        const QString reg = line.next();
        line.send(SipPeer::reply(reg, 200, "OK"));
        const QString invite = frameStarting(line, "INVITE sip:2002@127.0.0.1");
        QVERIFY(!invite.isEmpty());

        // The phone is free again from here on, though the cancelled call's agent still exists.
        phone.hangUp();
        QVERIFY(!frameStarting(line, "CANCEL").isEmpty());
        QPointer<SIP> agent = phone.outgoingAgent();
        QVERIFY(agent); // it waits for the far end's final answer
        phone.handleSIPEvent("ringing", kCaller, false);
        // The reference and id of the new call are saved, to show below that the old agent's end
        // did not change them.
        const QString reference = phone.reference();
        const QUuid call = phone.callID();

        line.send(response(invite, "487 Request Terminated", "t1"));
        QTRY_VERIFY(f.agentEvents.contains("ended"));
        QCOMPARE(phone.phaseName(), QString("ringing"));
        QCOMPARE(phone.callID(), call);
        QVERIFY(phone.ringing());
        QCOMPARE(phone.message(), QString());
        // The late end removes its own agent and leaves the rest: phase, ringtone and message
        // belong to the new call.
        QCOMPARE(phone.outgoingAgent(), nullptr);
        QTRY_VERIFY(!agent);
        QVERIFY(f.provider.ended.isEmpty());
        QVERIFY(f.settled());
        // The first "ringing" is the dialled call, the second the caller who came after it. The
        // last request carries the caller's reference.
        QCOMPARE(f.eventNames(2), (QStringList{"ringing", "ringing"}));
        QCOMPARE(f.panel.requests("call_event").last().field("call_reference"), reference);
    }

    void incomingCallDuringAnOutgoingOneIsBusy()
    {
        SipPeer peer;
        Calls f;
        QVERIFY(f.receiving(peer));
        Phone &phone = *f.phone;
        QCOMPARE(f.dial("2002"), std::nullopt);
        phone.handleSIPEvent("dialing", "2002", true);
        QVERIFY(f.settled());
        const QString reference = phone.reference();
        // The count after settling is the measure: turning the caller away must add no panel
        // request, neither a lookup nor a call event.
        const int requests = f.panel.requests().size();
        f.phases.clear();

        peer.send(invite("call-6"));
        const QString busy = frameStarting(peer, "SIP/2.0 486");
        QVERIFY2(busy.startsWith("SIP/2.0 486 Busy Here\r\n"), qPrintable(busy));
        QVERIFY(busy.contains("Call-ID: call-6"));
        // Comes from the receiving agent, which refuses the call. The controller must not take
        // this end for that of the outgoing call.
        QTRY_VERIFY(f.agentEvents.contains("rejected"));
        // Time for a wrong phase change or request to show, since there is nothing to wait for
        // when all goes well.
        QTest::qWait(200);
        QCOMPARE(phone.phaseName(), QString("dialing"));
        QVERIFY(f.phases.isEmpty());
        QCOMPARE(phone.caller(), QString("2002"));
        QCOMPARE(phone.reference(), reference);
        QCOMPARE(f.panel.requests().size(), requests);
        // The desktop keeps it as a missed call with its number.
        QTRY_COMPARE(f.provider.ended.size(), 1);
        QCOMPARE(f.provider.incoming.size(), 1);
        QCOMPARE(f.provider.incoming.first().second, kCaller);
        // The missed call is announced and ended under one id of its own, so the interface can
        // pair the two reports.
        QCOMPARE(f.provider.ended.first(), (QPair<QUuid, Reason>{f.provider.incoming.first().first, Reason::Unanswered}));
    }

    // Quitting ends the call properly: a ringing one is refused, the panel
    // hears the end, the notification goes and the extension unregisters;
    // the phone still wants calls at the next start.
    void shutDownEndsTheCall()
    {
        SipPeer peer;
        Calls f;
        QVERIFY(f.receiving(peer));
        Phone &phone = *f.phone;
        peer.send(invite("call-1"));
        QTRY_COMPARE(phone.phaseName(), QString("ringing"));
        const QUuid call = phone.callID();

        // The checks right after it rely on shutDown() having done the controller's part when it
        // returns; the limit is 2000 ms.
        phone.shutDown(std::chrono::milliseconds(2000));
        QVERIFY(!phone.ringing());
        QVERIFY(!phone.receivingCalls());
        QCOMPARE(f.eventNames(2), (QStringList{"ringing", "rejected"}));
        QCOMPARE(f.provider.ended, (QList<QPair<QUuid, Reason>>{{call, Reason::RemoteEnded}}));
        QVERIFY(frameStarting(peer, "SIP/2.0 486").contains("Call-ID: call-1"));
        // The first REGISTER was already read in receiving(), so this is the later one. "Expires:
        // 0" is how SIP removes a registration.
        QVERIFY(frameStarting(peer, "REGISTER").contains("\r\nExpires: 0\r\n"));
        // Quitting leaves this setting on, in contrast to receivingCalls(), which is false by now.
        QVERIFY(f.settings.boolean("ready"));
    }

    // A second caller during a call gets the exchange's busy, and the user a
    // missed call with the number; the call in progress goes on untouched.
    void secondCallerIsTurnedAwayButShown()
    {
        SipPeer peer;
        Calls f;
        QVERIFY(f.receiving(peer));
        Phone &phone = *f.phone;
        peer.send(invite("call-1"));
        QTRY_COMPARE(phone.phaseName(), QString("ringing"));
        const QUuid call = phone.callID();
        const QString other = QStringLiteral("05559876543");
        // Replaces the number wherever it occurs in the frame, in From as well as in Contact.
        // "call-2" gives the INVITE a Call-ID and branch of its own, so the agent sees a new call
        // and not a repeat of the first.
        peer.send(invite("call-2").replace(kCaller, other));
        QVERIFY(!frameStarting(peer, "SIP/2.0 486").isEmpty());
        QTRY_COMPARE(f.provider.ended.size(), 1);
        QCOMPARE(f.provider.incoming.size(), 2);
        QCOMPARE(f.provider.incoming.last().second, other);
        // The second announcement is the one that is ended; the first call's id does not occur
        // among the ended ones.
        QCOMPARE(f.provider.ended.first(), (QPair<QUuid, Reason>{f.provider.incoming.last().first, Reason::Unanswered}));
        QCOMPARE(phone.phaseName(), QString("ringing"));
        QCOMPARE(phone.callID(), call);
        QCOMPARE(phone.caller(), kCaller);
        QVERIFY(phone.ringing());
        // The panel hears of the first call and nothing of the caller turned away.
        QCOMPARE(f.eventNames(1), QStringList{"ringing"});
        // The history has it as missed while busy, and the window counts it.
        QCOMPARE(phone.history()->rowCount(), 1);
        QCOMPARE(phone.history()->records().first().number, other);
        QCOMPARE(phone.history()->records().first().ending, CallRecord::Ending::Busy);
        QCOMPARE(phone.history()->unseenMissed(), 1);

        // The call that rang is kept as well once it ends.
        phone.hangUp();
        QTRY_COMPARE(phone.history()->rowCount(), 2);
        // The newest entry stands first: the call that rang first ended last and so comes before
        // the one turned away. Hanging up while it rang makes it Declined, not Missed.
        QCOMPARE(phone.history()->records().first().number, kCaller);
        QCOMPARE(phone.history()->records().first().ending, CallRecord::Ending::Declined);
    }
};

// Runs without a display, on a QCoreApplication.
QTEST_GUILESS_MAIN(PhoneCallsTest)
#include "tst_phone_calls.moc"
