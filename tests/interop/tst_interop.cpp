// Kavira's agent against a WebRTC SIP phone that is not our code: JsSIP in
// headless Chromium, both registered at the lab Kamailio. The whole program
// runs in a network namespace of its own, so the browser has a non-loopback
// address to gather while every packet stays inside the namespace.
#include "BrowserPhone.h"
#include "NamespaceAgent.h"
#include "PrivateNetwork.h"

#include "sip/SIP.h"
#include "tests/support/lab/Kamailio.h"
#include "tests/support/lab/RecordingAgent.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <memory>
#include <optional>

using namespace kavira;
using namespace kavira::interop;

namespace {

const QString kaviraUser = QStringLiteral("2001");
const QString browserUser = QStringLiteral("2002");
const QString browserPassword = QStringLiteral("s3cret-2");

// The addresses of all ICE candidates in the SDP, in order. The pattern steps over the foundation,
// component, transport and priority and captures the field after them.
QStringList candidateAddresses(const QString &sdp)
{
    static const QRegularExpression line(QStringLiteral("a=candidate:\\S+ \\d+ \\S+ \\d+ (\\S+) "));
    QStringList addresses;
    for (auto it = line.globalMatch(sdp); it.hasNext();)
        addresses << it.next().captured(1);
    return addresses;
}

} // namespace

// Qt Test runs the private slots: initTestCase() brings up one Kamailio and one registered browser
// for the whole run, while init() and cleanup() give each test row an agent of its own. Tests
// therefore share the browser's registration but not Kavira's, and the browser's events are
// cleared between them. The _data slots supply the rows of the test they are named after.
class TestInterop : public QObject {
    Q_OBJECT

public:
    explicit TestInterop(PrivateNetwork network)
        : network(std::move(network))
    {
    }

private:
    PrivateNetwork network;
    testlab::Kamailio lab;
    BrowserPhone phone;
    // Made anew by init() and dropped by cleanup(); the helpers below use it without checking, so
    // they may be called only between the two.
    std::unique_ptr<testlab::RecordingAgent> kavira;
    // Event numbers of the touch tones received in the current test, in order of arrival.
    QList<int> tonesHeard;

    // Looks at what is recorded already, without waiting; used for events that must be there as
    // soon as the call that causes them returns.
    [[nodiscard]] bool kaviraSaw(const QString &name, const QString &detail = {}) const { return kavira->saw(name, detail); }

    [[nodiscard]] bool kaviraWaitFor(const QString &name, const QString &detail = {}, int timeoutMs = 20000) const
    {
        return kavira->waitFor(name, detail, timeoutMs);
    }

    // The events of both ends so far, for failure messages: they show how far a call got and which
    // side stopped.
    [[nodiscard]] QString story() const
    {
        return QStringLiteral("kavira: %1; browser: %2").arg(kavira->names().join(u','), phone.names().join(u','));
    }

    // Rings the agent from the browser; true once both ends report the call up.
    [[nodiscard]] bool browserCallsKavira(bool video = false)
    {
        // An undefined result is how a browser command reports failure.
        if (phone.command(QStringLiteral("call"), {kaviraUser, video}).isUndefined())
            return false;
        // Both ends must know of the ringing call before it is answered, so a failure here is told
        // apart from one in the answer.
        if (!kaviraWaitFor(QStringLiteral("ringing"), browserUser) || !phone.waitFor(QStringLiteral("progress")))
            return false;
        kavira->sip->answer();
        // Connected before the wait for "active", so that tones sent once the call is up find a
        // listener.
        listenForTones();
        return kaviraWaitFor(QStringLiteral("active"), browserUser, 30000) && phone.waitFor(QStringLiteral("confirmed"));
    }

    void listenForTones()
    {
        // Without a media session nothing is connected, and the touch tone test then fails on its
        // count. The connection ends with the session, so a new call needs a new one.
        MediaSession *media = kavira->sip->media();
        if (media)
            QObject::connect(media, &MediaSession::telephoneEventReceived, this,
                             [this](int event) { tonesHeard.append(event); });
    }

    // Whether both sides hear the other and send what their source makes,
    // each by its own statistics.
    [[nodiscard]] bool audioFlowsBothWays(int timeoutMs = 20000)
    {
        // All four must be positive at the same look. The two source energies show that each side
        // has something to send, so silence at the far end cannot be blamed on a dead microphone.
        return testlab::SipClient::waitUntil([&] {
            const testlab::RecordingAgent::Audio ours = kavira->audio();
            const BrowserPhone::Audio theirs = phone.audio();
            return ours.inboundEnergy > 0 && ours.microphoneEnergy > 0 && theirs.inboundEnergy > 0
                && theirs.sourceEnergy > 0;
        }, timeoutMs);
    }

    // How fast the energy the browser hears of us grows, per second, over a window.
    [[nodiscard]] double browserHearingRate(int windowMs = 2000)
    {
        // inboundEnergy is a running total, so the loudness of a period is the difference between
        // two readings. A total that grows by 0.04 in 2000 ms gives 0.02 per second.
        QElapsedTimer clock;
        const double before = phone.audio().inboundEnergy;
        clock.start();
        QTest::qWait(windowMs);
        const double after = phone.audio().inboundEnergy;
        // Divides by the time that really passed, since the wait may overrun its window; the lower
        // bound of 1 ms keeps the divisor from being zero.
        return (after - before) * 1000.0 / double(std::max<qint64>(clock.elapsed(), 1));
    }

    // Whether what the browser hears of us falls silent and stays so. The
    // browser conceals a stream that stops for a while, so the first second
    // may still carry energy; a stream that keeps coming never falls silent.
    [[nodiscard]] bool browserFallsSilent(double talkingRate, double *heldRate)
    {
        // Silence is less than a twentieth of the talking rate: for 0.04 per second, anything
        // below 0.002. A talking rate of zero could never pass, which is why the callers check it
        // first.
        const double quiet = talkingRate * 0.05;
        // Allows up to eight windows of a second for the sound to die away.
        for (int window = 0; window < 8; ++window) {
            *heldRate = browserHearingRate(1000);
            if (*heldRate < quiet) {
                *heldRate = browserHearingRate(2000);
                // The first quiet second must be borne out by two more. If sound returns in them
                // the answer is no, even with windows left; heldRate keeps the last measurement
                // for the message.
                return *heldRate < quiet;
            }
        }
        return false;
    }

    // Waits until the browser has heard at least energy more of us than now.
    [[nodiscard]] bool browserHearsAgain(double energy, int timeoutMs = 15000)
    {
        // The total never starts afresh for this, so the energy heard before the call is
        // subtracted.
        const double start = phone.audio().inboundEnergy;
        return testlab::SipClient::waitUntil([&] { return phone.audio().inboundEnergy - start >= energy; }, timeoutMs);
    }

    // Ends the call from the given side ("browser", or anything else for Kavira) and checks that
    // both ends notice. A failed check leaves only this helper, not the test that called it, so
    // the tests call it as their last step.
    void hangUpBy(const QString &side)
    {
        if (side == QLatin1String("browser")) {
            QVERIFY(!phone.command(QStringLiteral("hangUp")).isUndefined());
            QVERIFY2(kaviraWaitFor(QStringLiteral("ended"), browserUser), qPrintable(story()));
            QVERIFY(phone.waitFor(QStringLiteral("ended")));
            // The originator is told from the browser's point of view: "local" when it hung up
            // itself, "remote" in the other branch.
            QCOMPARE(phone.find(QStringLiteral("ended"))->detail.value(QLatin1String("originator")).toString(),
                     QStringLiteral("local"));
        } else {
            kavira->sip->hangUp();
            // Kavira's own hang-up must be recorded by the time hangUp() returns, so there is no
            // wait here.
            QVERIFY(kaviraSaw(QStringLiteral("ended")));
            QVERIFY2(phone.waitFor(QStringLiteral("ended")), qPrintable(story()));
            QCOMPARE(phone.find(QStringLiteral("ended"))->detail.value(QLatin1String("originator")).toString(),
                     QStringLiteral("remote"));
        }
        QVERIFY(!kavira->sip->hasPeer());
        QVERIFY(!phone.audio().call);
    }

private slots:
    void initTestCase()
    {
        // A skip in initTestCase() skips the whole run, so a machine that forbids namespaces does
        // not count as a failure. Any other trouble with the network fails below.
        if (network.result == PrivateNetwork::Result::NotPermitted)
            QSKIP(qPrintable(network.text));
        QVERIFY2(network.result == PrivateNetwork::Result::Ready, qPrintable(network.text));
        // Checked ahead of the browser's start, so that a missing npm install is named as such.
        QVERIFY2(QDir(QStringLiteral(KAVIRA_SOURCE_DIR "/tests/interop/node_modules/jssip")).exists(),
                 "the browser phone's packages are missing: run scripts/install-deps.sh (npm ci in tests/interop)");
        // The server comes first: the browser registers at the address it hands out, with the same
        // user and password as entered here.
        QVERIFY2(lab.start(QMap<QString, QString>{{kaviraUser, QStringLiteral("s3cret-1")}, {browserUser, browserPassword}}),
                 qPrintable(lab.errorText()));
        QVERIFY2(phone.start(), qPrintable(phone.errorText()));
        // The browser takes the plain WebSocket listener; Kavira keeps to WSS.
        QVERIFY2(phone.command(QStringLiteral("register"),
                               {lab.wsUrl().toString(), browserUser, browserPassword, testlab::Kamailio::domain()})
                     .toBool(),
                 qPrintable(phone.errorText() + QLatin1Char('\n') + phone.log()));
    }

    void init()
    {
        tonesHeard.clear();
        // Otherwise a wait could be satisfied by an event of the test before.
        phone.clearEvents();
        // Created ahead of the first check, so story() has an agent to ask in cleanup() even if
        // registration fails.
        kavira = namespaceAgent(lab, kaviraUser);
        QVERIFY2(kavira->waitFor(QStringLiteral("ready")), qPrintable(lab.log().right(4000)));
    }

    void cleanup()
    {
        // Has to come before the agent is dropped, since story() reads its events.
        if (QTest::currentTestFailed())
            qWarning().noquote() << story() << "\n--- browser log ---\n" << phone.log();
        (void)phone.command(QStringLiteral("reset"));
        // The agent is closed before it is destroyed; the wait further down gives the closing
        // messages time to get through.
        if (kavira)
            kavira->sip->close();
        kavira.reset();
        // Let the last requests of the call go their way before the next test rings.
        QTest::qWait(300);
    }

    void cleanupTestCase()
    {
        phone.stop();
        lab.stop();
    }

    void browserCallsKaviraWithAudioBothWays_data()
    {
        QTest::addColumn<QString>("hangsUp");
        QTest::addColumn<bool>("video");
        QTest::newRow("the browser hangs up") << QStringLiteral("browser") << false;
        QTest::newRow("Kavira hangs up") << QStringLiteral("kavira") << false;
        // A fake camera too: the answer refuses the video and the audio goes on.
        QTest::newRow("video offered as well") << QStringLiteral("browser") << true;
    }

    void browserCallsKaviraWithAudioBothWays()
    {
        QFETCH(QString, hangsUp);
        QFETCH(bool, video);
        QVERIFY2(browserCallsKavira(video), qPrintable(story()));
        QVERIFY2(audioFlowsBothWays(), qPrintable(story()));
        QString offer;
        QString answer;
        for (const BrowserPhone::Event &e : phone.all(QStringLiteral("sdp"))) {
            // The browser placed the call, so the SDP it sent itself is the offer and the remote
            // one is Kavira's answer. If there are several, the last of each kind stands.
            const QString sdp = e.detail.value(QLatin1String("sdp")).toString();
            (e.detail.value(QLatin1String("originator")).toString() == QLatin1String("remote") ? answer : offer) = sdp;
        }
        // Kavira's answer offers the namespace's address: it is not kept to loopback.
        QVERIFY2(candidateAddresses(answer).contains(QLatin1String(PrivateNetwork::address)), qPrintable(answer));
        static const QRegularExpression videoLine(QStringLiteral("^m=video (\\d+) "), QRegularExpression::MultilineOption);
        // Makes sure that the offer held video exactly when the row asked for it; otherwise the
        // check of the refusal would prove nothing.
        QCOMPARE(videoLine.match(offer).hasMatch(), video);
        if (video) {
            const auto refused = videoLine.match(answer);
            // An offered stream keeps its m= line in the answer, and port 0 in it means refused.
            QVERIFY2(refused.hasMatch() && refused.captured(1) == QLatin1String("0"), qPrintable(answer));
        }
        hangUpBy(hangsUp);
    }

    void holdFromKaviraSilencesWhatTheBrowserHears()
    {
        QVERIFY2(browserCallsKavira(), qPrintable(story()));
        QVERIFY2(audioFlowsBothWays(), qPrintable(story()));
        // The yardstick for this call: both the silence under hold and the return of the sound are
        // judged against it, not against a fixed level.
        const double talking = browserHearingRate();
        QVERIFY(talking > 0);

        kavira->sip->hold(true);
        QVERIFY2(kaviraWaitFor(QStringLiteral("held"), QStringLiteral("true")), qPrintable(story()));
        QVERIFY(phone.waitFor(QStringLiteral("hold")));
        // The browser must see the hold as coming from the other end.
        QCOMPARE(phone.find(QStringLiteral("hold"))->detail.value(QLatin1String("originator")).toString(),
                 QStringLiteral("remote"));
        double held = 0;
        QVERIFY2(browserFallsSilent(talking, &held), qPrintable(QStringLiteral("held %1, talking %2").arg(held).arg(talking)));
        qInfo("the browser hears %g/s of energy while talking, %g/s while held", talking, held);

        kavira->sip->hold(false);
        QVERIFY2(kaviraWaitFor(QStringLiteral("held"), QStringLiteral("false")), qPrintable(story()));
        QVERIFY(phone.waitFor(QStringLiteral("unhold")));
        // Half of one second's energy, so about half a second of speech at the former level is
        // enough.
        QVERIFY2(browserHearsAgain(talking * 0.5), qPrintable(story()));
        QVERIFY(!kaviraSaw(QStringLiteral("error")));
        hangUpBy(QStringLiteral("browser"));
    }

    // The browser can renegotiate the call in two ways, and Kavira has to accept both.
    void holdFromTheBrowserKeepsTheCall_data()
    {
        QTest::addColumn<bool>("byUpdate");
        QTest::newRow("re-INVITE") << false;
        QTest::newRow("UPDATE") << true;
    }

    void holdFromTheBrowserKeepsTheCall()
    {
        QFETCH(bool, byUpdate);
        QVERIFY2(browserCallsKavira(), qPrintable(story()));
        QVERIFY2(audioFlowsBothWays(), qPrintable(story()));
        const double talking = browserHearingRate();
        QVERIFY(talking > 0);

        QVERIFY(phone.command(QStringLiteral("hold"), {byUpdate}).toBool());
        // The command's own result comes before the exchange with Kavira is over; holdDone marks
        // its end.
        QVERIFY2(phone.waitFor(QStringLiteral("holdDone")), qPrintable(story()));
        // A renegotiation that goes wrong may end the call, so neither side may have seen "ended"
        // by now.
        QVERIFY2(!phone.seen(QStringLiteral("ended")) && !kaviraSaw(QStringLiteral("ended")), qPrintable(story()));
        QVERIFY(kavira->sip->hasPeer());
        double held = 0;
        // Although the browser asked for the hold, Kavira is the one that has to stop sending.
        QVERIFY2(browserFallsSilent(talking, &held), qPrintable(QStringLiteral("held %1, talking %2").arg(held).arg(talking)));
        qInfo("the browser hears %g/s of energy while talking, %g/s while it holds", talking, held);

        QVERIFY(phone.command(QStringLiteral("unhold"), {byUpdate}).toBool());
        QVERIFY2(phone.waitFor(QStringLiteral("unholdDone")), qPrintable(story()));
        QVERIFY2(browserHearsAgain(talking * 0.5), qPrintable(story()));
        QVERIFY2(!phone.seen(QStringLiteral("ended")) && !kaviraSaw(QStringLiteral("ended")), qPrintable(story()));
        hangUpBy(QStringLiteral("kavira"));
    }

    void touchTonesFromTheBrowserArriveInOrder()
    {
        QVERIFY2(browserCallsKavira(), qPrintable(story()));
        QVERIFY2(audioFlowsBothWays(), qPrintable(story()));
        QVERIFY2(!phone.command(QStringLiteral("dtmf"), {QStringLiteral("159#*0")}).isUndefined(),
                 qPrintable(phone.errorText()));
        QVERIFY2(testlab::SipClient::waitUntil([&] { return tonesHeard.size() >= 6; }, 15000),
                 qPrintable(QStringLiteral("heard %1").arg(tonesHeard.size())));
        QTest::qWait(300); // nothing more may follow
        // Telephone events number the digits 0 to 9 as themselves, * as 10 and # as 11, so
        // "159#*0" arrives as 1, 5, 9, 11, 10, 0. The comparison is exact, so a tone reported
        // twice fails as well.
        QCOMPARE(tonesHeard, (QList<int>{1, 5, 9, 11, 10, 0}));
        hangUpBy(QStringLiteral("browser"));
    }

    void kaviraCallsTheBrowser_data()
    {
        QTest::addColumn<QString>("hangsUp");
        QTest::newRow("the browser hangs up") << QStringLiteral("browser");
        QTest::newRow("Kavira hangs up") << QStringLiteral("kavira");
    }

    void kaviraCallsTheBrowser()
    {
        QFETCH(QString, hangsUp);
        kavira->sip->call(browserUser);
        // Dialing must be reported before call() returns; the waits begin with the browser's side.
        QVERIFY(kaviraSaw(QStringLiteral("dialing"), browserUser));
        QVERIFY2(phone.waitFor(QStringLiteral("incoming")), qPrintable(story()));
        // The caller must reach the browser under its user name, as the server passed it on.
        QCOMPARE(phone.find(QStringLiteral("incoming"))->detail.value(QLatin1String("from")).toString(), kaviraUser);
        QVERIFY(!phone.command(QStringLiteral("answer")).isUndefined());
        QVERIFY2(kaviraWaitFor(QStringLiteral("active"), browserUser, 30000), qPrintable(story()));
        QVERIFY(phone.waitFor(QStringLiteral("confirmed")));
        QVERIFY2(audioFlowsBothWays(), qPrintable(story()));
        hangUpBy(hangsUp);
    }
};

int main(int argc, char **argv)
{
    // The application object comes first because enter() runs processes. enter() is an argument,
    // so it finishes before the members of TestInterop are built; its result is not judged here
    // but in initTestCase(), where it can become a skip or a failure.
    QCoreApplication app(argc, argv);
    // Before anything opens a socket or starts a thread.
    TestInterop test(PrivateNetwork::enter());
    return QTest::qExec(&test, argc, argv);
}

#include "tst_interop.moc"
