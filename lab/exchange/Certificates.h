#pragma once

#include <QString>

namespace kavira::lab {

// The lab's own certificate authority and a server certificate for
// 127.0.0.1/localhost, made with openssl on first use and kept in a folder
// (ca.pem, server.pem, server.key; the CA key stays next to them). Clients
// trust ca.pem (KAVIRA_EXTRA_CA); nothing turns verification off.
struct Certificates {
    QString folder;

    [[nodiscard]] QString caFile() const { return folder + QStringLiteral("/ca.pem"); }
    [[nodiscard]] QString certificateFile() const { return folder + QStringLiteral("/server.pem"); }
    [[nodiscard]] QString keyFile() const { return folder + QStringLiteral("/server.key"); }

    // Makes what is missing; false with the reason in error when it could not.
    [[nodiscard]] bool ensure(QString &error) const;
};

} // namespace kavira::lab
