/*
 * Polls a call's media statistics on a timer, keeps the latest record in lastStats and, where
 * there are settings, stores it there. Each report also goes through judgeQuality, which feeds
 * callQuality and announces a changed level through tellQuality. pollStats schedules the next poll
 * from inside the report's callback, so a chain has one poll pending at a time and stops if a
 * report never comes. The epoch passed along ties a chain to one phase of the call: once the
 * call's epoch differs, the chain ends without rescheduling.
 */
#include "sip/SIP.h"

#include "platform/Settings.h"

#include <QDateTime>

#include <chrono>
#include <optional>

namespace kavira {

namespace {

// Wall-clock time in seconds with the milliseconds as fraction, for times that are stored; the
// spacing of quality samples uses steadyMs.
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

// Monotonic, so setting the system clock can't distort the time between two samples. The number is
// no date.
qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::optional<qint64> integer(const QVariantMap &values, const char *name)
{
    // A missing statistic converts with ok false and gives nullopt, which keeps "not reported"
    // apart from a reported 0.
    bool ok = false;
    const qint64 value = values.value(QLatin1String(name)).toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// WebRTC's times are in seconds.
std::optional<double> milliseconds(const QVariantMap &values, const char *name)
{
    bool ok = false;
    const double value = values.value(QLatin1String(name)).toDouble(&ok);
    // 0.025 s gives 25 ms; a missing, non-numeric or negative value gives nullopt.
    return ok && value >= 0 ? std::optional<double>(value * 1000) : std::nullopt;
}

bool positive(const QVariant &value)
{
    // A missing key arrives as an invalid variant and fails the conversion, so it counts as not
    // positive. Text is refused even when it would parse as a number.
    bool ok = false;
    const double number = value.toDouble(&ok);
    return value.typeId() != QMetaType::QString && ok && number > 0;
}

} // namespace

void SIPCall::mark(const QString &name)
{
    // The first time stands. pollStats can therefore mark the same signal at each sample without
    // moving the time or writing the settings again.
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
    // The first samples are the diagnostics record's; the call's quality is
    // judged from them and, more sparsely, from then on until it ends.
    const bool recorded = sample < options().statsSamples;
    // With statsSamples at 3, samples 0, 1 and 2 wait statsIntervalMs and are recorded; from 3 on
    // the wait is qualityIntervalMs and the quality alone is judged. The call is the timer's
    // context, so destroying it cancels the wait.
    QTimer::singleShot(recorded ? options().statsIntervalMs : options().qualityIntervalMs, this,
                       [this, forEpoch, sample, recorded] {
        if (epoch != forEpoch || !peer)
            return;
        peer->getStats([this, forEpoch, sample, recorded](const QList<StatsEntry> &entries) {
            // The report can arrive after the call has moved on, so the epoch is compared again
            // before any state is touched.
            if (epoch != forEpoch)
                return;
            // Judged before the record is built, so that the worst level stored below already
            // counts this report.
            const bool worse = judgeQuality(entries);
            if (!recorded) {
                // The record keeps its last sample and learns the call's worst level.
                if (worse) {
                    lastStats.insert(QStringLiteral("worstQuality"), CallQuality::name(callQuality.worst()));
                    if (options().settings)
                        options().settings->setValue(QStringLiteral("macMediaStats"), lastStats);
                }
                // The sample number stays as it is, which keeps the chain in its unrecorded,
                // sparser phase.
                pollStats(forEpoch, sample);
                return;
            }
            QVariantMap record;
            record.insert(QStringLiteral("at"), now());
            record.insert(QStringLiteral("sample"), sample);
            // The peer may have gone between the request and the report, as the epoch alone was
            // checked again.
            record.insert(QStringLiteral("ice"), peer ? peer->iceConnectionState() : 6);
            // The desktop has no shared audio session: audio is never left to
            // the application and is always on.
            record.insert(QStringLiteral("manualAudio"), false);
            record.insert(QStringLiteral("audioEnabled"), true);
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
            if (const QString worst = CallQuality::name(callQuality.worst()); !worst.isEmpty())
                record.insert(QStringLiteral("worstQuality"), worst);
            lastStats = record;
            if (options().settings)
                options().settings->setValue(QStringLiteral("macMediaStats"), record);
            // The energy is a running total, so anything above 0 means sound was measured at some
            // time up to this sample. The mark is thus as exact as the polling interval.
            if (positive(record.value(QStringLiteral("micEnergy"))))
                mark(QStringLiteral("micSignal"));
            if (positive(record.value(QStringLiteral("receivedEnergy"))))
                mark(QStringLiteral("receivedSignal"));
            pollStats(forEpoch, sample + 1);
        });
    });
}

// Returns whether the worst level changed, not the current one; pollStats uses that to decide if
// the stored record needs an update.
bool SIPCall::judgeQuality(const QList<StatsEntry> &entries)
{
    CallQuality::Sample sample;
    sample.atMs = steadyMs();
    // What we receive: the stream with the most packets (an old source of
    // the far end may linger in the report after an offer).
    qint64 mostReceived = -1;
    for (const StatsEntry &entry : entries) {
        if (entry.type == QLatin1String("inbound-rtp")) {
            const std::optional<qint64> received = integer(entry.values, "packetsReceived");
            // Starting from -1 lets the first stream in even with a count of 0 or none. Of streams
            // with 500 and 40 packets the first supplies count, loss and jitter together, so the
            // figures never mix two streams.
            if (received.value_or(0) <= mostReceived)
                continue;
            mostReceived = received.value_or(0);
            sample.packetsReceived = received;
            sample.packetsLost = integer(entry.values, "packetsLost");
            sample.jitterMs = milliseconds(entry.values, "jitter");
        } else if (entry.type == QLatin1String("remote-inbound-rtp")) {
            sample.roundTripMs = milliseconds(entry.values, "roundTripTime");
        }
    }
    // Both levels are read before add, which may change them.
    const CallQuality::Level before = callQuality.level();
    const CallQuality::Level worstBefore = callQuality.worst();
    const CallQuality::Level level = callQuality.add(sample);
    if (level != before) {
        const CallQuality::Figures f = callQuality.figures();
        // A figure not known yet is logged as "?". Loss is a fraction: 0.025 is shown as "2.5 %".
        const auto shown = [](const std::optional<double> &value, double scale, const char *unit) {
            return value ? QString::number(*value * scale, 'f', 1) + QLatin1String(unit) : QStringLiteral("?");
        };
        qInfo("Kavira call quality %s: round trip %s, jitter %s, loss %s", qUtf8Printable(CallQuality::name(level)),
              qUtf8Printable(shown(f.roundTripMs, 1, " ms")), qUtf8Printable(shown(f.jitterMs, 1, " ms")),
              qUtf8Printable(shown(f.loss, 100, " %")));
        tellQuality();
    }
    return callQuality.worst() != worstBefore;
}

void SIPCall::resetQuality()
{
    // Nothing is announced when no level had been reached, as listeners would see no change.
    const CallQuality::Level before = callQuality.level();
    callQuality.reset();
    if (before != CallQuality::Level::Unknown)
        tellQuality();
}

void SIPCall::tellQuality()
{
    // On a later turn: the owner may do anything on hearing it, and the
    // call is in the middle of a report or of its teardown here.
    QMetaObject::invokeMethod(&agent, [sip = &agent] { emit sip->qualityChanged(); }, Qt::QueuedConnection);
}

} // namespace kavira
