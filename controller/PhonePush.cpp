#include "controller/FailureText.h"
#include "controller/Phone.h"

#include "platform/Settings.h"

#include <QPointer>

namespace kavira {

namespace {

const QString kUnknownCaller = QStringLiteral("Bilinmeyen");

bool isText(const QVariant &value)
{
    return value.metaType().id() == QMetaType::QString;
}

// A call UUID in its standard text form; the nil UUID names no call.
QUuid callUUID(const QVariant &value)
{
    if (!isText(value))
        return {};
    const QString text = value.toString();
    if (text.size() != 36)
        return {};
    return QUuid::fromString(text);
}

// The stored extension when a push or pending record names it as text.
std::optional<QString> storedExtensionNamedBy(const Settings &settings, const QVariant &extensionID)
{
    const std::optional<QString> extension = settings.string(QStringLiteral("extension"));
    if (!extension || !isText(extensionID) || extensionID.toString() != *extension)
        return std::nullopt;
    return extension;
}

} // namespace

void Phone::setupPushRegistry(PushRegistry *registry)
{
    if (!registry)
        return;
    recordPushTrace(QStringLiteral("registry_setup"));
    m_pushRegistry = registry;
    m_pushRegistry->setDelegate(this);
    m_pushRegistry->requestCallPushes();
}

void Phone::pushRegistryDidUpdateCredentials(const QByteArray &token)
{
    // The desktop has one kind of push, so every token is a call-push token.
    recordPushTrace(QStringLiteral("token_updated"));
    m_pushToken = QString::fromLatin1(token.toHex());
    registerPush();
}

void Phone::pushRegistryDidInvalidateToken()
{
    m_pushToken.clear();
    unregisterPush();
}

QCoro::Task<> Phone::registerPush()
{
    if (m_pushToken.isEmpty() || m_extensionID.isEmpty() || !m_settings.boolean(QStringLiteral("ready")))
        co_return;
    QPointer<Phone> self(this);
    API::Parameters parameters{
        {QStringLiteral("extension_id"), m_extensionID},
        {QStringLiteral("client_token"), m_api.clientToken()},
        {QStringLiteral("device_token"), m_pushToken},
        {QStringLiteral("environment"), QStringLiteral("production")},
    };
    try {
        co_await panel(QStringLiteral("voip_register"), std::move(parameters), API::sessionEndpoint);
    } catch (const std::exception &error) {
        if (self)
            setMessage(QStringLiteral("Çağrı bildirimi kaydedilemedi: ") + failureMessage(error));
    }
}

QCoro::Task<> Phone::unregisterPush()
{
    try {
        API::Parameters parameters{{QStringLiteral("client_token"), m_api.clientToken()}};
        co_await panel(QStringLiteral("voip_unregister"), std::move(parameters), API::sessionEndpoint);
    } catch (const std::exception &) {
    }
}

void Phone::pushRegistryDidReceiveIncomingPush(const QVariantMap &payload, PushRegistryDelegate::Completion done)
{
    recordPushTrace(QStringLiteral("received_modern"));
    handleIncomingPush(payload, std::move(done));
}

void Phone::handlePushedCall(const QVariantMap &payload)
{
    handleIncomingPush(payload, {});
}

void Phone::handleIncomingPush(const QVariantMap &payload, PushRegistryDelegate::Completion done)
{
    // Runs to its end without waiting: the call is shown before any other
    // work sees the phone.
    const auto complete = [](const PushRegistryDelegate::Completion &completion) {
        if (completion)
            completion();
    };
    qCInfo(lcPush, "Kavira VoIP received");

    const QVariant uuidValue = payload.value(QStringLiteral("call_uuid"));
    const QUuid call = callUUID(uuidValue);
    if (call.isNull()) {
        recordPushTrace(QStringLiteral("invalid_payload"));
        complete(done);
        return;
    }
    recordPushTrace(QStringLiteral("payload_parsed"));

    if (m_callID == call) {
        complete(done);
        return;
    }

    const QVariant callerValue = payload.value(QStringLiteral("caller"));
    const QString caller = isText(callerValue) ? callerValue.toString() : kUnknownCaller;
    QPointer<Phone> self(this);

    const bool busy = m_phase == Phase::Active || m_phase == Phase::Connecting
        || m_phase == Phase::Dialing;
    if (!m_callID.isNull() && busy) {
        // The interface shows the second call for a moment and hears at once
        // that it went unanswered; the call in progress is left alone.
        reportMissedCall(caller, std::move(done), call);
        return;
    }

    // Pushes and INVITEs travel apart: the push of the call that already
    // rings over SIP takes that call over rather than refusing it.
    const bool ringingOverSIP = m_phase == Phase::Ringing && m_wakeUUID.isEmpty() && m_incoming
        && m_incoming->hasInvite() && !m_incoming->hasPeer();
    if (ringingOverSIP) {
        if (!sameCaller(caller, m_caller)) {
            reportMissedCall(caller);
            complete(done);
            return;
        }
        recordPushTrace(QStringLiteral("call_taken_over"));
        m_wakeUUID = uuidValue.toString();
        complete(done);
        // The INVITE is here: the panel may stop waiting for us.
        acknowledgeWakeReady();
        return;
    }

    if (!m_callID.isNull())
        resetPushedCall();

    m_callID = call;
    m_wakeUUID = uuidValue.toString();
    setCaller(caller);
    setCustomer(QStringLiteral("Gelen çağrı"));
    setTrace(QString());
    setPhase(Phase::Ringing);
    m_direction = QStringLiteral("incoming");
    beginCallRecord(CallRecord::Direction::Incoming, caller);

    const auto reported = [self, call, done](const QString &error) {
        qCInfo(lcPush, "Kavira CallKit report result %s", qUtf8Printable(error.isEmpty() ? QStringLiteral("ok") : error));
        if (done)
            done();
        if (self)
            QMetaObject::invokeMethod(
                self.data(), [self, error, call] { if (self) self->reportPushResult(error, call); },
                Qt::QueuedConnection);
    };
    if (m_callProvider)
        m_callProvider->reportNewIncomingCall(call, caller, reported);
    else
        reported({}); // nothing to show it: it only rings

    startWake(payload);
}

bool Phone::sameCaller(const QString &pushed, const QString &ringing)
{
    // A push may name the caller rather than give the number: only two
    // numbers that differ tell two calls apart.
    const auto digits = [](const QString &text) {
        QString only;
        for (const QChar c : text)
            if (c.isDigit())
                only.append(c);
        return only;
    };
    const QString a = digits(pushed);
    const QString b = digits(ringing);
    if (a.size() < 3 || b.size() < 3)
        return true;
    // The national and international forms of one number share their end.
    const qsizetype tail = std::min<qsizetype>({a.size(), b.size(), 10});
    return a.right(tail) == b.right(tail);
}

void Phone::reportPushResult(const QString &error, const QUuid &call)
{
    recordPushTrace(error.isEmpty() ? QStringLiteral("call_reported") : QStringLiteral("call_report_failed"));
    if (!error.isEmpty())
        setMessage(QStringLiteral("Çağrı ekranı: ") + error);
    // Rings even when the desktop refused to show it: the window still
    // answers the call, and a silent one would be missed.
    if (m_callID == call && m_phase == Phase::Ringing)
        startRinging();
}

QCoro::Task<> Phone::startWake(QVariantMap payload)
{
    QPointer<Phone> self(this);
    // The pushed call this wake-up is for; once another push or an end has
    // replaced it, what is left of this wake-up belongs to no call.
    const QString wake = m_wakeUUID;
    const auto superseded = [&self, &wake] { return !self || self->m_wakeUUID != wake; };

    QJsonObject reply;
    try {
        reply = co_await panel(QStringLiteral("session"), {}, API::sessionEndpoint);
    } catch (const std::exception &error) {
        if (superseded())
            co_return;
        recordPushTrace(QStringLiteral("wake_failed"));
        setMessage(failureMessage(error));
        resetPushedCall();
        co_return;
    }
    if (superseded())
        co_return;

    const bool authenticated = reply.value(QLatin1String("authenticated")) == QJsonValue(true);
    recordPushTrace(authenticated ? QStringLiteral("session_ok") : QStringLiteral("session_missing"));
    qCInfo(lcPush, "Kavira wake authenticated %d", authenticated ? 1 : 0);

    const std::optional<QString> extension =
        storedExtensionNamedBy(m_settings, payload.value(QStringLiteral("extension_id")));
    if (!authenticated || !m_settings.boolean(QStringLiteral("ready")) || !extension) {
        resetPushedCall();
        co_return;
    }
    recordPushTrace(QStringLiteral("extension_valid"));
    setCompany(m_api.companyName());

    // A registration flag says nothing of a path that died since: the
    // connection is proved, and its agent's "ready" acknowledges.
    if (m_incoming && m_incoming->isRegistered())
        m_incoming->verifyConnection(int(m_connectionCheck.count()));
    else
        co_await start(*extension);
    if (superseded())
        co_return;
    // A start that failed went back to choosing the extension, with its
    // message: no INVITE can come, so the call must not ring on.
    if (m_phase == Phase::Select) {
        recordPushTrace(QStringLiteral("start_failed"));
        resetPushedCall();
        setPhase(Phase::Select);
        co_return;
    }
    startWakeTimer();
}

QCoro::Task<> Phone::acknowledgeWakeReady()
{
    qCInfo(lcPush, "Kavira wake ready");
    if (m_wakeUUID.isEmpty())
        co_return;
    QPointer<Phone> self(this);
    API::Parameters parameters{
        {QStringLiteral("client_token"), m_api.clientToken()},
        {QStringLiteral("call_uuid"), m_wakeUUID},
    };
    try {
        co_await panel(QStringLiteral("voip_ready"), std::move(parameters), API::sessionEndpoint);
    } catch (const std::exception &error) {
        if (self) {
            recordPushTrace(QStringLiteral("ready_ack_failed"));
            setMessage(QStringLiteral("Çağrı bağlantısı onaylanamadı: ") + failureMessage(error));
        }
        co_return;
    }
    if (self)
        recordPushTrace(QStringLiteral("ready_acknowledged"));
}

void Phone::startWakeTimer()
{
    m_wakeTimer.start(); // the first poll one interval from now
}

QCoro::Task<> Phone::pollWakeState()
{
    if (m_wakeUUID.isEmpty())
        co_return;
    QPointer<Phone> self(this);
    const QString wake = m_wakeUUID;
    QJsonObject reply;
    try {
        API::Parameters parameters{
            {QStringLiteral("client_token"), m_api.clientToken()},
            {QStringLiteral("call_uuid"), wake},
        };
        reply = co_await panel(QStringLiteral("voip_state"), std::move(parameters), API::sessionEndpoint);
    } catch (const std::exception &) {
        co_return; // the next tick asks again
    }
    // A late answer about a call that is no longer the pushed one changes nothing.
    if (!self || m_wakeUUID != wake)
        co_return;
    if (reply.value(QLatin1String("status")) == QJsonValue(QStringLiteral("ended"))
        && m_phase != Phase::Active)
        resetPushedCall();
}

void Phone::resetPushedCall()
{
    closeCallRecord();
    stopRinging();
    m_wakeTimer.stop();
    m_wakeUUID.clear();
    m_answerRequested = false;
    if (!m_callID.isNull() && m_callProvider)
        m_callProvider->reportCallEnded(m_callID, CallProvider::EndedReason::RemoteEnded);
    m_callID = QUuid();
    // Only a call the agent holds is hung up: an idle agent would report an
    // end of its own, for whichever call came before.
    if (m_incoming && (m_incoming->hasPeer() || m_incoming->hasInvite()))
        m_incoming->hangUp();
    // Without an agent no call can come: the phone goes back to the screen
    // that gets one going.
    if (m_incoming)
        setPhase(Phase::Ready);
    else
        setPhase(m_api.companyID() > 0 ? Phase::Select : Phase::Login);
}

QCoro::Task<bool> Phone::checkPendingCall()
{
    if (!m_callID.isNull() || !m_settings.boolean(QStringLiteral("ready")))
        co_return false;
    QPointer<Phone> self(this);
    QJsonObject reply;
    try {
        API::Parameters parameters{{QStringLiteral("client_token"), m_api.clientToken()}};
        reply = co_await panel(QStringLiteral("voip_pending"), std::move(parameters), API::sessionEndpoint);
    } catch (const std::exception &) {
        if (self)
            recordPushTrace(QStringLiteral("pending_check_failed"));
        co_return false;
    }
    if (!self)
        co_return false;
    // A push came while the panel answered: its wake-up has the call.
    if (!m_callID.isNull())
        co_return true;

    const QJsonValue pendingValue = reply.value(QLatin1String("pending"));
    if (!pendingValue.isObject())
        co_return false;
    const QVariantMap pending = pendingValue.toObject().toVariantMap();
    if (callUUID(pending.value(QStringLiteral("call_uuid"))).isNull()
        || !storedExtensionNamedBy(m_settings, pending.value(QStringLiteral("extension_id"))))
        co_return false;

    recordPushTrace(QStringLiteral("pending_call_recovered"));
    handlePushedCall(pending);
    co_return true;
}

} // namespace kavira
