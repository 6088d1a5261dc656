/*
 * Returns the identifier stored under a key, or makes, stores and syncs one on first use, so later
 * calls find the same value.
 */
#include "panel/Identifiers.h"

#include "platform/Settings.h"

#include <QUuid>

namespace kavira {

QString storedIdentifier(Settings &settings, const QString &key)
{
    if (const auto stored = settings.string(key))
        return stored->toLower();
    QString identifier = QUuid::createUuid().toString(QUuid::WithoutBraces)
                         + QUuid::createUuid().toString(QUuid::WithoutBraces);
    identifier.remove(u'-');
    // Two dashless UUIDs give 64 digits; the first 48 are kept.
    identifier = identifier.toLower().left(48);
    settings.setValue(key, identifier);
    settings.sync();
    return identifier;
}

} // namespace kavira
