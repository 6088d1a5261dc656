#pragma once

#include <QString>

namespace kavira {

class Settings;

// The installation identifier under a user-defaults key: 48 lower-case hex
// digits (one random UUID and the first half of a second), made and stored
// on first use. A stored value is handed back lower-cased, never rewritten.
[[nodiscard]] QString storedIdentifier(Settings &settings, const QString &key);

} // namespace kavira
