#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

// A notification server for tests, speaking org.freedesktop.Notifications on
// a private bus: it records what it is asked and emits the user's clicks.
class NotificationServer : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Notification
    {
        uint id;
        uint replaces;
        QString app;
        QString icon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int timeout;
    };

    explicit NotificationServer(QDBusConnection bus, QStringList capabilities = {"actions", "body", "persistence"});
    ~NotificationServer() override;

    // Takes the service name; false when another owns it.
    bool start();
    // Leaves the bus the way a crashed server does.
    void stop();

    // Requests refused with an error from now on.
    void failNotify(bool fail) { m_failNotify = fail; }

    // The user's clicks.
    void invoke(uint id, const QString &key);
    void dismiss(uint id);

    QList<Notification> notified;
    QList<uint> closed;
    int capabilityRequests = 0;
    [[nodiscard]] QList<uint> open() const { return m_open; }

public slots:
    Q_SCRIPTABLE QStringList GetCapabilities();
    Q_SCRIPTABLE uint Notify(const QString &app, uint replaces, const QString &icon, const QString &summary,
                             const QString &body, const QStringList &actions, const QVariantMap &hints, int timeout);
    Q_SCRIPTABLE void CloseNotification(uint id);
    Q_SCRIPTABLE QString GetServerInformation(QString &vendor, QString &version, QString &specVersion);

signals:
    void changed();

private:
    void emitSignal(const QString &name, const QVariantList &arguments);

    QDBusConnection m_bus;
    QStringList m_capabilities;
    bool m_failNotify = false;
    bool m_started = false;
    uint m_next = 1;
    QList<uint> m_open;
};
