// Kavira stays in the tray for weeks and takes hundreds of calls a day:
// whatever a call leaves behind in the process (a descriptor, a pipeline,
// a bus) adds up until no socket can be opened. Calls go through the whole
// controller: ringing with its notification and ringtone, media both ways,
// the end; the test caller lives in the same process and is counted too.
#include "tests/controller/DesktopFixture.h"
#include "tests/support/resources/ProcessResources.h"

#include <QScopeGuard>

using namespace kavira;
using namespace kavira::test;
using kavira::testlab::Kamailio;

namespace {

// Pools, the registry, the plug-ins and D-Bus connections come with the
// first calls of each kind.
constexpr int warmUpCalls = 2;
constexpr int calls = 12;

enum class Kind { Answered, Missed };

// One call to 201 that the user answers and the caller ends, or that rings
// until the caller gives up.
bool call(Desktop &f, Kind kind)
{
    if (!f.rings() || !QTest::qWaitFor([&] { return f.phone->ringing(); }, 5000))
        return false;
    if (kind == Kind::Missed) {
        f.caller.cancel();
        f.caller.acknowledgeFailure(f.caller.response(300));
        f.caller.dropMedia(); // the caller's own session, counted with ours
        return f.reaches("ready") && QTest::qWaitFor([&] { return !f.phone->ringing(); }, 3000);
    }
    f.phone->answer();
    const SIPMessage ok = f.caller.response(200, 15000);
    if (ok.statusCode() != 200 || !f.caller.acknowledge(ok) || !f.reaches("active"))
        return false;
    if (!QTest::qWaitFor([&] { return f.caller.heardAudio(); }, 10000))
        return false;
    f.caller.bye();
    f.caller.dropMedia();
    return f.reaches("ready");
}

} // namespace

class PhoneResourcesTest : public QObject
{
    Q_OBJECT

    Kamailio m_lab;
    std::unique_ptr<PrivateBus> m_bus;

private slots:
    void initTestCase()
    {
        traceGstObjects(); // before the first call starts GStreamer
        m_bus = std::make_unique<PrivateBus>();
        QVERIFY2(m_bus->isRunning(), "dbus-daemon did not start");
        QVERIFY2(m_lab.start(QMap<QString, QString>{{"201", "gizli-201"}, {"202", "gizli-202"}}),
                 qPrintable(m_lab.errorText()));
    }

    void cleanup()
    {
        if (QTest::currentTestFailed())
            qInfo().noquote() << "Kamailio log (end):\n" << m_lab.log().right(3000);
    }

    void callsLeaveNothingBehind()
    {
        Desktop f(*m_bus, true, 1);
        QVERIFY(f.receiving(m_lab));
        const auto kindOf = [](int i) { return i % 2 ? Kind::Missed : Kind::Answered; };
        for (int i = 0; i < warmUpCalls; ++i)
            QVERIFY(call(f, kindOf(i)));

        GstTracer *tracer = leaksTracer();
        QVERIFY2(tracer, "the leaks tracer is not running");
        const auto unref = qScopeGuard([tracer] { gst_object_unref(tracer); });
        QTest::qWait(500); // the last warm-up call's threads let go
        const int descriptorsBefore = openDescriptors();
        g_signal_emit_by_name(tracer, "activity-start-tracking");
        const auto stopTracking = qScopeGuard([tracer] { g_signal_emit_by_name(tracer, "activity-stop-tracking"); });
        for (int i = 0; i < calls; ++i)
            QVERIFY2(call(f, kindOf(i)), qPrintable(QStringLiteral("call %1 did not go through").arg(i)));

        // Pipelines are torn down a moment after the call ends, off the
        // streaming threads; what is left after that was kept.
        const Leftovers left = settle(tracer, descriptorsBefore, 8000);
        QVERIFY2(left.objects.alive() == 0, qPrintable(QStringLiteral("GStreamer objects still alive after %1 calls: %2")
                                                      .arg(calls).arg(left.objects.describe())));
        QVERIFY2(left.descriptors <= descriptorsBefore,
                 qPrintable(QStringLiteral("%1 descriptors open before %2 calls, %3 after")
                                .arg(descriptorsBefore).arg(calls).arg(left.descriptors)));
    }
};

QTEST_GUILESS_MAIN(PhoneResourcesTest)
#include "tst_phone_resources.moc"
