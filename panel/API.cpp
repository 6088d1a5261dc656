#include "panel/API.h"

#include "panel/CookieStorage.h"
#include "panel/Identifiers.h"
#include "platform/LibSecretStore.h"
#include "platform/Settings.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QPointer>

#include <memory>

namespace kavira {

namespace {

// The production stores live as long as the application object.
class ProductionPanel : public QObject
{
public:
    explicit ProductionPanel(QObject *parent)
        : QObject(parent),
          secrets(QStringLiteral("tr.com.santral.kavira")),
          api(std::make_unique<API>(settings, secrets, NetworkConfig::fromEnvironment()))
    {
    }

    // Declared before the client, which keeps references to both stores: they are built first and
    // destroyed last.
    Settings settings;
    LibSecretStore secrets;
    std::unique_ptr<API> api;
};

} // namespace

API::API(Settings &settings, SecretStore &secrets, const NetworkConfig &config, QObject *parent)
    : QObject(parent),
      m_settings(settings),
      m_secrets(secrets),
      m_panelHost(config.panelHost()),
      m_networkConfig(config)
{
    m_cookieHost = endpointUrl(sessionEndpoint).host();
    m_nt = storedIdentifier(m_settings, QStringLiteral("tab"));
    m_clientToken = storedIdentifier(m_settings, QStringLiteral("device"));
    m_network = new QNetworkAccessManager(this);
    loadCookies();
}

API::~API() = default;

API &API::shared()
{
    // The application object owns the instance. Once that is gone the pointer reads null, and the
    // next call builds a new one.
    static QPointer<ProductionPanel> production;
    if (!production)
        production = new ProductionPanel(QCoreApplication::instance());
    return *production->api;
}

QUrl API::endpointUrl(const QString &endpoint) const
{
    return QUrl(QStringLiteral("https://") + m_panelHost + QStringLiteral("/panel/customer/") + endpoint);
}

void API::clearSession()
{
    m_cookies.clear();
    m_secrets.remove(cookieAccount);
    // An unset value equals no jar, so the next save writes even an empty one.
    m_savedJar.reset();
    m_companyID = 0;
    m_companyName.clear();
    m_csrf.clear();
    m_settings.remove(QStringLiteral("extension"));
    m_settings.setValue(QStringLiteral("ready"), false);
    m_settings.sync();
    emit sessionChanged();
}

void API::saveCookies()
{
    // Most replies set no cookie: the keychain is only touched for a change.
    QByteArray jar = serializeCookieJar(m_cookies);
    if (m_savedJar == jar)
        return;
    m_secrets.write(cookieAccount, jar);
    m_savedJar = std::move(jar);
}

void API::loadCookies()
{
    m_savedJar = m_secrets.read(cookieAccount);
    m_cookies = m_savedJar ? parseCookieJar(*m_savedJar) : QList<QNetworkCookie>{};
}

} // namespace kavira
