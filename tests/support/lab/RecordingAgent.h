#pragma once

#include "sip/SIP.h"
#include "tests/support/lab/SipClient.h"

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QStringList>

#include <memory>
#include <optional>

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

    // Whether the event was reported, with that detail when one is given.
    [[nodiscard]] bool saw(const QString &name, const QString &detail = {}) const
    {
        for (const auto &e : events)
            if (e.first == name && (detail.isNull() || e.second == detail))
                return true;
        return false;
    }

    [[nodiscard]] bool waitFor(const QString &name, const QString &detail, int timeoutMs = 20000) const
    {
        return SipClient::waitUntil([&] { return saw(name, detail); }, timeoutMs);
    }

    // Audio totals of the current call, from its media's own statistics.
    struct Audio {
        double inboundEnergy = 0;    // what it hears
        double microphoneEnergy = 0; // what its microphone gives
    };
    [[nodiscard]] Audio audio() const
    {
        MediaSession *media = sip->media();
        if (!media)
            return {};
        // The report may come after a time-out: it must not write into this frame then.
        auto result = std::make_shared<std::optional<Audio>>();
        media->getStats([result](const QList<StatsEntry> &entries) {
            Audio audio;
            for (const StatsEntry &e : entries) {
                if (e.type == QLatin1String("inbound-rtp"))
                    audio.inboundEnergy = e.values.value(QStringLiteral("totalAudioEnergy")).toDouble();
                else if (e.type == QLatin1String("media-source"))
                    audio.microphoneEnergy = e.values.value(QStringLiteral("totalAudioEnergy")).toDouble();
            }
            *result = audio;
        });
        (void)SipClient::waitUntil([&] { return result->has_value(); }, 5000);
        return result->value_or(Audio{});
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
