// Calls from a real WebRTC caller through the lab Kamailio to the receiving
// agent, audio on 127.0.0.1 only.
#include "CallFixture.h"

#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

using namespace kavira;
using namespace kavira::testcall;

namespace {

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
        QCOMPARE(f.names(), (QStringList{"registering", "ready", "ringing", "connecting", "active"}));
        const QStringList addresses = candidateAddresses(ok.body);
        QVERIFY(!addresses.isEmpty());
        QCOMPARE(addresses.filter(QStringLiteral("127.0.0.1")).size(), addresses.size());
        // Candidates already in webrtcbin's description are not appended again.
        static const QRegularExpression candidateLine(QStringLiteral("^a=candidate:.*$"), QRegularExpression::MultilineOption);
        QStringList lines;
        for (auto it = candidateLine.globalMatch(ok.body); it.hasNext();)
            lines << it.next().captured(0).trimmed();
        QCOMPARE(QSet<QString>(lines.begin(), lines.end()).size(), lines.size());
        QVERIFY(ok.header(QStringLiteral("To")).contains(QLatin1String(";tag=")));

        QVERIFY(QTest::qWaitFor([&] { return f.caller.receivedEnergy() > 0 && f.agentReceivedEnergy() > 0; }, 10000));

        // The statistics samples see the audio too, and every stage is stamped once.
        QVERIFY(QTest::qWaitFor([&] {
            return f.agent->timing().contains(QStringLiteral("receivedSignal"))
                && f.agent->timing().contains(QStringLiteral("micSignal"));
        }, 10000));
        const auto timing = f.agent->timing();
        for (const char *stage : {"incoming", "answer", "audioConfigured", "peerCreated", "candidate_host",
                                  "answerSent", "ack", "iceConnected"})
            QVERIFY2(timing.contains(QLatin1String(stage)), stage);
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
        const double talkStart = f.caller.receivedEnergy();
        QTest::qWait(1000);
        const double talking = f.caller.receivedEnergy() - talkStart;
        QVERIFY(talking > 0);

        f.agent->hold(true);
        const SIPMessage hold = f.caller.answerReInvite();
        QVERIFY(hold.body.contains(QLatin1String("a=sendonly")));
        QVERIFY(hold.header(QStringLiteral("CSeq")).endsWith(QLatin1String(" INVITE")));
        // One session id for the whole call, its version raised by one per description.
        static const QRegularExpression origin(QStringLiteral("^o=- (\\d+) (\\d+) "), QRegularExpression::MultilineOption);
        const auto answered = origin.match(ok.body), held = origin.match(hold.body);
        QVERIFY(answered.hasMatch() && held.hasMatch());
        QCOMPARE(held.captured(1), answered.captured(1));
        QCOMPARE(held.captured(2).toULongLong(), answered.captured(2).toULongLong() + 1);
        QVERIFY(!hold.body.contains(QLatin1String("trickle")));
        QVERIFY(f.waitFor(QStringLiteral("held"), QStringLiteral("true")));
        QVERIFY(f.agent->isHeld());
        QVERIFY(!f.agent->media()->microphoneEnabled());
        // Held: the caller hears nothing more (what was on the way arrives first).
        QTest::qWait(300);
        const double heldStart = f.caller.receivedEnergy();
        QTest::qWait(1000);
        QVERIFY2(f.caller.receivedEnergy() - heldStart < talking / 100,
                 qPrintable(QStringLiteral("%1 while held, %2 while talking").arg(f.caller.receivedEnergy() - heldStart).arg(talking)));

        // Muting while held and resuming keeps the microphone off.
        f.agent->setMuted(true);
        f.agent->hold(false);
        const SIPMessage resume = f.caller.answerReInvite();
        QVERIFY(resume.body.contains(QLatin1String("a=sendrecv")));
        QCOMPARE(origin.match(resume.body).captured(1), answered.captured(1));
        QCOMPARE(origin.match(resume.body).captured(2).toULongLong(), answered.captured(2).toULongLong() + 2);
        QVERIFY(f.waitFor(QStringLiteral("held"), QStringLiteral("false")));
        QVERIFY(!f.agent->media()->microphoneEnabled());
        f.agent->setMuted(false);
        QVERIFY(f.agent->media()->microphoneEnabled());
        // Resumed and unmuted: the caller hears the agent again.
        const double resumed = f.caller.receivedEnergy();
        QVERIFY(QTest::qWaitFor([&] { return f.caller.receivedEnergy() - resumed > talking / 10; }, 5000));
        QVERIFY(!f.seen(QStringLiteral("error")));
    }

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
            QVERIFY(!offer.start.isEmpty());
            const int seq = offer.header(QStringLiteral("CSeq")).section(u' ', 0, 0).toInt();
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
        QCOMPARE(f.agent->isHeld(), event == QLatin1String("held"));
        // No further re-INVITE, and the call goes on.
        QVERIFY(f.caller.nextReInvite(500).start.isEmpty());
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
        options.statsIntervalMs = 100;
        QVERIFY(f.start(options));
        QVERIFY(f.establish());
        const auto sampleNumber = [&] {
            return f.settings->record(QStringLiteral("macMediaStats")).value(QStringLiteral("sample"), -1).toInt();
        };
        if (endEarly) {
            QVERIFY(QTest::qWaitFor([&] { return sampleNumber() >= 1; }, 5000));
            f.caller.bye();
            QVERIFY(f.waitFor(QStringLiteral("ended")));
        } else {
            QVERIFY(QTest::qWaitFor([&] { return sampleNumber() == 14; }, 10000));
        }
        const QVariantMap last = f.settings->record(QStringLiteral("macMediaStats"));
        QTest::qWait(600);
        QCOMPARE(f.settings->record(QStringLiteral("macMediaStats")), last);
        QVERIFY(last.value(QStringLiteral("sample")).toInt() <= 14);
    }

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
        QVERIFY(QTest::qWaitFor([&] { return f.caller.heardAudio(); }, 10000));
        for (const QString &tap : taps) {
            f.agent->sendDTMF(tap);
            if (spacingMs > 0)
                QTest::qWait(spacingMs);
        }
        QVERIFY(QTest::qWaitFor([&] { return f.caller.telephoneEvents().size() >= 3; }, 5000));
        QTest::qWait(300);
        QCOMPARE(f.caller.telephoneEvents(), (QList<int>{1, 5, 11}));
    }

    // A caller (an exchange or gateway) that offers G.711 only: the answer
    // takes it, audio flows both ways and touch tones go in its 8 kHz clock.
    void g711OnlyCallerIsCarried()
    {
        CallFixture f;
        QVERIFY(f.start());
        QVERIFY(f.caller.invite(QStringLiteral("2001"), [](QString sdp) {
            static const QRegularExpression mline(QStringLiteral("m=audio (\\d+) (\\S+) [^\r\n]*"));
            return sdp.replace(mline, QStringLiteral("m=audio \\1 \\2 0 8 126"));
        }));
        QVERIFY(f.waitFor(QStringLiteral("ringing")));
        QCOMPARE(f.caller.response(180).statusCode(), 180);
        f.agent->answer();
        const SIPMessage ok = f.caller.response(200, 15000);
        QCOMPARE(ok.statusCode(), 200);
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
        QVERIFY2(ok.body.contains(QLatin1String("m=video 0 ")), qPrintable(ok.body));
        QVERIFY(!ok.body.contains(QLatin1String("BUNDLE 0 1")));
        QVERIFY(!ok.body.contains(QLatin1String("trickle")));
        QVERIFY(f.caller.acknowledge(ok));
        QVERIFY(f.waitFor(QStringLiteral("active")));
        QVERIFY(QTest::qWaitFor([&] { return f.caller.receivedEnergy() > 0 && f.agentReceivedEnergy() > 0; }, 10000));
        // Still flowing a while later.
        const double heard = f.agentReceivedEnergy();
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
        options.media.failingDevice = MediaOptions::FailingDevice(device);
        options.media.deviceFailsAfterMs = 3000;
        QVERIFY(f.start(options));
        QVERIFY(f.establish());
        QVERIFY(f.waitFor(QStringLiteral("ended"), QStringLiteral("2002"), 15000));
        QVERIFY(f.seen(QStringLiteral("error"), text));
        QVERIFY(f.caller.expectBye());
        QVERIFY(!f.agent->hasPeer());
    }

    void hangUpFromTheAgentSendsBye()
    {
        CallFixture f;
        QVERIFY(f.start());
        QVERIFY(f.establish());
        QPointer<MediaSession> media = f.agent->media();
        f.agent->hangUp();
        QVERIFY(f.caller.expectBye());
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
            static const QRegularExpression candidate(QStringLiteral("a=candidate:[^\r\n]*\r\n"));
            return sdp.remove(candidate) + QStringLiteral("a=candidate:1 1 UDP 2130706431 127.0.0.1 9 typ host\r\n");
        }));
        QVERIFY(f.waitFor(QStringLiteral("ringing")));
        QCOMPARE(f.caller.response(180).statusCode(), 180);
        f.agent->answer();
        const SIPMessage ok = f.caller.response(200, 15000);
        QCOMPARE(ok.statusCode(), 200);
        f.caller.dropMedia();
        (void)f.caller.acknowledge(ok);
        QVERIFY(f.waitFor(QStringLiteral("active")));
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
        const SIPMessage terminated = f.caller.response(300);
        QCOMPARE(terminated.statusCode(), 487);
        f.caller.acknowledgeFailure(terminated);
        QVERIFY(f.waitFor(QStringLiteral("missed"), QStringLiteral("2002")));
        QVERIFY(!f.agent->hasInvite());
    }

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
        for (int round = 0; round < 40 && !bye; ++round) {
            const SIPMessage m = f.caller.client().next([&](const SIPMessage &m) {
                return (m.isResponse() && m.statusCode() == 200 && m.method() == "INVITE")
                    || (!m.isResponse() && m.method() == "BYE");
            }, 10000);
            if (m.start.isEmpty())
                break;
            if (m.isResponse())
                ++oks;
            else
                bye = true;
        }
        QVERIFY(bye);
        QCOMPARE(oks, 8);
        QVERIFY(f.waitFor(QStringLiteral("ended")));
        QVERIFY(!f.seen(QStringLiteral("active")));
    }

    void secondInviteWhileRingingIsBusy()
    {
        CallFixture f;
        QVERIFY(f.start());
        QVERIFY(f.ring());
        TestCaller second;
        QVERIFY(second.start(f.lab.wssUrl(), QStringLiteral("2003"), testlab::Kamailio::domain(), QStringLiteral("s3cret-3")));
        QVERIFY(second.invite(QStringLiteral("2001")));
        const SIPMessage busy = second.response(300);
        QCOMPARE(busy.statusCode(), 486);
        second.acknowledgeFailure(busy);
        QVERIFY(f.agent->hasInvite());
        QCOMPARE(f.names().count(QStringLiteral("ringing")), 1);
        f.agent->hangUp();
        QCOMPARE(f.caller.response(300).statusCode(), 486);
        QVERIFY(f.seen(QStringLiteral("rejected")));
    }

    void reInviteFromTheCallerIsRefused()
    {
        CallFixture f;
        QVERIFY(f.start());
        QVERIFY(f.establish());
        QCOMPARE(f.caller.reInvite().statusCode(), 488);
        QVERIFY(f.agent->hasPeer());
        QVERIFY(!f.seen(QStringLiteral("ended")));
    }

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

    void unusableOffersEndTheCallCleanly()
    {
        QFETCH(QString, body);
        CallFixture f;
        QVERIFY(f.start());
        f.caller.inviteWithBody(QStringLiteral("2001"), body);
        QVERIFY(f.waitFor(QStringLiteral("ringing")));
        f.agent->answer();
        QVERIFY(f.waitFor(QStringLiteral("ended")));
        QVERIFY(f.seen(QStringLiteral("error"), mediaError));
        QVERIFY(!f.agent->hasPeer());
        QVERIFY(!f.agent->hasInvite());
        // The caller is not left ringing.
        QCOMPARE(f.caller.response(300).statusCode(), 480);
    }
};

QTEST_GUILESS_MAIN(TestCall)
#include "tst_call.moc"
