/*
 * Shows incoming calls as desktop notifications over D-Bus and passes the user's choices to the
 * delegate. A reported call gets an entry in m_calls, then a capability query, then a Notify call
 * whose reply brings the number that later signals are matched against. Until that reply arrives
 * the notification cannot be closed or replaced, so flags on the entry record what the reply
 * handler must do. Requests run their delegate action later, from the event loop. Replies look
 * their entry up again by call id, because it may have gone in the meantime.
 */
#include "platform/NotificationCallProvider.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QPointer>
#include <QTimer>

namespace kavira {

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
const QString answerKey = QStringLiteral("answer");
const QString declineKey = QStringLiteral("decline");
const QString unknownCall = QStringLiteral("Çağrı bulunamadı.");

QDBusMessage method(const QString &name) { return QDBusMessage::createMethodCall(service, path, interface, name); }

// The notification specification wants the urgency as a D-Bus byte; a plain int would be sent as a
// 32-bit integer.
QVariant byte(uchar value) { return QVariant::fromValue(value); }

// Every notification of ours names the application and its desktop entry.
QDBusMessage notify(uint replaces, const QString &summary, const QString &body, const QStringList &actions,
                    QVariantMap hints, int timeoutMs)
{
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral(KAVIRA_APP_ID));
    QDBusMessage message = method(QStringLiteral("Notify"));
    // The order and types of these arguments are the signature of Notify. A replaces value of 0
    // asks for a new notification.
    message << QStringLiteral("Kavira") << replaces << QStringLiteral(KAVIRA_APP_ID) << summary << body << actions
            << hints << timeoutMs;
    return message;
}

} // namespace

NotificationCallProvider::NotificationCallProvider(QDBusConnection bus, QObject *parent)
    : QObject(parent),
      m_bus(std::move(bus)),
      m_watcher(new QDBusServiceWatcher(service, m_bus, QDBusServiceWatcher::WatchForUnregistration, this))
{
    // Signals are taken only from the owner of the service name.
    m_bus.connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                  SLOT(onNotificationClosed(uint, uint)));
    // The server may exit or be restarted during a call, which makes the stored numbers worthless.
    connect(m_watcher, &QDBusServiceWatcher::serviceUnregistered, this, &NotificationCallProvider::onServerGone);
}

NotificationCallProvider::~NotificationCallProvider() = default;

// Gives the sentence a completion receives when a D-Bus call fails; unlisted errors show their
// D-Bus name.
QString NotificationCallProvider::failureText(const QDBusError &error)
{
    switch (error.type()) {
    case QDBusError::ServiceUnknown:
        return QStringLiteral("Bildirim hizmeti çalışmıyor.");
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
        return QStringLiteral("Bildirim hizmeti yanıt vermedi.");
    case QDBusError::Disconnected:
    case QDBusError::NoServer:
        return QStringLiteral("Oturum veri yoluna bağlanılamadı.");
    default:
        // Qt has no enum value for this error, so it is recognised by name.
        if (error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
            return QStringLiteral("Bildirim hizmeti çalışmıyor.");
        return QStringLiteral("Bildirim gösterilemedi (%1).").arg(error.name());
    }
}

// Ended entries may linger until a Notify reply arrives; this treats them as gone. The pointer
// must not be kept across a return to the event loop, where the entry can be erased.
NotificationCallProvider::Call *NotificationCallProvider::find(const QUuid &call)
{
    const auto it = m_calls.find(call);
    return it == m_calls.end() || it->second.ended ? nullptr : &it->second;
}

// Unlike find(), this also sees ended entries. 0 means that no notification is known.
uint NotificationCallProvider::notificationFor(const QUuid &call) const
{
    const auto it = m_calls.find(call);
    return it == m_calls.end() ? 0 : it->second.notification;
}

void NotificationCallProvider::reportNewIncomingCall(const QUuid &call, const QString &number, Completion done)
{
    Call &entry = m_calls[call];
    // Reporting a known id again starts from a blank entry.
    entry = Call{};
    entry.number = number;
    entry.name = number;
    // The server's capabilities first: without action support the
    // notification only tells, and the window answers.
    QDBusPendingCall pending = m_bus.asyncCall(method(QStringLiteral("GetCapabilities")), m_timeoutMs);
    auto *watcher = new QDBusPendingCallWatcher(pending, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, call, done](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<QStringList> reply = *w;
        Call *entry = find(call);
        // On failure the entry stays, so the call can still be answered or ended through the
        // request methods.
        if (reply.isError()) {
            done(failureText(reply.error()));
            return;
        }
        // The report itself did not fail, so the completion gets an empty error and nothing is
        // shown.
        if (!entry) { // ended meanwhile
            done({});
            return;
        }
        entry->actions = reply.value().contains(QStringLiteral("actions"));
        entry->markup = reply.value().contains(QStringLiteral("body-markup"));
        show(call, done);
    });
}

// Sends the first notification and its later refreshes alike. The entry must exist, since at()
// throws otherwise; done may be empty, as it is for refreshes.
void NotificationCallProvider::show(const QUuid &call, Completion done)
{
    Call &entry = m_calls.at(call);
    QString body = entry.details.isEmpty() ? QStringLiteral("Gelen çağrı") : entry.details;
    // Only a server that parses markup needs escaping; another would show "&amp;" literally.
    if (entry.markup)
        body = body.toHtmlEscaped();
    QStringList actions;
    // The list alternates between the key sent back in ActionInvoked and the label on the button.
    if (entry.actions)
        actions = {answerKey, QStringLiteral("Cevapla"), declineKey, QStringLiteral("Reddet")};
    const QVariantMap hints{
        {QStringLiteral("urgency"), byte(2)},
        {QStringLiteral("category"), QStringLiteral("call.incoming")},
        {QStringLiteral("resident"), false},
        // The application rings itself.
        {QStringLiteral("suppress-sound"), true},
    };
    // Passing the current number makes a refresh replace the notification in place, while 0 opens
    // a new one. The final 0 means it does not expire by itself.
    const QDBusMessage message = notify(entry.notification, entry.name, body, actions, hints, 0);
    entry.notifying = true;
    // This message carries the newest name and details; only an update arriving after it makes the
    // entry stale again.
    entry.stale = false;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(message, m_timeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, call, done](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<uint> reply = *w;
        // Searches the map directly because find() would hide an ended entry, which has to be
        // closed and erased here.
        const auto it = m_calls.find(call);
        if (it == m_calls.end()) {
            if (done)
                done({});
            return;
        }
        Call &entry = it->second;
        entry.notifying = false;
        if (reply.isError()) {
            if (done)
                done(failureText(reply.error()));
            // No notification came of it, so an ended call has nothing left to wait for.
            if (entry.ended)
                m_calls.erase(it);
            return;
        }
        entry.notification = reply.value();
        if (entry.ended || entry.taken) {
            // The call ended or was taken while the server was answering.
            closeNotification(entry);
            if (entry.ended)
                m_calls.erase(it);
        } else if (entry.stale) {
            // The name or details changed while the server was answering. If the reply was 7, this
            // sends the new text as a replacement for 7. The empty completion keeps done from
            // being called twice.
            show(call, {});
        }
        if (done)
            done({});
    });
}

// Updates to unknown or ended calls are ignored. The details are fetched again through m_details
// when it is set.
void NotificationCallProvider::reportCallUpdated(const QUuid &call, const QString &callerName)
{
    Call *entry = find(call);
    if (!entry)
        return;
    entry->name = callerName;
    if (m_details)
        entry->details = m_details();
    // While a Notify is pending its number is unknown, and a second one would open a second
    // notification. Several updates in that time lead to one refresh with the latest text.
    if (entry->notifying)
        entry->stale = true;
    else if (entry->notification != 0) // a dismissed notification stays dismissed
        show(call, {});
}

void NotificationCallProvider::closeNotification(Call &entry)
{
    if (entry.notification == 0)
        return;
    QDBusMessage message = method(QStringLiteral("CloseNotification"));
    message << entry.notification;
    // Cleared before the call goes out, so a second close does nothing and the server's
    // NotificationClosed for this number finds no match.
    entry.notification = 0;
    m_bus.asyncCall(message, m_timeoutMs); // a server that is gone has closed it anyway
}

void NotificationCallProvider::showMissed(const Call &entry)
{
    // Until a caller name is reported the name equals the number, and joining them would print the
    // number twice.
    QString body = entry.name == entry.number ? entry.number : entry.name + QStringLiteral(" · ") + entry.number;
    if (entry.markup)
        body = body.toHtmlEscaped();
    const QVariantMap hints{
        {QStringLiteral("urgency"), byte(1)},
        {QStringLiteral("category"), QStringLiteral("call.unanswered")},
    };
    // A separate notification without buttons; -1 leaves its lifetime to the server. The reply is
    // not looked at.
    m_bus.asyncCall(notify(0, QStringLiteral("Cevapsız çağrı"), body, {}, hints, -1), m_timeoutMs);
}

// Ends a call once; repeated or unknown reports are ignored.
void NotificationCallProvider::reportCallEnded(const QUuid &call, EndedReason reason)
{
    const auto it = m_calls.find(call);
    if (it == m_calls.end() || it->second.ended)
        return;
    Call &entry = it->second;
    entry.ended = true;
    // A call that was neither taken here nor answered by a colleague counts as missed, whether the
    // caller gave up, it went unanswered or it failed.
    if (!entry.taken && reason != EndedReason::AnsweredElsewhere)
        showMissed(entry);
    // The notification has no number yet, so it cannot be closed now. The entry stays, marked
    // ended, and show()'s reply handler closes and erases it.
    if (entry.notifying)
        return; // the reply closes it and lets the call go
    closeNotification(entry);
    m_calls.erase(it);
}

void NotificationCallProvider::reportOutgoingCallConnected(const QUuid &call)
{
    // Keeps the end of this call from being shown as missed; an id without an entry is ignored.
    if (Call *entry = find(call))
        entry->taken = true;
}

// Runs a request's action and then its completion, which gets an empty text on success and failure
// otherwise. With this as the timer's context, neither runs once the provider is destroyed.
void NotificationCallProvider::perform(Completion done, std::function<bool()> action, QString failure)
{
    // Like the system's own call interface, the action runs after the request
    // returns, and its completion after the action.
    QTimer::singleShot(0, this, [this, done = std::move(done), action = std::move(action), failure] {
        // The delegate may be cleared between the request and this moment. Testing it here is what
        // lets the actions below use m_delegate unchecked.
        const bool fulfilled = m_delegate && action();
        if (done)
            done(fulfilled ? QString() : failure);
    });
}

void NotificationCallProvider::requestAnswer(const QUuid &call, Completion done)
{
    Call *entry = find(call);
    if (!entry) {
        // Even an unknown call is reported through perform(), so a completion does not run inside
        // the request itself.
        perform(std::move(done), [] { return false; }, unknownCall);
        return;
    }
    // Marked before the delegate acts, so a second button press is ignored and a Notify reply
    // still pending closes its notification.
    entry->taken = true;
    closeNotification(*entry);
    perform(std::move(done), [this, call] { return m_delegate->performAnswerCall(call); },
            QStringLiteral("Çağrı cevaplanamadı."));
}

void NotificationCallProvider::requestEnd(const QUuid &call, Completion done)
{
    Call *entry = find(call);
    if (!entry) {
        perform(std::move(done), [] { return false; }, unknownCall);
        return;
    }
    // A refused call is not a missed one, and its buttons go at once.
    entry->taken = true;
    closeNotification(*entry);
    perform(std::move(done),
            [this, call] {
                // If the delegate refuses, the entry is kept and a later report or request can
                // still end the call.
                if (!m_delegate->performEndCall(call))
                    return false;
                // The controller has let the call go: nothing more is reported.
                const auto it = m_calls.find(call);
                // The lookup comes after performEndCall() because the delegate may have reported
                // the end itself and so erased the entry.
                if (it != m_calls.end()) {
                    // With a Notify still pending, its reply handler needs the entry to close the
                    // notification, so the call is only marked ended.
                    if (it->second.notifying)
                        it->second.ended = true;
                    else
                        m_calls.erase(it);
                }
                return true;
            },
            QStringLiteral("Çağrı sonlandırılamadı."));
}

// Holding leaves the entry as it is; it is consulted only to refuse unknown or ended calls.
void NotificationCallProvider::requestSetHeld(const QUuid &call, bool onHold, Completion done)
{
    if (!find(call)) {
        perform(std::move(done), [] { return false; }, unknownCall);
        return;
    }
    perform(std::move(done), [this, call, onHold] { return m_delegate->performSetHeldCall(call, onHold); },
            QStringLiteral("Çağrı beklemeye alınamadı."));
}

void NotificationCallProvider::onActionInvoked(uint id, const QString &key)
{
    for (auto &[call, entry] : m_calls) {
        // The server announces actions of other applications' notifications too, so unknown
        // numbers are passed over. 0 stands for no notification, and a taken call has had its
        // answer.
        if (entry.notification != id || id == 0 || entry.ended || entry.taken)
            continue;
        const QUuid which = call;
        // Both buttons take the same path as requests from the window, without a completion.
        // Another key, such as "default" for a click on the body, does nothing.
        if (key == answerKey)
            requestAnswer(which, {});
        else if (key == declineKey)
            requestEnd(which, {});
        return;
    }
}

// The reason argument is not used. Clearing the number also stops reportCallUpdated() from opening
// the notification again.
void NotificationCallProvider::onNotificationClosed(uint id, uint)
{
    // Dismissed, expired or closed by us: the call itself goes on.
    for (auto &[call, entry] : m_calls)
        if (entry.notification == id)
            entry.notification = 0;
}

// With the numbers cleared, closeNotification() sends nothing for them, and a new server that
// starts numbering afresh cannot have its numbers mistaken for old ones.
void NotificationCallProvider::onServerGone()
{
    // Its notifications went with it; the calls stay answerable from the window.
    for (auto &[call, entry] : m_calls)
        entry.notification = 0;
}

} // namespace kavira
