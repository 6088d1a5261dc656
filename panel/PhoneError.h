#pragma once

#include <QString>

#include <exception>

namespace kavira {

// A failure whose one Turkish line is shown to the user as it stands.
class PhoneError : public std::exception
{
public:
    explicit PhoneError(QString message) : m_message(std::move(message)), m_what(m_message.toUtf8()) {}

    [[nodiscard]] const QString &message() const noexcept { return m_message; }
    [[nodiscard]] const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_message;
    QByteArray m_what;
};

// No whole reply reached us (refused, unreachable, TLS, time-out, cut off).
// The text is a short Turkish line for the kind of failure; the network
// stack's own description goes to the log only.
class TransportError : public PhoneError
{
public:
    using PhoneError::PhoneError;
};

} // namespace kavira
