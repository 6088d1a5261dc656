/*
 * Carries the phone from an entered number to receiving calls, and back to the extension list or
 * the login screen. lookup() and login() fill in the sign-in state, start() collects permissions
 * and credentials and then installs a new incoming agent, and stop() takes that down and can end
 * the session too. The phone can be destroyed while a coroutine waits, so each keeps a QPointer
 * and tests it before touching members again. m_startGeneration, m_starting and m_stopsRunning
 * keep start() and stop() from overlapping: a stop raises the generation, and a waiting start
 * notices and leaves.
 */
#include "controller/FailureText.h"
#include "controller/Phone.h"

#include "panel/RecordValues.h"
#include "platform/Settings.h"

#include <QJsonArray>
#include <QPointer>
#include <QScopeGuard>

namespace kavira {

namespace {

const QString kMicrophoneRefused = QStringLiteral("Çağrı için Ayarlar’dan mikrofon iznini açın.");
const QString kActivityReason = QStringLiteral("Kavira gelen çağrı bağlantısı");

// A record list as the panel sent it; anything else counts as absent.
QVariantList recordList(const QJsonValue &value)
{
    if (!value.isArray())
        return {};
    const QJsonArray array = value.toArray();
    QVariantList records;
    for (const QJsonValue &item : array) {
        // One element that is not an object discards the whole list: two records and a number give
        // an empty list, not two records.
        if (!item.isObject())
            return {};
        records.append(item.toObject().toVariantMap());
    }
    return records;
}

} // namespace

// An exception from panel() passes to the caller before any setter here runs. The phase changes
// last, so whoever reacts to Password already finds the users and the company.
QCoro::Task<> Phone::lookup(QString phone)
{
    QPointer<Phone> self(this);
    API::Parameters parameters{{QStringLiteral("phone"), phone}};
    const QJsonObject reply = co_await panel(QStringLiteral("lookup"), std::move(parameters), API::sessionEndpoint);
    if (!self)
        co_return;
    const QJsonValue company = reply.value(QLatin1String("company_name"));
    setUsers(recordList(reply.value(QLatin1String("users"))));
    setCompany(company.isString() ? company.toString() : QString());
    setPhase(Phase::Password);
}

// The arguments are taken by value because userID is still needed after the wait, when a reference
// to the caller's string could dangle.
QCoro::Task<> Phone::login(QString userID, QString password)
{
    QPointer<Phone> self(this);
    API::Parameters parameters{{QStringLiteral("user_id"), userID}, {QStringLiteral("password"), password}};
    const QJsonObject reply = co_await panel(QStringLiteral("login"), std::move(parameters), API::sessionEndpoint);
    if (!self)
        co_return;
    // Whose call history opens, now and at the next start with this session.
    m_settings.setValue(QStringLiteral("user"), userID);
    applySession(reply);
}

QCoro::Task<> Phone::start(QString extensionID)
{
    // A stop under way wins: nothing may start behind its back.
    if (m_starting || m_stopsRunning > 0)
        co_return;
    // A registration on that extension is already under way.
    if (extensionID == m_extensionID && m_incoming && m_incoming->hasSocket() && !m_incoming->isRegistered()
        && !m_incoming->isClosed())
        co_return;

    QPointer<Phone> self(this);
    const quint64 generation = m_startGeneration;
    // An abandoned start leaves without clearing m_starting: stop() has already cleared it, and a
    // newer start() may have set it again.
    const auto abandoned = [&self, generation] { return !self || self->m_startGeneration != generation; };
    m_starting = true;
    setMessage(QString());
    // A call already present keeps the Ringing phase; registering for it must not hide it.
    setPhase(m_callID.isNull() ? Phase::Registering : Phase::Ringing);
    m_extensionID = extensionID;

    const bool microphone = co_await m_permissions.requestMicrophone();
    if (abandoned())
        co_return;
    if (!microphone) {
        setPhase(Phase::Select);
        setMessage(kMicrophoneRefused);
        m_starting = false;
        co_return;
    }

    if (!m_macActivity)
        m_macActivity = m_activity.begin(Activity::UserInitiatedAllowingIdleSystemSleep, kActivityReason);

    // The answer is not used, since only the microphone is required. The wait still matters: a
    // stop may come while the question is open.
    co_await m_permissions.requestNotifications();
    if (abandoned())
        co_return;

    QJsonObject credentials;
    try {
        API::Parameters parameters{{QStringLiteral("extension_id"), extensionID}};
        credentials = co_await panel(QStringLiteral("credentials"), std::move(parameters), API::consoleEndpoint);
    } catch (const std::exception &error) {
        // After a stop the phase and message belong to that stop, so a late failure must not
        // overwrite them.
        if (!abandoned()) {
            setPhase(Phase::Select);
            setMessage(failureMessage(error));
            m_starting = false;
        }
        co_return;
    }
    if (abandoned())
        co_return;

    // There is no co_await from here to the end, so no abandonment check is needed between these
    // steps.
    setExtension(textOf(credentials.value(QLatin1String("extension_number"))),
                 textOf(credentials.value(QLatin1String("extension_label"))));

    if (m_incoming)
        retire(std::move(m_incoming));
    m_incoming = makeAgent(credentials, false);
    m_incoming->connect();
    holdSleepWhileActive();

    // Stored only once credentials have arrived. continueStartup() and resumeOnActive() need both
    // values to start this extension again.
    m_settings.setValue(QStringLiteral("extension"), extensionID);
    m_settings.setValue(QStringLiteral("ready"), true);

    m_timer.start(); // the first keepalive goes one interval from now
    m_starting = false;
}

QCoro::Task<> Phone::sendKeepalive()
{
    // An unanswered keepalive is enough: ticks must not pile up behind it
    // and hold up every other request.
    if (m_keepaliveInFlight)
        co_return;
    m_keepaliveInFlight = true;
    QPointer<Phone> self(this);
    // Clears the flag on every way out, including an exception; otherwise one failure would block
    // all later keepalives.
    const auto done = qScopeGuard([&self] {
        if (self)
            self->m_keepaliveInFlight = false;
    });
    try {
        API::Parameters parameters{{QStringLiteral("extension_id"), m_extensionID}};
        co_await panel(QStringLiteral("keepalive"), std::move(parameters), API::consoleEndpoint);
    } catch (const std::exception &error) {
        if (self)
            setMessage(failureMessage(error));
        co_return;
    }
    // The flag stays set during this wait too, so ticks are also skipped until the usage request
    // ends.
    if (self)
        co_await loadUsage();
}

QCoro::Task<> Phone::stop(bool logout)
{
    QPointer<Phone> self(this);
    // A start that noted generation 4 now finds 5 and gives up at its next check.
    ++m_startGeneration;
    m_starting = false;
    // A count rather than a flag: when two stops overlap, the first to finish must not let start()
    // through while the other still runs.
    ++m_stopsRunning;
    const auto stopped = qScopeGuard([&self] {
        if (self)
            --self->m_stopsRunning;
    });
    m_macActivity.reset();
    // The ringing stops with the button press, not after the panel's answer.
    stopRinging();

    // Withdraw this installation's push registration; a failure changes nothing.
    try {
        API::Parameters parameters{{QStringLiteral("client_token"), m_api.clientToken()}};
        co_await panel(QStringLiteral("voip_unregister"), std::move(parameters), API::sessionEndpoint);
    } catch (const std::exception &) {
    }
    if (!self)
        co_return;

    // Repeated because ringing could have begun during the wait above.
    stopRinging();
    m_wakeTimer.stop();
    m_wakeUUID.clear();
    m_timer.stop();

    // The hang-up comes while m_incoming and m_outgoing still hold their agents; both are handed
    // to retire() below.
    hangUpAgentCall();
    closeCallRecord();
    setAnsweredAt({});
    if (m_incoming)
        retire(std::move(m_incoming));
    if (m_outgoing)
        retire(std::move(m_outgoing));
    holdSleepWhileActive();

    // Must precede the two resets below, which erase the call's ID and the mark that it was a
    // native outgoing call.
    if (!m_macNativeOutgoing && !m_callID.isNull() && m_callProvider)
        m_callProvider->reportCallEnded(m_callID, CallProvider::EndedReason::RemoteEnded);
    m_callID = QUuid();
    m_macNativeOutgoing = false;
    m_settings.setValue(QStringLiteral("ready"), false);

    try {
        API::Parameters parameters{{QStringLiteral("extension_id"), m_extensionID}};
        co_await panel(QStringLiteral("release_binding"), std::move(parameters), API::consoleEndpoint);
    } catch (const std::exception &) {
    }
    if (!self)
        co_return;

    // Set before the logout request, so the login screen does not wait for the panel.
    setPhase(logout ? Phase::Login : Phase::Select);
    if (!logout)
        co_return;

    try {
        co_await panel(QStringLiteral("logout"), {}, API::sessionEndpoint);
    } catch (const std::exception &) {
    }
    if (!self)
        co_return;
    // Reached even if the logout request failed: the local session ends either way.
    m_api.clearSession();
    // Kept on disk for this user's next sign-in.
    m_history.close();
    setCompany(QString());
    setUsers({});
    setUsage({});
    // A fresh form token and cookies for the next sign-in.
    try {
        co_await panel(QStringLiteral("session"), {}, API::sessionEndpoint);
    } catch (const std::exception &) {
    }
}

void Phone::startExtension(const QString &extensionID)
{
    // The task is not awaited. A QCoro task runs on without its handle, so this returns at the
    // first suspension.
    start(extensionID);
}

void Phone::stopReceiving(bool logout)
{
    stop(logout);
}

void Phone::backToLogin()
{
    if (m_phase == Phase::Password)
        setPhase(Phase::Login);
}

} // namespace kavira
