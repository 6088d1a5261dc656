#include "mac/Ringtone.h"

#include <QSignalSpy>
#include <QTest>
#include <QtEndian>

#include <cmath>
#include <complex>
#include <numbers>

using namespace kavira;

namespace {

constexpr int rate = 22050;

qint16 sampleAt(const QByteArray &wav, int index)
{
    return qFromLittleEndian<qint16>(wav.constData() + 44 + 2 * index);
}

// Amplitude of one frequency over a stretch of samples (a single DFT bin,
// scaled so that a pure sine of amplitude A reads A).
double amplitude(const QByteArray &wav, int first, int count, double frequency)
{
    std::complex<double> sum;
    for (int i = 0; i < count; ++i) {
        const double angle = -2 * std::numbers::pi * frequency * i / rate;
        sum += double(sampleAt(wav, first + i)) * std::complex<double>(std::cos(angle), std::sin(angle));
    }
    return 2 * std::abs(sum) / count;
}

int peak(const QByteArray &wav, int first, int count)
{
    int most = 0;
    for (int i = first; i < first + count; ++i)
        most = std::max(most, std::abs(int(sampleAt(wav, i))));
    return most;
}

} // namespace

class TestRingtone : public QObject
{
    Q_OBJECT

private slots:
    void headerField_data()
    {
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("size");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<quint32>("number");
        QTest::newRow("riff") << 0 << 4 << QByteArray("RIFF") << 0u;
        QTest::newRow("riff length") << 4 << 4 << QByteArray() << 132336u;
        QTest::newRow("wave fmt") << 8 << 8 << QByteArray("WAVEfmt ") << 0u;
        QTest::newRow("fmt length") << 16 << 4 << QByteArray() << 16u;
        QTest::newRow("pcm") << 20 << 2 << QByteArray() << 1u;
        QTest::newRow("mono") << 22 << 2 << QByteArray() << 1u;
        QTest::newRow("sample rate") << 24 << 4 << QByteArray() << 22050u;
        QTest::newRow("byte rate") << 28 << 4 << QByteArray() << 44100u;
        QTest::newRow("frame size") << 32 << 2 << QByteArray() << 2u;
        QTest::newRow("bits") << 34 << 2 << QByteArray() << 16u;
        QTest::newRow("data") << 36 << 4 << QByteArray("data") << 0u;
        QTest::newRow("data length") << 40 << 4 << QByteArray() << 132300u;
    }

    void headerField()
    {
        QFETCH(int, offset);
        QFETCH(int, size);
        QFETCH(QByteArray, text);
        QFETCH(quint32, number);
        const QByteArray wav = ringtoneWAV();
        QCOMPARE(wav.size(), 132344);
        if (!text.isEmpty())
            QCOMPARE(wav.mid(offset, size), text);
        else if (size == 4)
            QCOMPARE(qFromLittleEndian<quint32>(wav.constData() + offset), number);
        else
            QCOMPARE(quint32(qFromLittleEndian<quint16>(wav.constData() + offset)), number);
    }

    void burstThenSilence()
    {
        const QByteArray wav = ringtoneWAV();
        QCOMPARE(sampleAt(wav, 0), qint16(0));
        // From 0.9 s to the end of the 3 s every sample is silent.
        QCOMPARE(peak(wav, 19845, 66150 - 19845), 0);
        // The burst itself is heard: the two tones add up to nearly twice 0.28.
        const int full = int(2 * 0.28 * 32767);
        QVERIFY(peak(wav, rate / 10, rate / 2) > full * 95 / 100);
        QVERIFY(peak(wav, 0, 66150) <= full);
        // It fades in over 20 ms and out over the 40 ms before 0.9 s.
        QVERIFY(peak(wav, 0, rate / 200) < full / 3);              // first 5 ms
        QVERIFY(peak(wav, 19845 - rate / 200, rate / 200) < full / 6); // last 5 ms
    }

    void twoTones_data()
    {
        QTest::addColumn<double>("frequency");
        QTest::addColumn<bool>("present");
        QTest::newRow("440 Hz") << 440.0 << true;
        QTest::newRow("480 Hz") << 480.0 << true;
        QTest::newRow("between") << 460.0 << false;
        QTest::newRow("below") << 400.0 << false;
        QTest::newRow("above") << 520.0 << false;
        QTest::newRow("octave") << 880.0 << false;
    }

    void twoTones()
    {
        QFETCH(double, frequency);
        QFETCH(bool, present);
        const QByteArray wav = ringtoneWAV();
        // Half a second of the steady part: 440 and 480 Hz are whole bins.
        const double a = amplitude(wav, rate / 10, rate / 2, frequency);
        const double tone = 0.28 * 32767;
        if (present)
            QVERIFY2(std::abs(a - tone) < tone * 0.02, qPrintable(QString::number(a)));
        else
            QVERIFY2(a < tone * 0.01, qPrintable(QString::number(a)));
    }

    // The null output plays in real time: the loop goes on past its 3 s and
    // stops when told.
    void playsInALoopUntilStopped()
    {
        RingtonePlayer player(ringtoneWAV(), RingtonePlayer::Output::Null);
        QSignalSpy looped(&player, &RingtonePlayer::looped);
        QSignalSpy failed(&player, &RingtonePlayer::failed);
        QCOMPARE(player.play(0.85), QString());
        QVERIFY(player.isPlaying());
        QTRY_VERIFY_WITH_TIMEOUT(player.playedMs() > 200, 5000);
        QVERIFY(looped.wait(6000));
        QTRY_VERIFY_WITH_TIMEOUT(player.playedMs() > 3200, 5000);
        player.stop();
        QVERIFY(!player.isPlaying());
        const qint64 played = player.playedMs();
        QTest::qWait(300);
        QCOMPARE(player.playedMs(), played);
        QCOMPARE(failed.count(), 0);
    }

    void notAWavFileFails()
    {
        RingtonePlayer player(QByteArray("RIFF not really"), RingtonePlayer::Output::Null);
        QSignalSpy failed(&player, &RingtonePlayer::failed);
        const QString started = player.play(0.85);
        // wavparse refuses the bytes either at once or from its thread.
        if (started.isEmpty())
            QVERIFY(failed.wait(3000));
        QVERIFY(!player.isPlaying());
    }
};

QTEST_GUILESS_MAIN(TestRingtone)
#include "tst_ringtone.moc"
