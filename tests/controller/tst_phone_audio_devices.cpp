// The microphone, call output and ringing output the user picks: listed from
// GStreamer's device monitor (test devices of our own behind it), kept across
// starts, used by the real call and ringtone pipelines, and replaced by the
// desktop's default, with a message, when unplugged.
#include "tests/controller/PhoneFixture.h"
#include "tests/support/call/MediaEnergy.h"
#include "tests/support/call/TestCaller.h"
#include "tests/support/lab/Kamailio.h"
#include "TestDevices.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

using namespace kavira;
using namespace kavira::test;
using kavira::testaudio::TestDevices;
using kavira::testcall::TestCaller;
using kavira::testlab::Kamailio;

namespace {

const QMap<QString, QString> kUsers{{"201", "gizli-201"}, {"202", "gizli-202"}};

QStringList labels(const QVariantList &choices)
{
    QStringList out;
    for (const QVariant &c : choices)
        out << c.toMap().value("label").toString();
    return out;
}

// A controller over the product's own agents (test tone, loopback ICE from
// the environment) receiving on 201.
struct Receiving : PhoneFixture {
    bool reaches(const QString &phase, int timeoutMs = 15000)
    {
        return QTest::qWaitFor([&] { return phone->phaseName() == phase; }, timeoutMs);
    }

    bool receiving(const Kamailio &kamailio)
    {
        panel.setDefault("customer_lookup", TestPanel::json({{"success", true}, {"found", false}}));
        panel.enqueue("session", TestPanel::json({{"success", true}, {"authenticated", true}, {"company_id", 3},
                                                  {"company_name", "Acme"},
                                                  {"extensions", QJsonArray{QJsonObject{{"id", "7"}, {"extension_number", "201"}}}}}));
        start();
        if (!reaches("select"))
            return false;
        QJsonObject reply = kamailio.credentials("201");
        reply.insert("success", true);
        reply.insert("extension_number", "201");
        panel.enqueue("credentials", TestPanel::json(reply));
        QCoro::waitFor(phone->start("7"));
        return reaches("ready");
    }
};

} // namespace

class PhoneAudioDevicesTest : public QObject
{
    Q_OBJECT

    Kamailio kamailio;

    bool ringAndAnswer(Receiving &f, TestCaller &caller)
    {
        if (!caller.start(kamailio.wssUrl(), "202", Kamailio::domain(), kUsers["202"]) || !caller.invite("201"))
            return false;
        if (!f.reaches("ringing"))
            return false;
        f.phone->answer();
        const SIPMessage ok = caller.response(200, 15000);
        return ok.start.startsWith(QLatin1String("SIP/2.0 200")) && caller.acknowledge(ok) && f.reaches("active");
    }

private slots:
    void initTestCase()
    {
        TestDevices::install();
        QVERIFY2(kamailio.start(kUsers), qPrintable(kamailio.errorText()));
    }

    void init()
    {
        TestDevices::unplugAll();
        TestDevices::plug("usb-mic", "USB Kulaklık", true, 1000);
        TestDevices::plug("usb-out", "USB Kulaklık", false);
        TestDevices::plug("speakers", "Hoparlörler", false);
    }

    // The sheet's lists, the choice kept in the defaults for the next start,
    // and a device unplugged while the list is shown.
    void listedAndKept()
    {
        PanelFixture f;
        {
            AudioDeviceChoice choice(f.settings);
            QCOMPARE(labels(choice.inputs()), (QStringList{"Sistem varsayılanı", "USB Kulaklık"}));
            QCOMPARE(labels(choice.outputs()), (QStringList{"Sistem varsayılanı", "USB Kulaklık", "Hoparlörler"}));
            QCOMPARE(choice.chosen().value("microphone").toString(), QString());
            QSignalSpy chosen(&choice, &AudioDeviceChoice::chosenChanged);
            const QString mic = choice.inputs().at(1).toMap().value("value").toString();
            choice.choose("microphone", mic);
            choice.choose("callOutput", choice.outputs().at(1).toMap().value("value").toString());
            choice.choose("ringOutput", choice.outputs().at(2).toMap().value("value").toString());
            choice.choose("ringOutput", choice.outputs().at(2).toMap().value("value").toString()); // no change
            choice.choose("speakerphone", mic); // no such role
            QCOMPARE(chosen.count(), 3);
            QCOMPARE(choice.missingText(true), QString());
        }
        f.settings.sync();
        AudioDeviceChoice again(f.settings);
        const QVariantMap chosen = again.chosen();
        QCOMPARE(chosen.value("microphone").toString(), again.inputs().at(1).toMap().value("value").toString());
        QCOMPARE(chosen.value("callOutput").toString(), again.outputs().at(1).toMap().value("value").toString());
        QCOMPARE(chosen.value("ringOutput").toString(), again.outputs().at(2).toMap().value("value").toString());

        // The headset goes: the lists follow, the choice stays, marked.
        QSignalSpy devices(&again, &AudioDeviceChoice::devicesChanged);
        TestDevices::unplug("usb-mic");
        TestDevices::unplug("usb-out");
        QTRY_VERIFY(devices.count() > 0);
        QCOMPARE(labels(again.inputs()), (QStringList{"Sistem varsayılanı", "USB Kulaklık (takılı değil)"}));
        QCOMPARE(labels(again.outputs()),
                 (QStringList{"Sistem varsayılanı", "Hoparlörler", "USB Kulaklık (takılı değil)"}));
        QCOMPARE(again.missingText(false),
                 QString("Seçilen mikrofon ve görüşme çıkışı bulunamadı; sistem varsayılanı kullanılıyor."));
        // Back to the default: nothing is missing any more.
        again.choose("microphone", QString());
        again.choose("callOutput", QString());
        QCOMPARE(again.missingText(false), QString());
        QCOMPARE(again.missingText(true), QString()); // the speakers are there
        TestDevices::unplug("speakers");
        QTRY_COMPARE(again.missingText(true), QString("Seçilen zil çıkışı bulunamadı; sistem varsayılanı kullanılıyor."));
        QCOMPARE(labels(again.inputs()), QStringList{"Sistem varsayılanı"});
    }

    // A call with a headset for the call and the speakers for the ring: the
    // ringtone plays on the speakers, the call's microphone and output are the
    // headset's, and its audio reaches the caller.
    void chosenDevicesCarryTheCall()
    {
        Receiving f;
        f.settings.setValue("audioDevices", QVariantMap{{"microphone", QVariantMap{{"id", "in:usb-mic"}, {"name", "USB Kulaklık"}}},
                                                        {"callOutput", QVariantMap{{"id", "out:usb-out"}, {"name", "USB Kulaklık"}}},
                                                        {"ringOutput", QVariantMap{{"id", "out:speakers"}, {"name", "Hoparlörler"}}}});
        QVERIFY(f.receiving(kamailio));
        TestCaller caller;
        QVERIFY(caller.start(kamailio.wssUrl(), "202", Kamailio::domain(), kUsers["202"]));
        QVERIFY(caller.invite("201"));
        QVERIFY(f.reaches("ringing"));
        QTRY_VERIFY(TestDevices::made("speakers") == 1);
        QCOMPARE(TestDevices::made("usb-out"), 0);
        QCOMPARE(f.phone->message(), QString());
        f.phone->answer();
        const SIPMessage ok = caller.response(200, 15000);
        QVERIFY(caller.acknowledge(ok));
        QVERIFY(f.reaches("active"));
        QTRY_COMPARE(TestDevices::made("usb-mic"), 1);
        QTRY_COMPARE_WITH_TIMEOUT(TestDevices::made("usb-out"), 1, 10000);
        QVERIFY(QTest::qWaitFor([&] { return caller.receivedEnergy() > 0; }, 10000));
        QCOMPARE(TestDevices::made("speakers"), 1);

        // Mid-call the user moves the call to the speakers: the output is
        // replaced while the audio goes on, and the call stays up.
        const double before = testcall::receivedEnergy(f.phone->incomingAgent()->media());
        QVERIFY(before > 0);
        f.phone->audioDevices()->choose("callOutput", "out:speakers");
        QTRY_COMPARE_WITH_TIMEOUT(TestDevices::made("speakers"), 2, 5000);
        QTest::qWait(1000);
        QCOMPARE(f.phone->phaseName(), QString("active"));
        QVERIFY(testcall::receivedEnergy(f.phone->incomingAgent()->media()) > before);
        // Back to the default: the speaker of the mode takes over.
        f.phone->audioDevices()->choose("callOutput", QString());
        QTest::qWait(500);
        QCOMPARE(f.phone->phaseName(), QString("active"));
        QCOMPARE(TestDevices::made("speakers"), 2);
        caller.bye();
        QVERIFY(f.reaches("ready"));
    }

    // The chosen headset is unplugged before the call: the ring says so, and
    // the call runs on the desktop's default instead of going silent.
    void unpluggedFallsBackToTheDefault()
    {
        Receiving f;
        f.settings.setValue("audioDevices", QVariantMap{{"microphone", QVariantMap{{"id", "in:usb-mic"}, {"name", "USB Kulaklık"}}}});
        QVERIFY(f.receiving(kamailio));
        TestDevices::unplug("usb-mic");
        TestCaller caller;
        QVERIFY(ringAndAnswer(f, caller));
        QCOMPARE(f.phone->message(), QString("Seçilen mikrofon bulunamadı; sistem varsayılanı kullanılıyor."));
        QVERIFY(QTest::qWaitFor([&] { return caller.receivedEnergy() > 0; }, 10000));
        QCOMPARE(TestDevices::made("usb-mic"), 0);
        caller.bye();
        QVERIFY(f.reaches("ready"));
    }
};

QTEST_MAIN(PhoneAudioDevicesTest)
#include "tst_phone_audio_devices.moc"
