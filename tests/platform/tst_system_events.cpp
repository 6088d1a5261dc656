// Sleep and network changes from a logind and a NetworkManager of the test's
// own, on a private bus standing in for the system bus.
#include "FakeLogin.h"
#include "FakeNetworkManager.h"
#include "PrivateBus.h"

#include "platform/SystemEvents.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QMutex>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace kavira;

namespace {

// Checks how SystemEvents turns sleep notices and network state changes into signals, with fake
// services on a private bus in place of the real ones. A test usually starts a fake, builds
// SystemEvents on another connection, attaches a Recorder to it, drives the fake and compares the
// recorded names in order. Bus traffic arrives through the event loop, so expected signals are
// awaited with QTRY macros, and the network tests call settle() before they judge what did or did
// not arrive. Sleep locks are checked from both ends: what SystemEvents reports, and what the fake
// logind still sees as held.
const QString loginService = QStringLiteral("org.freedesktop.login1");
const QString nmService = QStringLiteral("org.freedesktop.NetworkManager");

// What the events object emitted, in order.
struct Recorder
{
    QStringList seen;

    explicit Recorder(SystemEvents &events)
    {
        // The slots keep `this` and the bare `name` pointer. The pointer stays good because the
        // names are string literals; the Recorder itself has to stay at its address while `events`
        // can still emit, since the connections end with `events` and not with the Recorder.
        const auto record = [this](const char *name) { return [this, name] { seen << QLatin1String(name); }; };
        QObject::connect(&events, &SystemEvents::sleeping, &events, record("sleeping"));
        QObject::connect(&events, &SystemEvents::resumed, &events, record("resumed"));
        QObject::connect(&events, &SystemEvents::networkUp, &events, record("up"));
        QObject::connect(&events, &SystemEvents::networkDown, &events, record("down"));
    }
};

// Everything logged while it lives, kept out of the test's output.
class Messages
{
public:
    Messages()
    {
        // The list is static because a message handler is a plain function without an object. It
        // outlives an instance, so it is emptied here, or a later test would count an earlier
        // one's messages. One instance at a time: a nested one would overwrite s_previous and
        // clear the outer list.
        QMutexLocker lock(&s_mutex);
        s_types.clear();
        s_previous = qInstallMessageHandler(&Messages::handle);
    }
    ~Messages() { qInstallMessageHandler(s_previous); }
    Messages(const Messages &) = delete;
    Messages &operator=(const Messages &) = delete;

    // Returns a copy made under the lock, as Qt may call the handler from another thread while the
    // test compares.
    [[nodiscard]] QList<QtMsgType> types() const
    {
        QMutexLocker lock(&s_mutex);
        return s_types;
    }

private:
    // Keeps the severity and drops the text, so tests can tell an info line from a warning but do
    // not depend on wording.
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &)
    {
        QMutexLocker lock(&s_mutex);
        s_types << type;
    }

    static inline QMutex s_mutex;
    static inline QList<QtMsgType> s_types;
    static inline QtMessageHandler s_previous = nullptr;
};

// Waits until what NetworkManager sent before now has reached `bus`'s
// receivers: its answer comes after its earlier signals.
bool settle(const QDBusConnection &bus)
{
    QDBusMessage get = QDBusMessage::createMethodCall(nmService, QStringLiteral("/org/freedesktop/NetworkManager"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << nmService << QStringLiteral("State");
    // The call's own limit of 5000 ms is shorter than the 6000 ms wait, so a silent service ends
    // as an error reply and not as a call still pending. The call is asynchronous because qWaitFor
    // has to keep the event loop turning for signals to be delivered meanwhile.
    QDBusPendingCall pending = bus.asyncCall(get, 5000);
    if (!QTest::qWaitFor([&] { return pending.isFinished(); }, 6000))
        return false;
    // One more round for events that were queued for the receivers by the time the answer came in.
    QCoreApplication::processEvents();
    // An error, such as nobody owning the name, gives false, though what was sent earlier has been
    // delivered by then too.
    return !pending.isError();
}

// A table step: a state ("70"), a primary connection ("ac2" for the second
// active connection, "-" for none), or both at once ("70+ac2").
QDBusObjectPath primaryOf(const QString &name)
{
    // "ac2" loses its first two characters and gives 2; "-" gives the path that stands for no
    // connection.
    return name == u'-' ? FakeNetworkManager::none() : FakeNetworkManager::activeConnection(name.mid(2).toInt());
}

// The step must not be empty, since front() needs a character.
void apply(FakeNetworkManager &nm, const QString &step)
{
    // The plus sign is looked for first because "70+ac2" starts with a digit as well, and toUInt()
    // on the whole text would give 0. Here it is found at 2, so the parts are "70" and "ac2",
    // handed over in one change() call.
    if (const qsizetype plus = step.indexOf(u'+'); plus >= 0)
        nm.change(step.left(plus).toUInt(), primaryOf(step.mid(plus + 1)));
    else if (step.front().isDigit())
        nm.setState(step.toUInt());
    else
        nm.setPrimaryConnection(primaryOf(step));
}

} // namespace

// The bus is shared by the tests, while the fakes and the SystemEvents under test are locals that
// go when a test function returns, so a service name is free again for the next test.
class TestSystemEvents : public QObject
{
    Q_OBJECT

    std::unique_ptr<PrivateBus> m_bus;
    // Counts on across the tests, giving names such as "login-1" and "events-2". Qt keeps
    // connections by name for the whole process, so a repeated name could collide with an earlier
    // connection.
    int m_connection = 0;

    QDBusConnection connect(const QString &who)
    {
        return m_bus->connect(QStringLiteral("%1-%2").arg(who).arg(++m_connection));
    }

private slots:
    void initTestCase()
    {
        // A failure here makes Qt Test skip the test functions, so they can use m_bus without
        // checking it.
        m_bus = std::make_unique<PrivateBus>();
        QVERIFY2(m_bus->isRunning(), "dbus-daemon did not start");
    }

    void sleepAndResumeReachTheSignals()
    {
        FakeLogin login(connect(QStringLiteral("login")));
        QVERIFY(login.start());
        SystemEvents events(connect(QStringLiteral("events")));
        Recorder recorder(events);

        // The second notice is held back until the first has been seen, and the second comparison
        // covers the whole list, so a repeated or swapped signal fails too.
        login.prepareForSleep(true);
        QTRY_COMPARE(recorder.seen, QStringList{"sleeping"});
        login.prepareForSleep(false);
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        QTRY_COMPARE(recorder.seen, (QStringList{"sleeping", "resumed"}));
    }

    void sleepNoticeFromAnotherThanLogindIsIgnored()
    {
        FakeLogin login(connect(QStringLiteral("login")));
        QVERIFY(login.start());
        SystemEvents events(connect(QStringLiteral("events")));
        Recorder recorder(events);

        // Same path, interface and member as logind's own notice; the sender is the one thing that
        // differs.
        QDBusConnection rogue = connect(QStringLiteral("rogue"));
        QDBusMessage notice = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                         QStringLiteral("org.freedesktop.login1.Manager"),
                                                         QStringLiteral("PrepareForSleep"));
        notice << true;
        QVERIFY(rogue.send(notice));
        // The bus daemon handles the rogue's messages in order: once it has
        // answered, the notice is ahead of logind's.
        QVERIFY(rogue.interface()->isServiceRegistered(loginService));
        // The genuine resume notice is the end marker. Had the rogue's been accepted, the list
        // would begin with "sleeping" and could not become just "resumed".
        login.prepareForSleep(false);
        QTRY_COMPARE(recorder.seen, QStringList{"resumed"});
    }

    void delayLockIsTakenOnceAndHeldUntilReleased()
    {
        FakeLogin login(connect(QStringLiteral("login")));
        QVERIFY(login.start());
        SystemEvents events(connect(QStringLiteral("events")));
        Recorder recorder(events);

        // The second call must succeed without asking logind again, which is why the count below
        // stays at 1.
        QVERIFY(events.holdSleep());
        QVERIFY(events.holdSleep());
        QVERIFY(events.isHoldingSleep());
        QCOMPARE(login.inhibitCalls(), 1);
        const FakeLogin::Inhibition inhibition = login.inhibitions().constFirst();
        QCOMPARE(inhibition.what, QStringLiteral("sleep"));
        QCOMPARE(inhibition.who, QStringLiteral("Kavira"));
        QVERIFY(!inhibition.why.isEmpty());
        QCOMPARE(inhibition.mode, QStringLiteral("delay"));

        // Still held once the machine says it is going to sleep: that is
        // when the lock is needed.
        login.prepareForSleep(true);
        QTRY_COMPARE(recorder.seen, QStringList{"sleeping"});
        QVERIFY(login.lockHeld());
        QVERIFY(events.isHoldingSleep());

        events.releaseSleep();
        QVERIFY(!events.isHoldingSleep());
        // Our side reports the release at once, but the fake learns of it over the bus connection
        // a little later, hence the retrying check.
        QTRY_VERIFY(!login.lockHeld());
        // Releasing with nothing held must do no harm.
        events.releaseSleep();

        // The next sleep needs a lock of its own.
        login.prepareForSleep(false);
        // Does not wait for the resume signal first: after a release a new lock can be asked for
        // at any time, and it costs a second Inhibit call.
        QVERIFY(events.holdSleep());
        QCOMPARE(login.inhibitCalls(), 2);
        QVERIFY(login.lockHeld());
    }

    void delayLockIsReleasedWithTheEvents()
    {
        FakeLogin login(connect(QStringLiteral("login")));
        QVERIFY(login.start());
        // On the heap so that it can be destroyed while the fake logind lives on to notice the
        // lock going.
        auto events = std::make_unique<SystemEvents>(connect(QStringLiteral("events")));
        QVERIFY(events->holdSleep());
        QVERIFY(login.lockHeld());

        events.reset();
        QTRY_VERIFY(!login.lockHeld());
    }

    void delayLockUnavailable_data()
    {
        QTest::addColumn<bool>("logind");
        QTest::addColumn<bool>("refuse");
        QTest::newRow("no logind") << false << false;
        QTest::newRow("logind refuses") << true << true;
    }

    void delayLockUnavailable()
    {
        QFETCH(bool, logind);
        QFETCH(bool, refuse);
        FakeLogin login(connect(QStringLiteral("login")));
        // Without start() the fake exists but does not answer as logind, which is the "no logind"
        // row.
        if (logind)
            QVERIFY(login.start());
        login.refuseInhibit(refuse);
        SystemEvents events(connect(QStringLiteral("events")));

        QVERIFY(!events.holdSleep());
        QVERIFY(!events.isHoldingSleep());
        // A refused request still counts as a call, so the refusing row expects 1 and the row
        // without logind 0.
        QCOMPARE(login.inhibitCalls(), logind ? 1 : 0);
        QVERIFY(!login.lockHeld());
        events.releaseSleep();

        // Taken as soon as logind agrees.
        login.refuseInhibit(false);
        // A failed attempt must not be remembered as a held lock, or this second try would return
        // early without asking.
        if (logind) {
            QVERIFY(events.holdSleep());
            QVERIFY(login.lockHeld());
        }
    }

    void networkTransitions_data()
    {
        QTest::addColumn<uint>("state");
        QTest::addColumn<QString>("primary");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("emitted");

        // The rows list what is emitted over the whole run of steps. They treat 50, 60 and 70 as
        // connected, 10 and 20 as disconnected, and 40 as in between: entering it emits nothing.
        const QStringList none;
        const QStringList up{"up"};
        const QStringList down{"down"};
        // Every state is told twice (StateChanged and PropertiesChanged):
        // one change, one signal.
        QTest::newRow("state read at start is no change") << 70u << "ac1" << QStringList{} << none;
        QTest::newRow("connected to disconnected") << 70u << "ac1" << QStringList{"20"} << down;
        QTest::newRow("connected to asleep") << 70u << "ac1" << QStringList{"10"} << down;
        // Two steps towards the same end give one "down", whichever of them triggers it.
        QTest::newRow("disconnecting, then disconnected") << 70u << "ac1" << QStringList{"30", "20"} << down;
        QTest::newRow("connecting to disconnected") << 40u << "-" << QStringList{"20"} << down;
        QTest::newRow("disconnected again") << 70u << "ac1" << QStringList{"20", "20"} << down;
        QTest::newRow("disconnected to connected") << 20u << "-" << QStringList{"70"} << up;
        QTest::newRow("connecting to connected") << 40u << "-" << QStringList{"70"} << up;
        QTest::newRow("disconnected, connecting, connected") << 20u << "-" << QStringList{"40", "70"} << up;
        QTest::newRow("local connectivity is connected") << 20u << "-" << QStringList{"50"} << up;
        QTest::newRow("connected again") << 20u << "-" << QStringList{"70", "70"} << up;
        QTest::newRow("global to site") << 70u << "ac1" << QStringList{"60"} << none;
        QTest::newRow("site to global") << 60u << "ac1" << QStringList{"70"} << none;
        QTest::newRow("same state") << 70u << "ac1" << QStringList{"70"} << none;
        // Dropping to 40 is not reported as a loss, yet coming back to 70 is reported, since the
        // connection may be a different one.
        QTest::newRow("connected, connecting, connected") << 70u << "ac1" << QStringList{"40", "70"} << up;
        QTest::newRow("new primary connection while connected") << 70u << "ac1" << QStringList{"ac2"} << up;
        QTest::newRow("same primary connection") << 70u << "ac1" << QStringList{"ac1"} << none;
        // Losing the primary connection while the state stays 70 is silent; the state alone
        // decides on "down".
        QTest::newRow("primary connection lost while connected") << 70u << "ac1" << QStringList{"-"} << none;
        QTest::newRow("primary connection replaced through none") << 70u << "ac1" << QStringList{"-", "ac2"} << up;
        QTest::newRow("two switches") << 70u << "ac1" << QStringList{"ac2", "ac3"} << QStringList{"up", "up"};
        QTest::newRow("primary connection while disconnected") << 20u << "-" << QStringList{"ac2"} << none;
        QTest::newRow("primary connection before the state") << 20u << "-" << QStringList{"ac2", "70"} << up;
        // Compare "replaced through none": there ac2 follows an earlier ac1 and counts as a
        // switch. Here no connection was known before, so ac2 merely completes the "up" that 70
        // already gave.
        QTest::newRow("primary connection after the state") << 20u << "-" << QStringList{"70", "ac2"} << up;
        QTest::newRow("state and primary connection at once") << 20u << "-" << QStringList{"70+ac2"} << up;
        // 20 gives "down"; "-", 40 and ac2 pass silently while not connected; 70 gives the single
        // "up".
        QTest::newRow("reconnected on a new connection")
            << 70u << "ac1" << QStringList{"20", "-", "40", "ac2", "70"} << QStringList{"down", "up"};
    }

    void networkTransitions()
    {
        QFETCH(uint, state);
        QFETCH(QString, primary);
        QFETCH(QStringList, steps);
        QFETCH(QStringList, emitted);

        FakeNetworkManager nm(connect(QStringLiteral("nm")), state, primaryOf(primary));
        QVERIFY(nm.start());
        // SystemEvents and settle() share this connection, and settle() relies on that: the order
        // of arrival holds per connection.
        const QDBusConnection bus = connect(QStringLiteral("events"));
        SystemEvents events(bus);
        Recorder recorder(events);
        // Lets the state read at start finish before the first step. Otherwise a step could be
        // taken for the starting state and its signal would be missing.
        QVERIFY(settle(bus));

        for (const QString &step : std::as_const(steps))
            apply(nm, step);
        // Without this wait the rows expecting nothing would pass simply because the signals had
        // not arrived yet.
        QVERIFY(settle(bus));
        QCOMPARE(recorder.seen, emitted);
    }

    void servicesMissingAtStart()
    {
        // Set up before SystemEvents so that whatever its constructor logs is caught.
        Messages messages;
        const QDBusConnection bus = connect(QStringLiteral("events"));
        SystemEvents events(bus);
        Recorder recorder(events);

        QVERIFY(!events.holdSleep());
        QVERIFY(!events.isHoldingSleep());
        events.releaseSleep();
        // The initial read of the network state has failed once it is told.
        QTRY_VERIFY(!messages.types().isEmpty());
        // One info line in all, and no warning: a machine without these services is a normal case.
        QCOMPARE(messages.types(), QList<QtMsgType>{QtInfoMsg});
        QVERIFY(recorder.seen.isEmpty());

        // A NetworkManager started later is followed from its first state.
        FakeNetworkManager nm(connect(QStringLiteral("nm")), FakeNetworkManager::Disconnected,
                              FakeNetworkManager::none());
        QVERIFY(nm.start());
        // Connecting adds nothing to the list, ConnectedGlobal gives the one "up".
        nm.setState(FakeNetworkManager::Connecting);
        nm.setState(FakeNetworkManager::ConnectedGlobal);
        QVERIFY(settle(bus));
        QCOMPARE(recorder.seen, QStringList{"up"});

        // Nobody answers once it is gone, but the answer still comes after
        // whatever it sent before.
        nm.stop();
        QVERIFY(!settle(bus));
        // The service going away is not itself reported as "down".
        QCOMPARE(recorder.seen, QStringList{"up"});
        QCOMPARE(messages.types(), QList<QtMsgType>{QtInfoMsg});
    }

    void disconnectedBusIsHarmless()
    {
        const QString name = QStringLiteral("nowhere");
        // Nothing listens at this path, so the connection exists as an object but is not
        // connected.
        QDBusConnection nowhere = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/kavira"), name);
        QVERIFY(!nowhere.isConnected());
        {
            // The inner block ends SystemEvents before its connection's name is given up below.
            Messages messages;
            SystemEvents events(nowhere);
            Recorder recorder(events);
            QVERIFY(!events.holdSleep());
            QVERIFY(!events.isHoldingSleep());
            events.releaseSleep();
            QCoreApplication::processEvents();
            QVERIFY(recorder.seen.isEmpty());
            // Stricter than with missing services: without a bus not even the info line is logged.
            QVERIFY(messages.types().isEmpty());
        }
        // Qt holds a named connection until it is dropped by name, even one that failed.
        QDBusConnection::disconnectFromBus(name);
    }
};

// Gives the tests a QCoreApplication, thus an event loop for D-Bus without needing a display.
QTEST_GUILESS_MAIN(TestSystemEvents)
#include "tst_system_events.moc"
