#pragma once

#include "controller/AudioDeviceChoice.h"
#include "history/CallHistory.h"
#include "mac/Ringing.h"
#include "panel/API.h"
#include "platform/Activity.h"
#include "platform/CallProvider.h"
#include "platform/Permissions.h"
#include "platform/PushRegistry.h"
#include "platform/SystemEvents.h"
#include "sip/SIP.h"

#include <QCoroTask>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QUuid>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QQmlEngine;
class QJSEngine;

namespace kavira {

class MacIntegration;
class Settings;

// What the controller works with; Phone::shared() wires the production ones,
// tests hand in their own.
struct PhoneDependencies {
    using AgentFactory = std::function<std::unique_ptr<SIP>(const QJsonObject &credentials, SIP::EventCallback event)>;

    API &api;
    Settings &settings;
    Permissions *permissions = nullptr; // none: the desktop's, which grant
    Activity *activity = nullptr;       // none: the desktop's
    CallProvider *callProvider = nullptr; // none: no system call interface to tell
    AgentFactory makeAgent = {};        // none: agents with the product's options
    std::function<bool()> isForeground = {}; // none: the application's state
    MacIntegration *mac = nullptr;      // none: MacIntegration::shared(), the tray plug-in's bridge
    Ringing::PlayerFactory makeRingtone = {}; // none: GStreamer on the output KAVIRA_AUDIO selects
    std::chrono::milliseconds ringTimeout{65000}; // ringing stops by itself after this
    PushRegistry *pushRegistry = nullptr; // none: no pushes
    std::chrono::milliseconds wakePollInterval{2000}; // a pushed call's "voip_state" poll
    SystemEvents *systemEvents = nullptr; // none: no news of sleep and network changes (liveness still finds them)
    // A wake-up proves the connection within this before the panel hears "voip_ready".
    std::chrono::milliseconds connectionCheck{3000};
    // Going to sleep waits this long at most for the unregistration.
    std::chrono::milliseconds sleepUnregister{1500};
    // A dial whose agent has not sent its INVITE by then fails.
    std::chrono::milliseconds dialSetup{15000};
    // Where the call history files go; empty: the user's data folder.
    QString historyFolder = {};
};

// The call controller and the one object the screens observe. Every field the
// view reads is a property whose setter notifies only on a real change.
class Phone : public QObject, public CallProviderDelegate, public PushRegistryDelegate
{
    Q_OBJECT
    // The screens get the controller as their required property; the type is
    // known to QML for its phases.
    QML_ELEMENT
    QML_UNCREATABLE("the controller is handed to the screens")
    // Read-only for the screens: they change state through the operations.
    Q_PROPERTY(Phase phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(QString phaseName READ phaseName NOTIFY phaseChanged)
    Q_PROPERTY(bool inCall READ inCall NOTIFY phaseChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(QString company READ company NOTIFY companyChanged)
    Q_PROPERTY(QVariantList users READ users NOTIFY usersChanged)
    Q_PROPERTY(QVariantList extensions READ extensions NOTIFY extensionsChanged)
    Q_PROPERTY(QString caller READ caller NOTIFY callerChanged)
    Q_PROPERTY(QString customer READ customer NOTIFY customerChanged)
    Q_PROPERTY(QString trace READ trace NOTIFY traceChanged)
    Q_PROPERTY(QString extensionLabel READ extensionLabel NOTIFY extensionLabelChanged)
    Q_PROPERTY(QVariantMap usage READ usage NOTIFY usageChanged)
    Q_PROPERTY(QStringList senders READ senders NOTIFY sendersChanged)
    Q_PROPERTY(QString selectedSender READ selectedSender NOTIFY selectedSenderChanged)
    Q_PROPERTY(bool muted READ muted NOTIFY mutedChanged)
    Q_PROPERTY(bool held READ held NOTIFY heldChanged)
    // When the call shown was answered; invalid before, and between calls.
    Q_PROPERTY(QDateTime answeredAt READ answeredAt NOTIFY answeredAtChanged)
    Q_PROPERTY(bool speaker READ speaker NOTIFY speakerChanged)
    // How the call shown sounds: "good", "fair" or "poor" (the agent's
    // judgement of its statistics); empty until they tell, and between calls.
    Q_PROPERTY(QString callQuality READ callQuality NOTIFY callQualityChanged)
    // The panel client's company, for the usage bar: above 0 once signed in to a company.
    Q_PROPERTY(qint64 companyID READ companyID NOTIFY companyIDChanged)
    // The signed-in user's recent calls; empty while no one is signed in.
    Q_PROPERTY(kavira::CallHistory *history READ history CONSTANT)
    // The microphone and outputs the calls and the ringtone use.
    Q_PROPERTY(kavira::AudioDeviceChoice *audioDevices READ audioDevices CONSTANT)

public:
    // What the view shows. The names are the system's own, used where a
    // phase is stored, sent or shown (phaseName): diagnostics, the tray line.
    enum class Phase {
        Loading,
        Login,
        Password,
        Select,
        Registering,
        Ready,
        Offline,
        Preparing,
        Dialing,
        Ringing,
        Connecting,
        Active,
    };
    Q_ENUM(Phase)
    [[nodiscard]] static QString phaseName(Phase phase);
    [[nodiscard]] static std::optional<Phase> phaseNamed(const QString &name);
    // In a call: one rings, is being set up or dialled, or runs.
    [[nodiscard]] static bool isCallPhase(Phase phase);

    // Starts restoring the panel session at once; the phase is "loading"
    // until that settles.
    explicit Phone(PhoneDependencies dependencies, QObject *parent = nullptr);
    ~Phone() override;

    static Phone &shared();

    // Observable state.
    [[nodiscard]] Phase phase() const { return m_phase; }
    [[nodiscard]] QString phaseName() const { return phaseName(m_phase); }
    [[nodiscard]] bool inCall() const { return isCallPhase(m_phase); }
    [[nodiscard]] const QString &message() const { return m_message; }
    [[nodiscard]] const QString &company() const { return m_company; }
    [[nodiscard]] const QVariantList &users() const { return m_users; }
    [[nodiscard]] const QVariantList &extensions() const { return m_extensions; }
    [[nodiscard]] const QString &caller() const { return m_caller; }
    [[nodiscard]] const QString &customer() const { return m_customer; }
    [[nodiscard]] const QString &trace() const { return m_trace; }
    [[nodiscard]] const QString &extensionLabel() const { return m_extensionLabel; }
    [[nodiscard]] const QVariantMap &usage() const { return m_usage; }
    [[nodiscard]] const QStringList &senders() const { return m_senders; }
    [[nodiscard]] const QString &selectedSender() const { return m_selectedSender; }
    [[nodiscard]] bool muted() const { return m_muted; }
    [[nodiscard]] bool held() const { return m_held; }
    [[nodiscard]] const QDateTime &answeredAt() const { return m_answeredAt; }
    // "02:15" since the answer, held time included; empty before it.
    Q_INVOKABLE [[nodiscard]] QString talkTimeText() const;
    [[nodiscard]] bool speaker() const { return m_speaker; }
    [[nodiscard]] const QString &callQuality() const { return m_callQuality; }
    [[nodiscard]] qint64 companyID() const { return m_api.companyID(); }
    [[nodiscard]] CallHistory *history() { return &m_history; }
    [[nodiscard]] AudioDeviceChoice *audioDevices() { return &m_audioDevices; }

    void setPhase(Phase phase);
    void setMessage(const QString &message);
    void setCompany(const QString &company);
    void setUsers(const QVariantList &users);
    void setExtensions(const QVariantList &extensions);
    void setCaller(const QString &caller);
    void setCustomer(const QString &customer);
    void setTrace(const QString &trace);
    // The extension calls are taken on: its number and its name, as the
    // panel gives them; the label shows both.
    void setExtension(const QString &number, const QString &name);
    [[nodiscard]] const QString &extensionNumber() const { return m_extensionNumber; }
    [[nodiscard]] static QString extensionLabel(const QString &number, const QString &name);
    // The label of a panel extension record, for the extension list.
    Q_INVOKABLE QString extensionLabelOf(const QVariant &record) const;
    void setUsage(const QVariantMap &usage);
    void setSenders(const QStringList &senders);
    void setSelectedSender(const QString &sender);
    void setMuted(bool muted);
    void setHeld(bool held);
    void setAnsweredAt(const QDateTime &at);
    void setSpeaker(bool speaker);
    void setCallQuality(const QString &level);

    // The call the system call interface knows (also set by a push before
    // the call rings); null when there is none.
    [[nodiscard]] const QUuid &callID() const { return m_callID; }
    void setCallID(const QUuid &callID) { m_callID = callID; }

    [[nodiscard]] API &api() { return m_api; }
    [[nodiscard]] Settings &settings() { return m_settings; }

    // Start-up.
    // Takes a signed-in panel reply: company, extensions, first phase, usage.
    void applySession(const QJsonObject &reply);

    // Sign-in, extension choice and sign-out.
    // Finds the company by the exchange's phone number; throws on failure.
    QCoro::Task<> lookup(QString phone);
    // Signs the user in; throws on failure.
    QCoro::Task<> login(QString userID, QString password);
    // Starts receiving calls on an extension; reports through phase and message.
    QCoro::Task<> start(QString extensionID);
    QCoro::Task<> sendKeepalive();
    // Stops receiving; with logout also signs out of the panel.
    QCoro::Task<> stop(bool logout);

    // The sign-in's way back from the password to the company number.
    Q_INVOKABLE void backToLogin();
    // The message line: a failure the view ran into, or nothing.
    Q_INVOKABLE void showMessage(const QString &text) { setMessage(text); }
    Q_INVOKABLE void clearMessage() { setMessage(QString()); }
    // The SMS sheet's choice of sender title.
    Q_INVOKABLE void selectSender(const QString &sender) { setSelectedSender(sender); }
    // For the view: start and stop report through phase and message.
    Q_INVOKABLE void startExtension(const QString &extensionID);
    Q_INVOKABLE void stopReceiving(bool logout);

    // Every report of an agent, from the receiving one (outgoing false) or the
    // one placing an outgoing call.
    void handleSIPEvent(const QString &name, const QString &detail, bool outgoing);

    // In-call controls for the view (synchronous, main thread).
    // For a quit: the call ends (one that rings is refused), the agents let
    // go of the exchange, and the panel hears the end; waits at most `bound`.
    void shutDown(std::chrono::milliseconds bound);
    // Whether an extension is active, so that calls reach this phone.
    [[nodiscard]] bool receivingCalls() const { return m_incoming != nullptr; }

    Q_INVOKABLE void answer();
    Q_INVOKABLE void hangUp();
    Q_INVOKABLE void toggleMute();
    Q_INVOKABLE void toggleHold();
    Q_INVOKABLE void toggleSpeaker();
    // The keypad: the characters as touch tones to the outgoing agent, else
    // the receiving agent, else nowhere.
    Q_INVOKABLE void sendDTMF(const QString &digits);

    // Outgoing calls. dial throws PhoneError (or the panel client's error).
    QCoro::Task<> dial(QString number);

    // Ringing runs from the call interface's acceptance of an incoming call
    // (while it still rings) to the first of connecting, active, any end,
    // answer, stop.
    void startRinging();
    void stopRinging();
    // The ringtone plays.
    [[nodiscard]] bool ringing() const { return m_ringer.playing(); }
    [[nodiscard]] const Ringing &ringer() const { return m_ringer; }

    // The current call's bookkeeping.
    [[nodiscard]] const QString &reference() const { return m_reference; }
    [[nodiscard]] const QString &direction() const { return m_direction; }
    [[nodiscard]] bool answerRequested() const { return m_answerRequested; }
    [[nodiscard]] bool macNativeOutgoing() const { return m_macNativeOutgoing; }

    // The desktop call interface's actions.
    void providerDidReset() override;
    bool performAnswerCall(const QUuid &call) override;
    bool performEndCall(const QUuid &call) override;
    bool performStartCall(const QUuid &call) override;
    bool performSetHeldCall(const QUuid &call, bool onHold) override;
    bool performSetMutedCall(const QUuid &call, bool muted) override;
    bool performPlayDTMFCall(const QUuid &call, const QString &digits) override;
    void didActivateAudioSession() override;

    [[nodiscard]] const QString &extensionID() const { return m_extensionID; }
    [[nodiscard]] SIP *incomingAgent() const { return m_incoming.get(); }
    [[nodiscard]] SIP *outgoingAgent() const { return m_outgoing.get(); }
    [[nodiscard]] bool keepaliveRunning() const { return m_timer.isActive(); }
    // The call-state poll of a pushed call's wake-up.
    [[nodiscard]] const QTimer &wakeTimer() const { return m_wakeTimer; }
    [[nodiscard]] bool activityHeld() const { return m_macActivity != nullptr; }

    // Coming to the foreground: usage refreshed when signed in to a company,
    // then receiving started again when it should run but its agent is not
    // registered.
    QCoro::Task<> resumeOnActive();

    // Appends a time-stamped stage to "macPushTrace", keeping the newest 30.
    void recordPushTrace(const QString &stage);

    // The desktop's push service.
    void pushRegistryDidUpdateCredentials(const QByteArray &token) override;
    void pushRegistryDidInvalidateToken() override;
    void pushRegistryDidReceiveIncomingPush(const QVariantMap &payload, PushRegistryDelegate::Completion done) override;

    // The push token as lower-case hex; empty while there is none.
    [[nodiscard]] const QString &pushToken() const { return m_pushToken; }
    // The call a push announced, as the push wrote it, while its wake-up is pending.
    [[nodiscard]] const QString &wakeUUID() const { return m_wakeUUID; }

    // Package usage and SMS.
    // Never throws: a failed load leaves an empty usage record.
    QCoro::Task<> loadUsage();
    Q_INVOKABLE bool usageEnabled(const QString &key) const;
    Q_INVOKABLE QString usageReason(const QString &key) const;
    Q_INVOKABLE QString usageValue(const QString &key) const;
    // Throw PhoneError (or the panel client's error).
    QCoro::Task<> loadSMSMetadata();
    QCoro::Task<> sendSMS(QString recipient, QString text);

    // For the view: the usage refresh button.
    Q_INVOKABLE void refreshUsage();

    // Every panel call goes through here: take the lock, send with the
    // expired-token retry allowed, give the lock back before the reply (or
    // the error) is used.
    QCoro::Task<QJsonObject> panel(QString action, API::Parameters parameters, QString endpoint);

signals:
    void phaseChanged();
    void messageChanged();
    void companyChanged();
    void usersChanged();
    void extensionsChanged();
    void callerChanged();
    void customerChanged();
    void traceChanged();
    void extensionLabelChanged();
    void usageChanged();
    void sendersChanged();
    void selectedSenderChanged();
    void mutedChanged();
    void heldChanged();
    void answeredAtChanged();
    void speakerChanged();
    void callQualityChanged();
    void companyIDChanged();

private:
    QCoro::Task<> restoreSession();
    // What start-up does once the session is applied: the pending-call check
    // and the automatic start of the stored extension belong here.
    QCoro::Task<> continueStartup();

    // Push registration with the panel.
    void setupPushRegistry(PushRegistry *registry);
    QCoro::Task<> registerPush();
    QCoro::Task<> unregisterPush();

    // A pushed call: shown at once, then the telephony woken up for its INVITE.
    // done (may be empty) runs once the call interface has answered the report.
    void handleIncomingPush(const QVariantMap &payload, PushRegistryDelegate::Completion done);
    // A call taken over from the panel's pending-call record.
    void handlePushedCall(const QVariantMap &payload);
    void reportPushResult(const QString &error, const QUuid &call);
    QCoro::Task<> startWake(QVariantMap payload);
    QCoro::Task<> acknowledgeWakeReady();
    void startWakeTimer();
    QCoro::Task<> pollWakeState();
    // Drops the pushed call: the interface hears it ended, the agent refuses it.
    void resetPushedCall();
    // A call waiting for this installation since before the start; true when taken over.
    QCoro::Task<bool> checkPendingCall();

    // Sleep and network changes: the receiving agent lets its connection go
    // before sleep and makes a new one when the old path is gone.
    void setupSystemEvents();
    void goingToSleep();
    void wokeUp();
    void networkChanged(bool up);
    // Whether an extension is active, so that sleep waits for its unregistration.
    void holdSleepWhileActive();

    [[nodiscard]] std::unique_ptr<SIP> makeAgent(const QJsonObject &credentials, bool outgoing);
    // Closes an agent and lets it go once the current event has unwound.
    static void retire(std::unique_ptr<SIP> agent);
    void recordSIPEvent(const QString &name);
    void beginCall(const QString &name, const QString &detail, bool outgoing);
    void endCall(const QString &name, bool outgoing);
    // Whether a dial still owns the phone after waiting for the panel.
    [[nodiscard]] bool stillPreparing() const;
    // Takes the outgoing agent out at once and closes it on a later turn.
    void dropOutgoing();
    // A dial whose agent never got its INVITE out.
    void dialNotSetUp();
    // Whether a push's caller may be the caller of the call ringing now.
    static bool sameCaller(const QString &pushed, const QString &ringing);
    // A caller turned away as busy: the desktop shows a missed call.
    // A caller turned away as busy: a missed call on the desktop and in the
    // history, once for the push and the INVITE of one call; `done` runs
    // once the desktop has it. A push's call keeps the push's identifier.
    void reportMissedCall(const QString &caller, std::function<void()> done = {}, QUuid call = {});
    // The user refused a pushed call whose INVITE has not come yet.
    void refusePushedCall();
    // Whether a ringing INVITE was the refused pushed call's; refuses it then.
    bool refuseIfRefusedBefore(const QString &name, const QString &detail);

    // Call events, the customer lookup and the call interface's announcement.
    void reportCallEvent(const QString &event);
    QCoro::Task<> lookupCustomer(QString number);
    void reportIncomingCall(const QString &caller);
    // Ends the current call here, whatever the agents report after.
    void finishCall();
    // Hangs up the call an agent holds. An idle agent is left alone: it
    // would report an end of its own, under whichever call came before.
    void hangUpAgentCall();
    // Clears what belongs to one call once it ended.
    void resetCallState();

    // The history's record of the call shown (PhoneHistory.cpp).
    void openHistory();
    void beginCallRecord(CallRecord::Direction direction, const QString &number);
    void noteCallAnswered();
    // The first reason given wins; without one the record ends answered,
    // missed or not answered.
    void setCallEnding(CallRecord::Ending ending);
    void closeCallRecord();
    // A call that starts to ring or is placed learns whether the chosen
    // devices are there; the message line says when the default stands in.
    void checkCallDevices();
    void nameCallRecord(const QString &number, const QString &customer);
    // The agent the in-call controls talk to: the outgoing one, else the
    // receiving one; none without either.
    [[nodiscard]] SIP *callAgent() const;

    API &m_api;
    Settings &m_settings;
    std::unique_ptr<Permissions> m_ownPermissions;
    std::unique_ptr<Activity> m_ownActivity;
    Permissions &m_permissions;
    Activity &m_activity;
    CallProvider *m_callProvider;
    PhoneDependencies::AgentFactory m_makeAgent;
    std::function<bool()> m_isForeground;

    Phase m_phase = Phase::Loading;
    QString m_message;
    QString m_company;
    QVariantList m_users;
    QVariantList m_extensions;
    QString m_caller;
    QString m_customer;
    QString m_trace;
    QString m_extensionLabel;
    QString m_extensionNumber;
    QVariantMap m_usage;
    QStringList m_senders;
    QString m_selectedSender;
    bool m_muted = false;
    bool m_held = false;
    bool m_speaker = false;
    QString m_callQuality;
    QDateTime m_answeredAt;

    QUuid m_callID;
    QString m_reference;
    QString m_direction = QStringLiteral("incoming");
    Ringing m_ringer; // the ringtone, its stop timer and the tray's attention

    std::unique_ptr<ActivityToken> m_macActivity;
    bool m_macNativeOutgoing = false;
    bool m_starting = false;
    // A stop abandons every start that has not finished: each start keeps the
    // generation it began in and gives up once a stop has moved it on.
    quint64 m_startGeneration = 0;
    int m_stopsRunning = 0;
    bool m_keepaliveInFlight = false;
    bool m_answerRequested = false;
    QString m_extensionID;
    std::unique_ptr<SIP> m_incoming;
    std::unique_ptr<SIP> m_outgoing;
    QTimer m_timer;     // panel keepalive while an extension is active
    PushRegistry *m_pushRegistry = nullptr;
    QString m_pushToken;
    QString m_wakeUUID;
    QTimer m_wakeTimer; // "voip_state" poll while a pushed call wakes up
    QTimer m_dialSetup; // a dial's registration and INVITE must be under way by then
    QTimer m_pushRefusal; // while it runs, the next INVITE is the refused pushed call's
    QElapsedTimer m_lastMissed; // since the last caller turned away was shown
    QString m_lastMissedCaller;
    QPointer<SystemEvents> m_systemEvents;
    std::chrono::milliseconds m_connectionCheck;
    std::chrono::milliseconds m_sleepUnregister;
    CallHistory m_history;
    AudioDeviceChoice m_audioDevices{m_settings};
    bool m_ringDevicesChecked = false; // this call's
    bool m_callDevicesChecked = false;
    QString m_historyFolder;
    std::optional<CallRecord> m_record; // the call shown, until it is written
    std::optional<CallRecord::Ending> m_recordEnding;
    QElapsedTimer m_talk; // since the call shown was answered
};

} // namespace kavira
