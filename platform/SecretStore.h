#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace kavira {

// One secret item per account name in the desktop's secret store. Writes and
// removals report nothing: callers keep their own copy authoritative.
class SecretStore
{
public:
    virtual ~SecretStore() = default;

    [[nodiscard]] virtual std::optional<QByteArray> read(const QString &account) = 0;
    virtual void write(const QString &account, const QByteArray &data) = 0;
    virtual void remove(const QString &account) = 0;
};

} // namespace kavira
