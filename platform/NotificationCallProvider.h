#pragma once

#include "platform/CallProvider.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QObject>
#include <QUuid>

#include <functional>
#include <map>

class QDBusServiceWatcher;

namespace kavira {

// The desktop's call interface on the freedesktop notification service: a
// ringing call is a persistent critical notification with "Cevapla" and
// "Reddet"; the end closes it, and a call nobody took leaves a "Cevapsız
// çağrı" notification behind. The controller's answer, end and hold requests
// are performed on the delegate whether or not a notification could be shown,
// so the call stays answerable from the window.
class NotificationCallProvider : public QObject, public CallProvider
{
    Q_OBJECT

public:
    explicit NotificationCallProvider(QDBusConnection bus, QObject *parent = nullptr);
    ~NotificationCallProvider() override;

    // The text under the caller's name (the voice-menu path), read when the
    // call is updated; none: a fixed placeholder.
    void setDetails(std::function<QString()> details) { m_details = std::move(details); }
    // How long a notification request may take before the announcement fails.
    void setReplyTimeout(int ms) { m_timeoutMs = ms; }

    void setDelegate(CallProviderDelegate *delegate) override { m_delegate = delegate; }
    void reportNewIncomingCall(const QUuid &call, const QString &number, Completion done) override;
    void reportCallUpdated(const QUuid &call, const QString &callerName) override;
    void reportCallEnded(const QUuid &call, EndedReason reason) override;
    void reportOutgoingCallConnected(const QUuid &call) override;
    void requestAnswer(const QUuid &call, Completion done) override;
    void requestEnd(const QUuid &call, Completion done) override;
    void requestSetHeld(const QUuid &call, bool onHold, Completion done) override;

    // The notification shown for a call, 0 when none is.
    [[nodiscard]] uint notificationFor(const QUuid &call) const;

    // The Turkish text for a failed notification request.
    [[nodiscard]] static QString failureText(const QDBusError &error);

private slots:
    void onActionInvoked(uint id, const QString &key);
    void onNotificationClosed(uint id, uint reason);
    void onServerGone();

private:
    struct Call
    {
        QString number;
        QString name;
        QString details;
        uint notification = 0;
        bool notifying = false; // a Notify is on its way
        bool stale = false;     // the call changed while it was
        bool actions = false;   // the server shows action buttons
        bool markup = false;    // the server reads the body as markup
        bool taken = false;     // answered or refused: not a missed call
        bool ended = false;
    };

    void show(const QUuid &call, Completion done);
    void closeNotification(Call &entry);
    void showMissed(const Call &entry);
    void perform(Completion done, std::function<bool()> action, QString failure);
    [[nodiscard]] Call *find(const QUuid &call);

    QDBusConnection m_bus;
    CallProviderDelegate *m_delegate = nullptr;
    std::function<QString()> m_details;
    int m_timeoutMs = 5000;
    std::map<QUuid, Call> m_calls;
    QDBusServiceWatcher *m_watcher;
};

} // namespace kavira
