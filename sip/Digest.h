#pragma once

#include <QString>

namespace kavira {

// MD5 of the UTF-8 bytes of text as 32 lower-case hexadecimal characters.
[[nodiscard]] QString md5Hex(const QString &text);

// The value of an "Authorization" header answering a digest challenge (the
// whole "WWW-Authenticate" value). Missing challenge parameters become empty.
// With an empty cnonce a fresh token is made; tests pass a fixed one.
[[nodiscard]] QString digest(const QString &challenge, const QString &method, const QString &uri,
                             const QString &user, const QString &password, const QString &cnonce = {});

} // namespace kavira
