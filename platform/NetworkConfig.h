#pragma once

#include <QSslConfiguration>
#include <QString>

// Where the panel lives and which certificate authorities we trust. The panel
// host is fixed at build time; KAVIRA_PANEL_HOST overrides it at run time and
// KAVIRA_EXTRA_CA names a PEM file whose authorities are trusted in addition to
// the system's (for local panels and SIP servers). Verification is never off.
namespace kavira {

struct NetworkConfig {
    QString panelHost;     // host, optionally ":port"
    QString extraCAFile;   // empty: system authorities only

    [[nodiscard]] static NetworkConfig fromEnvironment();

    // The system authorities plus those of extraCAFile; peer verification on.
    [[nodiscard]] QSslConfiguration sslConfiguration() const;
};

} // namespace kavira
