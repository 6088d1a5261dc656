#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A D-Bus session bus of the test's own: a dbus-daemon on a socket in a
// temporary folder. Nothing of the machine's desktop answers on it: it starts
// only the services of serviceFolder (none by default), with the daemon's
// environment, which is `environment` when given.
class PrivateBus
{
public:
    explicit PrivateBus(const QString &serviceFolder = {}, const QProcessEnvironment &environment = {});
    ~PrivateBus();

    [[nodiscard]] bool isRunning() const { return !m_address.isEmpty(); }
    [[nodiscard]] const QString &address() const { return m_address; }
    // A new connection to the bus under a name of the test's choice.
    [[nodiscard]] QDBusConnection connect(const QString &name) const;

private:
    QTemporaryDir m_folder;
    QProcess m_daemon;
    QString m_address;
    QStringList m_names;
};
