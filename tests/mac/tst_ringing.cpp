// Ringing with the tray bridge: a recording stand-in for the plug-in counts
// the messages, the ringtone plays on the null output.
#include "mac/MacIntegration.h"
#include "mac/Ringing.h"
#include "platform/Settings.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace kavira;

// One settings store and one bridge serve every test, while each test that rings builds its own
// Ringing on top of them. What a test leaves in the settings is still there for the next one; only
// the message list is emptied in between.
class TestRinging : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;
    std::unique_ptr<Settings> m_settings;
    // Built with a reference to m_settings and declared after it: members are destroyed in reverse
    // order, so the bridge goes before the settings.
    std::unique_ptr<MacIntegration> m_bridge;
    QObject m_phone;

    QStringList messages() const { return m_bridge->plugin()->property("messages").toStringList(); }
    // An entry that was never written reads as an empty string, so a comparison with a state name
    // fails cleanly instead of dereferencing an empty optional.
    QString state() const { return m_settings->string(QStringLiteral("macRingtoneState")).value_or(QString()); }

    // Handed to Ringing as its player factory: Ringing supplies the WAV bytes, and the test
    // decides only where they are played.
    static std::unique_ptr<RingtonePlayer> nullPlayer(QByteArray wav)
    {
        return std::make_unique<RingtonePlayer>(std::move(wav), RingtonePlayer::Output::Null);
    }

private slots:
    void initTestCase()
    {
        m_settings = std::make_unique<Settings>(m_folder.filePath(QStringLiteral("defaults.ini")));
        m_bridge = std::make_unique<MacIntegration>(QStringList{QStringLiteral(KAVIRA_RECORDING_MENU_DIR)}, *m_settings);
        m_phone.setProperty("phaseName", QStringLiteral("ready"));
        m_bridge->install(m_phone, nullptr);
        // The tests use plugin() without checking it. A failure here makes Qt Test skip them all,
        // where going on would dereference a null pointer.
        QVERIFY(m_bridge->plugin());
    }

    // Qt Test calls this before each test function and each data row, so messages() holds only
    // what the current one caused.
    void init() { m_bridge->plugin()->setProperty("messages", QStringList()); }

    void ringsOnceUntilStopped()
    {
        Ringing ringing(*m_settings, *m_bridge, nullPlayer);
        // start() reports success as an empty string and a failure as the text to show.
        QCOMPARE(ringing.start(), QString());
        QVERIFY(ringing.playing());
        QCOMPARE(state(), QStringLiteral("playing"));
        QVERIFY(ringing.timer().isActive());
        QCOMPARE(ringing.timer().interval(), 65000);
        QCOMPARE(ringing.player()->volume(), 0.85);
        // Kept to compare identity: a second start() that replaced the player would give another
        // address.
        const RingtonePlayer *first = ringing.player();

        // Already ringing: no second attention, no second player.
        QCOMPARE(ringing.start(), QString());
        QCOMPARE(ringing.player(), first);
        QCOMPARE(messages(), QStringList{"presentIncomingCall"});

        ringing.stop();
        QVERIFY(!ringing.playing());
        QVERIFY(!ringing.timer().isActive());
        QCOMPARE(state(), QStringLiteral("stopped"));
        QCOMPARE(messages(), (QStringList{"presentIncomingCall", "endIncomingCallAttention"}));
    }

    void stopWithNothingRinging()
    {
        Ringing ringing(*m_settings, *m_bridge, nullPlayer);
        // Written by hand, as if an earlier ring had left it behind. The check below then proves
        // that stop() writes the state even when this object never rang.
        m_settings->setValue(QStringLiteral("macRingtoneState"), QStringLiteral("playing"));
        ringing.stop();
        QCOMPARE(state(), QStringLiteral("stopped"));
        QCOMPARE(messages(), QStringList{"endIncomingCallAttention"});
    }

    void stopsByItself()
    {
        Ringing ringing(*m_settings, *m_bridge, nullPlayer);
        // Replaces the 65 s checked in the first test, so the 3 s wait below is ample.
        ringing.setStopAfter(std::chrono::milliseconds(400));
        QSignalSpy timedOut(&ringing, &Ringing::timedOut);
        // The test itself ties the timeout to stop(). Both the spy and stop() are served by the
        // same emission, so stop() has run by the time wait() returns.
        connect(&ringing, &Ringing::timedOut, &ringing, &Ringing::stop);
        QCOMPARE(ringing.start(), QString());
        QVERIFY(timedOut.wait(3000));
        QCOMPARE(timedOut.count(), 1);
        QVERIFY(!ringing.playing());
        QCOMPARE(state(), QStringLiteral("stopped"));
        QCOMPARE(messages(), (QStringList{"presentIncomingCall", "endIncomingCallAttention"}));
    }

    // The call goes on without a ringtone; the window attention stays.
    void playerThatCannotStart()
    {
        // A factory that returns a null pointer takes the path of a player that cannot be made.
        Ringing ringing(*m_settings, *m_bridge, [](QByteArray) { return std::unique_ptr<RingtonePlayer>(); });
        QCOMPARE(ringing.start(), QStringLiteral("Çağrı zili başlatılamadı."));
        QVERIFY(!ringing.playing());
        QVERIFY(!ringing.timer().isActive());
        QCOMPARE(state(), QStringLiteral("failed"));
        // The attention request goes out although the player fails, and no message takes it back.
        QCOMPARE(messages(), QStringList{"presentIncomingCall"});
        // A later start tries again.
        QCOMPARE(ringing.start(), QStringLiteral("Çağrı zili başlatılamadı."));
        QCOMPARE(messages(), (QStringList{"presentIncomingCall", "presentIncomingCall"}));
    }

    void outputFailsWhilePlaying()
    {
        // Bytes the WAV reader refuses fail from the streaming thread.
        Ringing ringing(*m_settings, *m_bridge, [](QByteArray) {
            // The size is given because the literal holds zero bytes: without it the array would
            // end after the fifth byte, before WAVE. 4 + 4 + 4 + 4 bytes make the 16.
            return std::make_unique<RingtonePlayer>(QByteArray("RIFF\x10\0\0\0WAVEjunk", 16), RingtonePlayer::Output::Null);
        });
        // Set up before start(), so a failure that arrives early is still recorded.
        QSignalSpy failed(&ringing, &Ringing::failed);
        // If start() already returns the error there may be no signal left to wait for, so the
        // test is skipped.
        if (!ringing.start().isEmpty())
            QSKIP("refused at once on this machine");
        QVERIFY(failed.wait(3000));
        QCOMPARE(failed.first().first().toString(), QStringLiteral("Çağrı zili başlatılamadı."));
        QVERIFY(!ringing.playing());
        QVERIFY(!ringing.timer().isActive());
        QCOMPARE(state(), QStringLiteral("failed"));
    }

    // In these rows the ready label carries the account text and the others carry the phase name.
    // Talk time or a missed count follows only when there is one: offline with 1 missed gives
    // "Kavira · offline · 1 cevapsız çağrı".
    void stateForTheTray_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("canLogout");
        QTest::addColumn<int>("unseenMissed");
        QTest::addColumn<QString>("talkTime");
        QTest::newRow("ready") << "ready" << "Çağrı bekleniyor · 201 · Satış" << true << 0 << QString();
        QTest::newRow("registering") << "registering" << "Kavira · registering" << true << 0 << QString();
        QTest::newRow("offline") << "offline" << "Kavira · offline" << true << 0 << QString();
        QTest::newRow("connecting") << "connecting" << "Kavira · connecting" << false << 0 << QString();
        QTest::newRow("ringing") << "ringing" << "Kavira · ringing" << false << 0 << QString();
        QTest::newRow("ready, missed calls") << "ready" << "Çağrı bekleniyor · 201 · Satış · 2 cevapsız çağrı" << true << 2 << QString();
        QTest::newRow("active, with its talk time") << "active" << "Kavira · active · 02:15" << false << 0 << "02:15";
        QTest::newRow("offline, a missed call") << "offline" << "Kavira · offline · 1 cevapsız çağrı" << true << 1 << QString();
    }

    void stateForTheTray()
    {
        QFETCH(QString, phase);
        QFETCH(QString, label);
        QFETCH(bool, canLogout);
        QFETCH(int, unseenMissed);
        QFETCH(QString, talkTime);
        // The second argument is the opposite of the expected canLogout: the ready row passes
        // false and must find true in the map.
        const QVariantMap state =
            MacIntegration::state(phase, !canLogout, QStringLiteral("201 · Satış"), unseenMissed, talkTime);
        QCOMPARE(state.value("label").toString(), label);
        // toBool() would also convert a number or a string, so the type is checked on its own.
        QCOMPARE(state.value("canLogout").typeId(), QMetaType::Bool);
        QCOMPARE(state.value("canLogout").toBool(), canLogout);
    }
};

QTEST_GUILESS_MAIN(TestRinging)
#include "tst_ringing.moc"
