/*
 * Wraps one owned QSettings object in INI format, and reads and writes pass straight to it. The
 * typed readers fetch the raw variant and check its exact type instead of converting, so an absent
 * key or another kind gives an empty result or false.
 */
#include "platform/Settings.h"

namespace kavira {

Settings::Settings()
    : m_settings(std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                             QStringLiteral("Kavira"), QStringLiteral("Kavira")))
{
}

Settings::Settings(const QString &filePath)
    : m_settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat))
{
}

bool Settings::contains(const QString &key) const { return m_settings->contains(key); }

QVariant Settings::value(const QString &key) const { return m_settings->value(key); }

std::optional<QString> Settings::string(const QString &key) const
{
    // An absent key yields an invalid variant, which fails the type check; a stored empty text
    // passes and comes back as an empty string.
    const QVariant v = m_settings->value(key);
    if (v.typeId() == QMetaType::QString)
        return v.toString();
    return std::nullopt;
}

bool Settings::boolean(const QString &key) const
{
    const QVariant v = m_settings->value(key);
    // A value set in this process can still be a Bool; once reread from the file it is text. The
    // comparison is exact, so "TRUE", "1" and a number 1 all give false.
    if (v.typeId() == QMetaType::Bool)
        return v.toBool();
    return v.typeId() == QMetaType::QString && v.toString() == QLatin1String("true");
}

QVariantMap Settings::record(const QString &key) const
{
    const QVariant v = m_settings->value(key);
    return v.typeId() == QMetaType::QVariantMap ? v.toMap() : QVariantMap{};
}

QVariantList Settings::list(const QString &key) const
{
    const QVariant v = m_settings->value(key);
    return v.typeId() == QMetaType::QVariantList ? v.toList() : QVariantList{};
}

void Settings::setValue(const QString &key, const QVariant &value) { m_settings->setValue(key, value); }

void Settings::remove(const QString &key) { m_settings->remove(key); }

// Writes pending changes to the file now and picks up those made by other processes.
void Settings::sync() { m_settings->sync(); }

QString Settings::fileName() const { return m_settings->fileName(); }

} // namespace kavira
