#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

namespace kavira {

// The user defaults. INI files keep no types for scalars (a stored true reads
// back as the text "true"), so readers ask for the kind they expect.
class Settings
{
public:
    // The user's own defaults under the XDG config folder.
    Settings();
    // A defaults file at a given path (tests, side-by-side profiles).
    explicit Settings(const QString &filePath);

    [[nodiscard]] bool contains(const QString &key) const;
    [[nodiscard]] QVariant value(const QString &key) const;
    // The stored text, or nothing when the key is absent or not text.
    [[nodiscard]] std::optional<QString> string(const QString &key) const;
    // True only for a stored boolean true (or its INI form "true").
    [[nodiscard]] bool boolean(const QString &key) const;
    [[nodiscard]] QVariantMap record(const QString &key) const;
    [[nodiscard]] QVariantList list(const QString &key) const;

    void setValue(const QString &key, const QVariant &value);
    void remove(const QString &key);
    void sync();

    [[nodiscard]] QString fileName() const;

private:
    std::unique_ptr<QSettings> m_settings;
};

} // namespace kavira
