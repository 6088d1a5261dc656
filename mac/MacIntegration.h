#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>
#include <QWindow>

#include "platform/Autostart.h"

#include <functional>
#include <memory>
#include <optional>

namespace kavira {

class Settings;

// The application's side of the tray plug-in (KaviraMenu): finds and loads it,
// hands it the three callbacks and tells it by message name when a call rings.
// It also keeps the main window within its size limits. The plug-in is never
// linked: a missing or broken one leaves the application working without the
// tray item and the window attention.
class MacIntegration
{
public:
    // Looks for the plug-in next to the executable (a build tree) and in the
    // installed library folder.
    static MacIntegration &shared();

    // autostart: the login entry the tray menu turns on and off; none: the
    // menu has no such entry.
    MacIntegration(QStringList pluginFolders, Settings &settings, std::optional<Autostart> autostart = std::nullopt);
    ~MacIntegration();

    // Every call limits the window; the first that finds a working plug-in
    // installs it. The controller is read through its properties
    // ("phaseName", "inCall", "extensionLabel") and signed out through
    // "stopReceiving"; what makes a call is the controller's to say.
    void install(QObject &phone, QWindow *window);

    void presentIncomingCall();
    void endIncomingCallAttention();
    // What the tray menu's quit does; none: the application quits at once.
    void setQuitHandler(std::function<void()> quit) { m_quit = std::move(quit); }

    [[nodiscard]] QObject *plugin() const { return m_plugin; }

    // What "state" reports for a phase (by name), in a call or not, and an
    // extension label.
    // The tray's status line; missed calls not yet seen in the window follow it.
    // During a call the talk time follows the phase.
    [[nodiscard]] static QVariantMap state(const QString &phaseName, bool inCall, const QString &extensionLabel,
                                           int unseenMissed = 0, const QString &talkTime = {});

    static constexpr QSize minimumWindowSize{360, 560};
    static constexpr QSize maximumWindowSize{600, 1000};

private:
    [[nodiscard]] QObject *loadPlugin() const;
    [[nodiscard]] QVariantMap makeCallbacks(QObject &phone);

    QStringList m_folders;
    Settings &m_settings;
    QPointer<QObject> m_plugin;
    QPointer<QWindow> m_window;
    std::unique_ptr<QObject> m_callbacks; // parent of the callback objects
    std::function<void()> m_quit;
    std::optional<Autostart> m_autostart;
};

// One callback handed to the plug-in: an object whose "call" method the
// plug-in invokes by name, so the two binaries share no type of their own.
class MenuCallback : public QObject
{
    Q_OBJECT

public:
    MenuCallback(std::function<QVariant()> fn, QObject *parent);
    Q_INVOKABLE QVariant call();

private:
    std::function<QVariant()> m_fn;
};

} // namespace kavira
