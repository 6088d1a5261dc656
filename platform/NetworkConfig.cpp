/*
 * Builds the network settings from the environment and derives the TLS configuration from them,
 * adding extra authorities to the system's.
 */
#include "platform/NetworkConfig.h"

#include <QSslCertificate>

namespace kavira {

NetworkConfig NetworkConfig::fromEnvironment()
{
    NetworkConfig config;
    // The built-in host applies only when the variable is unset; a variable set to nothing gives
    // an empty host.
    config.panelHost = qEnvironmentVariable("KAVIRA_PANEL_HOST", QStringLiteral(KAVIRA_PANEL_HOST));
    config.extraCAFile = qEnvironmentVariable("KAVIRA_EXTRA_CA");
    return config;
}

QSslConfiguration NetworkConfig::sslConfiguration() const
{
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!extraCAFile.isEmpty()) {
        // A missing or certificate-free file yields an empty list, which leaves the default
        // authorities in force.
        const auto extra = QSslCertificate::fromPath(extraCAFile, QSsl::Pem);
        // Adding certificates would turn the loading of the system's own
        // authorities off; name both explicitly instead.
        if (!extra.isEmpty())
            ssl.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
        else
            qWarning("Kavira extra CA file %s holds no certificate", qPrintable(extraCAFile));
    }
    return ssl;
}

} // namespace kavira
