#pragma once

#include <QSslConfiguration>
#include <QString>

#include <memory>

// Where the panel lives and which certificate authorities we trust. The panel
// host is fixed at build time; KAVIRA_PANEL_HOST overrides it at run time and
// KAVIRA_EXTRA_CA names a PEM file whose authorities are trusted in addition to
// the system's (for local panels and SIP servers). Verification is never off.
namespace kavira {

class NetworkConfig
{
public:
    NetworkConfig(); // no panel host, system authorities only
    NetworkConfig(QString panelHost, QString extraCAFile);

    [[nodiscard]] static NetworkConfig fromEnvironment();

    [[nodiscard]] const QString &panelHost() const { return m_panelHost; }
    [[nodiscard]] const QString &extraCAFile() const { return m_extraCAFile; }

    // The system authorities plus those of extraCAFile; peer verification on.
    // Reading the system's authorities takes about 100 ms: this value and its
    // copies read them once, and build the configuration again only when what
    // extraCAFile holds has changed. Use from one thread.
    [[nodiscard]] QSslConfiguration sslConfiguration() const;

private:
    struct Trust; // what copies share

    QString m_panelHost;   // host, optionally ":port"
    QString m_extraCAFile; // empty: system authorities only
    std::shared_ptr<Trust> m_trust;
};

} // namespace kavira
