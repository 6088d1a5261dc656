#pragma once

#include "platform/SecretStore.h"

#include <chrono>
#include <memory>

namespace kavira {

// The freedesktop Secret Service (GNOME Keyring, KWallet) through libsecret.
// Items carry the attributes "service" and "account". When no secret service
// answers, reads find nothing and writes are dropped: the data never falls
// back to a file.
//
// A keyring may be slow or wait for the user to unlock it, so every keyring
// call runs on one worker thread of the store's own. Writes and removals
// return at once; per account only the newest queued change is kept, and one
// change at a time is on its way to the keyring. Reads see the newest queued
// change and otherwise wait for the keyring.
class LibSecretStore final : public SecretStore
{
public:
    explicit LibSecretStore(QString service);
    // Gives queued changes a few seconds to land, then cancels the rest.
    ~LibSecretStore() override;

    [[nodiscard]] std::optional<QByteArray> read(const QString &account) override;
    void write(const QString &account, const QByteArray &data) override;
    void remove(const QString &account) override;

    // Whether a change has yet to reach the keyring.
    [[nodiscard]] bool busy() const;
    // Waits until every queued change reached the keyring (or failed); false
    // when the time ran out first.
    bool waitUntilIdle(std::chrono::milliseconds timeout);
    // Changes (writes and removals) handed to the keyring so far.
    [[nodiscard]] int keyringChanges() const;

private:
    struct Worker;
    std::unique_ptr<Worker> m_worker;
};

} // namespace kavira
