#pragma once

#include "sip/MediaSession.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

namespace kavira::testcall {

// Total energy of the audio a media session has received so far (0 without a
// session or when its statistics do not come within 5 s).
[[nodiscard]] inline double receivedEnergy(MediaSession *media)
{
    if (!media)
        return 0;
    double energy = 0;
    bool done = false;
    media->getStats([&](QList<StatsEntry> entries) {
        for (const StatsEntry &e : entries)
            if (e.type == QLatin1String("inbound-rtp"))
                energy = e.values.value(QStringLiteral("totalAudioEnergy")).toDouble();
        done = true;
    });
    const QDeadlineTimer deadline(5000);
    while (!done && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return energy;
}

} // namespace kavira::testcall
