#include "platform/SystemEvents.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace kavira {

namespace {

const QString loginService = QStringLiteral("org.freedesktop.login1");
const QString loginPath = QStringLiteral("/org/freedesktop/login1");
const QString loginInterface = QStringLiteral("org.freedesktop.login1.Manager");

const QString nmService = QStringLiteral("org.freedesktop.NetworkManager");
const QString nmPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString nmInterface = QStringLiteral("org.freedesktop.NetworkManager");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString stateKey = QStringLiteral("State");
const QString primaryKey = QStringLiteral("PrimaryConnection");

// NetworkManager's NMState values that matter here.
constexpr uint nmDisconnected = 20;
constexpr uint nmConnectedLocal = 50;

// Long enough for a busy logind, short enough not to freeze the window.
constexpr int inhibitTimeoutMs = 1000;

QString pathOf(const QVariant &value)
{
    if (value.metaType() == QMetaType::fromType<QDBusObjectPath>())
        return qvariant_cast<QDBusObjectPath>(value).path();
    return value.toString();
}

// A real connection path; "/" is NetworkManager's "none".
bool isConnectionPath(const QString &path) { return path.startsWith(u'/') && path.size() > 1; }

} // namespace

SystemEvents::SystemEvents(QDBusConnection bus, QObject *parent) : QObject(parent), m_bus(std::move(bus))
{
    // Without a bus (containers, CI) there is nothing to follow.
    if (!m_bus.isConnected())
        return;
    // The service name makes the bus deliver only what its owner sends.
    m_bus.connect(loginService, loginPath, loginInterface, QStringLiteral("PrepareForSleep"), this,
                  SLOT(onPrepareForSleep(bool)));
    m_bus.connect(nmService, nmPath, nmInterface, QStringLiteral("StateChanged"), this, SLOT(onStateChanged(uint)));
    m_bus.connect(nmService, nmPath, propertiesInterface, QStringLiteral("PropertiesChanged"), this,
                  SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
    readNetworkState();
}

// The lock's descriptor closes with m_sleepLock.
SystemEvents::~SystemEvents() = default;

bool SystemEvents::holdSleep()
{
    if (isHoldingSleep())
        return true;
    if (!m_bus.isConnected() || !QDBusUnixFileDescriptor::isSupported())
        return false;
    QDBusMessage inhibit = QDBusMessage::createMethodCall(loginService, loginPath, loginInterface,
                                                          QStringLiteral("Inhibit"));
    inhibit << QStringLiteral("sleep") << QStringLiteral("Kavira")
            << QStringLiteral("Görüşmeler kapatılıp hesap kaydı bırakılıyor") << QStringLiteral("delay");
    const QDBusMessage reply = m_bus.call(inhibit, QDBus::Block, inhibitTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
        return false;
    m_sleepLock = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().constFirst());
    return isHoldingSleep();
}

void SystemEvents::releaseSleep() { m_sleepLock = QDBusUnixFileDescriptor(); }

bool SystemEvents::isHoldingSleep() const { return m_sleepLock.isValid(); }

void SystemEvents::onPrepareForSleep(bool start)
{
    if (start)
        emit sleeping();
    else
        emit resumed();
}

void SystemEvents::readNetworkState()
{
    QDBusMessage getAll = QDBusMessage::createMethodCall(nmService, nmPath, propertiesInterface,
                                                         QStringLiteral("GetAll"));
    getAll << nmInterface;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(getAll), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        const QDBusPendingReply<QVariantMap> reply = *call;
        if (reply.isError()) {
            qInfo("Kavira: no NetworkManager (%s); network changes are not followed",
                  qUtf8Printable(reply.error().name()));
            return;
        }
        // Messages from NetworkManager arrive in order, so this is the
        // newest state even if a change came first.
        update(reply.value());
    });
}

void SystemEvents::onStateChanged(uint state) { update({{stateKey, state}}); }

void SystemEvents::onPropertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &)
{
    if (interface == nmInterface)
        update(changed);
}

bool SystemEvents::connected() const { return m_state && *m_state >= nmConnectedLocal; }

// NetworkManager tells a change twice (StateChanged and PropertiesChanged),
// and a primary connection may be reported before or after the state it
// belongs to: one change of network gives one signal.
void SystemEvents::update(const QVariantMap &properties)
{
    bool up = false;
    bool down = false;
    if (const auto state = properties.constFind(stateKey); state != properties.cend()) {
        bool valid = false;
        const uint now = state->toUInt(&valid);
        if (valid) {
            const std::optional<uint> before = std::exchange(m_state, now);
            const bool wasConnected = before && *before >= nmConnectedLocal;
            // The first state known is where we start, not a change.
            if (before && *before != now) {
                up = connected() && !wasConnected;
                down = now <= nmDisconnected && *before > nmDisconnected;
            }
            if (!connected())
                m_connectedPath.clear();
            else if (!wasConnected)
                m_connectedPath = m_primary;
        }
    }
    if (const auto primary = properties.constFind(primaryKey); primary != properties.cend()) {
        m_primary = pathOf(*primary);
        // Losing the primary connection while connected is the network
        // switching over: what matters is the path it settles on.
        if (connected() && isConnectionPath(m_primary)) {
            if (isConnectionPath(m_connectedPath) && m_connectedPath != m_primary)
                up = true;
            m_connectedPath = m_primary;
        }
    }
    if (up)
        emit networkUp();
    if (down)
        emit networkDown();
}

} // namespace kavira
