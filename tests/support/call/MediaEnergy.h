#pragma once

#include "lab/parties/CallMedia.h"
#include "tests/support/call/Await.h"

namespace kavira::testcall {

// Total energy of the audio a media session has received so far (0 without a
// session or when its statistics do not come within 5 s).
[[nodiscard]] inline double receivedEnergy(MediaSession *media)
{
    if (!media)
        return 0;
    return await<double>([media](auto done) { lab::CallMedia::receivedEnergy(*media, done); }).value_or(0);
}

} // namespace kavira::testcall
