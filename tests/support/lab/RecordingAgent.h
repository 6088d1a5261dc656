#pragma once

#include "sip/SIP.h"
#include "tests/support/lab/SipClient.h"

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QStringList>

#include <memory>

namespace kavira::testlab {

// An agent whose events are kept, for tests that watch what it reports.
struct RecordingAgent {
    explicit RecordingAgent(const QJsonObject &credentials, SIPOptions options = {})
        : sip(std::make_unique<SIP>(
              credentials, [this](const QString &name, const QString &detail) { events.append({name, detail}); },
              std::move(options)))
    {
    }

    // Whether the event was reported at least count times within the time-out.
    bool waitFor(const QString &name, int count = 1, int timeoutMs = 10000)
    {
        return SipClient::waitUntil([&] { return names().count(name) >= count; }, timeoutMs);
    }

    [[nodiscard]] QStringList names() const
    {
        QStringList result;
        for (const auto &e : events)
            result.append(e.first);
        return result;
    }

    QList<QPair<QString, QString>> events;
    std::unique_ptr<SIP> sip;
};

} // namespace kavira::testlab
