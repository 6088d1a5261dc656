/*
 * Builds the controller from its dependencies, wires its timers, ringer, audio choice and call
 * provider to it, and restores the stored session as the last step. shared() makes the one
 * instance a process uses, with the desktop's notification, push and system event objects as its
 * children. The destructor withdraws the controller as delegate before those children go. Panel
 * requests pass through panel(), which brackets each one with acquire() and release() on the API
 * client.
 */
#include "controller/Phone.h"
#include "mac/MacIntegration.h"
#include "platform/NotificationCallProvider.h"
#include "platform/SystemEvents.h"
#include "platform/UnifiedPushRegistry.h"

#include <QDBusConnection>

#include <QCoreApplication>
#include <QJSEngine>
#include <QPointer>
#include <QStandardPaths>

namespace kavira {

// Without given permissions or activity the controller makes and owns its own, and the references
// bind to whichever is in use. Members are initialised in the order of their declaration, so each
// owned pointer has to be declared before the reference that reads it.
Phone::Phone(PhoneDependencies dependencies, QObject *parent)
    : QObject(parent),
      m_api(dependencies.api),
      m_settings(dependencies.settings),
      m_ownPermissions(dependencies.permissions ? nullptr : std::make_unique<DesktopPermissions>()),
      m_ownActivity(dependencies.activity ? nullptr : std::make_unique<DesktopActivity>()),
      m_permissions(dependencies.permissions ? *dependencies.permissions : *m_ownPermissions),
      m_activity(dependencies.activity ? *dependencies.activity : *m_ownActivity),
      m_callProvider(dependencies.callProvider),
      m_makeAgent(std::move(dependencies.makeAgent)),
      m_isForeground(std::move(dependencies.isForeground)),
      m_ringer(dependencies.settings, dependencies.mac ? *dependencies.mac : MacIntegration::shared(),
               std::move(dependencies.makeRingtone)),
      m_systemEvents(dependencies.systemEvents),
      m_connectionCheck(dependencies.connectionCheck),
      m_sleepUnregister(dependencies.sleepUnregister),
      m_historyFolder(dependencies.historyFolder.isEmpty()
                          ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/history")
                          : dependencies.historyFolder)
{
    m_ringer.setStopAfter(dependencies.ringTimeout);
    m_ringer.setDevices(m_audioDevices.monitor());
    QObject::connect(this, &Phone::phaseChanged, this, &Phone::checkCallDevices);
    // With no agent or no media there is nothing to move; media made later reads the choice from
    // the monitor.
    QObject::connect(&m_audioDevices, &AudioDeviceChoice::callOutputChosen, this, [this] {
        if (SIP *agent = callAgent(); agent && agent->media())
            agent->media()->useChosenOutput();
    });
    QObject::connect(&m_ringer, &Ringing::timedOut, this, [this] { stopRinging(); });
    QObject::connect(&m_ringer, &Ringing::failed, this,
                     [this](const QString &text) { setMessage(QStringLiteral("Çağrı zili: ") + text); });
    m_timer.setInterval(20000);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { sendKeepalive(); });
    // A pushed call's INVITE follows its push within seconds, if at all.
    m_pushRefusal.setSingleShot(true);
    m_pushRefusal.setInterval(30000);
    m_dialSetup.setSingleShot(true);
    m_dialSetup.setInterval(dependencies.dialSetup);
    QObject::connect(&m_dialSetup, &QTimer::timeout, this, &Phone::dialNotSetUp);
    m_wakeTimer.setInterval(dependencies.wakePollInterval);
    QObject::connect(&m_wakeTimer, &QTimer::timeout, this, [this] { pollWakeState(); });
    QObject::connect(&m_api, &API::sessionChanged, this, &Phone::companyIDChanged);
    // Set before pushes and the stored session can bring a call: a provider without a delegate,
    // such as ImmediateCallProvider, fulfils no request.
    if (m_callProvider)
        m_callProvider->setDelegate(this);
    setupPushRegistry(dependencies.pushRegistry);
    setupSystemEvents();
    // Kept last, so that a phase change or a timer started from here on meets the connections and
    // intervals set above.
    restoreSession();
}

Phone::~Phone()
{
    // The delegates are raw pointers to this object and are cleared while it is still whole. A
    // registry or provider handed in by a caller must therefore live at least until this
    // destructor has run.
    if (m_pushRegistry)
        m_pushRegistry->setDelegate(nullptr);
    if (m_callProvider)
        m_callProvider->setDelegate(nullptr);
}

Phone &Phone::shared()
{
    // Reads null once the application has deleted the controller, its child, so no dangling
    // reference is returned. The application object has to exist before the first call, or the
    // controller gets no parent to delete it.
    static QPointer<Phone> instance;
    if (!instance) {
        API &api = API::shared();
        // Calls show as desktop notifications; the provider goes with the
        // controller (a child, so it outlives the destructor's last call on it).
        auto *provider = new NotificationCallProvider(QDBusConnection::sessionBus());
        // Pushes come through a UnifiedPush distributor; the registry claims
        // the application's bus name as the controller sets it up, so a
        // process the bus started for a push takes that push.
        auto *pushes = new UnifiedPushRegistry(QDBusConnection::sessionBus(), api.settings(),
                                               QStringLiteral(KAVIRA_APP_ID));
        auto *system = new SystemEvents(QDBusConnection::systemBus());
        PhoneDependencies dependencies{api, api.settings()};
        dependencies.callProvider = provider;
        dependencies.pushRegistry = pushes;
        dependencies.systemEvents = system;
        instance = new Phone(std::move(dependencies), QCoreApplication::instance());
        // Possible just now, since the constructor needed these objects before there was a parent
        // for them. QObject's destructor deletes children after the body of ~Phone(), which still
        // calls the provider and the registry.
        provider->setParent(instance);
        pushes->setParent(instance);
        system->setParent(instance);
        // Captures a copy of the QPointer, so details asked for while the controller is being torn
        // down come back empty.
        provider->setDetails([phone = instance] { return phone ? phone->trace() : QString(); });
    }
    return *instance;
}

// The arguments are taken by value because the coroutine outlasts the caller's expression:
// references to temporaries would dangle after the first suspension.
QCoro::Task<QJsonObject> Phone::panel(QString action, API::Parameters parameters, QString endpoint)
{
    API &api = m_api; // the client outlives the controller
    // Stands outside the try: if acquiring throws, nothing was taken and release() must not run.
    // From here on the code uses the local reference and not the controller, which may be gone
    // when the coroutine resumes.
    co_await api.acquire();
    QJsonObject reply;
    try {
        reply = co_await api.request(std::move(action), std::move(parameters), std::move(endpoint), true);
    } catch (...) {
        // A failed request has to give back its acquire() as well; the exception then goes on to
        // the caller unchanged.
        api.release();
        throw;
    }
    api.release();
    co_return reply;
}

} // namespace kavira
