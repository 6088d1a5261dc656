#pragma once

#include "panel/PhoneError.h"

#include <QCoroTask>
#include <QString>
#include <QVariant>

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

// Runs an operation for the view: its failure text, empty on success.
inline QCoro::Task<QVariant> failureText(QCoro::Task<> work)
{
    try {
        co_await std::move(work);
    } catch (const std::exception &error) {
        co_return QVariant(failureMessage(error));
    }
    co_return QVariant(QString());
}

} // namespace kavira
