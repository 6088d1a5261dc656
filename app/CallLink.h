#pragma once

#include <QString>

#include <optional>

namespace kavira {

// The number a call link names: tel: (RFC 3966), sip:/sips: (the user part)
// and callto:. Visual separators and parameters go; what stays is what can
// be dialled. None when the text is no call link or names no number (a SIP
// address by name, an empty or absurdly long one).
[[nodiscard]] std::optional<QString> numberInCallLink(const QString &link);

// Whether a command-line argument is meant as a call link.
[[nodiscard]] bool isCallLink(const QString &argument);

} // namespace kavira
