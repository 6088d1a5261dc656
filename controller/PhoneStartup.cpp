#include "controller/Phone.h"

#include "panel/PhoneError.h"
#include "platform/Settings.h"

#include <QCoreApplication>
#include <QJSEngine>
#include <QJsonArray>
#include <QPointer>

namespace kavira {

Phone::Phone(PhoneDependencies dependencies, QObject *parent)
    : QObject(parent),
      m_api(dependencies.api),
      m_settings(dependencies.settings),
      m_ownPermissions(dependencies.permissions ? nullptr : std::make_unique<DesktopPermissions>()),
      m_ownActivity(dependencies.activity ? nullptr : std::make_unique<DesktopActivity>()),
      m_permissions(dependencies.permissions ? *dependencies.permissions : *m_ownPermissions),
      m_activity(dependencies.activity ? *dependencies.activity : *m_ownActivity),
      m_callProvider(dependencies.callProvider),
      m_makeAgent(std::move(dependencies.makeAgent)),
      m_isForeground(std::move(dependencies.isForeground))
{
    m_timer.setInterval(20000);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { sendKeepalive(); });
    m_wakeTimer.setSingleShot(true);
    restoreSession();
}

Phone::~Phone() = default;

Phone &Phone::shared()
{
    static QPointer<Phone> instance;
    if (!instance) {
        API &api = API::shared();
        instance = new Phone({api, api.settings()}, QCoreApplication::instance());
    }
    return *instance;
}

Phone *Phone::create(QQmlEngine *, QJSEngine *)
{
    Phone *phone = &shared();
    QJSEngine::setObjectOwnership(phone, QJSEngine::CppOwnership);
    return phone;
}

QCoro::Task<QJsonObject> Phone::panel(QString action, API::Parameters parameters, QString endpoint)
{
    API &api = m_api; // the client outlives the controller
    co_await api.acquire();
    QJsonObject reply;
    try {
        reply = co_await api.request(std::move(action), std::move(parameters), std::move(endpoint), true);
    } catch (...) {
        api.release();
        throw;
    }
    api.release();
    co_return reply;
}

QCoro::Task<> Phone::restoreSession()
{
    QPointer<Phone> self(this);
    QJsonObject reply;
    try {
        reply = co_await panel(QStringLiteral("session"), {}, API::sessionEndpoint);
    } catch (const PhoneError &error) {
        if (self) {
            setPhase(QStringLiteral("login"));
            setMessage(error.message());
        }
        co_return;
    } catch (const std::exception &error) {
        if (self) {
            setPhase(QStringLiteral("login"));
            setMessage(QString::fromUtf8(error.what()));
        }
        co_return;
    }
    if (!self)
        co_return;
    if (reply.isEmpty() || reply.value(QLatin1String("authenticated")) != QJsonValue(true)) {
        setPhase(QStringLiteral("login"));
        co_return;
    }
    applySession(reply);
    try {
        co_await continueStartup();
    } catch (const std::exception &) {
        // Those steps report through phase and message themselves.
    }
}

QCoro::Task<> Phone::continueStartup()
{
    // The user was receiving calls at the last run: take the extension again.
    const std::optional<QString> extension = m_settings.string(QStringLiteral("extension"));
    if (m_settings.boolean(QStringLiteral("ready")) && extension)
        co_await start(*extension);
}

void Phone::applySession(const QJsonObject &reply)
{
    setCompany(m_api.companyName());

    QVariantList extensions;
    const QJsonValue listed = reply.value(QLatin1String("extensions"));
    if (listed.isArray()) {
        const QJsonArray array = listed.toArray();
        const bool allRecords = std::all_of(array.begin(), array.end(), [](const QJsonValue &v) { return v.isObject(); });
        if (allRecords)
            for (const QJsonValue &value : array)
                extensions.append(value.toObject().toVariantMap());
    }
    setExtensions(extensions);

    setPhase(m_callID.isNull() ? QStringLiteral("select") : QStringLiteral("ringing"));
    loadUsage();
}

} // namespace kavira
