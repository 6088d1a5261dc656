#pragma once

#include <QString>

namespace kavira {

// The XDG autostart entry that starts Kavira at login, hidden in the tray
// ("--hidden"). An entry the user turned off in the desktop's own settings
// (Hidden=true, or X-GNOME-Autostart-enabled=false) counts as off.
class Autostart
{
public:
    // folder: the user's autostart folder ($XDG_CONFIG_HOME/autostart);
    // program: the executable the entry starts.
    Autostart(QString folder, QString appID, QString program);

    // The process's own: its executable under the user's configuration folder.
    [[nodiscard]] static Autostart forThisProgram(const QString &appID);

    [[nodiscard]] bool isEnabled() const;
    // Writes or removes the entry; false (and a log line) when it could not.
    bool setEnabled(bool enabled);
    [[nodiscard]] QString path() const;
    // The entry's text (Desktop Entry Specification, Exec quoted).
    [[nodiscard]] QString entry() const;

private:
    QString m_folder;
    QString m_appID;
    QString m_program;
};

} // namespace kavira
