// Two media sessions in one process negotiate with each other over loopback:
// candidates travel inside the SDP, audio and telephone events must arrive.
#include "sip/MediaSession.h"
#include "tests/support/call/LossyRelay.h"
#include "tests/support/resources/ProcessResources.h"

#include <gst/gst.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>

using namespace kavira;
using kavira::test::GstBalance;
using kavira::test::leaksTracer;
using kavira::test::traceGstObjects;

namespace {

MediaOptions loopbackTone(double frequency)
{
    MediaOptions options;
    options.audio = AudioDevices::Mode::TestTone;
    options.loopbackOnly = true;
    options.toneFrequency = frequency;
    return options;
}

// One side with the candidates it gathered, appended to its SDP the way the
// agent sends them.
struct Side
{
    explicit Side(double frequency) : Side(loopbackTone(frequency)) {}
    explicit Side(const MediaOptions &options, const QString &remoteOffer = QString())
        : session(options, {}, nullptr, remoteOffer)
    {
        QObject::connect(&session, &MediaSession::iceCandidate,
                         [this](const QString &c) { candidates << c; });
        QObject::connect(&session, &MediaSession::iceGatheringStateChanged,
                         [this](int s) { gathering = s; });
        QObject::connect(&session, &MediaSession::iceConnectionStateChanged,
                         [this](int s) { ice = s; });
        QObject::connect(&session, &MediaSession::telephoneEventReceived,
                         [this](int e) { events << e; });
    }

    QString sdp() const
    {
        QString text = session.localDescription();
        for (const QString &c : candidates)
            if (!text.contains(c))
                text += QStringLiteral("a=") + c + QStringLiteral("\r\n");
        return text;
    }

    MediaSession session;
    QStringList candidates;
    QList<int> events;
    int gathering = 0;
    int ice = 0;
};

std::optional<QString> describe(MediaSession &s, bool offer)
{
    std::optional<QString> result;
    bool done = false;
    auto finish = [&](std::optional<QString> sdp) { result = sdp; done = true; };
    if (offer)
        s.createOffer(finish);
    else
        s.createAnswer(finish);
    if (!QTest::qWaitFor([&] { return done; }, 10000))
        return std::nullopt;
    return result;
}

bool apply(MediaSession &s, bool local, MediaSession::SdpType type, const QString &sdp)
{
    bool ok = false, done = false;
    auto finish = [&](bool r) { ok = r; done = true; };
    if (local)
        s.setLocalDescription(type, sdp, finish);
    else
        s.setRemoteDescription(type, sdp, finish);
    (void)QTest::qWaitFor([&] { return done; }, 5000);
    return done && ok;
}

QVariantMap statsOf(MediaSession &s, const QString &type)
{
    QList<StatsEntry> entries;
    bool done = false;
    s.getStats([&](QList<StatsEntry> e) { entries = e; done = true; });
    (void)QTest::qWaitFor([&] { return done; }, 5000);
    QVariantMap values;
    for (const StatsEntry &e : entries)
        if (e.type == type)
            values = e.values;
    return values;
}

// Offer from a, answer from b, each SDP sent only once gathering is complete;
// with a relay, each on its way through it (a the relay's A end).
bool negotiate(Side &a, Side &b, testcall::LossyRelay *relay = nullptr)
{
    const auto offer = describe(a.session, true);
    if (!offer || !apply(a.session, true, MediaSession::SdpType::Offer, *offer))
        return false;
    (void)QTest::qWaitFor([&] { return a.gathering == 2; }, 5000);
    const QString sentOffer = relay ? relay->fromA(a.sdp()) : a.sdp();
    if (sentOffer.isEmpty() || !apply(b.session, false, MediaSession::SdpType::Offer, sentOffer))
        return false;
    const auto answer = describe(b.session, false);
    if (!answer || !apply(b.session, true, MediaSession::SdpType::Answer, *answer))
        return false;
    (void)QTest::qWaitFor([&] { return b.gathering == 2; }, 5000);
    const QString sentAnswer = relay ? relay->fromB(b.sdp()) : b.sdp();
    return !sentAnswer.isEmpty() && apply(a.session, false, MediaSession::SdpType::Answer, sentAnswer);
}

bool connected(int state) { return state == 2 || state == 3; }

double receivedEnergy(MediaSession &s)
{
    return statsOf(s, QStringLiteral("inbound-rtp")).value("totalAudioEnergy").toDouble();
}

// The other side's answer, given its offer: b answers a, a takes it.
bool answerWith(Side &a, Side &b, const QString &offer, QString *answerOut = nullptr)
{
    if (!apply(b.session, false, MediaSession::SdpType::Offer, offer))
        return false;
    const auto answer = describe(b.session, false);
    if (!answer || !apply(b.session, true, MediaSession::SdpType::Answer, *answer))
        return false;
    (void)QTest::qWaitFor([&] { return b.gathering == 2; }, 5000);
    if (answerOut)
        *answerOut = b.sdp();
    return apply(a.session, false, MediaSession::SdpType::Answer, b.sdp());
}

// Our offer, complete with candidates.
QString offerOf(Side &a)
{
    const auto offer = describe(a.session, true);
    if (!offer || !apply(a.session, true, MediaSession::SdpType::Offer, *offer))
        return {};
    (void)QTest::qWaitFor([&] { return a.gathering == 2; }, 5000);
    return a.sdp();
}

QString mline(const QString &sdp)
{
    static const QRegularExpression line(QStringLiteral("^m=audio [^\r\n]*"), QRegularExpression::MultilineOption);
    return line.match(sdp).captured(0);
}

QString originOf(const QString &sdp)
{
    static const QRegularExpression line(QStringLiteral("^o=([^\r\n]*)"), QRegularExpression::MultilineOption);
    return line.match(sdp).captured(1);
}

QString ufragOf(const QString &sdp)
{
    static const QRegularExpression line(QStringLiteral("^a=ice-ufrag:([^\r\n]*)"), QRegularExpression::MultilineOption);
    return line.match(sdp).captured(1);
}

} // namespace

class TestMediaSession : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Before the first session starts GStreamer: only queries are
        // followed, which costs the other tests nothing to speak of.
        traceGstObjects("GstQuery");
    }

    void iceServerURIs_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("credential");
        QTest::addColumn<QString>("stun");
        QTest::addColumn<QString>("turn");
        QTest::newRow("stun with port") << "stun:stun.example.net:3478" << "" << ""
                                        << "stun://stun.example.net:3478" << "";
        QTest::newRow("stun without port") << "stun:stun.example.net" << "" << ""
                                           << "stun://stun.example.net" << "";
        QTest::newRow("turn udp") << "turn:turn.example.net:3478?transport=udp" << "u1" << "p1"
                                  << "" << "turn://u1:p1@turn.example.net:3478?transport=udp";
        QTest::newRow("turns, reserved characters encoded")
            << "turns:turn.example.net:5349" << "1700000000:ali@x" << "a/b:c+d=" << ""
            << "turns://1700000000%3Aali%40x:a%2Fb%3Ac%2Bd%3D@turn.example.net:5349";
        QTest::newRow("other scheme") << "https://example.net" << "" << "" << "" << "";
        QTest::newRow("empty") << "" << "" << "" << "" << "";
    }

    void iceServerURIs()
    {
        QFETCH(QString, url);
        QFETCH(QString, user);
        QFETCH(QString, credential);
        QFETCH(QString, stun);
        QFETCH(QString, turn);
        QCOMPARE(MediaSession::stunServerURI(url).value_or(QString()), stun);
        QCOMPARE(MediaSession::turnServerURI(url, user, credential).value_or(QString()), turn);
    }

    // TCP candidates are gathered only for a TURN server reached over TCP or TLS.
    void tcpCandidatesFollowTheServers_data()
    {
        QTest::addColumn<QStringList>("urls");
        QTest::addColumn<bool>("tcp");
        QTest::newRow("none") << QStringList{} << false;
        QTest::newRow("stun only") << QStringList{"stun:stun.example.net:3478"} << false;
        QTest::newRow("turn over udp") << QStringList{"turn:turn.example.net:3478?transport=udp"} << false;
        QTest::newRow("turn without transport") << QStringList{"turn:turn.example.net:3478"} << false;
        QTest::newRow("turn over tcp") << QStringList{"stun:stun.example.net", "turn:turn.example.net:3478?transport=tcp"}
                                       << true;
        QTest::newRow("turns") << QStringList{"turns:turn.example.net:5349"} << true;
    }

    void tcpCandidatesFollowTheServers()
    {
        QFETCH(QStringList, urls);
        QFETCH(bool, tcp);
        QCOMPARE(MediaSession::needsTcpCandidates({IceServer{urls, QStringLiteral("u"), QStringLiteral("p")}}), tcp);
    }

    void offerDescribesOneAudioTrack()
    {
        Side a(440);
        QVERIFY(a.session.isValid());
        const auto offer = describe(a.session, true);
        QVERIFY(offer);
        QVERIFY(offer->contains(QLatin1String("m=audio")));
        QVERIFY(offer->contains(QLatin1String("opus/48000"), Qt::CaseInsensitive));
        QVERIFY(offer->contains(QLatin1String("telephone-event/48000"), Qt::CaseInsensitive));
        QVERIFY(offer->contains(QLatin1String("a=rtcp-mux")));
        QVERIFY(offer->contains(QLatin1String("a=sendrecv")));
        QVERIFY(offer->contains(QLatin1String("msid:kavira ")));
        QVERIFY(!offer->contains(QLatin1String("m=video")));
        // Opus first, then G.711 for callees that know nothing else; events
        // in both clocks; no trickle.
        QCOMPARE(mline(*offer), QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 111 0 8 101 126"));
        QVERIFY(offer->contains(QLatin1String("a=rtpmap:0 PCMU/8000")));
        QVERIFY(offer->contains(QLatin1String("a=rtpmap:8 PCMA/8000")));
        QVERIFY(offer->contains(QLatin1String("a=rtpmap:126 telephone-event/8000")));
        QVERIFY(!offer->contains(QLatin1String("trickle")));
        QVERIFY(originOf(*offer).startsWith(QLatin1String("- ")));
    }

    // Exchanges and gateways often offer G.711 only: the answer takes the
    // offer's first codec, audio and 8 kHz telephone events flow both ways,
    // and our side, which offered Opus first, follows the answer's codec.
    void g711OnlyOfferIsCarried_data()
    {
        QTest::addColumn<QString>("formats");
        QTest::addColumn<QString>("encoding");
        QTest::newRow("PCMU first") << "0 8 126" << "PCMU";
        QTest::newRow("PCMA first") << "8 0 126" << "PCMA";
        QTest::newRow("PCMU only") << "0 126" << "PCMU";
    }

    void g711OnlyOfferIsCarried()
    {
        QFETCH(QString, formats);
        QFETCH(QString, encoding);
        Side a(440);
        QString offer = offerOf(a);
        QVERIFY(!offer.isEmpty());
        offer.replace(mline(offer), QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF ") + formats);
        Side b(loopbackTone(660), offer);
        QString answer;
        QVERIFY(answerWith(a, b, offer, &answer));
        QCOMPARE(mline(answer), QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF %1 126").arg(formats.section(u' ', 0, 0)));
        QVERIFY(answer.contains(QLatin1String("a=rtpmap:126 telephone-event/8000")));
        QCOMPARE(sdp::encodingName(a.session.sendingFormat().codec), encoding);
        QCOMPARE(sdp::encodingName(b.session.sendingFormat().codec), encoding);

        QVERIFY(QTest::qWaitFor([&] { return connected(a.ice) && connected(b.ice); }, 10000));
        QVERIFY(QTest::qWaitFor([&] { return receivedEnergy(a.session) > 0 && receivedEnergy(b.session) > 0; }, 10000));
        QVERIFY(a.session.sendDTMF(QStringLiteral("4"), 120, 60));
        QVERIFY(b.session.sendDTMF(QStringLiteral("9"), 120, 60));
        QVERIFY(QTest::qWaitFor([&] { return !a.events.isEmpty() && !b.events.isEmpty(); }, 5000));
        QCOMPARE(b.events, QList<int>{4});
        QCOMPARE(a.events, QList<int>{9});
    }

    // Without an event format agreed, keys cannot go in the audio stream:
    // the session says so instead of pretending.
    void keysWithoutAgreedEventsStayLocal()
    {
        Side a(440);
        QString offer = offerOf(a);
        QVERIFY(!offer.isEmpty());
        offer.replace(mline(offer), QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 111"));
        Side b(loopbackTone(660), offer);
        QString answer;
        QVERIFY(answerWith(a, b, offer, &answer));
        QVERIFY2(!answer.contains(QLatin1String("telephone-event")), qPrintable(answer));
        QVERIFY(QTest::qWaitFor([&] { return receivedEnergy(a.session) > 0 && receivedEnergy(b.session) > 0; }, 10000));
        QTest::ignoreMessage(QtInfoMsg, "the other side agreed no telephone events: the keys are not sent");
        QVERIFY(!b.session.sendDTMF(QStringLiteral("5"), 120, 60));
        QTest::qWait(300);
        QVERIFY(a.events.isEmpty());
    }

    // G.711 goes in packets of the time the other side's description asks
    // for (20 ms without one), whichever side offered; 8 bytes a millisecond.
    void g711FollowsThePacketTime_data()
    {
        QTest::addColumn<int>("asked"); // 0: no ptime line
        QTest::addColumn<int>("expected");
        QTest::newRow("none") << 0 << 20;
        QTest::newRow("20 ms") << 20 << 20;
        QTest::newRow("30 ms") << 30 << 30;
    }

    void g711FollowsThePacketTime()
    {
        QFETCH(int, asked);
        QFETCH(int, expected);
        const QString ptime = asked ? QStringLiteral("a=ptime:%1\r\n").arg(asked) : QString();
        Side a(440);
        QString offer = offerOf(a);
        QVERIFY(!offer.isEmpty());
        offer.replace(mline(offer), QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 0 126"));
        offer += ptime;
        Side b(loopbackTone(660), offer);
        QVERIFY(apply(b.session, false, MediaSession::SdpType::Offer, offer));
        const auto answer = describe(b.session, false);
        QVERIFY(answer && apply(b.session, true, MediaSession::SdpType::Answer, *answer));
        QVERIFY(QTest::qWaitFor([&] { return b.gathering == 2; }, 5000));
        QVERIFY(apply(a.session, false, MediaSession::SdpType::Answer, b.sdp() + ptime));
        QVERIFY(QTest::qWaitFor([&] { return receivedEnergy(a.session) > 0 && receivedEnergy(b.session) > 0; }, 10000));
        // Counted over a stretch of the call: the offerer's first packet may
        // still be of the codec it offered, before the answer came.
        QList<QVariantMap> first;
        for (Side *side : {&a, &b})
            first << statsOf(side->session, QStringLiteral("outbound-rtp"));
        QTest::qWait(500);
        for (Side *side : {&a, &b}) {
            QCOMPARE(side->session.sendingFormat().codec, sdp::Codec::PCMU);
            const QVariantMap before = first.takeFirst();
            const QVariantMap out = statsOf(side->session, QStringLiteral("outbound-rtp"));
            const double packets = out.value("packetsSent").toDouble() - before.value("packetsSent").toDouble();
            QVERIFY(packets > 10);
            const double perPacket = (out.value("bytesSent").toDouble() - before.value("bytesSent").toDouble()) / packets;
            // The payload, with or without the 12 bytes of the RTP header.
            QVERIFY2(perPacket >= expected * 8 && perPacket <= expected * 8 + 12,
                     qPrintable(QStringLiteral("%1 bytes a packet").arg(perPacket)));
        }
    }

    // Mid-call, a re-offer answered with another codec: both sides switch
    // their encoder and decoder and the audio goes on both ways.
    void codecChangesMidCall()
    {
        Side a(440), b(660);
        QVERIFY(negotiate(a, b));
        QVERIFY(QTest::qWaitFor([&] { return receivedEnergy(a.session) > 0 && receivedEnergy(b.session) > 0; }, 10000));
        QSignalSpy failedA(&a.session, &MediaSession::failed);
        QSignalSpy failedB(&b.session, &MediaSession::failed);
        const auto reOffer = describe(a.session, true);
        QVERIFY(reOffer);
        QVERIFY(apply(a.session, true, MediaSession::SdpType::Offer, *reOffer));
        // The other side takes G.711 only from now on.
        QString offer = a.sdp();
        offer.replace(mline(offer), QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 8 126"));
        QString answer;
        QVERIFY(answerWith(a, b, offer, &answer));
        QCOMPARE(mline(answer), QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 8 126"));
        QCOMPARE(a.session.sendingFormat(), (sdp::AudioFormat{sdp::Codec::PCMA, 8}));
        QCOMPARE(b.session.sendingFormat(), (sdp::AudioFormat{sdp::Codec::PCMA, 8}));
        QTest::qWait(300);
        const double heardA = receivedEnergy(a.session), heardB = receivedEnergy(b.session);
        QVERIFY(QTest::qWaitFor([&] {
            return receivedEnergy(a.session) > heardA + 0.01 && receivedEnergy(b.session) > heardB + 0.01;
        }, 10000));
        QCOMPARE(failedA.count() + failedB.count(), 0);
    }

    // A description that leaves no codec we carry is refused, never a silent call.
    void noCarriedCodecIsRefused_data()
    {
        QTest::addColumn<bool>("answer");
        QTest::newRow("offer") << false;
        QTest::newRow("answer to our offer") << true;
    }

    void noCarriedCodecIsRefused()
    {
        QFETCH(bool, answer);
        Side a(440);
        QString sdp = offerOf(a);
        QVERIFY(!sdp.isEmpty());
        sdp.replace(mline(sdp), QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 18 9"));
        sdp += QStringLiteral("a=rtpmap:18 G729/8000\r\na=rtpmap:9 G722/8000\r\n");
        if (answer) {
            QVERIFY(!apply(a.session, false, MediaSession::SdpType::Answer, sdp));
        } else {
            Side b(660);
            QVERIFY(!apply(b.session, false, MediaSession::SdpType::Offer, sdp));
        }
    }

    // A browser offering audio and video gets the video refused in place
    // (port 0, out of BUNDLE) and audio only.
    void videoInTheOfferIsRefused()
    {
        Side a(440), b(660);
        QString offer = offerOf(a);
        QVERIFY(!offer.isEmpty());
        offer.replace(QLatin1String("a=group:BUNDLE 0"), QLatin1String("a=group:BUNDLE 0 1"));
        offer += QStringLiteral("m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n"
                                "a=rtpmap:96 VP8/90000\r\na=sendrecv\r\n");
        QSignalSpy failed(&b.session, &MediaSession::failed);
        QVERIFY(apply(b.session, false, MediaSession::SdpType::Offer, offer));
        const auto answer = describe(b.session, false);
        QVERIFY(answer);
        QVERIFY2(answer->contains(QLatin1String("m=video 0 ")), qPrintable(*answer));
        static const QRegularExpression group(QStringLiteral("^a=group:BUNDLE ([^\r\n]*)"), QRegularExpression::MultilineOption);
        QVERIFY(!group.match(*answer).captured(1).split(u' ').contains(QStringLiteral("1")));
        QVERIFY(apply(b.session, true, MediaSession::SdpType::Answer, *answer));
        QVERIFY(b.session.localDescription().contains(QLatin1String("m=video 0 ")));
        QVERIFY(QTest::qWaitFor([&] { return b.gathering == 2; }, 5000));
        QString audioOnly = b.sdp();
        audioOnly.truncate(audioOnly.indexOf(QLatin1String("m=video")));
        QVERIFY(apply(a.session, false, MediaSession::SdpType::Answer, audioOnly));
        QVERIFY(QTest::qWaitFor([&] { return receivedEnergy(a.session) > 0 && receivedEnergy(b.session) > 0; }, 10000));
        QCOMPARE(failed.count(), 0);
    }

    // The other side puts us on hold and back with re-offers on the same
    // session: the answers mirror the direction, keep the ICE credentials
    // (so our candidates stay valid), keep our session id and raise the version.
    void reOfferFromTheOtherSide()
    {
        Side a(440), b(660);
        QString firstAnswer;
        const QString offer = offerOf(a);
        QVERIFY(answerWith(a, b, offer, &firstAnswer));
        QVERIFY(QTest::qWaitFor([&] { return receivedEnergy(b.session) > 0; }, 10000));
        const QString origin = originOf(firstAnswer);
        QVERIFY(origin != originOf(offer));
        qulonglong version = origin.section(u' ', 2, 2).toULongLong();
        struct Step { MediaSession::Direction direction; const char *offered; const char *answered; };
        for (const Step step : {Step{MediaSession::Direction::SendOnly, "sendonly", "recvonly"},
                                Step{MediaSession::Direction::SendReceive, "sendrecv", "sendrecv"}}) {
            a.session.setDirection(step.direction);
            const auto reOffer = describe(a.session, true);
            QVERIFY(reOffer);
            QVERIFY(reOffer->contains(QStringLiteral("a=") + QLatin1String(step.offered)));
            QVERIFY(apply(a.session, true, MediaSession::SdpType::Offer, *reOffer));
            QVERIFY(apply(b.session, false, MediaSession::SdpType::Offer, a.sdp()));
            const auto answer = describe(b.session, false);
            QVERIFY(answer);
            QVERIFY2(answer->contains(QStringLiteral("a=") + QLatin1String(step.answered)), qPrintable(*answer));
            QVERIFY(apply(b.session, true, MediaSession::SdpType::Answer, *answer));
            const QString sent = b.session.localDescription();
            QCOMPARE(ufragOf(sent), ufragOf(firstAnswer));
            QCOMPARE(originOf(sent).section(u' ', 0, 1), origin.section(u' ', 0, 1));
            QCOMPARE(originOf(sent).section(u' ', 2, 2).toULongLong(), ++version);
            QVERIFY(apply(a.session, false, MediaSession::SdpType::Answer, b.sdp()));
            // Audio from the holding side goes on.
            const double before = receivedEnergy(b.session);
            QVERIFY(QTest::qWaitFor([&] { return receivedEnergy(b.session) > before; }, 5000));
        }
    }

    // Keys tapped faster than a tone lasts all go out, in order.
    void tonesTappedFasterThanATone()
    {
        Side a(440), b(660);
        QVERIFY(negotiate(a, b));
        QSignalSpy heard(&b.session, &MediaSession::audioReceived);
        QVERIFY(heard.wait(10000));
        for (const QString &key : {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}) {
            QVERIFY(a.session.sendDTMF(key, 120, 60));
            QTest::qWait(20);
        }
        QVERIFY(QTest::qWaitFor([&] { return b.events.size() >= 3; }, 5000));
        QCOMPARE(b.events, (QList<int>{1, 2, 3}));
    }

    // A device that fails mid-call is reported in the user's words.
    void failingDeviceIsReported_data()
    {
        QTest::addColumn<int>("device");
        QTest::addColumn<QString>("text");
        QTest::newRow("microphone") << int(MediaOptions::FailingDevice::Microphone)
                                    << "Mikrofon kullanılamadı. Ses aygıtlarını denetleyip tekrar deneyin.";
        QTest::newRow("speaker") << int(MediaOptions::FailingDevice::Speaker)
                                 << "Hoparlör kullanılamadı. Ses aygıtlarını denetleyip tekrar deneyin.";
    }

    void failingDeviceIsReported()
    {
        QFETCH(int, device);
        QFETCH(QString, text);
        MediaOptions options = loopbackTone(440);
        options.failingDevice = MediaOptions::FailingDevice(device);
        options.deviceFailsAfterMs = 500;
        Side a(options), b(660);
        QSignalSpy failed(&a.session, &MediaSession::failed);
        QVERIFY(negotiate(a, b));
        QVERIFY(failed.wait(10000));
        QCOMPARE(failed.count(), 1);
        QCOMPARE(failed.first().first().toString(), text);
    }

    void audioFlowsBothWaysOnLoopback()
    {
        Side a(440), b(660);
        QVERIFY(negotiate(a, b));
        QVERIFY(!a.candidates.isEmpty());
        QVERIFY(!b.candidates.isEmpty());
        static const QRegularExpression address(QStringLiteral("^candidate:\\S+ \\d+ \\S+ \\d+ (\\S+) "));
        for (const QString &c : a.candidates + b.candidates) {
            const auto m = address.match(c);
            QVERIFY2(m.hasMatch(), qPrintable(c));
            QCOMPARE(m.captured(1), QStringLiteral("127.0.0.1"));
        }
        QVERIFY(QTest::qWaitFor([&] { return connected(a.ice) && connected(b.ice); }, 10000));
        QVERIFY(QTest::qWaitFor([&] {
            return statsOf(a.session, QStringLiteral("inbound-rtp")).value("totalAudioEnergy").toDouble() > 0
                && statsOf(b.session, QStringLiteral("inbound-rtp")).value("totalAudioEnergy").toDouble() > 0;
        }, 10000));
        for (Side *s : {&a, &b}) {
            const QVariantMap in = statsOf(s->session, QStringLiteral("inbound-rtp"));
            const QVariantMap out = statsOf(s->session, QStringLiteral("outbound-rtp"));
            const QVariantMap mic = statsOf(s->session, QStringLiteral("media-source"));
            const QVariantMap transport = statsOf(s->session, QStringLiteral("transport"));
            QVERIFY(in.value("bytesReceived").toLongLong() > 0);
            QVERIFY(in.value("packetsReceived").toLongLong() > 0);
            QVERIFY(out.value("bytesSent").toLongLong() > 0);
            QVERIFY(out.value("packetsSent").toLongLong() > 0);
            QVERIFY(mic.value("totalAudioEnergy").toDouble() > 0);
            QCOMPARE(transport.value("dtlsState").toString(), QStringLiteral("connected"));
        }
    }

    // The telephone band, its edges included, and the wideband speech Opus
    // carries reach the other side at the level they left at: processing the
    // microphone at a lower rate must not cut or dull them. A steady tone is
    // what a noise suppressor is there to remove, so the band's edges go
    // with the processing off; a tone gliding as a voice does goes through
    // the call's own processing, which must keep it while the other side's
    // tone plays into its echo canceller.
    void theVoiceBandArrivesWhole_data()
    {
        QTest::addColumn<double>("frequency");
        QTest::addColumn<bool>("callsProcessing");
        QTest::newRow("300 Hz") << 300.0 << false;
        QTest::newRow("1 kHz") << 1000.0 << false;
        QTest::newRow("3.4 kHz") << 3400.0 << false;
        QTest::newRow("6 kHz, wideband") << 6000.0 << false;
        QTest::newRow("1 kHz gliding, the call's processing") << 1000.0 << true;
        QTest::newRow("3.4 kHz gliding, the call's processing") << 3400.0 << true;
    }

    void theVoiceBandArrivesWhole()
    {
        QFETCH(double, frequency);
        QFETCH(bool, callsProcessing);
        MediaOptions sent = loopbackTone(frequency);
        sent.toneRate = 48000;
        if (callsProcessing) {
            sent.toneGlide = 0.1;
        } else {
            sent.voice.noiseSuppression = false;
            sent.voice.echoCancel = false;
        }
        MediaOptions other = sent;
        other.toneFrequency = 500;
        other.toneGlide = 0;
        Side sender(sent), receiver(other);
        QVERIFY(negotiate(sender, receiver));
        QVERIFY(QTest::qWaitFor([&] { return receivedEnergy(receiver.session) > 0; }, 10000));
        QTest::qWait(1000);
        if (callsProcessing) {
            const VoiceProcessingState state = sender.session.voiceProcessing();
            QVERIFY2(state.echoCancel && state.noiseSuppression && !state.gainControl && state.rate == 16000,
                     qPrintable(state.text()));
        }
        // Against the test tone itself (a sine of 0.3 full scale: energy
        // 0.045 a second), not against a meter behind the processing.
        QElapsedTimer window;
        window.start();
        const double start = receivedEnergy(receiver.session);
        QTest::qWait(2000);
        const double ratio = (receivedEnergy(receiver.session) - start) / (0.045 * window.elapsed() / 1000.0);
        // Within 3 dB either way.
        QVERIFY2(ratio > 0.5 && ratio < 2.0, qPrintable(QStringLiteral("received/sent energy %1").arg(ratio)));
    }

    // The near end plays the far end's tone and its microphone hears it back
    // when it is heard, through a loop device pair timed as a desktop's
    // output. With echo cancelling the far end gets little of its own tone
    // back; without it, the whole tone. A steady tone with the noise
    // suppressor off shows the canceller alone; a tone gliding as a voice
    // does, with the call's own processing, needs the echo's delay told
    // right, which a steady tone does not. Through a jittery network the
    // near end's jitter buffer grows, and the far end's audio still has to
    // reach the canceller before its echo.
    void echoOfTheFarEndIsCancelled_data()
    {
        QTest::addColumn<double>("glide");
        QTest::addColumn<bool>("callsProcessing");
        QTest::addColumn<int>("jitterMs"); // through the relay, 50 ms ± this
        QTest::newRow("steady tone, noise suppressor off") << 0.0 << false << 0;
        QTest::newRow("gliding tone, the call's processing") << 0.3 << true << 0;
        QTest::newRow("gliding tone, 50 +/- 30 ms of network") << 0.3 << true << 30;
    }

    void echoOfTheFarEndIsCancelled()
    {
        QFETCH(double, glide);
        QFETCH(bool, callsProcessing);
        QFETCH(int, jitterMs);
        int heldMs = 0; // the near end's jitter buffer at the end of the cancelled call
        const auto echoReturned = [&](bool cancel) {
            MediaOptions farEnd = loopbackTone(440);
            farEnd.toneGlide = glide;
            MediaOptions nearEnd;
            nearEnd.audio = AudioDevices::Mode::Loopback;
            nearEnd.loopbackOnly = true;
            nearEnd.voice.echoCancel = cancel;
            nearEnd.voice.noiseSuppression = callsProcessing;
            Side far(farEnd), near(nearEnd);
            testcall::LossyRelay relay(5);
            // The network turns bad once the call is up: the set-up is not
            // what this weighs.
            const bool negotiated = jitterMs > 0 ? relay.start() && negotiate(far, near, &relay) : negotiate(far, near);
            if (!negotiated || !QTest::qWaitFor([&] { return receivedEnergy(far.session) > 0; }, 10000))
                return -1.0;
            if (jitterMs > 0)
                relay.setImpairment({50, jitterMs, 0});
            // The canceller adapts within the first second or two.
            QTest::qWait(3000);
            const double start = receivedEnergy(far.session);
            QTest::qWait(2000);
            heldMs = near.session.jitterBufferMs();
            return receivedEnergy(far.session) - start;
        };
        const double plain = echoReturned(false);
        const double cancelled = echoReturned(true);
        QVERIFY2(plain > 0 && cancelled >= 0, qPrintable(QStringLiteral("%1 / %2").arg(plain).arg(cancelled)));
        if (jitterMs > 0)
            QVERIFY2(heldMs >= 2 * jitterMs, qPrintable(QStringLiteral("jitter buffer %1 ms").arg(heldMs)));
        // At least 20 dB less echo energy (some 40-60 dB in practice). Under
        // jitter the canceller still goes without part of its far end now
        // and then (4-78 dB, most over 20); what this row holds is that it
        // gets it at all, where it once cancelled nothing.
        QVERIFY2(cancelled < plain / (jitterMs > 0 ? 2 : 100),
                 qPrintable(QStringLiteral("echo energy %1 cancelled, %2 plain").arg(cancelled).arg(plain)));
    }

    // A call leaves no query behind: the echo probe keeps one for every
    // latency event of a call unless the session lets go of them.
    void noQueryOutlivesTheCall()
    {
        Side warm(440); // starts GStreamer, and with it the tracer
        GstTracer *tracer = leaksTracer();
        QVERIFY2(tracer, "the leaks tracer is not running");
        g_signal_emit_by_name(tracer, "activity-start-tracking");
        GstBalance queries;
        {
            Side a(440), b(660);
            QVERIFY(negotiate(a, b));
            QVERIFY(QTest::qWaitFor([&] { return receivedEnergy(a.session) > 0 && receivedEnergy(b.session) > 0; },
                                    10000));
            a.session.close();
            b.session.close();
        }
        const bool released = QTest::qWaitFor([&] {
            queries.follow(tracer);
            return queries.alive() == 0;
        }, 5000);
        g_signal_emit_by_name(tracer, "activity-stop-tracking");
        gst_object_unref(tracer);
        QVERIFY2(released, qPrintable(QStringLiteral("%1 queries of the call still alive").arg(queries.alive())));
    }

    // Exchanges number Opus as they like; the answer must keep their number
    // or no audio reaches them.
    void answerKeepsTheOfferedPayloadNumbers()
    {
        MediaOptions options = loopbackTone(440);
        options.opusPayloadType = 107;
        options.eventPayloadType = 100;
        Side a(options);
        const auto offer = describe(a.session, true);
        QVERIFY(offer);
        QVERIFY(offer->contains(QLatin1String("a=rtpmap:107 OPUS/48000"), Qt::CaseInsensitive));
        QVERIFY(apply(a.session, true, MediaSession::SdpType::Offer, *offer));
        QVERIFY(QTest::qWaitFor([&] { return a.gathering == 2; }, 5000));

        Side b(loopbackTone(660), a.sdp());
        QVERIFY(apply(b.session, false, MediaSession::SdpType::Offer, a.sdp()));
        const auto answer = describe(b.session, false);
        QVERIFY(answer);
        QVERIFY2(answer->contains(QLatin1String("a=rtpmap:107 OPUS/48000"), Qt::CaseInsensitive), qPrintable(*answer));
        QVERIFY(answer->contains(QLatin1String("a=rtpmap:100 telephone-event/48000"), Qt::CaseInsensitive));
        QVERIFY(!answer->contains(QLatin1String("m=audio 0 ")));
        QVERIFY(apply(b.session, true, MediaSession::SdpType::Answer, *answer));
        QVERIFY(QTest::qWaitFor([&] { return b.gathering == 2; }, 5000));
        QVERIFY(apply(a.session, false, MediaSession::SdpType::Answer, b.sdp()));

        QVERIFY(QTest::qWaitFor([&] { return connected(a.ice) && connected(b.ice); }, 10000));
        QVERIFY(QTest::qWaitFor([&] {
            return statsOf(a.session, QStringLiteral("inbound-rtp")).value("totalAudioEnergy").toDouble() > 0
                && statsOf(b.session, QStringLiteral("inbound-rtp")).value("totalAudioEnergy").toDouble() > 0;
        }, 10000));
    }

    void telephoneEventsReachThePeer()
    {
        Side a(440), b(660);
        QVERIFY(negotiate(a, b));
        QVERIFY(QTest::qWaitFor([&] { return connected(a.ice) && connected(b.ice); }, 10000));
        // Tones sent before the DTLS keys exist would be lost; audio proves them.
        QSignalSpy heard(&b.session, &MediaSession::audioReceived);
        QVERIFY(heard.wait(10000));
        QVERIFY(a.session.sendDTMF(QStringLiteral("15#"), 120, 60));
        QVERIFY(QTest::qWaitFor([&] { return b.events.size() >= 3; }, 5000));
        QCOMPARE(b.events, (QList<int>{1, 5, 11}));
        // The audio goes on after the tones.
        const double before = statsOf(b.session, QStringLiteral("inbound-rtp")).value("totalAudioEnergy").toDouble();
        QVERIFY(QTest::qWaitFor([&] {
            return statsOf(b.session, QStringLiteral("inbound-rtp")).value("totalAudioEnergy").toDouble() > before;
        }, 5000));
        QVERIFY(!a.session.sendDTMF(QStringLiteral("xyz"), 120, 60));
    }

    // A hosted exchange's media relay, or a desk phone behind it, offers
    // without a mid and with telephone events at 8 kHz only, Opus at 48 kHz
    // beside them. The call is taken, its answer carries no mid, and keys
    // go both ways in the 8 kHz events without ending the call.
    void relayShapedOfferIsCarried()
    {
        Side a(440);
        QString offer = offerOf(a);
        QVERIFY(!offer.isEmpty());
        // Desk phones often leave out a=sendrecv, its default.
        static const QRegularExpression noRelayLines(QStringLiteral("^a=(mid|group|rtpmap:101|fmtp:101|sendrecv)[^\r\n]*\r\n"),
                                                     QRegularExpression::MultilineOption);
        offer.remove(noRelayLines);
        offer.replace(QLatin1String(" 111 0 8 101 126\r\n"), QLatin1String(" 111 0 8 126\r\n"));
        // A desk phone's Opus says it sends stereo.
        offer.replace(QRegularExpression(QStringLiteral("a=fmtp:111 [^\r\n]*")), QStringLiteral("a=fmtp:111 stereo=1;sprop-stereo=1"));
        QVERIFY2(!offer.contains(QLatin1String("a=mid")) && !offer.contains(QLatin1String("telephone-event/48000")),
                 qPrintable(offer));
        // The callee's pipeline is made for the offer, as the agent makes it.
        Side b(loopbackTone(660), offer);
        bool failed = false;
        QObject::connect(&a.session, &MediaSession::failed, [&] { failed = true; });
        QObject::connect(&b.session, &MediaSession::failed, [&] { failed = true; });

        QString answer;
        QVERIFY(answerWith(a, b, offer, &answer));
        QVERIFY2(!answer.contains(QLatin1String("a=mid")) && !answer.contains(QLatin1String("a=group")), qPrintable(answer));
        QVERIFY2(answer.contains(QLatin1String(" telephone-event/8000")), qPrintable(answer));
        QVERIFY(answer.contains(QLatin1String("OPUS/48000"), Qt::CaseInsensitive));
        QVERIFY(answer.contains(QLatin1String("a=sendrecv\r\n")));

        QVERIFY(QTest::qWaitFor([&] { return connected(a.ice) && connected(b.ice); }, 10000));
        // Both send: the offer's stereo Opus did not leave the callee mute.
        QVERIFY(QTest::qWaitFor([&] { return receivedEnergy(a.session) > 0 && receivedEnergy(b.session) > 0; }, 10000));

        QVERIFY(a.session.sendDTMF(QStringLiteral("15#"), 120, 60));
        QVERIFY(b.session.sendDTMF(QStringLiteral("7*"), 120, 60));
        QVERIFY(QTest::qWaitFor([&] { return b.events.size() >= 3 && a.events.size() >= 2; }, 5000));
        QCOMPARE(b.events, (QList<int>{1, 5, 11}));
        QCOMPARE(a.events, (QList<int>{7, 10}));
        // Both still hear the other after the keys.
        const double aBefore = receivedEnergy(a.session);
        const double bBefore = receivedEnergy(b.session);
        QVERIFY(QTest::qWaitFor([&] {
            return receivedEnergy(a.session) > aBefore && receivedEnergy(b.session) > bBefore;
        }, 5000));
        QVERIFY(!failed);
    }

    // Telephone events follow the number the offer gives them, both ways.
    void offeredPayloadNumbers_data()
    {
        QTest::addColumn<QString>("opus");
        QTest::addColumn<QString>("event");
        QTest::addColumn<bool>("answered");
        QTest::newRow("as ours") << "111" << "101" << true;
        QTest::newRow("events renumbered") << "111" << "98" << true;
    }

    void offeredPayloadNumbers()
    {
        QFETCH(QString, opus);
        QFETCH(QString, event);
        QFETCH(bool, answered);
        Side a(440), b(660);
        const auto offer = describe(a.session, true);
        QVERIFY(offer);
        QVERIFY(apply(a.session, true, MediaSession::SdpType::Offer, *offer));
        QVERIFY(QTest::qWaitFor([&] { return a.gathering == 2; }, 5000));
        QString renumbered = a.sdp();
        renumbered.replace(mline(renumbered), QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF %1 %2").arg(opus, event));
        for (const QString &attribute : {QStringLiteral("rtpmap"), QStringLiteral("fmtp"), QStringLiteral("rtcp-fb")}) {
            renumbered.replace(QStringLiteral("a=%1:111").arg(attribute), QStringLiteral("a=%1:%2").arg(attribute, opus));
            renumbered.replace(QStringLiteral("a=%1:101").arg(attribute), QStringLiteral("a=%1:%2").arg(attribute, event));
        }
        QVERIFY(apply(b.session, false, MediaSession::SdpType::Offer, renumbered));
        const auto answer = describe(b.session, false);
        QCOMPARE(bool(answer), answered);
        if (!answered)
            return;
        QVERIFY(answer->contains(QStringLiteral("SAVPF %1 %2").arg(opus, event)));
        QVERIFY(answer->contains(QStringLiteral("a=rtpmap:%1 telephone-event/48000").arg(event)));
        QVERIFY(apply(b.session, true, MediaSession::SdpType::Answer, *answer));
        QVERIFY(QTest::qWaitFor([&] { return b.gathering == 2; }, 5000));
        QVERIFY(apply(a.session, false, MediaSession::SdpType::Answer, b.sdp()));
        QSignalSpy heard(&a.session, &MediaSession::audioReceived);
        QVERIFY(heard.wait(10000));
        QVERIFY(b.session.sendDTMF(QStringLiteral("7"), 120, 60));
        QVERIFY(QTest::qWaitFor([&] { return !a.events.isEmpty(); }, 5000));
        QCOMPARE(a.events, QList<int>{7});
    }

    // Hold and resume as re-offers from either side; webrtcbin never sees a
    // direction change, the SDP texts do.
    void directionRenegotiation_data()
    {
        QTest::addColumn<bool>("fromAnswerer");
        QTest::newRow("first offerer re-offers") << false;
        QTest::newRow("first answerer re-offers") << true;
    }

    void directionRenegotiation()
    {
        QFETCH(bool, fromAnswerer);
        Side first(440), second(660);
        QVERIFY(negotiate(first, second));
        Side &a = fromAnswerer ? second : first;
        Side &b = fromAnswerer ? first : second;
        for (const bool hold : {true, false}) {
            a.session.setDirection(hold ? MediaSession::Direction::SendOnly : MediaSession::Direction::SendReceive);
            const auto offer = describe(a.session, true);
            QVERIFY(offer);
            QCOMPARE(offer->contains(QLatin1String("a=sendonly")), hold);
            QVERIFY(apply(a.session, true, MediaSession::SdpType::Offer, *offer));
            QCOMPARE(a.sdp().contains(QLatin1String("a=sendonly")), hold);
            QVERIFY(apply(b.session, false, MediaSession::SdpType::Offer, a.sdp()));
            const auto answer = describe(b.session, false);
            QVERIFY(answer);
            QCOMPARE(answer->contains(QLatin1String("a=recvonly")), hold);
            QCOMPARE(answer->contains(QLatin1String("a=sendrecv")), !hold);
            QVERIFY(apply(b.session, true, MediaSession::SdpType::Answer, *answer));
            QVERIFY(apply(a.session, false, MediaSession::SdpType::Answer, b.sdp()));
        }
    }

    void badRemoteDescriptionsAreRefused_data()
    {
        QTest::addColumn<QString>("sdp");
        QTest::newRow("empty") << QString();
        QTest::newRow("not sdp") << QStringLiteral("hello there");
        QTest::newRow("no media") << QStringLiteral("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n");
        QTest::newRow("no codec we carry") << QStringLiteral(
            "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 18\r\n"
            "c=IN IP4 0.0.0.0\r\na=rtpmap:18 G729/8000\r\na=sendrecv\r\n");
        QTest::newRow("video only") << QStringLiteral(
            "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
            "c=IN IP4 0.0.0.0\r\na=rtpmap:96 VP8/90000\r\na=sendrecv\r\n");
    }

    void badRemoteDescriptionsAreRefused()
    {
        QFETCH(QString, sdp);
        Side b(660);
        const bool applied = apply(b.session, false, MediaSession::SdpType::Offer, sdp);
        // Either the description or the answer built on it fails.
        QVERIFY(!applied || !describe(b.session, false));
    }

    void nothingIsReportedAfterClose()
    {
        Side a(440);
        bool reported = false;
        a.session.createOffer([&](std::optional<QString>) { reported = true; });
        a.session.close();
        QTest::qWait(300);
        QVERIFY(!reported);
        QVERIFY(a.session.localDescription().isEmpty());
        QVERIFY(!a.session.sendDTMF(QStringLiteral("1"), 120, 60));
    }
};

QTEST_GUILESS_MAIN(TestMediaSession)
#include "tst_media_session.moc"
