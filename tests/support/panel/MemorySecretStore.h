#pragma once

#include "platform/SecretStore.h"

#include <QHash>

namespace kavira::test {

// The secret store of a test: items in memory, and a count of the writes.
class MemorySecretStore final : public SecretStore
{
public:
    [[nodiscard]] std::optional<QByteArray> read(const QString &account) override
    {
        const auto it = items.constFind(account);
        return it == items.cend() ? std::nullopt : std::optional<QByteArray>(*it);
    }
    void write(const QString &account, const QByteArray &data) override
    {
        ++writes;
        items.insert(account, data);
    }
    void remove(const QString &account) override { items.remove(account); }

    QHash<QString, QByteArray> items;
    int writes = 0;
};

} // namespace kavira::test
