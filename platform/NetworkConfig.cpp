#include "platform/NetworkConfig.h"

#include <QFile>
#include <QList>
#include <QSslCertificate>

#include <optional>

namespace kavira {

struct NetworkConfig::Trust {
    std::optional<QList<QSslCertificate>> system;
    // What the extra file held when ssl was built (none: the file was
    // missing); a file put in place, replaced or removed while we run is
    // read again at the next connection.
    std::optional<QByteArray> builtFrom;
    bool built = false;
    QSslConfiguration ssl;
};

NetworkConfig::NetworkConfig() : NetworkConfig(QString(), QString()) {}

NetworkConfig::NetworkConfig(QString panelHost, QString extraCAFile)
    : m_panelHost(std::move(panelHost)), m_extraCAFile(std::move(extraCAFile)), m_trust(std::make_shared<Trust>())
{
}

NetworkConfig NetworkConfig::fromEnvironment()
{
    return NetworkConfig(qEnvironmentVariable("KAVIRA_PANEL_HOST", QStringLiteral(KAVIRA_PANEL_HOST)),
                         qEnvironmentVariable("KAVIRA_EXTRA_CA"));
}

QSslConfiguration NetworkConfig::sslConfiguration() const
{
    // A few kilobytes read again cost microseconds; the system's authorities
    // are what must not be read again.
    std::optional<QByteArray> extraPem;
    if (QFile file(m_extraCAFile); !m_extraCAFile.isEmpty() && file.open(QIODevice::ReadOnly))
        extraPem = file.readAll();
    Trust &trust = *m_trust;
    if (trust.built && trust.builtFrom == extraPem)
        return trust.ssl;

    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!m_extraCAFile.isEmpty()) {
        const auto extra = QSslCertificate::fromData(extraPem.value_or(QByteArray()), QSsl::Pem);
        if (!extra.isEmpty()) {
            // Adding certificates would turn the loading of the system's own
            // authorities off; name both explicitly instead.
            if (!trust.system)
                trust.system = QSslConfiguration::systemCaCertificates();
            ssl.setCaCertificates(*trust.system + extra);
        } else {
            qWarning("Kavira extra CA file %s holds no certificate", qPrintable(m_extraCAFile));
        }
    }
    trust.ssl = ssl;
    trust.builtFrom = std::move(extraPem);
    trust.built = true;
    return ssl;
}

} // namespace kavira
