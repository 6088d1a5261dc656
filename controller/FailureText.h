#pragma once

#include "panel/PhoneError.h"

#include <QString>

#include <exception>

namespace kavira {

// The text the user reads for a failure: a PhoneError's own line, or the
// description of anything else that escaped.
inline QString failureMessage(const std::exception &error)
{
    if (const auto *phoneError = dynamic_cast<const PhoneError *>(&error))
        return phoneError->message();
    return QString::fromUtf8(error.what());
}

} // namespace kavira
