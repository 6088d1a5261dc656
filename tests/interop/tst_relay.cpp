// Kavira's agent through a hosted exchange's shape: Kamailio hands every
// call's media to rtpengine, which speaks ICE-lite and DTLS-SRTP toward
// Kavira and plain RTP toward a desk phone (baresip over UDP). The program
// runs in a network namespace of its own; every process and packet stays in it.
#include "DeskPhone.h"
#include "MediaRelay.h"
#include "NamespaceAgent.h"
#include "PrivateNetwork.h"

#include "sip/SIP.h"
#include "tests/support/lab/Kamailio.h"
#include "tests/support/lab/RecordingAgent.h"

#include <QElapsedTimer>
#include <QTest>

#include <memory>
#include <optional>

using namespace kavira;
using namespace kavira::interop;

namespace {

// The user names double as dialled numbers, and Kavira's "ringing", "active" and "ended" events
// are matched on them to tell whose call it is.
const QString kaviraUser = QStringLiteral("2001");
const QString phoneUser = QStringLiteral("2003");
const QString phonePassword = QStringLiteral("s3cret-3");

const QString opus = QStringLiteral("opus/48000/2");
// Mean squared sample of what the desk phone heard: Kavira's test tone is
// far above the first, a muted microphone far below the second.
constexpr double heardFloor = 1e-3;
// The hundredfold gap between the two floors keeps a doubtful level from counting as either: a
// mean square of 1e-4 is neither heard nor silent, so a wait for either goes on.
constexpr double silenceFloor = 1e-5;
const QString pcmu = QStringLiteral("PCMU/8000/1");

} // namespace

// One network, relay, Kamailio and desk phone serve every test, while the Kavira agent is built
// anew for each. A test registers the phone with its codecs, sets up a call with one of the two
// ring helpers, proves audio, does its own part and ends through hangUpBy(), which checks that
// both sides closed.
class TestRelay : public QObject {
    Q_OBJECT

public:
    // The namespace is entered before this object exists, so the members below are built inside
    // it. Whether that worked is judged in initTestCase(), where a skip or a failure can be
    // reported.
    explicit TestRelay(PrivateNetwork network)
        : network(std::move(network))
    {
    }

private:
    // Declared first and therefore destroyed last, after the agent and the processes that use it.
    PrivateNetwork network;
    MediaRelay relay;
    testlab::Kamailio lab;
    DeskPhone phone;
    // Codecs of the last successful phone start, empty if there is none to reuse.
    QString phoneCodecs;
    std::unique_ptr<testlab::RecordingAgent> kavira;
    // Telephone event codes in order of arrival: 0 to 9 for the digits, 10 for star, 11 for the
    // hash key.
    QList<int> tonesHeard;

    [[nodiscard]] bool kaviraSaw(const QString &name, const QString &detail = {}) const { return kavira->saw(name, detail); }

    [[nodiscard]] bool kaviraWaitFor(const QString &name, const QString &detail = {}, int timeoutMs = 20000) const
    {
        return kavira->waitFor(name, detail, timeoutMs);
    }

    // The events of both sides in one line, so that a failed step shows how far each end got.
    [[nodiscard]] QString story() const
    {
        return QStringLiteral("kavira: %1; desk phone: %2").arg(kavira->names().join(u','), phone.types().join(u','));
    }

    // The desk phone registered with only these codecs.
    [[nodiscard]] bool deskPhoneWith(const QString &codecs)
    {
        // A restart is needed only when the codecs change: touchTonesBothWays() runs PCMU, Opus,
        // Opus, and its third row reuses the phone of the second.
        if (codecs == phoneCodecs)
            return true;
        // Forgotten before the attempt: if the start fails, the next test with the old codecs must
        // start the phone again and not return early.
        phoneCodecs.clear();
        DeskPhone::Account account;
        account.user = phoneUser;
        account.password = phonePassword;
        account.registrar = QStringLiteral("%1:%2").arg(QLatin1String(PrivateNetwork::address)).arg(lab.udpPort());
        account.address = QLatin1String(PrivateNetwork::address);
        account.codecs = codecs;
        if (!phone.start(account))
            return false;
        phoneCodecs = codecs;
        return true;
    }

    // The desk phone's ear decodes what Kavira sends.
    void followKaviraFormat()
    {
        MediaSession *media = kavira->sip->media();
        if (!media)
            return;
        // Read once the call is active, because codec and payload type come out of the
        // negotiation; Opus has no fixed payload type number.
        const sdp::AudioFormat format = media->sendingFormat();
        phone.hears(format.codec == sdp::Codec::Opus   ? RtpTap::Codec::Opus
                    : format.codec == sdp::Codec::PCMU ? RtpTap::Codec::PCMU
                                                       : RtpTap::Codec::PCMA,
                    format.payloadType);
    }

    // The connection is tied to the media session of the present call, so each call has to make it
    // again.
    void listenForTones()
    {
        if (MediaSession *media = kavira->sip->media())
            QObject::connect(media, &MediaSession::telephoneEventReceived, this,
                             [this](int event) { tonesHeard.append(event); });
    }

    // Takes the call through its steps in order and gives up at the first that fails. Established
    // on the phone is checked last, after Kavira is active and the phone's ear is set to Kavira's
    // format.
    [[nodiscard]] bool ringKaviraFromTheDeskPhone()
    {
        if (!phone.command(QStringLiteral("dial"), QStringLiteral("sip:%1@%2:%3")
                                                       .arg(kaviraUser, QLatin1String(PrivateNetwork::address))
                                                       .arg(lab.udpPort())))
            return false;
        if (!kaviraWaitFor(QStringLiteral("ringing"), phoneUser))
            return false;
        kavira->sip->answer();
        // Connected before the wait for "active", so that a tone sent as soon as the call stands
        // is not missed.
        listenForTones();
        if (!kaviraWaitFor(QStringLiteral("active"), phoneUser, 30000))
            return false;
        followKaviraFormat();
        return phone.waitFor(QStringLiteral("CALL_ESTABLISHED"));
    }

    // The same end state from the other direction: the phone is told to accept, and Kavira's media
    // session is looked up only once the call is active.
    [[nodiscard]] bool ringTheDeskPhoneFromKavira()
    {
        kavira->sip->call(phoneUser);
        if (!phone.waitFor(QStringLiteral("CALL_INCOMING")) || !phone.command(QStringLiteral("accept")))
            return false;
        if (!kaviraWaitFor(QStringLiteral("active"), phoneUser, 30000))
            return false;
        listenForTones();
        followKaviraFormat();
        return phone.waitFor(QStringLiteral("CALL_ESTABLISHED"));
    }

    // Both ends hear the other: Kavira by its statistics, the desk phone by
    // what it recorded in the last second.
    [[nodiscard]] bool audioFlowsBothWays(int timeoutMs = 20000)
    {
        // The energy is a running total, so only growth since this moment counts. With 0.4 at the
        // start, 0.4 fails and 0.41 passes, which lets the check be repeated later in the same
        // call, after a hold for instance.
        const double start = kavira->audio().inboundEnergy;
        double heard = start;
        // Minus one means no measurement. A mean square is never negative, so it cannot pass
        // heardFloor, and the warning tells it apart from the 0 of real silence.
        double deskHeard = -1;
        const bool flows = testlab::SipClient::waitUntil([&] {
            heard = kavira->audio().inboundEnergy;
            deskHeard = phone.heardEnergy().value_or(-1);
            return heard > start && deskHeard > heardFloor;
        }, timeoutMs);
        if (!flows) {
            qWarning("Kavira heard %g more energy, the desk phone %g in its last second", heard - start, deskHeard);
            if (MediaSession *media = kavira->sip->media()) {
                bool done = false;
                media->getStats([&](const QList<StatsEntry> &entries) {
                    for (const StatsEntry &e : entries)
                        qWarning().noquote() << e.type << e.values;
                    done = true;
                });
                (void)testlab::SipClient::waitUntil([&] { return done; }, 3000);
            }
        }
        return flows;
    }

    // The 500 ms window lets the tone sent before the hold drop out of the measurement sooner than
    // a full second would. A missing measurement counts as 0 here, where audioFlowsBothWays()
    // counts it as a failure.
    [[nodiscard]] bool deskPhoneFallsSilent(int timeoutMs = 8000)
    {
        return testlab::SipClient::waitUntil([&] {
            // Silence, or no audio at all.
            return phone.heardEnergy(500).value_or(0) < silenceFloor;
        }, timeoutMs);
    }

    // Looks at the last 300 ms only and at the phone's side only; Kavira's hearing is checked
    // separately.
    [[nodiscard]] bool deskPhoneHearsAgain(int timeoutMs = 10000)
    {
        std::optional<double> energy;
        const bool hears = testlab::SipClient::waitUntil([&] {
            energy = phone.heardEnergy(300);
            return energy.value_or(0) > heardFloor;
        }, timeoutMs);
        if (!hears)
            qWarning("the desk phone hears %g", energy.value_or(-1));
        return hears;
    }

    // Anything but "desk phone" means Kavira. A failed QVERIFY leaves only this helper and not the
    // test that called it, so the tests call it as their last step.
    void hangUpBy(const QString &side)
    {
        if (side == QLatin1String("desk phone")) {
            QVERIFY(phone.command(QStringLiteral("hangup")));
            QVERIFY2(kaviraWaitFor(QStringLiteral("ended"), phoneUser), qPrintable(story()));
        } else {
            kavira->sip->hangUp();
            // Checked without waiting: hangUp() has to record "ended" before it returns. The
            // phone's hang-up has to cross the network first, so that branch waits.
            QVERIFY(kaviraSaw(QStringLiteral("ended")));
        }
        QVERIFY2(phone.waitFor(QStringLiteral("CALL_CLOSED")), qPrintable(story()));
        QVERIFY(!kavira->sip->hasPeer());
        QVERIFY2(!kaviraSaw(QStringLiteral("error")), qPrintable(story()));
    }

private slots:
    void initTestCase()
    {
        // A machine that forbids namespaces skips all the tests, since a skip in initTestCase()
        // covers the whole class; any other trouble is a failure.
        if (network.result == PrivateNetwork::Result::NotPermitted)
            QSKIP(qPrintable(network.text));
        QVERIFY2(network.result == PrivateNetwork::Result::Ready, qPrintable(network.text));
        // The relay comes first because Kamailio has to be told its control port before it starts.
        QVERIFY2(relay.start(QLatin1String(PrivateNetwork::address)), qPrintable(relay.errorText()));
        lab.setRelay(QLatin1String(PrivateNetwork::address), relay.controlPort());
        QVERIFY2(lab.start(QMap<QString, QString>{{kaviraUser, QStringLiteral("s3cret-1")}, {phoneUser, phonePassword}}),
                 qPrintable(lab.errorText()));
    }

    void init()
    {
        tonesHeard.clear();
        // The phone outlives a test, and an old "CALL_ESTABLISHED" or "CALL_CLOSED" would satisfy
        // this test's wait at once.
        phone.clearEvents();
        kavira = namespaceAgent(lab, kaviraUser);
        QVERIFY2(kavira->waitFor(QStringLiteral("ready")), qPrintable(lab.log().right(4000)));
    }

    void cleanup()
    {
        // Comes before the agent is released, because story() reads its events.
        if (QTest::currentTestFailed())
            qWarning().noquote() << story() << "\n--- desk phone ---\n" << phone.log() << "\n--- relay ---\n"
                                 << relay.log() << "\n--- kamailio ---\n" << lab.log().right(6000);
        (void)phone.command(QStringLiteral("hangup"));
        if (kavira)
            kavira->sip->close();
        kavira.reset();
        // Leaves time for the phone's closing events to arrive now; after the next init() has
        // cleared the list they would look like events of the next call.
        QTest::qWait(300);
    }

    void cleanupTestCase()
    {
        // The reverse of the starting order, so that nothing is stopped while something still
        // relies on it.
        phone.stop();
        lab.stop();
        relay.stop();
    }

    // Together with kaviraCallsTheDeskPhone_data() the rows pair each codec with each caller and
    // with each side hanging up, in four calls.
    void deskPhoneCallsKavira_data()
    {
        QTest::addColumn<QString>("codecs");
        QTest::addColumn<QString>("hangsUp");
        QTest::newRow("Opus, the desk phone hangs up") << opus << QStringLiteral("desk phone");
        QTest::newRow("PCMU, Kavira hangs up") << pcmu << QStringLiteral("kavira");
    }

    void deskPhoneCallsKavira()
    {
        QFETCH(QString, codecs);
        QFETCH(QString, hangsUp);
        QVERIFY2(deskPhoneWith(codecs), qPrintable(phone.errorText()));
        QVERIFY2(ringKaviraFromTheDeskPhone(), qPrintable(story()));
        QVERIFY2(audioFlowsBothWays(), qPrintable(story()));
        hangUpBy(hangsUp);
    }

    void kaviraCallsTheDeskPhone_data()
    {
        QTest::addColumn<QString>("codecs");
        QTest::addColumn<QString>("hangsUp");
        QTest::newRow("Opus, Kavira hangs up") << opus << QStringLiteral("kavira");
        QTest::newRow("PCMU, the desk phone hangs up") << pcmu << QStringLiteral("desk phone");
    }

    void kaviraCallsTheDeskPhone()
    {
        QFETCH(QString, codecs);
        QFETCH(QString, hangsUp);
        QVERIFY2(deskPhoneWith(codecs), qPrintable(phone.errorText()));
        QVERIFY2(ringTheDeskPhoneFromKavira(), qPrintable(story()));
        QVERIFY2(audioFlowsBothWays(), qPrintable(story()));
        hangUpBy(hangsUp);
    }

    void holdFromKaviraSilencesTheDeskPhone_data()
    {
        QTest::addColumn<bool>("kaviraCalls");
        QTest::newRow("Kavira placed the call") << true;
        QTest::newRow("the desk phone placed the call") << false;
    }

    void holdFromKaviraSilencesTheDeskPhone()
    {
        QFETCH(bool, kaviraCalls);
        QVERIFY2(deskPhoneWith(opus), qPrintable(phone.errorText()));
        QVERIFY2(kaviraCalls ? ringTheDeskPhoneFromKavira() : ringKaviraFromTheDeskPhone(), qPrintable(story()));
        // Sound has to be proved first, or the silence after the hold would prove nothing.
        QVERIFY2(audioFlowsBothWays(), qPrintable(story()));

        kavira->sip->hold(true);
        QVERIFY2(kaviraWaitFor(QStringLiteral("held"), QStringLiteral("true")), qPrintable(story()));
        QVERIFY2(deskPhoneFallsSilent(), qPrintable(story()));

        kavira->sip->hold(false);
        QVERIFY2(kaviraWaitFor(QStringLiteral("held"), QStringLiteral("false")), qPrintable(story()));
        QVERIFY2(deskPhoneHearsAgain(), qPrintable(story()));
        // And Kavira still hears the desk phone.
        QVERIFY2(audioFlowsBothWays(), qPrintable(story()));
        hangUpBy(QStringLiteral("kavira"));
    }

    void touchTonesBothWays_data()
    {
        QTest::addColumn<QString>("codecs");
        QTest::addColumn<bool>("kaviraCalls");
        QTest::newRow("PCMU, the desk phone calls") << pcmu << false;
        QTest::newRow("Opus, the desk phone calls") << opus << false;
        QTest::newRow("Opus, Kavira calls") << opus << true;
    }

    void touchTonesBothWays()
    {
        QFETCH(QString, codecs);
        QFETCH(bool, kaviraCalls);
        QVERIFY2(deskPhoneWith(codecs), qPrintable(phone.errorText()));
        QVERIFY2(kaviraCalls ? ringTheDeskPhoneFromKavira() : ringKaviraFromTheDeskPhone(), qPrintable(story()));
        QVERIFY2(audioFlowsBothWays(), qPrintable(story()));

        // Keys pressed on the desk phone reach Kavira, and the call goes on.
        for (const QString &key : {QStringLiteral("1"), QStringLiteral("5"), QStringLiteral("#")}) {
            QVERIFY(phone.command(QStringLiteral("sndcode"), key));
            // Spaces the key presses, so that they arrive as three separate events in a known
            // order.
            QTest::qWait(250);
        }
        // Waits for three or more, and the exact comparison then catches a repeat: 1, 1, 5 ends
        // the wait but fails below.
        QVERIFY2(testlab::SipClient::waitUntil([&] { return tonesHeard.size() >= 3; }, 10000),
                 qPrintable(QStringLiteral("heard %1; %2").arg(tonesHeard.size()).arg(story())));
        QCOMPARE(tonesHeard, (QList<int>{1, 5, 11}));

        // Keys pressed in Kavira reach the desk phone.
        kavira->sip->sendDTMF(QStringLiteral("4#"));
        QVERIFY2(testlab::SipClient::waitUntil([&] { return phone.all(QStringLiteral("CALL_DTMF_START")).size() >= 2; }, 10000),
                 qPrintable(story()));
        QStringList keys;
        for (const DeskPhone::Event &e : phone.all(QStringLiteral("CALL_DTMF_START")))
            keys << e.param;
        QCOMPARE(keys, (QStringList{QStringLiteral("4"), QStringLiteral("#")}));

        // Measures new growth, so it shows that the audio went on after the tones in both
        // directions.
        QVERIFY2(audioFlowsBothWays(), qPrintable(story()));
        hangUpBy(QStringLiteral("desk phone"));
    }
};

// Written out because the QTest main macros construct the test object without arguments, and this
// one needs the network it is to run in.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Before anything opens a socket or starts a thread.
    TestRelay test(PrivateNetwork::enter());
    return QTest::qExec(&test, argc, argv);
}

#include "tst_relay.moc"
