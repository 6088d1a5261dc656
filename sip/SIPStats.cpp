/*
 * Records when a call reached its milestones and samples its media statistics. pollStats() waits
 * one interval, asks the peer for its entries, condenses them into one flat record and schedules
 * itself again until the samples are used up. The sampling also feeds mark(), which notes when the
 * microphone and the received audio first carried energy. Both records go to the settings when
 * there are any.
 */
#include "sip/SIP.h"

#include "platform/Settings.h"

#include <QDateTime>

namespace kavira {

namespace {

// Seconds since the epoch with milliseconds as the fraction: 1500 ms gives 1.5.
double now()
{
    return QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

// A statistic missing from the entry removes the key, as the sample rules say.
void take(QVariantMap &sample, const char *key, const QVariantMap &values, const char *name)
{
    const QVariant value = values.value(QLatin1String(name));
    if (value.isValid())
        sample.insert(QLatin1String(key), value);
    else
        sample.remove(QLatin1String(key));
}

bool positive(const QVariant &value)
{
    bool ok = false;
    const double number = value.toDouble(&ok);
    return value.typeId() != QMetaType::QString && ok && number > 0;
}

} // namespace

void SIPCall::mark(const QString &name)
{
    // The first time counts; later marks of the same name change nothing, so pollStats() can call
    // this on every sample.
    if (callTiming.contains(name))
        return;
    callTiming.insert(name, now());
    if (!options().settings)
        return;
    QVariantMap record;
    for (auto it = callTiming.cbegin(); it != callTiming.cend(); ++it)
        record.insert(it.key(), it.value());
    options().settings->setValue(QStringLiteral("macCallTiming"), record);
}

void SIPCall::pollStats(int forEpoch, int sample)
{
    QTimer::singleShot(options().statsIntervalMs, this, [this, forEpoch, sample] {
        // A changed epoch ends this chain of samples without a further timer.
        if (epoch != forEpoch || !peer)
            return;
        peer->getStats([this, forEpoch, sample](const QList<StatsEntry> &entries) {
            // Compared again because the epoch may have moved on between the request and its
            // answer.
            if (epoch != forEpoch)
                return;
            QVariantMap record;
            record.insert(QStringLiteral("at"), now());
            record.insert(QStringLiteral("sample"), sample);
            record.insert(QStringLiteral("ice"), peer ? peer->iceConnectionState() : 6);
            // The desktop has no shared audio session: audio is never left to
            // the application and is always on.
            record.insert(QStringLiteral("manualAudio"), false);
            record.insert(QStringLiteral("audioEnabled"), true);
            // Several entries of one type write the same keys, so the last one in the list
            // decides, even when it lacks a value.
            for (const StatsEntry &entry : entries) {
                if (entry.type == QLatin1String("inbound-rtp")) {
                    take(record, "received", entry.values, "bytesReceived");
                    take(record, "receivedPackets", entry.values, "packetsReceived");
                } else if (entry.type == QLatin1String("outbound-rtp")) {
                    take(record, "sent", entry.values, "bytesSent");
                    take(record, "sentPackets", entry.values, "packetsSent");
                } else if (entry.type == QLatin1String("transport")) {
                    take(record, "dtls", entry.values, "dtlsState");
                } else if (entry.type == QLatin1String("media-source")) {
                    take(record, "micLevel", entry.values, "audioLevel");
                    take(record, "micEnergy", entry.values, "totalAudioEnergy");
                }
                if (entry.type == QLatin1String("inbound-rtp")) {
                    take(record, "receivedLevel", entry.values, "audioLevel");
                    take(record, "receivedEnergy", entry.values, "totalAudioEnergy");
                }
            }
            lastStats = record;
            if (options().settings)
                options().settings->setValue(QStringLiteral("macMediaStats"), record);
            if (positive(record.value(QStringLiteral("micEnergy"))))
                mark(QStringLiteral("micSignal"));
            if (positive(record.value(QStringLiteral("receivedEnergy"))))
                mark(QStringLiteral("receivedSignal"));
            // The next wait begins only after this answer, so the samples of a chain do not
            // overlap. Started at 0 with statsSamples at 3, the chain records samples 0, 1 and 2.
            if (sample < options().statsSamples - 1)
                pollStats(forEpoch, sample + 1);
        });
    });
}

} // namespace kavira
