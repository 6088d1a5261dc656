// libsecret pulls in GLib, whose headers use "signals" as a name: include it
// before anything of Qt defines that keyword.
#include <libsecret/secret.h>

#include "platform/LibSecretStore.h"

#include <memory>

namespace kavira {
namespace {

const SecretSchema *schema()
{
    static const SecretSchema s = {
        "tr.com.santral.kavira",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

struct ErrorFree {
    void operator()(GError *e) const { g_error_free(e); }
};
struct ValueUnref {
    void operator()(SecretValue *v) const { secret_value_unref(v); }
};

} // namespace

LibSecretStore::LibSecretStore(QString service) : m_service(std::move(service)) {}

std::optional<QByteArray> LibSecretStore::read(const QString &account)
{
    const QByteArray service = m_service.toUtf8();
    const QByteArray name = account.toUtf8();
    GError *rawError = nullptr;
    std::unique_ptr<SecretValue, ValueUnref> value(secret_password_lookup_binary_sync(
        schema(), nullptr, &rawError, "service", service.constData(), "account", name.constData(), nullptr));
    std::unique_ptr<GError, ErrorFree> error(rawError);
    if (error || !value)
        return std::nullopt;
    gsize length = 0;
    const gchar *bytes = secret_value_get(value.get(), &length);
    return QByteArray(bytes, static_cast<qsizetype>(length));
}

void LibSecretStore::write(const QString &account, const QByteArray &data)
{
    const QByteArray service = m_service.toUtf8();
    const QByteArray name = account.toUtf8();
    const QByteArray label = QStringLiteral("Kavira %1").arg(account).toUtf8();
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(data.constData(), data.size(), "application/octet-stream"));
    GError *rawError = nullptr;
    // Storing under the same attributes replaces the item.
    secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(), value.get(), nullptr,
                                      &rawError, "service", service.constData(), "account", name.constData(),
                                      nullptr);
    std::unique_ptr<GError, ErrorFree> error(rawError);
}

void LibSecretStore::remove(const QString &account)
{
    const QByteArray service = m_service.toUtf8();
    const QByteArray name = account.toUtf8();
    GError *rawError = nullptr;
    secret_password_clear_sync(schema(), nullptr, &rawError, "service", service.constData(), "account",
                               name.constData(), nullptr);
    std::unique_ptr<GError, ErrorFree> error(rawError);
}

} // namespace kavira
