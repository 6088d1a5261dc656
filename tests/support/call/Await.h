#pragma once

#include "tests/support/lab/SipClient.h"

#include <memory>
#include <optional>

namespace kavira::testcall {

// Runs an asynchronous step and waits (bounded) for the value it reports;
// nothing after the time-out. A late report lands in shared state, never in
// a finished frame.
template <typename T, typename Step>
[[nodiscard]] std::optional<T> await(Step &&step, int timeoutMs = 5000)
{
    auto result = std::make_shared<std::optional<T>>();
    step([result](T value) { *result = std::move(value); });
    (void)testlab::SipClient::waitUntil([&result] { return result->has_value(); }, timeoutMs);
    return *result;
}

} // namespace kavira::testcall
