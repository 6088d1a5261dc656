#pragma once

#include "tests/support/lab/Kamailio.h"
#include "tests/support/lab/RecordingAgent.h"

#include <memory>

namespace kavira::interop {

// Kavira's agent as a desktop runs it, inside the test's network namespace:
// the test tone for a microphone, candidates on every interface (the
// namespace holds every packet). Connected; the caller waits for "ready".
inline std::unique_ptr<testlab::RecordingAgent> namespaceAgent(const testlab::Kamailio &lab, const QString &user)
{
    SIP::Options options;
    options.media.audio = AudioDevices::Mode::TestTone;
    options.media.loopbackOnly = false;
    auto agent = std::make_unique<testlab::RecordingAgent>(lab.credentials(user), options);
    agent->sip->connect();
    return agent;
}

} // namespace kavira::interop
