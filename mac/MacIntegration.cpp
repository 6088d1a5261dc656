/*
 * Loads the tray plug-in at run time and answers it through callback objects called by name.
 * install() limits the window, then loads the plug-in and hands it the map from makeCallbacks();
 * the incoming-call methods then forward to the plug-in through m_plugin and do nothing while that
 * is null. Window, sign-out and quit callbacks post their work to the event loop and return at
 * once, while the state and autostart callbacks answer directly because the menu needs their
 * reply.
 */
#include "mac/MacIntegration.h"

#include "platform/Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QPluginLoader>
#include <QTimer>

namespace kavira {

namespace {

const QString pluginName = QStringLiteral("KaviraMenu");
const QString pluginIID = QStringLiteral("Kavira.MacMenu/1");
const QString principalClass = QStringLiteral("KAVMacMenu");

} // namespace

MenuCallback::MenuCallback(std::function<QVariant()> fn, QObject *parent)
    : QObject(parent), m_fn(std::move(fn))
{
}

// An empty function yields an invalid QVariant, which the caller sees as no answer.
QVariant MenuCallback::call() { return m_fn ? m_fn() : QVariant(); }

MacIntegration &MacIntegration::shared()
{
    // Constructed before the instance, which keeps a reference to it, so it is also destroyed
    // after it. The application object must exist before the first call, since the plug-in folders
    // are built from its directory.
    static Settings settings;
    const QString here = QCoreApplication::applicationDirPath();
    static MacIntegration instance(
        {here + QStringLiteral("/plugins"), QDir::cleanPath(here + QStringLiteral("/" KAVIRA_PLUGIN_RELDIR))},
        settings, Autostart::forThisProgram(QStringLiteral(KAVIRA_APP_ID)));
    return instance;
}

MacIntegration::MacIntegration(QStringList pluginFolders, Settings &settings, std::optional<Autostart> autostart)
    : m_folders(std::move(pluginFolders)), m_settings(settings), m_autostart(std::move(autostart))
{
}

MacIntegration::~MacIntegration() = default;

QVariantMap MacIntegration::state(const QString &phaseName, bool inCall, const QString &extensionLabel,
                                  int unseenMissed, const QString &talkTime)
{
    // Phase "ready" with extension "101" and two unseen missed calls gives "Çağrı bekleniyor · 101
    // · 2 cevapsız çağrı"; any other phase shows its bare name after "Kavira · ".
    QString label = phaseName == QLatin1String("ready") ? QStringLiteral("Çağrı bekleniyor · ") + extensionLabel
                                                        : QStringLiteral("Kavira · ") + phaseName;
    if (inCall && !talkTime.isEmpty())
        label += QStringLiteral(" · ") + talkTime;
    if (unseenMissed > 0)
        label += QStringLiteral(" · %1 cevapsız çağrı").arg(unseenMissed);
    return {{QStringLiteral("label"), label}, {QStringLiteral("canLogout"), !inCall}};
}

void MacIntegration::install(QObject &phone, QWindow *window)
{
    if (window) {
        m_window = window;
        window->setMinimumSize(minimumWindowSize);
        window->setMaximumSize(maximumWindowSize);
    }
    // Repeated calls get this far only to update the window. While no plug-in has loaded, m_plugin
    // stays null and each call searches the folders again.
    if (m_plugin)
        return;
    QObject *plugin = loadPlugin();
    if (!plugin)
        return;
    QMetaObject::invokeMethod(plugin, "install", Qt::DirectConnection, Q_ARG(QVariantMap, makeCallbacks(phone)));
    m_plugin = plugin;
    // A call that began ringing before the plug-in was there had its presentIncomingCall()
    // dropped, so it is repeated here.
    if (phone.property("phaseName").toString() == QLatin1String("ringing"))
        presentIncomingCall();
    m_settings.setValue(QStringLiteral("macMenuInstalled"), true);
}

QObject *MacIntegration::loadPlugin() const
{
    // Folders are tried in order and the first match that yields an instance wins; a failed
    // candidate only moves the search on.
    for (const QString &folder : m_folders) {
        QPluginLoader loader(folder + QLatin1Char('/') + pluginName);
        // Metadata is read without running the library's code, so a plug-in with another IID or
        // principal class is passed over before instance() would load it.
        const QJsonObject meta = loader.metaData();
        if (meta.value(QLatin1String("IID")).toString() != pluginIID
            || meta.value(QLatin1String("MetaData")).toObject().value(QLatin1String("principalClass")).toString()
                   != principalClass)
            continue;
        // The instance belongs to the library, which stays loaded for the
        // rest of the process.
        if (QObject *instance = loader.instance())
            return instance;
    }
    return nullptr;
}

QVariantMap MacIntegration::makeCallbacks(QObject &phone)
{
    // Replacing the owner deletes the callback objects of an earlier call. It is also the context
    // of the zero timers, so work still pending is dropped with it.
    m_callbacks = std::make_unique<QObject>();
    QObject *owner = m_callbacks.get();
    // The callbacks may outlive the controller; the guarded pointer turns null then, and they
    // check it before use.
    const QPointer<QObject> controller(&phone);
    auto *open = new MenuCallback(
        [this, owner] {
            QTimer::singleShot(0, owner, [this] {
                if (QWindow *window = m_window) {
                    window->show();
                    window->raise();
                    window->requestActivate();
                }
            });
            return QVariant();
        },
        owner);
    auto *logout = new MenuCallback(
        [controller, owner] {
            QTimer::singleShot(0, owner, [controller] {
                // Checked again when the timer fires, because a call may have started after the
                // menu enabled the entry.
                if (!controller || controller->property("inCall").toBool())
                    return;
                QMetaObject::invokeMethod(controller, "stopReceiving", Q_ARG(bool, true));
            });
            return QVariant();
        },
        owner);
    auto *state = new MenuCallback(
        [this, controller]() -> QVariant {
            if (!controller)
                return QVariant();
            const QObject *history = controller->property("history").value<QObject *>();
            QString talkTime;
            // If the controller has no such method, talkTime stays empty and state() leaves that
            // part out.
            QMetaObject::invokeMethod(controller, "talkTimeText", Q_RETURN_ARG(QString, talkTime));
            QVariantMap reply = MacIntegration::state(controller->property("phaseName").toString(),
                                                      controller->property("inCall").toBool(),
                                                      controller->property("extensionLabel").toString(),
                                                      history ? history->property("unseenMissed").toInt() : 0, talkTime);
            // The key is present only with a login entry; the menu keeps its autostart item hidden
            // without it.
            if (m_autostart)
                reply.insert(QStringLiteral("autostart"), m_autostart->isEnabled());
            return reply;
        },
        owner);
    auto *quit = new MenuCallback(
        [this, owner] {
            // After the menu has closed: the quit may ask first.
            QTimer::singleShot(0, owner, [this] {
                if (m_quit)
                    m_quit();
                else
                    QCoreApplication::quit();
            });
            return QVariant();
        },
        owner);
    QVariantMap callbacks{{QStringLiteral("open"), QVariant::fromValue<QObject *>(open)},
                          {QStringLiteral("logout"), QVariant::fromValue<QObject *>(logout)},
                          {QStringLiteral("state"), QVariant::fromValue<QObject *>(state)},
                          {QStringLiteral("quit"), QVariant::fromValue<QObject *>(quit)}};
    if (m_autostart) {
        // Turns the login entry over; replies whether it is on now.
        auto *toggle = new MenuCallback(
            [this]() -> QVariant {
                // The reply is read back after the change rather than assumed, so the menu shows
                // the state actually reached.
                m_autostart->setEnabled(!m_autostart->isEnabled());
                return m_autostart->isEnabled();
            },
            owner);
        callbacks.insert(QStringLiteral("toggleAutostart"), QVariant::fromValue<QObject *>(toggle));
    }
    return callbacks;
}

void MacIntegration::presentIncomingCall()
{
    if (m_plugin)
        QMetaObject::invokeMethod(m_plugin, "presentIncomingCall", Qt::DirectConnection);
}

void MacIntegration::endIncomingCallAttention()
{
    if (m_plugin)
        QMetaObject::invokeMethod(m_plugin, "endIncomingCallAttention", Qt::DirectConnection);
}

} // namespace kavira
