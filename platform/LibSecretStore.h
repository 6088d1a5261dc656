#pragma once

#include "platform/SecretStore.h"

namespace kavira {

// The freedesktop Secret Service (GNOME Keyring, KWallet) through libsecret's
// synchronous calls. Items carry the attributes "service" and "account". When
// no secret service answers, reads find nothing and writes are dropped: the
// data never falls back to a file.
class LibSecretStore final : public SecretStore
{
public:
    explicit LibSecretStore(QString service);

    [[nodiscard]] std::optional<QByteArray> read(const QString &account) override;
    void write(const QString &account, const QByteArray &data) override;
    void remove(const QString &account) override;

private:
    QString m_service;
};

} // namespace kavira
