// Description rewriting without a pipeline: the codec a description picks,
// telephone events per clock, refused m-lines, origin line, no trickle.
#include "sip/SdpRewrite.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

using namespace kavira;
using namespace kavira::sdp;

// Checks the functions that read and rewrite session descriptions as plain text in, text or value
// out; no pipeline or network takes part. The descriptions are mostly built from short strings by
// the helpers below, and two are read from data files. Each table slot ending in _data feeds the
// slot of the same name, which runs once per row and compares the result with the row's expected
// columns. Rows share nothing that changes, so they can be reordered, added or run alone. Several
// tests apply a rewrite twice or read its result back, because a rewritten description may pass
// through the same functions again.
Q_DECLARE_METATYPE(kavira::sdp::AudioFormat)

namespace {

// Builds a description with exactly one audio section. The arguments are pasted in unchecked, so
// every line in attributes, before and after must bring its own \r\n. before and after take whole
// media sections, and since a=sendrecv closes the audio section, the audio direction is sendrecv
// whatever the caller passes.
QString offer(const QString &formats, const QString &attributes, const QString &before = {}, const QString &after = {})
{
    return QStringLiteral("v=0\r\no=caller 4242 7 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n") + before
        + QStringLiteral("m=audio 40000 UDP/TLS/RTP/SAVPF ") + formats
        + QStringLiteral("\r\nc=IN IP4 127.0.0.1\r\na=mid:0\r\n") + attributes + QStringLiteral("a=sendrecv\r\n") + after;
}

// A live video section (port 40002, not 0) with its own mid. It starts at its m-line and ends with
// \r\n, so it can stand on either side of the audio.
const QString video = QStringLiteral("m=video 40002 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 127.0.0.1\r\na=mid:1\r\n"
                                     "a=rtpmap:96 VP8/90000\r\na=sendrecv\r\n");

} // namespace

class TestSdpRewrite : public QObject
{
    Q_OBJECT

private slots:
    // Our decoder takes in-band FEC: the Opus formats say so, on their own
    // fmtp line, whatever else that line carries; G.711 is left alone.
    void opusFecParameter_data()
    {
        // Column names and types have to match the QFETCH lines of the test slot, and each row's
        // values follow the order of these calls. Qt checks this only at run time.
        QTest::addColumn<QString>("sdp");
        QTest::addColumn<bool>("takesFecBefore");
        QTest::addColumn<QString>("fmtpAfter"); // empty: no Opus line expected
        QTest::newRow("no fmtp line")
            << offer("111 0", "a=rtpmap:111 opus/48000/2\r\n") << false << QStringLiteral("a=fmtp:111 useinbandfec=1");
        QTest::newRow("other parameters kept")
            << offer("111", "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;stereo=0\r\n") << false
            << QStringLiteral("a=fmtp:111 minptime=10;stereo=0;useinbandfec=1");
        // The old value is removed, not edited in place: useinbandfec=0 goes from the front, the
        // new setting is appended, and the space after the semicolon disappears, leaving
        // minptime=10;useinbandfec=1.
        QTest::newRow("switched off by the other side")
            << offer("111", "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 useinbandfec=0; minptime=10\r\n") << false
            << QStringLiteral("a=fmtp:111 minptime=10;useinbandfec=1");
        // Covers two things at once: the format is found by its rtpmap and not by the usual 111,
        // and the codec name is matched in capitals. The line already says what is wanted, so it
        // must come out unchanged.
        QTest::newRow("already on, other number")
            << offer("109 0", "a=rtpmap:109 OPUS/48000/2\r\na=fmtp:109 useinbandfec=1\r\n") << true
            << QStringLiteral("a=fmtp:109 useinbandfec=1");
        QTest::newRow("G.711 only") << offer("0 8", "") << false << QString();
    }

    void opusFecParameter()
    {
        QFETCH(QString, sdp);
        QFETCH(bool, takesFecBefore);
        QFETCH(QString, fmtpAfter);
        QCOMPARE(opusTakesFec(sdp), takesFecBefore);
        const QString after = withOpusParameter(sdp, QStringLiteral("useinbandfec"), QStringLiteral("1"));
        // Without Opus there is no line to extend, so the whole text is compared: not even a line
        // ending may change.
        if (fmtpAfter.isEmpty()) {
            QCOMPARE(after, sdp);
            return;
        }
        // Comparing the filtered list with a one-element list checks the text and the number of
        // fmtp lines together. A second fmtp line beside the old one would fail here even if its
        // content were right.
        const QStringList lines = after.split(QStringLiteral("\r\n"));
        QCOMPARE(lines.filter(QStringLiteral("a=fmtp:")), QStringList{fmtpAfter});
        // Right after its rtpmap, where fmtp lines stand.
        const int map = int(lines.indexOf(QRegularExpression(QStringLiteral("^a=rtpmap:\\d+ (opus|OPUS)/.*"))));
        QCOMPARE(lines.value(map + 1), fmtpAfter);
        QVERIFY(opusTakesFec(after));
        // Adding a parameter must not lose or add a codec. The first row, for instance, offers 111
        // and 0 and has to carry as many formats afterwards as before.
        QCOMPARE(carriedFormats(after).size(), carriedFormats(sdp).size());
    }

    void codecFollowsTheOfferOrder_data()
    {
        QTest::addColumn<QString>("sdp");
        QTest::addColumn<int>("codec"); // -1: none we carry
        QTest::addColumn<int>("payloadType");
        // 0 and 8 have fixed meanings in RTP and need no rtpmap. 126 is telephone-event, which is
        // not an audio codec and is never the expected choice.
        QTest::newRow("G.711 only, static numbers without rtpmap")
            << offer("0 8 126", "a=rtpmap:126 telephone-event/8000\r\n") << int(Codec::PCMU) << 0;
        QTest::newRow("PCMA preferred") << offer("8 0", "") << int(Codec::PCMA) << 8;
        QTest::newRow("Opus first, numbered by the offer")
            << offer("109 0 8", "a=rtpmap:109 opus/48000/2\r\n") << int(Codec::Opus) << 109;
        QTest::newRow("G.711 before Opus")
            << offer("0 111", "a=rtpmap:0 PCMU/8000\r\na=rtpmap:111 OPUS/48000/2\r\n") << int(Codec::PCMU) << 0;
        // The offer's order counts only among codecs we carry: 9 and 18 are passed over and the
        // third number, 8, is taken.
        QTest::newRow("unknown codecs are skipped")
            << offer("9 18 8", "a=rtpmap:9 G722/8000\r\na=rtpmap:18 G729/8000\r\n") << int(Codec::PCMA) << 8;
        QTest::newRow("only codecs we do not carry")
            << offer("9 18", "a=rtpmap:9 G722/8000\r\na=rtpmap:18 G729/8000\r\n") << -1 << -1;
        // Name and clock match PCMU, but the trailing /2 asks for two channels, so the channel
        // count has to be part of the comparison.
        QTest::newRow("stereo PCMU is another format") << offer("96", "a=rtpmap:96 PCMU/8000/2\r\n") << -1 << -1;
        // Port 0 is how SDP refuses a media section. The format list still names PCMU, so the port
        // must be looked at before the formats.
        QTest::newRow("audio refused (port 0)")
            << offer("0", "").replace(QLatin1String("m=audio 40000"), QLatin1String("m=audio 0")) << -1 << -1;
        QTest::newRow("video only") << QStringLiteral("v=0\r\ns=-\r\nt=0 0\r\n") + video << -1 << -1;
        // Neither the profile nor the position matters: a plain RTP/AVP section behind a video one
        // is still read, and port 1 counts as accepted because only 0 refuses.
        QTest::newRow("audio after video") << QStringLiteral("v=0\r\ns=-\r\nt=0 0\r\n") + video
                + QStringLiteral("m=audio 1 RTP/AVP 8\r\n") << int(Codec::PCMA) << 8;
        QTest::newRow("empty") << QString() << -1 << -1;
    }

    void codecFollowsTheOfferOrder()
    {
        QFETCH(QString, sdp);
        QFETCH(int, codec);
        QFETCH(int, payloadType);
        const auto chosen = chooseAudio(sdp);
        QCOMPARE(chosen.has_value(), codec >= 0);
        // Accepting audio and finding a codec are separate questions. With "9 18" the section is
        // there and its port is not 0, so acceptsAudio is true although chooseAudio returns
        // nothing. The space in "m=audio 0 " ties the match to the port being exactly 0.
        QCOMPARE(acceptsAudio(sdp), !sdp.isEmpty() && !sdp.contains(QLatin1String("m=audio 0 ")) && sdp.contains(QLatin1String("m=audio")));
        // An empty optional must not be dereferenced; for the -1 rows the has_value comparison
        // above has already said everything.
        if (chosen) {
            QCOMPARE(int(chosen->codec), codec);
            QCOMPARE(chosen->payloadType, payloadType);
        }
    }

    void eventNumbersPerClock_data()
    {
        QTest::addColumn<QString>("sdp");
        QTest::addColumn<int>("clock");
        QTest::addColumn<int>("number");
        // The 48 kHz events are listed first, so a reader that took the first telephone-event
        // without comparing the clock would answer 101 where 8000 should give 126.
        const QString both = offer("111 0 101 126", "a=rtpmap:111 opus/48000/2\r\na=rtpmap:101 telephone-event/48000\r\n"
                                                    "a=rtpmap:126 telephone-event/8000\r\n");
        QTest::newRow("8000 of both") << both << 8000 << 126;
        QTest::newRow("48000 of both") << both << 48000 << 101;
        QTest::newRow("8000 only, asked 48000") << offer("0 126", "a=rtpmap:126 telephone-event/8000\r\n") << 48000 << -1;
        QTest::newRow("8000 only") << offer("0 126", "a=rtpmap:126 TELEPHONE-EVENT/8000\r\n") << 8000 << 126;
        // "80000" begins with "8000", so this row fails if the clock is compared as a prefix and
        // not as a whole number.
        QTest::newRow("80000 is not 8000") << offer("0 126", "a=rtpmap:126 telephone-event/80000\r\n") << 8000 << -1;
        // Dynamic payload numbers run from 96 to 127. 13 lies below them, so an rtpmap that gives
        // it to telephone events is not followed.
        QTest::newRow("static number refused") << offer("0 13", "a=rtpmap:13 telephone-event/8000\r\n") << 8000 << -1;
        QTest::newRow("none") << offer("0", "") << 8000 << -1;
    }

    void eventNumbersPerClock()
    {
        QFETCH(QString, sdp);
        QFETCH(int, clock);
        QFETCH(int, number);
        QCOMPARE(eventPayloadType(sdp, clock).value_or(-1), number);
    }

    void payloadNumberInAnOffer_data()
    {
        QTest::addColumn<QString>("sdp");
        QTest::addColumn<QString>("codec");
        QTest::addColumn<int>("clock");
        QTest::addColumn<int>("number");
        QTest::newRow("opus") << offer("107", "a=rtpmap:107 opus/48000/2\r\n") << "opus" << 48000 << 107;
        QTest::newRow("letter case") << offer("96", "a=rtpmap:96 OPUS/48000/2\r\n") << "opus" << 48000 << 96;
        QTest::newRow("events") << offer("0 126", "a=rtpmap:0 PCMU/8000\r\na=rtpmap:126 telephone-event/48000\r\n")
                                << "telephone-event" << 48000 << 126;
        QTest::newRow("8 kHz events are not 48 kHz ones")
            << offer("0 101", "a=rtpmap:101 telephone-event/8000\r\n") << "telephone-event" << 48000 << -1;
        // 8 is PCMA by its static assignment, and an rtpmap calling it Opus does not change that.
        // The PCMU row below is the other side of the same rule: 0 is found although no rtpmap
        // names it.
        QTest::newRow("static number refused") << offer("8", "a=rtpmap:8 opus/48000/2\r\n") << "opus" << 48000 << -1;
        QTest::newRow("absent") << offer("0", "a=rtpmap:0 PCMU/8000\r\n") << "opus" << 48000 << -1;
        QTest::newRow("PCMU by its static number") << offer("8 0", "") << "PCMU" << 8000 << 0;
        // A refused video m-line's numbers are not the audio's.
        QTest::newRow("events of the video are not the audio's")
            << offer("111 102", "a=rtpmap:111 opus/48000/2\r\na=rtpmap:102 telephone-event/48000\r\n",
                     QStringLiteral("m=video 0 UDP/TLS/RTP/SAVPF 96 101\r\na=rtpmap:96 VP8/90000\r\n"
                                    "a=rtpmap:101 telephone-event/48000\r\n"))
            << "telephone-event" << 48000 << 102;
        QTest::newRow("empty") << "" << "opus" << 48000 << -1;
    }

    void payloadNumberInAnOffer()
    {
        QFETCH(QString, sdp);
        QFETCH(QString, codec);
        QFETCH(int, clock);
        QFETCH(int, number);
        QCOMPARE(payloadType(sdp, codec, clock).value_or(-1), number);
    }

    // Every reader of a description takes its audio section the same way:
    // the agent's hold, the answer's direction and the event numbers.
    void oneReadingOfTheAudioSection_data()
    {
        QTest::addColumn<QString>("sdp");
        QTest::addColumn<QString>("direction");
        QTest::addColumn<int>("opus");
        QTest::addColumn<int>("events48");
        QTest::addColumn<int>("events8");
        QTest::addColumn<QString>("mid");
        // Returns an empty string when the file cannot be opened; the test slot refuses an empty
        // description first, so a missing data file shows up as that failure and not as a wrong
        // codec. KAVIRA_SOURCE_DIR must be defined by the build as a string literal, since it is
        // joined to the path at compile time.
        const auto file = [](const char *name) {
            QFile f(QStringLiteral(KAVIRA_SOURCE_DIR "/tests/media/data/") + QLatin1String(name));
            return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
        };
        QTest::newRow("session sendrecv, audio sendonly")
            << QStringLiteral("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=sendrecv\r\n"
                              "m=audio 40000 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 127.0.0.1\r\na=mid:0\r\n"
                              "a=rtpmap:111 opus/48000/2\r\na=sendonly\r\n")
            << "sendonly" << 111 << -1 << -1 << "0";
        // The video section holds a different answer to nearly every question: events at 101,
        // recvonly, mid 1. A reader that searched the whole text would return one of those in
        // place of 102, sendrecv and 0.
        QTest::newRow("a refused video's events first")
            << offer("111 102", "a=rtpmap:111 opus/48000/2\r\na=rtpmap:102 telephone-event/48000\r\n",
                     QStringLiteral("m=video 0 UDP/TLS/RTP/SAVPF 96 101\r\na=mid:1\r\na=rtpmap:96 VP8/90000\r\n"
                                    "a=rtpmap:101 telephone-event/48000\r\na=recvonly\r\n"))
            << "sendrecv" << 111 << 102 << -1 << "0";
        QTest::newRow("a browser's audio offer") << file("browser-audio-offer.sdp") << "sendrecv" << 111 << 110 << 126 << "0";
        QTest::newRow("a browser's audio and video offer")
            << file("browser-video-offer.sdp") << "sendrecv" << 111 << 110 << 126 << "0";
    }

    void oneReadingOfTheAudioSection()
    {
        QFETCH(QString, sdp);
        QFETCH(QString, direction);
        QFETCH(int, opus);
        QFETCH(int, events48);
        QFETCH(int, events8);
        QFETCH(QString, mid);
        QVERIFY(!sdp.isEmpty());
        // The local variables direction and mid hide the functions of those names, so the calls
        // need the sdp:: prefix. The QString called sdp does not get in the way: a name before ::
        // is looked up only among namespaces and types.
        QCOMPARE(sdp::direction(sdp), direction);
        // The fallback exists only for its payload number -1, which no description can contain;
        // its codec is never compared.
        QCOMPARE(chooseAudio(sdp).value_or(AudioFormat{Codec::PCMU, -1}).payloadType, opus);
        QCOMPARE(eventPayloadType(sdp, 48000).value_or(-1), events48);
        QCOMPARE(eventPayloadType(sdp, 8000).value_or(-1), events8);
        QCOMPARE(sdp::mid(sdp), mid);
        QVERIFY(!oldStyleHold(sdp));
        // What webrtcbin is given keeps the audio's own direction question
        // answered once: a held audio section stays held.
        QCOMPARE(sdp::direction(withDirection(sdp, direction)), direction);
    }

    // Desk phones and relays offer events at 8 kHz beside Opus: they are
    // taken there when the codec's own clock has none.
    void eventFormatFallsBackToAnotherClock_data()
    {
        QTest::addColumn<QString>("sdp");
        QTest::addColumn<int>("preferred");
        QTest::addColumn<int>("number");
        QTest::addColumn<int>("clock");
        // What a relay or desk phone sends: Opus at 48 kHz, but events at 8 kHz only. Asked for
        // 48000, eventFormat answers 101 together with 8000, so the caller learns which clock the
        // events really run at and must not assume the one it asked for.
        const QString relay = offer("96 101", "a=rtpmap:96 opus/48000/2\r\na=rtpmap:101 telephone-event/8000\r\n");
        const QString both = offer("111 101 126", "a=rtpmap:111 opus/48000/2\r\na=rtpmap:101 telephone-event/48000\r\n"
                                                  "a=rtpmap:126 telephone-event/8000\r\n");
        QTest::newRow("Opus with 8 kHz events only") << relay << 48000 << 101 << 8000;
        QTest::newRow("the codec's clock first") << both << 48000 << 101 << 48000;
        QTest::newRow("G.711 takes its own") << both << 8000 << 126 << 8000;
        QTest::newRow("no events") << offer("0", "") << 8000 << -1 << -1;
    }

    void eventFormatFallsBackToAnotherClock()
    {
        QFETCH(QString, sdp);
        QFETCH(int, preferred);
        QFETCH(int, number);
        QFETCH(int, clock);
        const auto format = eventFormat(sdp, preferred);
        // One missing format turns into -1 in both columns, so the "no events" row can be checked
        // like the others.
        QCOMPARE(format ? format->payloadType : -1, number);
        QCOMPARE(format ? format->clockRate : -1, clock);
    }

    // The audio section's own attribute wins over the session's (RFC 4566),
    // for the direction, the packet time and the DTLS role alike.
    void audioSectionOverridesTheSession_data()
    {
        QTest::addColumn<QString>("sessionLines");
        QTest::addColumn<QString>("audioLines");
        QTest::addColumn<QString>("direction");
        QTest::addColumn<int>("ptime");
        // Plain literals land in a QString column because QTestData stores a const char * as a
        // QString. 20 is the packet time expected wherever neither level gives a usable one.
        QTest::newRow("session sendrecv, audio sendonly") << "a=sendrecv\r\n" << "a=sendonly\r\n" << "sendonly" << 20;
        QTest::newRow("session only") << "a=inactive\r\na=ptime:30\r\n" << "" << "inactive" << 30;
        QTest::newRow("audio ptime over session ptime") << "a=ptime:30\r\n" << "a=ptime:40\r\n" << "sendrecv" << 40;
        QTest::newRow("none") << "" << "" << "sendrecv" << 20;
        // A value that is present but not supported falls back to 20, just as a missing one does;
        // it is not rounded to a neighbour.
        QTest::newRow("ptime we cannot make") << "" << "a=ptime:5\r\n" << "sendrecv" << 20;
        QTest::newRow("fractional ptime") << "" << "a=ptime:30.0\r\n" << "sendrecv" << 30;
    }

    void audioSectionOverridesTheSession()
    {
        QFETCH(QString, sessionLines);
        QFETCH(QString, audioLines);
        QFETCH(QString, direction);
        QFETCH(int, ptime);
        // The refused video section at the end is a decoy: recvonly and 60 ms appear in no row's
        // expected values. A reader that runs past the end of the audio section, or lets the last
        // attribute win, fails even where the audio gives nothing itself.
        const QString sdp = QStringLiteral("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n") + sessionLines
            + QStringLiteral("m=audio 4000 RTP/AVP 0\r\nc=IN IP4 127.0.0.1\r\n") + audioLines
            + QStringLiteral("m=video 0 RTP/AVP 96\r\na=recvonly\r\na=ptime:60\r\n");
        QCOMPARE(sdp::direction(sdp), direction);
        QCOMPARE(packetTime(sdp), ptime);
    }

    // c=0.0.0.0 is the old form of hold only where nothing newer speaks:
    // with candidates it is the usual placeholder of an ICE description.
    void oldFormOfHold_data()
    {
        QTest::addColumn<QString>("sdp");
        QTest::addColumn<bool>("hold");
        // session goes before the m-line and lines after it, so a row can put the same c= or
        // direction line at either level and change nothing else.
        const auto audio = [](const QString &session, const QString &lines) {
            return QStringLiteral("v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\n") + session
                + QStringLiteral("t=0 0\r\nm=audio 4000 RTP/AVP 0\r\n") + lines;
        };
        QTest::newRow("0.0.0.0 alone") << audio({}, "c=IN IP4 0.0.0.0\r\n") << true;
        QTest::newRow("0.0.0.0 at session level") << audio("c=IN IP4 0.0.0.0\r\n", {}) << true;
        QTest::newRow("0.0.0.0 with candidates")
            << audio({}, "c=IN IP4 0.0.0.0\r\na=candidate:1 1 UDP 2015363327 10.0.0.1 4000 typ host\r\n") << false;
        QTest::newRow("0.0.0.0 with a direction") << audio({}, "c=IN IP4 0.0.0.0\r\na=sendrecv\r\n") << false;
        QTest::newRow("0.0.0.0 with a session direction") << audio("a=sendrecv\r\n", "c=IN IP4 0.0.0.0\r\n") << false;
        QTest::newRow("an address") << audio({}, "c=IN IP4 10.0.0.1\r\n") << false;
        QTest::newRow("the audio's address over the session's")
            << audio("c=IN IP4 0.0.0.0\r\n", "c=IN IP4 10.0.0.1\r\n") << false;
    }

    void oldFormOfHold()
    {
        QFETCH(QString, sdp);
        QFETCH(bool, hold);
        QCOMPARE(oldStyleHold(sdp), hold);
    }

    // Our descriptions name the candidate a peer without ICE should use in
    // their c= and m= lines: a relay, else a server-reflexive, else a host
    // candidate, over UDP, of the RTP component.
    void defaultCandidateInTheConnectionLine_data()
    {
        QTest::addColumn<QStringList>("candidates");
        QTest::addColumn<QString>("mline");
        QTest::addColumn<QString>("connection");
        // The priorities are chosen to separate the rules. This host has 2015363327 against
        // 2015363000 for host2, so it wins between equals, while the TCP candidate has 2015363330,
        // the highest of all, and must still lose.
        const QString host = QStringLiteral("candidate:1 1 UDP 2015363327 192.168.1.5 50000 typ host");
        const QString host2 = QStringLiteral("candidate:2 1 UDP 2015363000 10.8.0.2 50002 typ host");
        const QString tcp = QStringLiteral("candidate:3 1 TCP 2015363330 192.168.1.5 9 typ host tcptype active");
        const QString rtcp = QStringLiteral("candidate:1 2 UDP 2015363326 192.168.1.5 50001 typ host");
        // srflx has a lower priority than host (1677721855 against 2015363327) and relay the
        // lowest, yet they are preferred: the type is compared before the priority. Both also
        // carry raddr and rport, which must not be mistaken for the address and port to name.
        const QString srflx = QStringLiteral("candidate:4 1 UDP 1677721855 203.0.113.7 61000 typ srflx raddr 192.168.1.5 rport 50000");
        const QString relay = QStringLiteral("candidate:5 1 UDP 16777215 198.51.100.9 3478 typ relay raddr 203.0.113.7 rport 61000");
        const QString v6 = QStringLiteral("candidate:6 1 UDP 2015363327 2001:db8::5 50004 typ host");
        QTest::newRow("host") << QStringList{host} << "m=audio 50000 UDP/TLS/RTP/SAVPF 111" << "c=IN IP4 192.168.1.5";
        // The better host is given second, so simply taking the first candidate would fail.
        QTest::newRow("the higher priority host") << QStringList{host2, host} << "m=audio 50000 UDP/TLS/RTP/SAVPF 111"
                                                  << "c=IN IP4 192.168.1.5";
        QTest::newRow("srflx over host") << QStringList{host, srflx} << "m=audio 61000 UDP/TLS/RTP/SAVPF 111"
                                         << "c=IN IP4 203.0.113.7";
        QTest::newRow("relay over all") << QStringList{host, relay, srflx} << "m=audio 3478 UDP/TLS/RTP/SAVPF 111"
                                        << "c=IN IP4 198.51.100.9";
        QTest::newRow("not TCP, not RTCP") << QStringList{tcp, rtcp, host} << "m=audio 50000 UDP/TLS/RTP/SAVPF 111"
                                           << "c=IN IP4 192.168.1.5";
        // An IPv6 address has to change the address type in the c= line as well, from IP4 to IP6.
        QTest::newRow("IPv6") << QStringList{v6} << "m=audio 50004 UDP/TLS/RTP/SAVPF 111" << "c=IN IP6 2001:db8::5";
        QTest::newRow("none yet") << QStringList{} << "m=audio 9 UDP/TLS/RTP/SAVPF 111" << "c=IN IP4 0.0.0.0";
    }

    void defaultCandidateInTheConnectionLine()
    {
        QFETCH(QStringList, candidates);
        QFETCH(QString, mline);
        QFETCH(QString, connection);
        const QString ours = QStringLiteral("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                                            "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
                                            "a=rtpmap:111 OPUS/48000/2\r\na=sendrecv\r\n"
                                            "m=video 0 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n");
        const QString full = withCandidates(ours, candidates);
        QVERIFY2(full.contains(mline + QStringLiteral("\r\n")), qPrintable(full));
        QVERIFY2(full.contains(connection + QStringLiteral("\r\n")), qPrintable(full));
        // The candidates go into the audio section, once, whatever follows it.
        const QString audio = full.left(full.indexOf(QLatin1String("m=video")));
        // The closing \r\n makes each match a complete line. Looking only at the text before
        // m=video proves that the candidates were not simply appended to the end of the
        // description.
        for (const QString &c : candidates)
            QCOMPARE(audio.count(QStringLiteral("a=") + c + QStringLiteral("\r\n")), 1);
        // The same candidates may be handed in again: lines already present are not repeated, and
        // the c= and m= lines come out the same.
        QCOMPARE(withCandidates(full, candidates), full);
        QVERIFY(full.contains(QLatin1String("m=video 0 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n")));
    }

    // A desk phone's offer has no mid: webrtcbin gets one, our answer none.
    void midComesAndGoes()
    {
        const QString noMid = QStringLiteral("v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\n"
                                             "m=audio 4000 RTP/SAVPF 0\r\nc=IN IP4 10.0.0.1\r\na=sendrecv\r\n");
        QVERIFY(mid(noMid).isEmpty());
        const QString given = withMid(noMid, QStringLiteral("0"));
        QCOMPARE(mid(given), QStringLiteral("0"));
        QVERIFY(given.contains(QLatin1String("m=audio 4000 RTP/SAVPF 0\r\na=mid:0\r\n")));
        // A mid already present is kept, whatever is asked for. The other side refers to the
        // section by the name it was given, so renaming it would break that link.
        QCOMPARE(withMid(given, QStringLiteral("audio0")), given);

        const QString answer = QStringLiteral("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
                                              "m=audio 50000 RTP/SAVPF 0\r\na=mid:0\r\na=sendrecv\r\n");
        // The BUNDLE group goes together with the mid, because it lists sections by mid and would
        // otherwise point to one that no longer exists.
        const QString bare = withoutMid(answer);
        QVERIFY(!bare.contains(QLatin1String("a=mid")));
        QVERIFY(!bare.contains(QLatin1String("a=group")));
        QVERIFY(bare.contains(QLatin1String("m=audio 50000 RTP/SAVPF 0\r\na=sendrecv\r\n")));
    }

    // "sprop-" parameters describe what the other side sends; they go before
    // webrtcbin compares the offer with our encoder.
    void senderHintsOfOpusAreDropped()
    {
        // stereo=1 and sprop-stereo=1 stand side by side on purpose. Only the second is to go, so
        // parameters must be matched by the start of their whole name; removing text that merely
        // contains "stereo" would take both.
        const QString sdp = offer("96 0 101", "a=rtpmap:96 opus/48000/2\r\na=fmtp:96 stereo=1;sprop-stereo=1;useinbandfec=1\r\n"
                                              "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n");
        const QString cleaned = withoutSenderHints(sdp);
        QVERIFY2(cleaned.contains(QLatin1String("a=fmtp:96 stereo=1;useinbandfec=1\r\n")), qPrintable(cleaned));
        QVERIFY(cleaned.contains(QLatin1String("a=fmtp:101 0-15\r\n")));
        QCOMPARE(withoutSenderHints(cleaned), cleaned);
    }

    void formatsAreAddedOnce()
    {
        const QString ours = offer("111", "a=rtpmap:111 OPUS/48000/2\r\n");
        // Each entry is payload number, rtpmap value and fmtp value. 111 is already in the
        // description and must be skipped, both in the m-line and as an rtpmap; 0 and 126 are
        // appended in the order given, which makes 111 0 126.
        const QString more = withFormats(ours, {{0, QStringLiteral("PCMU/8000"), {}},
                                                {111, QStringLiteral("OPUS/48000/2"), {}},
                                                {126, QStringLiteral("telephone-event/8000"), QStringLiteral("0-15")}});
        QVERIFY(more.contains(QLatin1String("m=audio 40000 UDP/TLS/RTP/SAVPF 111 0 126\r\n")));
        QCOMPARE(more.count(QLatin1String("a=rtpmap:111")), 1);
        QVERIFY(more.contains(QLatin1String("a=rtpmap:0 PCMU/8000\r\n")));
        QVERIFY(more.contains(QLatin1String("a=fmtp:126 0-15\r\n")));
        // Our own offer lists the codecs in that order; a G.711 answer picks G.711.
        QCOMPARE(carriedFormats(more), (QList<AudioFormat>{{Codec::Opus, 111}, {Codec::PCMU, 0}}));
    }

    void originAndTrickle()
    {
        // Two cases in one: the first line has only trickle and must vanish entirely, the second
        // keeps its other option and becomes a=ice-options:renomination.
        QString sdp = offer("111", "a=ice-options:trickle\r\na=ice-options:trickle renomination\r\n");
        sdp = withoutTrickle(withOrigin(sdp, 1234567, 3));
        // Checking from the start of the text also fixes the place of the o= line, directly after
        // v=. The caller's user name and session id, 4242, are replaced and not kept beside ours.
        QVERIFY(sdp.startsWith(QLatin1String("v=0\r\no=- 1234567 3 IN IP4 0.0.0.0\r\ns=-\r\n")));
        QVERIFY(!sdp.contains(QLatin1String("trickle")));
        QVERIFY(sdp.contains(QLatin1String("a=ice-options:renomination\r\n")));
        QVERIFY(!sdp.contains(QLatin1String("4242")));
    }

    void answerDirectionMirrorsTheOffer_data()
    {
        QTest::addColumn<QString>("offered");
        QTest::addColumn<QString>("ours");
        QTest::addColumn<QString>("answer");
        // Each side states its direction from its own point of view. We send only if we want to
        // and they receive, and receive only if we want to and they send. With offered sendonly
        // and ours sendrecv, they do not receive, so what is left for us is recvonly.
        QTest::newRow("plain") << "sendrecv" << "sendrecv" << "sendrecv";
        QTest::newRow("they hold us") << "sendonly" << "sendrecv" << "recvonly";
        QTest::newRow("they hold, we hold") << "sendonly" << "sendonly" << "inactive";
        QTest::newRow("they only listen") << "recvonly" << "sendrecv" << "sendonly";
        QTest::newRow("inactive") << "inactive" << "sendrecv" << "inactive";
        QTest::newRow("we hold, they resume") << "sendrecv" << "sendonly" << "sendonly";
    }

    void answerDirectionMirrorsTheOffer()
    {
        QFETCH(QString, offered);
        QFETCH(QString, ours);
        QFETCH(QString, answer);
        QCOMPARE(answerDirection(offered, ours), answer);
        // A round trip: the section starts out as sendrecv, so reading back the offered value
        // shows that the old attribute was replaced and does not still win.
        QCOMPARE(direction(withDirection(offer("0", ""), offered)), offered);
    }

    // A browser offers audio and video: webrtcbin sees the audio alone, the
    // answer refuses the video in its place and keeps it out of BUNDLE.
    void otherMediaAreRefused_data()
    {
        QTest::addColumn<bool>("videoFirst");
        QTest::newRow("video after audio") << false;
        QTest::newRow("video before audio") << true;
    }

    void otherMediaAreRefused()
    {
        QFETCH(bool, videoFirst);
        QString sdp = videoFirst ? offer("111", "a=rtpmap:111 opus/48000/2\r\n", video)
                                 : offer("111", "a=rtpmap:111 opus/48000/2\r\n", {}, video);
        // The group line is put after t=, in the session part, and names both sections: 0 is the
        // audio and 1 the video.
        sdp.replace(QLatin1String("t=0 0\r\n"), QLatin1String("t=0 0\r\na=group:BUNDLE 0 1\r\n"));
        // audioOnly returns the reduced description along with what is needed to undo the cut.
        // withRefused later takes this same object, so it has to come from the offer that is being
        // answered.
        const AudioOnly shape = audioOnly(sdp);
        QCOMPARE(shape.audioIndex, videoFirst ? 1 : 0);
        QVERIFY(!shape.sdp.contains(QLatin1String("m=video")));
        QVERIFY(shape.sdp.contains(QLatin1String("a=group:BUNDLE 0\r\n")));
        QVERIFY(shape.sdp.contains(QLatin1String("m=audio 40000 ")));

        const QString answer = QStringLiteral("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
                                              "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=sendrecv\r\n");
        // An SDP answer must have as many m-lines as the offer, in the same order. The video
        // therefore returns with port 0 at its old position, before or after the audio.
        const QString full = withRefused(answer, shape);
        const int audioAt = full.indexOf(QLatin1String("m=audio 9 "));
        const int videoAt = full.indexOf(QLatin1String("m=video 0 UDP/TLS/RTP/SAVPF 96\r\n"));
        // indexOf gives -1 for a section that is missing. Without this check, a lost video section
        // would still compare as standing before the audio in the next line.
        QVERIFY2(audioAt > 0 && videoAt > 0, qPrintable(full));
        QCOMPARE(videoAt < audioAt, videoFirst);
        QVERIFY(full.contains(QLatin1String("a=mid:1\r\n")));
        QVERIFY(full.contains(QLatin1String("a=group:BUNDLE 0\r\n")));
        QCOMPARE(full.count(QLatin1String("m=")), 2);
        // Our later descriptions are cut down the same way before webrtcbin sees them.
        QCOMPARE(audioOnly(full).sdp.count(QLatin1String("m=")), 1);
        // Audio alone: nothing to put back.
        QCOMPARE(withRefused(answer, audioOnly(answer)), answer);
    }
};

QTEST_GUILESS_MAIN(TestSdpRewrite)
#include "tst_sdp_rewrite.moc"
