#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace kavira {

// The application's own name on the session bus and its
// org.freedesktop.Application object. One Kavira runs per user: a second
// start hands its links to the first and leaves, and the desktop activates
// the entry or opens a link through the bus. The name is the one the push
// service file starts Kavira for, so claiming it twice from one process is
// harmless.
class ApplicationService : public QObject
{
    Q_OBJECT

public:
    ApplicationService(QDBusConnection bus, QString appID, QObject *parent = nullptr);
    ~ApplicationService() override;

    // "/tr/com/santral/Kavira" for "tr.com.santral.Kavira".
    [[nodiscard]] static QString objectPath(const QString &appID);

    // Another process owns the name: this start is the second.
    [[nodiscard]] bool ownedElsewhere() const;
    // Exports the object; before the name is ours, so a start by the bus
    // finds it when its message comes.
    bool exportObject();
    // Claims the name; false when another process has it or there is no bus.
    bool claimName();
    // Hands links (none: a plain activation) to the name's owner; false when
    // it did not answer within the timeout.
    [[nodiscard]] bool handOver(const QStringList &links, const QVariantMap &platformData, int timeoutMs = 5000);

    // The launch's startup token for the window manager, from the environment.
    [[nodiscard]] static QVariantMap platformDataFromEnvironment();

signals:
    void activated(const QVariantMap &platformData);
    void opened(const QStringList &links, const QVariantMap &platformData);

private:
    QDBusConnection m_bus;
    QString m_appID;
    bool m_exported = false;
    bool m_named = false;
};

} // namespace kavira
