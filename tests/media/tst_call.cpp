// Calls from a real WebRTC caller through the lab Kamailio to the receiving
// agent, audio on 127.0.0.1 only.
#include "CallFixture.h"

#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>

using namespace kavira;
using namespace kavira::testcall;

namespace {

// The text the agent reports both when ICE fails and when an offer cannot be used; two tests below
// compare against it.
const QString mediaError = QStringLiteral("Ses bağlantısı kurulamadı. Tekrar deneyin.");

QStringList candidateAddresses(const QString &sdp)
{
    static const QRegularExpression line(QStringLiteral("a=candidate:\\S+ \\d+ \\S+ \\d+ (\\S+) "));
    QStringList addresses;
    for (auto it = line.globalMatch(sdp); it.hasNext();)
        addresses << it.next().captured(1);
    return addresses;
}

} // namespace

// Each test builds its own CallFixture, so server, agent, caller and recorded events start afresh
// and no test depends on another. Most tests drive one side, wait for the event or SIP message
// this causes on the other, and then check that nothing else was reported.
class TestCall : public QObject
{
    Q_OBJECT

private slots:
    void answeredCallCarriesAudioBothWays()
    {
        CallFixture f;
        QVERIFY2(f.start(), qPrintable(f.lab.errorText()));
        SIPMessage ok;
        QVERIFY(f.establish(&ok));
        // Compares the whole history in order, so an extra or repeated event on the way to active
        // fails as well.
        QCOMPARE(f.names(), (QStringList{"registering", "ready", "ringing", "connecting", "active"}));
        const QStringList addresses = candidateAddresses(ok.body);
        QVERIFY(!addresses.isEmpty());
        QCOMPARE(addresses.filter(QStringLiteral("127.0.0.1")).size(), addresses.size());
        // Candidates already in webrtcbin's description are not appended again.
        static const QRegularExpression candidateLine(QStringLiteral("^a=candidate:.*$"), QRegularExpression::MultilineOption);
        // The set drops repeats and the list keeps them: three lines with one of them doubled
        // would give 2 against 3. Trimming keeps a stray carriage return from making equal lines
        // look different.
        QStringList lines;
        for (auto it = candidateLine.globalMatch(ok.body); it.hasNext();)
            lines << it.next().captured(0).trimmed();
        QCOMPARE(QSet<QString>(lines.begin(), lines.end()).size(), lines.size());
        QVERIFY(ok.header(QStringLiteral("To")).contains(QLatin1String(";tag=")));

        // Energy above zero on both sides shows decoded sound, which an active call alone does not
        // prove.
        QVERIFY(QTest::qWaitFor([&] { return f.caller.receivedEnergy() > 0 && f.agentReceivedEnergy() > 0; }, 10000));

        // The statistics samples see the audio too, and every stage is stamped once.
        QVERIFY(QTest::qWaitFor([&] {
            return f.agent->timing().contains(QStringLiteral("receivedSignal"))
                && f.agent->timing().contains(QStringLiteral("micSignal"));
        }, 10000));
        // Taken only after both signal stamps are there, so the size compared with the stored
        // record below includes them.
        const auto timing = f.agent->timing();
        for (const char *stage : {"incoming", "answer", "audioConfigured", "peerCreated", "candidate_host",
                                  "answerSent", "ack", "iceConnected"})
            QVERIFY2(timing.contains(QLatin1String(stage)), stage);
        // Only two pairs are compared, those whose order the call itself dictates: a call comes in
        // before it is answered, and the ACK follows the answer.
        QVERIFY(timing.value(QStringLiteral("incoming")) <= timing.value(QStringLiteral("answer")));
        QVERIFY(timing.value(QStringLiteral("answerSent")) <= timing.value(QStringLiteral("ack")));
        const QVariantMap stored = f.settings->record(QStringLiteral("macCallTiming"));
        QCOMPARE(stored.size(), timing.size());
        const QVariantMap sample = f.settings->record(QStringLiteral("macMediaStats"));
        for (const char *key : {"at", "sample", "ice", "manualAudio", "audioEnabled", "received", "receivedPackets",
                                "receivedLevel", "receivedEnergy", "sent", "sentPackets", "dtls", "micLevel", "micEnergy"})
            QVERIFY2(sample.contains(QLatin1String(key)), key);
        QCOMPARE(sample.value(QStringLiteral("dtls")).toString(), QStringLiteral("connected"));
        QVERIFY(QList<int>({2, 3}).contains(sample.value(QStringLiteral("ice")).toInt()));

        f.caller.bye();
        QVERIFY(f.waitFor(QStringLiteral("ended"), QStringLiteral("2002")));
        QVERIFY(!f.agent->hasPeer());
        // The method check matters, because a 200 also belongs to the INVITE; this one must answer
        // the BYE.
        QCOMPARE(f.caller.client().next([](const SIPMessage &m) { return m.isResponse() && m.method() == "BYE"; }).statusCode(), 200);
    }

    void holdAndResumeAreSeenByTheCaller()
    {
        CallFixture f;
        QVERIFY(f.start());
        SIPMessage ok;
        QVERIFY(f.establish(&ok));

        // How fast the caller's received energy grows while the agent talks.
        QVERIFY(QTest::qWaitFor([&] { return f.caller.receivedEnergy() > 0; }, 10000));
        // The energy is a running total, so only its growth over a fixed time says anything. The
        // growth in this second becomes the yardstick for the held and resumed phases.
        const double talkStart = f.caller.receivedEnergy();
        QTest::qWait(1000);
        const double talking = f.caller.receivedEnergy() - talkStart;
        QVERIFY(talking > 0);

        f.agent->hold(true);
        // Takes the agent's offer from the wire, answers it as the caller and returns the offer
        // for the checks that follow.
        const SIPMessage hold = f.caller.answerReInvite();
        QVERIFY(hold.body.contains(QLatin1String("a=sendonly")));
        QVERIFY(hold.header(QStringLiteral("CSeq")).endsWith(QLatin1String(" INVITE")));
        // One session id for the whole call, its version raised by one per description.
        static const QRegularExpression origin(QStringLiteral("^o=- (\\d+) (\\d+) "), QRegularExpression::MultilineOption);
        // The first group is the session id and the second the version. If the answer to the call
        // said version 7, the hold must say 8 and the resume 9.
        const auto answered = origin.match(ok.body), held = origin.match(hold.body);
        QVERIFY(answered.hasMatch() && held.hasMatch());
        QCOMPARE(held.captured(1), answered.captured(1));
        QCOMPARE(held.captured(2).toULongLong(), answered.captured(2).toULongLong() + 1);
        QVERIFY(!hold.body.contains(QLatin1String("trickle")));
        // Waited for, because the agent reports the hold only once the caller's answer has made
        // its way back through the server.
        QVERIFY(f.waitFor(QStringLiteral("held"), QStringLiteral("true")));
        QVERIFY(f.agent->isHeld());
        QVERIFY(!f.agent->media()->microphoneEnabled());
        // Held: the caller hears nothing more (what was on the way arrives first).
        QTest::qWait(300);
        // Measured anew after the pause, so that audio sent before the hold does not count as
        // audio heard during it.
        const double heldStart = f.caller.receivedEnergy();
        QTest::qWait(1000);
        // Compared with a hundredth of the talking growth and not with zero, which leaves room for
        // a small remainder.
        QVERIFY2(f.caller.receivedEnergy() - heldStart < talking / 100,
                 qPrintable(QStringLiteral("%1 while held, %2 while talking").arg(f.caller.receivedEnergy() - heldStart).arg(talking)));

        // Muting while held and resuming keeps the microphone off.
        f.agent->setMuted(true);
        // Hold and mute are separate states: ending the hold while the mute stands must leave the
        // microphone off, and only setMuted(false) below turns it on.
        f.agent->hold(false);
        const SIPMessage resume = f.caller.answerReInvite();
        QVERIFY(resume.body.contains(QLatin1String("a=sendrecv")));
        QCOMPARE(origin.match(resume.body).captured(1), answered.captured(1));
        // Two above the first answer, one step for the hold and one for the resume.
        QCOMPARE(origin.match(resume.body).captured(2).toULongLong(), answered.captured(2).toULongLong() + 2);
        QVERIFY(f.waitFor(QStringLiteral("held"), QStringLiteral("false")));
        QVERIFY(!f.agent->media()->microphoneEnabled());
        f.agent->setMuted(false);
        QVERIFY(f.agent->media()->microphoneEnabled());
        // Resumed and unmuted: the caller hears the agent again.
        const double resumed = f.caller.receivedEnergy();
        // A tenth of the yardstick is enough to tell speech from the near silence of the hold,
        // without depending on how fast audio picks up again.
        QVERIFY(QTest::qWaitFor([&] { return f.caller.receivedEnergy() - resumed > talking / 10; }, 5000));
        QVERIFY(!f.seen(QStringLiteral("error")));
    }

    // Our hold offer comes long after gathering completed: no candidate can
    // follow, so it goes out without waiting out the candidate wait.
    void holdOfferLeavesOnceCandidatesAreKnown()
    {
        CallFixture f;
        SIP::Options options = CallFixture::fastOptions();
        // All three waits are far longer than the 10 s given to answerReInvite() below, so an
        // offer that sat out any of them would fail the test. The first answer has to leave early
        // too, as establish() waits only 15 s for it.
        options.iceWaitMs = 60000;
        options.iceWaitEmptyMs = 60000;
        options.iceRelayMs = 60000;
        QVERIFY(f.start(options));
        SIPMessage ok;
        QVERIFY(f.establish(&ok));
        f.agent->hold(true);
        const SIPMessage hold = f.caller.answerReInvite(10000);
        QVERIFY(hold.body.contains(QLatin1String("a=sendonly")));
        // Same addresses in the same order: the hold offer must carry the candidates of the first
        // answer, not go out early without them.
        QCOMPARE(candidateAddresses(hold.body), candidateAddresses(ok.body));
        QVERIFY(f.waitFor(QStringLiteral("held"), QStringLiteral("true")));
    }

    // Each row lists the caller's replies to successive hold offers. Only a 401 earns a second
    // try, and only one: after 401, 401 the hold fails with the second code. A 407 fails at once.
    void holdRefusedOrChallenged_data()
    {
        QTest::addColumn<QList<int>>("codes");
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("detail");
        QTest::newRow("491") << QList<int>{491} << "error" << "Bekletme tamamlanamadı (491).";
        QTest::newRow("401 answered, then 200") << QList<int>{401, 200} << "held" << "true";
        QTest::newRow("401 twice") << QList<int>{401, 401} << "error" << "Bekletme tamamlanamadı (401).";
        QTest::newRow("407 is not answered") << QList<int>{407} << "error" << "Bekletme tamamlanamadı (407).";
    }

    void holdRefusedOrChallenged()
    {
        QFETCH(QList<int>, codes);
        QFETCH(QString, event);
        QFETCH(QString, detail);
        CallFixture f;
        QVERIFY(f.start());
        QVERIFY(f.establish());
        f.agent->hold(true);
        int lastSeq = 0;
        for (int i = 0; i < codes.size(); ++i) {
            const SIPMessage offer = f.caller.nextReInvite();
            // An empty start line means that no re-INVITE came in time.
            QVERIFY(!offer.start.isEmpty());
            // The CSeq header reads like "3 INVITE"; the part before the space is the number.
            const int seq = offer.header(QStringLiteral("CSeq")).section(u' ', 0, 0).toInt();
            // The repeat with credentials is a new request and needs a higher number, or it would
            // pass for a retransmission of the first.
            QVERIFY(seq > lastSeq);
            lastSeq = seq;
            // Only the repeat after a 401 carries an answer to the challenge.
            QCOMPARE(offer.header(QStringLiteral("Authorization")).startsWith(QLatin1String("Digest username=\"2001\"")),
                     i > 0 && codes[i - 1] == 401);
            if (codes[i] == 200)
                f.caller.answerOffer(offer);
            else
                f.caller.refuse(offer, codes[i], QStringLiteral("No"));
        }
        QVERIFY(f.waitFor(event, detail));
        // A refused hold must leave the agent not held, or its state and the caller's view of the
        // call would differ.
        QCOMPARE(f.agent->isHeld(), event == QLatin1String("held"));
        // No further re-INVITE, and the call goes on.
        QVERIFY(f.caller.nextReInvite(500).start.isEmpty());
        // A refused re-INVITE leaves the session as it was, so the peer has to survive every row.
        QVERIFY(f.agent->hasPeer());
        QVERIFY(!f.seen(QStringLiteral("ended")));
    }

    void statisticsSamplingStops_data()
    {
        QTest::addColumn<bool>("endEarly");
        QTest::newRow("after fifteen samples") << false;
        QTest::newRow("when the call ends") << true;
    }

    void statisticsSamplingStops()
    {
        QFETCH(bool, endEarly);
        CallFixture f;
        SIP::Options options = CallFixture::fastOptions();
        // At 100 ms apart the fifteen samples are through in about one and a half seconds.
        options.statsIntervalMs = 100;
        QVERIFY(f.start(options));
        QVERIFY(f.establish());
        // The default of -1 keeps a record not yet written apart from sample 0, the first one.
        const auto sampleNumber = [&] {
            return f.settings->record(QStringLiteral("macMediaStats")).value(QStringLiteral("sample"), -1).toInt();
        };
        if (endEarly) {
            // Waits for the second sample, so sampling is known to be running when the call ends
            // and a standstill afterwards means it was stopped.
            QVERIFY(QTest::qWaitFor([&] { return sampleNumber() >= 1; }, 5000));
            f.caller.bye();
            QVERIFY(f.waitFor(QStringLiteral("ended")));
        } else {
            // Numbering starts at 0, so 14 is the fifteenth and last sample.
            QVERIFY(QTest::qWaitFor([&] { return sampleNumber() == 14; }, 10000));
        }
        const QVariantMap last = f.settings->record(QStringLiteral("macMediaStats"));
        // Six intervals long: sampling that went on would change the record in this time, at least
        // in its sample number.
        QTest::qWait(600);
        QCOMPARE(f.settings->record(QStringLiteral("macMediaStats")), last);
        QVERIFY(last.value(QStringLiteral("sample")).toInt() <= 14);
    }

    // The three rows must give the same result: the tones queue up, and a later sendDTMF() neither
    // cuts off nor swallows an earlier one.
    void touchTonesReachTheCallerAsTelephoneEvents_data()
    {
        QTest::addColumn<QStringList>("taps");
        QTest::addColumn<int>("spacingMs");
        QTest::newRow("one call") << QStringList{"15#"} << 0;
        // Keypad taps: one call per key, closer together than a tone lasts.
        QTest::newRow("one call per key, 60 ms apart") << QStringList{"1", "5", "#"} << 60;
        QTest::newRow("one call per key, at once") << QStringList{"1", "5", "#"} << 0;
    }

    void touchTonesReachTheCallerAsTelephoneEvents()
    {
        QFETCH(QStringList, taps);
        QFETCH(int, spacingMs);
        CallFixture f;
        QVERIFY(f.start());
        QVERIFY(f.establish());
        // The keys are pressed only once audio has reached the caller, so that no tone is lost to
        // a media path still being set up.
        QVERIFY(QTest::qWaitFor([&] { return f.caller.heardAudio(); }, 10000));
        for (const QString &tap : taps) {
            f.agent->sendDTMF(tap);
            if (spacingMs > 0)
                QTest::qWait(spacingMs);
        }
        // Waits for at least three events and then a little longer, so that a key reported twice
        // turns up in the exact comparison below.
        QVERIFY(QTest::qWaitFor([&] { return f.caller.telephoneEvents().size() >= 3; }, 5000));
        QTest::qWait(300);
        // Telephone events number the digits 0 to 9 as themselves, * as 10 and # as 11.
        QCOMPARE(f.caller.telephoneEvents(), (QList<int>{1, 5, 11}));
    }

    // A caller (an exchange or gateway) that offers G.711 only: the answer
    // takes it, audio flows both ways and touch tones go in its 8 kHz clock.
    void g711OnlyCallerIsCarried()
    {
        CallFixture f;
        QVERIFY(f.start());
        // Keeps port and transport and replaces only the list of payload types. 0 and 8 are the
        // fixed numbers of the two G.711 variants, PCMU and PCMA.
        QVERIFY(f.caller.invite(QStringLiteral("2001"), [](QString sdp) {
            static const QRegularExpression mline(QStringLiteral("m=audio (\\d+) (\\S+) [^\r\n]*"));
            return sdp.replace(mline, QStringLiteral("m=audio \\1 \\2 0 8 126"));
        }));
        QVERIFY(f.waitFor(QStringLiteral("ringing")));
        QCOMPARE(f.caller.response(180).statusCode(), 180);
        f.agent->answer();
        const SIPMessage ok = f.caller.response(200, 15000);
        QCOMPARE(ok.statusCode(), 200);
        // Of the two G.711 variants offered the answer takes one, together with 126; the line
        // break in the text makes sure that nothing follows.
        QVERIFY2(ok.body.contains(QLatin1String(" UDP/TLS/RTP/SAVPF 0 126\r\n")), qPrintable(ok.body));
        QVERIFY(f.caller.acknowledge(ok));
        QVERIFY(f.waitFor(QStringLiteral("active")));
        QVERIFY(QTest::qWaitFor([&] { return f.caller.receivedEnergy() > 0 && f.agentReceivedEnergy() > 0; }, 10000));
        f.agent->sendDTMF(QStringLiteral("7"));
        f.agent->sendDTMF(QStringLiteral("*"));
        QVERIFY(QTest::qWaitFor([&] { return f.caller.telephoneEvents().size() >= 2; }, 5000));
        QCOMPARE(f.caller.telephoneEvents(), (QList<int>{7, 10}));
        QVERIFY(!f.seen(QStringLiteral("error")));
    }

    // A browser phone offers audio and video: the video is refused, the call
    // keeps its audio.
    void audioAndVideoOfferIsAnsweredWithAudio()
    {
        CallFixture f;
        QVERIFY(f.start());
        // The video section is added at the very end: SDP lines belong to the m= line above them,
        // so a place further up would hand audio attributes to the video. Its mid 1 also has to be
        // in the BUNDLE group.
        QVERIFY(f.caller.invite(QStringLiteral("2001"), [](QString sdp) {
            sdp.replace(QLatin1String("a=group:BUNDLE 0"), QLatin1String("a=group:BUNDLE 0 1"));
            return sdp + QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n"
                                        "a=rtpmap:96 VP8/90000\r\na=sendrecv\r\n");
        }));
        QVERIFY(f.waitFor(QStringLiteral("ringing")));
        QCOMPARE(f.caller.response(180).statusCode(), 180);
        f.agent->answer();
        const SIPMessage ok = f.caller.response(200, 15000);
        QCOMPARE(ok.statusCode(), 200);
        // Port 0 is how an answer refuses a section. The section itself must stay, because an
        // answer has as many m= lines as the offer, in the same order.
        QVERIFY2(ok.body.contains(QLatin1String("m=video 0 ")), qPrintable(ok.body));
        // A refused section may not remain in the bundle group.
        QVERIFY(!ok.body.contains(QLatin1String("BUNDLE 0 1")));
        QVERIFY(!ok.body.contains(QLatin1String("trickle")));
        QVERIFY(f.caller.acknowledge(ok));
        QVERIFY(f.waitFor(QStringLiteral("active")));
        QVERIFY(QTest::qWaitFor([&] { return f.caller.receivedEnergy() > 0 && f.agentReceivedEnergy() > 0; }, 10000));
        // Still flowing a while later.
        const double heard = f.agentReceivedEnergy();
        // The total must rise above its earlier value, so a stream that started and then stalled
        // fails here.
        QVERIFY(QTest::qWaitFor([&] { return f.agentReceivedEnergy() > heard; }, 5000));
        QVERIFY(!f.seen(QStringLiteral("error")));
        QVERIFY(!f.seen(QStringLiteral("ended")));
    }

    // An unplugged microphone or a stopped sound server mid-call ends the
    // call with a text that names the device, never silence.
    void failingDeviceEndsTheCall_data()
    {
        QTest::addColumn<int>("device");
        QTest::addColumn<QString>("text");
        QTest::newRow("microphone") << int(MediaOptions::FailingDevice::Microphone)
                                    << "Mikrofon kullanılamadı. Ses aygıtlarını denetleyip tekrar deneyin.";
        QTest::newRow("speaker") << int(MediaOptions::FailingDevice::Speaker)
                                 << "Hoparlör kullanılamadı. Ses aygıtlarını denetleyip tekrar deneyin.";
    }

    void failingDeviceEndsTheCall()
    {
        QFETCH(int, device);
        QFETCH(QString, text);
        CallFixture f;
        SIP::Options options = CallFixture::fastOptions();
        // The data table carries the device as a plain int; here it becomes the enumeration again.
        options.media.failingDevice = MediaOptions::FailingDevice(device);
        // The delay leaves establish() time to finish, so that the device fails during a call and
        // not while one is being set up.
        options.media.deviceFailsAfterMs = 3000;
        QVERIFY(f.start(options));
        QVERIFY(f.establish());
        QVERIFY(f.waitFor(QStringLiteral("ended"), QStringLiteral("2002"), 15000));
        // Looked up, not waited for: by the time the call is reported as ended, the reason must
        // already have been given.
        QVERIFY(f.seen(QStringLiteral("error"), text));
        QVERIFY(f.caller.expectBye());
        QVERIFY(!f.agent->hasPeer());
    }

    void hangUpFromTheAgentSendsBye()
    {
        CallFixture f;
        QVERIFY(f.start());
        QVERIFY(f.establish());
        // A QPointer turns null when its object is destroyed. It is taken before the hang-up,
        // because afterwards the agent no longer has a peer to ask for it.
        QPointer<MediaSession> media = f.agent->media();
        f.agent->hangUp();
        QVERIFY(f.caller.expectBye());
        // Not waited for: once the BYE has reached the caller, the agent must have reported the
        // end already.
        QVERIFY(f.seen(QStringLiteral("ended"), QStringLiteral("2002")));
        QVERIFY(!f.agent->hasPeer());
        // The pipeline is stopped and its object goes with the next turn of the loop.
        QVERIFY(QTest::qWaitFor([&] { return media.isNull(); }, 2000));
    }

    void iceFailureEndsTheCallWithTheMediaError()
    {
        CallFixture f;
        QVERIFY(f.start());
        // The only candidate offered is a loopback port nobody answers on.
        QVERIFY(f.caller.invite(QStringLiteral("2001"), [](QString sdp) {
            // Removes the candidate lines whole, line ending included, because an empty line left
            // behind would break the description.
            static const QRegularExpression candidate(QStringLiteral("a=candidate:[^\r\n]*\r\n"));
            return sdp.remove(candidate) + QStringLiteral("a=candidate:1 1 UDP 2130706431 127.0.0.1 9 typ host\r\n");
        }));
        QVERIFY(f.waitFor(QStringLiteral("ringing")));
        QCOMPARE(f.caller.response(180).statusCode(), 180);
        f.agent->answer();
        const SIPMessage ok = f.caller.response(200, 15000);
        QCOMPARE(ok.statusCode(), 200);
        // With the caller's media gone before the ACK nothing can complete ICE from this side
        // either.
        f.caller.dropMedia();
        (void)f.caller.acknowledge(ok);
        // Active follows from the ACK, not from ICE: the call is reported as active although no
        // audio path exists, and fails only later.
        QVERIFY(f.waitFor(QStringLiteral("active")));
        // The long timeout leaves ICE the time it needs to give up on the dead candidate.
        QVERIFY(f.waitFor(QStringLiteral("ended"), QStringLiteral("2002"), 60000));
        QVERIFY(f.seen(QStringLiteral("error"), mediaError));
        QVERIFY(f.caller.expectBye());
        QVERIFY(!f.agent->hasPeer());
    }

    void cancelWhileRingingIsMissed()
    {
        CallFixture f;
        QVERIFY(f.start());
        QVERIFY(f.ring());
        f.caller.cancel();
        // The CANCEL gets a 200 of its own; asking for 300 and up brings the final response to the
        // INVITE, the 487.
        const SIPMessage terminated = f.caller.response(300);
        QCOMPARE(terminated.statusCode(), 487);
        f.caller.acknowledgeFailure(terminated);
        QVERIFY(f.waitFor(QStringLiteral("missed"), QStringLiteral("2002")));
        // The cancelled invite must be gone, otherwise the agent could still answer it or would
        // turn the next caller away as busy.
        QVERIFY(!f.agent->hasInvite());
    }

    // The caller never acknowledges, so the agent repeats its 200 and finally gives up with a BYE.
    // The shortened intervals bring this down to a few seconds.
    void unacknowledgedAnswerIsRepeatedThenHungUp()
    {
        CallFixture f;
        SIP::Options options = CallFixture::fastOptions();
        options.answerRetransmitMs = 50;
        options.answerRetransmitMaxMs = 400;
        QVERIFY(f.start(options));
        QVERIFY(f.ring());
        f.agent->answer();
        int oks = 0;
        bool bye = false;
        // Forty rounds are only a ceiling, well above the eight answers expected, so that an agent
        // that never stops repeating cannot hang the test.
        for (int round = 0; round < 40 && !bye; ++round) {
            // Lets through the answers to the INVITE and the agent's BYE and nothing else, so the
            // count below is not blurred by other traffic.
            const SIPMessage m = f.caller.client().next([&](const SIPMessage &m) {
                return (m.isResponse() && m.statusCode() == 200 && m.method() == "INVITE")
                    || (!m.isResponse() && m.method() == "BYE");
            }, 10000);
            // An empty message means that nothing came within 10 s; the loop ends and the check
            // for the BYE fails.
            if (m.start.isEmpty())
                break;
            if (m.isResponse())
                ++oks;
            else
                bye = true;
        }
        QVERIFY(bye);
        // The first 200 is counted too, so seven repeats follow it.
        QCOMPARE(oks, 8);
        QVERIFY(f.waitFor(QStringLiteral("ended")));
        // Without an ACK the call was never set up, so it must not have been reported as active.
        QVERIFY(!f.seen(QStringLiteral("active")));
    }

    void secondInviteWhileRingingIsBusy()
    {
        CallFixture f;
        QVERIFY(f.start());
        QVERIFY(f.ring());
        // A third account with its own connection, so the agent sees a second call and not a
        // repeat of the first.
        TestCaller second;
        QVERIFY(second.start(f.lab.wssUrl(), QStringLiteral("2003"), testlab::Kamailio::domain(), QStringLiteral("s3cret-3")));
        QVERIFY(second.invite(QStringLiteral("2001")));
        const SIPMessage busy = second.response(300);
        QCOMPARE(busy.statusCode(), 486);
        second.acknowledgeFailure(busy);
        // Turning the second caller away must not touch the first call, which is still ringing.
        QVERIFY(f.agent->hasInvite());
        QCOMPARE(f.names().count(QStringLiteral("ringing")), 1);
        // Hanging up while it rings is a refusal: the first caller gets the final 486 and the
        // agent reports rejected, not ended.
        f.agent->hangUp();
        QCOMPARE(f.caller.response(300).statusCode(), 486);
        QVERIFY(f.seen(QStringLiteral("rejected")));
    }

    void reInviteFromTheCallerIsAnswered()
    {
        CallFixture f;
        QVERIFY(f.start());
        QVERIFY(f.establish());
        // A session refresh: by UPDATE without a body, then by the same offer again.
        QCOMPARE(f.caller.inDialog(QStringLiteral("UPDATE")).statusCode(), 200);
        // The same offer once more changes nothing in the call but still has to be answered with a
        // full description.
        const SIPMessage ok = f.caller.reInvite();
        QCOMPARE(ok.statusCode(), 200);
        QVERIFY(ok.body.contains(QLatin1String("m=audio")));
        QVERIFY(f.agent->hasPeer());
        QVERIFY(!f.seen(QStringLiteral("ended")));
        // The refresh must not pass for a new call: active has been reported once and stays at
        // one.
        QCOMPARE(f.names().count(QStringLiteral("active")), 1);
    }

    // The caller puts us on hold and takes us back: the call goes on, what
    // we send stops meanwhile, and our own hold state is untouched.
    void holdByTheCallerStopsWhatWeSend()
    {
        CallFixture f;
        QVERIFY(f.start());
        QVERIFY(f.establish());
        QVERIFY(QTest::qWaitFor([&] { return f.caller.receivedEnergy() > 0; }, 10000));

        // Builds an editor for the caller's offer. The inner function takes the direction by
        // value, because it runs after the outer call has returned.
        const auto withDirection = [](const QString &direction) {
            return [direction](QString sdp) { return sdp.replace(QStringLiteral("a=sendrecv"), QStringLiteral("a=") + direction); };
        };
        const SIPMessage held = f.caller.reOffer(withDirection(QStringLiteral("sendonly")));
        QCOMPARE(held.statusCode(), 200);
        // The answer mirrors the offer: a caller that only sends leaves the agent only to receive.
        QVERIFY2(held.body.contains(QLatin1String("a=recvonly")), qPrintable(held.body));
        QVERIFY(!f.agent->media()->microphoneEnabled());
        // isHeld() is about a hold the agent asked for, and no held event comes either, so the two
        // holds can be told apart.
        QVERIFY(!f.agent->isHeld());
        QVERIFY(!f.seen(QStringLiteral("held")));
        // What was on its way drains; then nothing more arrives.
        QTest::qWait(500);
        const double before = f.caller.receivedEnergy();
        QTest::qWait(1000);
        // Exactly equal, unlike in the agent's own hold above: not even a trace may arrive.
        QCOMPARE(f.caller.receivedEnergy(), before);

        const SIPMessage resumed = f.caller.reOffer();
        QCOMPARE(resumed.statusCode(), 200);
        QVERIFY2(resumed.body.contains(QLatin1String("a=sendrecv")), qPrintable(resumed.body));
        QVERIFY(f.agent->media()->microphoneEnabled());
        // The total stood still at this value during the hold, so any rise is new audio from the
        // agent.
        QVERIFY(QTest::qWaitFor([&] { return f.caller.receivedEnergy() > before; }, 10000));

        // Goes from sendrecv straight to inactive, where neither side sends; the microphone has to
        // go off for this direction as well.
        QCOMPARE(f.caller.reOffer(withDirection(QStringLiteral("inactive"))).statusCode(), 200);
        QVERIFY(!f.agent->media()->microphoneEnabled());
        QVERIFY(!f.seen(QStringLiteral("held")));
        QVERIFY(!f.seen(QStringLiteral("ended")));
        QVERIFY(!f.seen(QStringLiteral("error")));
        QCOMPARE(f.names().count(QStringLiteral("active")), 1);
    }

    // The audio section's own direction wins over the session's: the agent
    // stops sending and its answer says so, both from the one reading.
    void sessionDirectionYieldsToTheAudios()
    {
        CallFixture f;
        QVERIFY(f.start());
        QVERIFY(f.establish());
        const SIPMessage held = f.caller.reOffer([](QString sdp) {
            // The audio line is changed before the session line is put in. The other way round
            // this replacement would turn the new session line into sendonly too, and the two
            // would no longer disagree.
            sdp.replace(QStringLiteral("a=sendrecv"), QStringLiteral("a=sendonly"));
            return sdp.replace(QStringLiteral("t=0 0\r\n"), QStringLiteral("t=0 0\r\na=sendrecv\r\n"));
        });
        QCOMPARE(held.statusCode(), 200);
        // Both halves are needed: the answer must say recvonly and must not repeat the session's
        // sendrecv anywhere.
        QVERIFY2(held.body.contains(QLatin1String("a=recvonly")) && !held.body.contains(QLatin1String("a=sendrecv")),
                 qPrintable(held.body));
        QVERIFY(!f.agent->media()->microphoneEnabled());
    }

    // Older phones hold with c=0.0.0.0 and nothing else; an ICE description
    // writes 0.0.0.0 too, beside its candidates, and is no hold.
    void oldFormOfHoldIsFollowed_data()
    {
        // The rows show that the address holds only when nothing speaks against it: candidates
        // beside it or a stated direction each make it an ordinary offer.
        QTest::addColumn<bool>("withCandidates");
        QTest::addColumn<bool>("withDirection");
        QTest::addColumn<bool>("holds");
        QTest::newRow("0.0.0.0 alone") << false << false << true;
        QTest::newRow("0.0.0.0 beside candidates") << true << false << false;
        QTest::newRow("0.0.0.0 with sendrecv") << false << true << false;
    }

    void oldFormOfHoldIsFollowed()
    {
        QFETCH(bool, withCandidates);
        QFETCH(bool, withDirection);
        QFETCH(bool, holds);
        CallFixture f;
        QVERIFY(f.start());
        QVERIFY(f.establish());
        const SIPMessage answered = f.caller.reOffer([&](QString sdp) {
            // Replaces every connection line, whether it stands at session level or in the audio
            // section, so no real address is left to contradict 0.0.0.0.
            static const QRegularExpression connection(QStringLiteral("^c=IN IP4 [^\r\n]*"), QRegularExpression::MultilineOption);
            static const QRegularExpression candidate(QStringLiteral("^a=candidate:[^\r\n]*\r\n"), QRegularExpression::MultilineOption);
            static const QRegularExpression direction(QStringLiteral("^a=(sendrecv|sendonly|recvonly|inactive)\r\n"),
                                                      QRegularExpression::MultilineOption);
            sdp.replace(connection, QStringLiteral("c=IN IP4 0.0.0.0"));
            if (!withCandidates)
                sdp.remove(candidate);
            // With no direction line SDP means sendrecv, so in the first row the address is the
            // only sign of a hold.
            if (!withDirection)
                sdp.remove(direction);
            return sdp;
        });
        QCOMPARE(answered.statusCode(), 200);
        // The microphone shows how the offer was read: off in the first row, on in the other two.
        QCOMPARE(f.agent->media()->microphoneEnabled(), !holds);
        QVERIFY(!f.agent->isHeld());
        // Taken back the usual way.
        QCOMPARE(f.caller.reOffer().statusCode(), 200);
        QVERIFY(f.agent->media()->microphoneEnabled());
        QVERIFY(!f.seen(QStringLiteral("ended")));
    }

    // A description the media session refuses is declined and the call goes on.
    void unusableReOfferIsDeclined()
    {
        CallFixture f;
        QVERIFY(f.start());
        QVERIFY(f.establish());
        // The editor ignores the offer it is given and returns text that is no SDP at all.
        const SIPMessage refused = f.caller.reOffer([](QString) { return QStringLiteral("hello"); });
        QCOMPARE(refused.statusCode(), 488);
        // The 488 refuses only the new description; the one agreed before stays in force,
        // microphone included.
        QVERIFY(f.agent->hasPeer());
        QVERIFY(f.agent->media()->microphoneEnabled());
        QVERIFY(!f.seen(QStringLiteral("ended")));
    }

    // A refused request inside the call does not change how the call ends.
    void hangUpAfterARefusedRequestSendsOnlyBye()
    {
        CallFixture f;
        QVERIFY(f.start());
        QVERIFY(f.establish());
        // INFO is a method the agent does not take: it answers 405 and lists in Allow those it
        // does.
        const SIPMessage refused = f.caller.inDialog(QStringLiteral("INFO"));
        QCOMPARE(refused.statusCode(), 405);
        QVERIFY(refused.header(QStringLiteral("Allow")).contains(QLatin1String("UPDATE")));
        f.agent->hangUp();
        // The INVITE had its 200: the BYE comes first and nothing answers
        // the INVITE again.
        const SIPMessage first = f.caller.client().next([](const SIPMessage &m) {
            // Accepts either message, so whichever arrives first decides: a late response to the
            // INVITE would be caught here instead of the BYE.
            return (m.isResponse() && m.method() == QLatin1String("INVITE"))
                || (!m.isResponse() && m.method() == QLatin1String("BYE"));
        });
        QCOMPARE(first.start.section(u' ', 0, 0), QStringLiteral("BYE"));
        QVERIFY(f.seen(QStringLiteral("ended")));
    }

    // An answered call on the agent's own wire, with no proxy between that
    // could absorb a repeat or a stray response: the caller's hold is
    // answered once and repeated for its retransmission, its ACK is no
    // second answer, and after a refused request the hang-up sends the BYE
    // and nothing that answers the INVITE again.
    void answeredCallOnTheWire()
    {
        // The test plays the proxy itself: the agent connects straight to this server, each frame
        // it sends lands in a list in order, and the test writes the replies by hand.
        QWebSocketServer server(QStringLiteral("proxy"), QWebSocketServer::NonSecureMode);
        // SIP over WebSocket is negotiated as the subprotocol "sip", so the server has to offer
        // it.
        server.setSupportedSubprotocols({QStringLiteral("sip")});
        // Port 0 lets the system pick a free port; the credentials below ask the server which one
        // it got.
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QPointer<QWebSocket> wire;
        QStringList frames;
        QObject::connect(&server, &QWebSocketServer::newConnection, &server, [&] {
            wire = server.nextPendingConnection();
            QObject::connect(wire, &QWebSocket::textMessageReceived, &server, [&](const QString &text) { frames << text; });
        });
        // Takes the oldest frame not yet looked at. On a timeout it gives an empty string, which
        // fails the check that follows.
        const auto next = [&] {
            return QTest::qWaitFor([&] { return !frames.isEmpty(); }, 15000) ? frames.takeFirst() : QString();
        };
        // A SIP response carries these five headers over from the request, and the agent uses them
        // to match it.
        const auto reply = [](const QString &requestText, const QString &status) {
            const SIPMessage request = SIPMessage::parse(requestText);
            QString text = QStringLiteral("SIP/2.0 ") + status + QStringLiteral("\r\n");
            for (const char *field : {"Via", "From", "To", "Call-ID", "CSeq"})
                text += QLatin1String(field) + QStringLiteral(": ") + request.header(QLatin1String(field)) + QStringLiteral("\r\n");
            return text + QStringLiteral("Content-Length: 0\r\n\r\n");
        };

        QList<QPair<QString, QString>> events;
        const QJsonObject credentials{{QStringLiteral("sip_username"), QStringLiteral("2001")},
                                      {QStringLiteral("sip_domain"), QStringLiteral("127.0.0.1")},
                                      {QStringLiteral("websocket_url"), QStringLiteral("ws://127.0.0.1:%1").arg(server.serverPort())}};
        SIP agent(credentials, [&](const QString &name, const QString &detail) { events.append({name, detail}); },
                  CallFixture::fastOptions());
        agent.connect();
        const QString reg = next();
        QVERIFY(reg.startsWith(QLatin1String("REGISTER ")));
        // Accepted at once without a challenge, so a single REGISTER is enough.
        wire->sendTextMessage(reply(reg, QStringLiteral("200 OK")));

        // A real offer from a second media session.
        MediaOptions media = CallFixture::fastOptions().media;
        media.toneFrequency = 660.0;
        MediaSession offerer(media, {});
        QStringList candidates;
        int gathering = 0;
        QObject::connect(&offerer, &MediaSession::iceCandidate, &offerer, [&](const QString &c) { candidates << c; });
        QObject::connect(&offerer, &MediaSession::iceGatheringStateChanged, &offerer, [&](int state) { gathering = state; });
        // Two variables, because the callback may also deliver no offer: done says that it ran,
        // offer whether it succeeded.
        std::optional<QString> offer;
        bool done = false;
        offerer.createOffer([&](std::optional<QString> sdp) { offer = sdp; done = true; });
        QVERIFY(QTest::qWaitFor([&] { return done; }, 5000) && offer);
        // Reset for the next callback, otherwise the wait below would be satisfied by the previous
        // one.
        done = false;
        offerer.setLocalDescription(MediaSession::SdpType::Offer, *offer, [&](bool) { done = true; });
        QVERIFY(QTest::qWaitFor([&] { return done && gathering == 2; }, 5000));
        QString sdp = offerer.localDescription();
        // Candidates that the description already contains are skipped, so each appears once in
        // the offer.
        for (const QString &c : std::as_const(candidates))
            if (!sdp.contains(c))
                sdp += QStringLiteral("a=") + c + QStringLiteral("\r\n");

        // The four markers are the method, used in the request line and in CSeq, the branch, the
        // To tag and the CSeq number. The fixed Call-ID and From tag keep all requests in one
        // call.
        const QString head = QStringLiteral(
            "%1 sip:2001@x.invalid;transport=ws SIP/2.0\r\nVia: SIP/2.0/WSS 127.0.0.1;branch=z9hG4bK%2\r\n"
            "From: <sip:2002@127.0.0.1>;tag=caller\r\nTo: <sip:2001@127.0.0.1>%3\r\nCall-ID: wire-1\r\n"
            "CSeq: %4 %1\r\nContact: <sip:2002@127.0.0.1;transport=ws>\r\n");
        // The To tag is empty here, because the agent assigns it only in its response.
        // Content-Length counts bytes, hence the size of the UTF-8 form.
        wire->sendTextMessage(head.arg(QStringLiteral("INVITE"), QStringLiteral("i1"), QString(), QStringLiteral("1"))
                              + QStringLiteral("Content-Type: application/sdp\r\nContent-Length: %1\r\n\r\n").arg(sdp.toUtf8().size()) + sdp);
        QVERIFY(next().startsWith(QLatin1String("SIP/2.0 100 ")));
        QVERIFY(next().startsWith(QLatin1String("SIP/2.0 180 ")));
        agent.answer();
        const QString ok = next();
        QVERIFY2(ok.startsWith(QLatin1String("SIP/2.0 200 OK\r\n")), qPrintable(ok));
        // The agent's tag from its 200. Later requests must carry it to belong to this dialog.
        const QString toTag = QStringLiteral(";tag=") + firstGroup(QStringLiteral(";tag=([0-9A-F]+)"), SIPMessage::parse(ok).header(QStringLiteral("To")));
        wire->sendTextMessage(head.arg(QStringLiteral("ACK"), QStringLiteral("a1"), toTag, QStringLiteral("1")) + QStringLiteral("Content-Length: 0\r\n\r\n"));
        QVERIFY(QTest::qWaitFor([&] { return events.contains(QPair<QString, QString>{"active", "2002"}); }, 5000));

        // A CANCEL that crossed the answer cancels nothing.
        wire->sendTextMessage(head.arg(QStringLiteral("CANCEL"), QStringLiteral("i1"), QString(), QStringLiteral("1")) + QStringLiteral("Content-Length: 0\r\n\r\n"));
        // This 200 answers the CANCEL itself. The pause and the empty list after it show that no
        // 487 follows for the INVITE.
        QVERIFY(next().startsWith(QLatin1String("SIP/2.0 200 OK\r\n")));
        QTest::qWait(200);
        QVERIFY(frames.isEmpty());
        QVERIFY(agent.hasPeer());
        QCOMPARE(events.last().first, QStringLiteral("active"));

        QString held = sdp;
        held.replace(QStringLiteral("a=sendrecv"), QStringLiteral("a=sendonly"));
        const QString reInvite = head.arg(QStringLiteral("INVITE"), QStringLiteral("i2"), toTag, QStringLiteral("2"))
            + QStringLiteral("Content-Type: application/sdp\r\nContent-Length: %1\r\n\r\n").arg(held.toUtf8().size()) + held;
        wire->sendTextMessage(reInvite);
        const QString answer = next();
        QVERIFY2(answer.startsWith(QLatin1String("SIP/2.0 200 OK\r\n")), qPrintable(answer));
        QCOMPARE(SIPMessage::parse(answer).header(QStringLiteral("CSeq")), QStringLiteral("2 INVITE"));
        QVERIFY(answer.contains(QLatin1String("a=recvonly")));
        QVERIFY(!agent.media()->microphoneEnabled());
        // The very same text, branch and CSeq included, is a retransmission. The reply has to be
        // the same to the letter, so a second answer with a raised version in it would fail.
        wire->sendTextMessage(reInvite);
        QCOMPARE(next(), answer);
        wire->sendTextMessage(head.arg(QStringLiteral("ACK"), QStringLiteral("a2"), toTag, QStringLiteral("2")) + QStringLiteral("Content-Length: 0\r\n\r\n"));
        QTest::qWait(200);
        // The ACK ends the repeats, and as an ACK is never answered, nothing at all may arrive.
        QVERIFY(frames.isEmpty());
        QCOMPARE(std::count_if(events.cbegin(), events.cend(), [](const auto &e) { return e.first == QLatin1String("active"); }), 1);
        QVERIFY(!agent.isHeld());

        // CSeq goes on to 3, since each new request in the dialog needs a higher number than the
        // one before.
        wire->sendTextMessage(head.arg(QStringLiteral("INFO"), QStringLiteral("n3"), toTag, QStringLiteral("3")) + QStringLiteral("Content-Length: 0\r\n\r\n"));
        QVERIFY(next().startsWith(QLatin1String("SIP/2.0 405 ")));
        agent.hangUp();
        // The next frame of any kind has to be the BYE; a stray response to either INVITE would
        // begin with SIP/2.0.
        const QString after = next();
        QVERIFY2(after.startsWith(QLatin1String("BYE ")), qPrintable(after));
        QVERIFY(events.contains(QPair<QString, QString>{"ended", "2002"}));
        offerer.close();
    }

    // Four ways for an offer to be useless: no body, a body that is not SDP, a codec the agent
    // does not carry, and no audio section at all.
    void unusableOffersEndTheCallCleanly_data()
    {
        QTest::addColumn<QString>("body");
        QTest::newRow("no SDP") << QString();
        QTest::newRow("not SDP") << QStringLiteral("hello");
        QTest::newRow("no codec we carry") << QStringLiteral(
            "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 18\r\n"
            "c=IN IP4 127.0.0.1\r\na=rtpmap:18 G729/8000\r\na=sendrecv\r\n");
        QTest::newRow("video only, no fingerprint") << QStringLiteral(
            "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
            "c=IN IP4 127.0.0.1\r\na=rtpmap:96 VP8/90000\r\na=sendrecv\r\n");
    }

    // The caller ends up with a 480, a final response, so its INVITE does not stay open.
    void unusableOffersEndTheCallCleanly()
    {
        QFETCH(QString, body);
        CallFixture f;
        QVERIFY(f.start());
        f.caller.inviteWithBody(QStringLiteral("2001"), body);
        // The agent rings even with such a body; the offer only becomes a problem when the call is
        // answered.
        QVERIFY(f.waitFor(QStringLiteral("ringing")));
        f.agent->answer();
        QVERIFY(f.waitFor(QStringLiteral("ended")));
        // The error must already be on record when the end is reported, so the user learns why the
        // call went away.
        QVERIFY(f.seen(QStringLiteral("error"), mediaError));
        QVERIFY(!f.agent->hasPeer());
        QVERIFY(!f.agent->hasInvite());
        // The caller is not left ringing.
        QCOMPARE(f.caller.response(300).statusCode(), 480);
    }
};

// Runs the tests on a QCoreApplication, which gives them the event loop that signals, timers and
// sockets need without a display.
QTEST_GUILESS_MAIN(TestCall)
#include "tst_call.moc"
