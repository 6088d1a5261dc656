#pragma once

#include <QString>

namespace kavira::interop {

// Moves this process into a network namespace of its own, with the loopback
// interface up and one more interface carrying a private address, so that a
// browser, which gathers no loopback candidates, has an address to use while
// no packet can reach the machine's real interfaces. Everything the tests
// start afterwards inherits the namespace.
struct PrivateNetwork {
    enum class Result { Ready, NotPermitted, Failed };
    Result result = Result::Failed;
    QString text; // why it is not ready

    static constexpr const char *address = "10.77.0.1";

    [[nodiscard]] static PrivateNetwork enter();
};

} // namespace kavira::interop
