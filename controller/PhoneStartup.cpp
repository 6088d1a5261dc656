/*
 * Restores a signed-in session at launch and turns a session reply into phone state.
 * restoreSession() asks the panel and falls back to the Login phase on an error or an
 * unauthenticated reply; otherwise it runs applySession() and then continueStartup(), which starts
 * the last extension unless a pending call takes over. login() uses applySession() as well.
 */
#include "controller/Phone.h"

#include "panel/PhoneError.h"
#include "platform/Settings.h"

#include <QJsonArray>
#include <QPointer>

#include <algorithm>

namespace kavira {

QCoro::Task<> Phone::restoreSession()
{
    QPointer<Phone> self(this);
    QJsonObject reply;
    try {
        reply = co_await panel(QStringLiteral("session"), {}, API::sessionEndpoint);
    } catch (const PhoneError &error) {
        if (self) {
            setPhase(Phase::Login);
            setMessage(error.message());
        }
        co_return;
    } catch (const std::exception &error) {
        if (self) {
            setPhase(Phase::Login);
            setMessage(QString::fromUtf8(error.what()));
        }
        co_return;
    }
    if (!self)
        co_return;
    // Only a JSON true counts; a 1 or the string "true" leads to Login.
    if (reply.isEmpty() || reply.value(QLatin1String("authenticated")) != QJsonValue(true)) {
        setPhase(Phase::Login);
        co_return;
    }
    applySession(reply);
    try {
        co_await continueStartup();
    } catch (const std::exception &) {
        // Those steps report through phase and message themselves.
    }
}

QCoro::Task<> Phone::continueStartup()
{
    QPointer<Phone> self(this);
    const bool takenOver = co_await checkPendingCall();
    if (!self || takenOver)
        co_return;
    // The user was receiving calls at the last run: take the extension again.
    const std::optional<QString> extension = m_settings.string(QStringLiteral("extension"));
    if (m_settings.boolean(QStringLiteral("ready")) && extension)
        co_await start(*extension);
}

void Phone::applySession(const QJsonObject &reply)
{
    setCompany(m_api.companyName());
    openHistory();

    QVariantList extensions;
    const QJsonValue listed = reply.value(QLatin1String("extensions"));
    if (listed.isArray()) {
        const QJsonArray array = listed.toArray();
        const bool allRecords = std::all_of(array.begin(), array.end(), [](const QJsonValue &v) { return v.isObject(); });
        // All or nothing: a single entry that is not an object leaves the extension list empty.
        if (allRecords)
            for (const QJsonValue &value : array)
                extensions.append(value.toObject().toVariantMap());
    }
    setExtensions(extensions);

    // A call that arrived before the session was applied keeps its Ringing phase.
    setPhase(m_callID.isNull() ? Phase::Select : Phase::Ringing);
    // Not awaited, so the phase is set without waiting for the figures; they arrive later through
    // setUsage().
    loadUsage();
}

} // namespace kavira
