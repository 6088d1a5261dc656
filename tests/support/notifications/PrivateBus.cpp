/*
 * Starts a separate dbus-daemon from a configuration it writes itself, then opens named Qt
 * connections to the address the daemon prints. The constructor does the whole start-up and
 * returns early on failure, leaving m_address unset. Connection names are remembered so that the
 * destructor can drop them before it stops the daemon.
 */
#include "PrivateBus.h"

#include <QFile>

PrivateBus::PrivateBus(const QString &serviceFolder, const QProcessEnvironment &environment)
{
    const QString config = m_folder.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return;
    // The policy lets clients own whatever name they ask for and listen to each other's messages.
    // The socket is created inside m_folder, and a servicedir line appears only when a folder was
    // given.
    file.write(QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
%2  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
                   .arg(m_folder.path(),
                        serviceFolder.isEmpty() ? QString()
                                                : QStringLiteral("  <servicedir>%1</servicedir>\n").arg(serviceFolder))
                   .toUtf8());
    // Closing writes out the buffer, so the daemon finds the complete file.
    file.close();
    if (!environment.isEmpty())
        m_daemon.setProcessEnvironment(environment);
    // With --nofork the daemon stays our child process, which terminate can then reach.
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--config-file=") + config, QStringLiteral("--print-address"),
                    QStringLiteral("--nofork")});
    if (!m_daemon.waitForStarted(5000))
        return;
    // Waits at most 50 times 100 ms, about 5 seconds, for a whole line; reading earlier could cut
    // the address short.
    for (int i = 0; i < 50 && !m_daemon.canReadLine(); ++i)
        m_daemon.waitForReadyRead(100);
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
}

PrivateBus::~PrivateBus()
{
    for (const QString &name : std::as_const(m_names))
        QDBusConnection::disconnectFromBus(name);
    m_daemon.terminate();
    if (!m_daemon.waitForFinished(3000))
        m_daemon.kill();
}

QDBusConnection PrivateBus::connect(const QString &name) const
{
    // Qt looks connections up by name across the process, so a name already in use gives back the
    // existing connection.
    const_cast<PrivateBus *>(this)->m_names << name;
    return QDBusConnection::connectToBus(m_address, name);
}
