#pragma once

// What a process holds that a long-running phone must not gather call by
// call: open descriptors, and GStreamer objects by the leaks tracer.
#include <gst/gst.h>

#include <QByteArray>
#include <QDir>
#include <QHash>
#include <QMap>
#include <QStringList>
#include <QTest>

#include <algorithm>
#include <utility>

namespace kavira::test {

inline int openDescriptors()
{
    // The listing's own descriptor is the same on every call.
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

// Before GStreamer starts: follow the objects of one type, by default
// GstObjects (elements, pads, buses, clocks); buffers and messages come and
// go with the streaming threads.
inline void traceGstObjects(const char *type = "GstObject")
{
    qputenv("GST_TRACERS", QByteArray("leaks(filters=\"") + type + "\",stack-traces-flags=none)");
}

// The leaks tracer that traceGstObjects turned on, with a reference; null
// without it.
inline GstTracer *leaksTracer()
{
    GstTracer *found = nullptr;
    GList *tracers = gst_tracing_get_active_tracers();
    for (GList *l = tracers; l; l = l->next)
        if (!found && g_strcmp0(G_OBJECT_TYPE_NAME(l->data), "GstLeaksTracer") == 0)
            found = GST_TRACER(gst_object_ref(l->data));
    g_list_free_full(tracers, gst_object_unref);
    return found;
}

// Objects made less those freed since the tracer's last checkpoint, by
// address, with their type. Addresses come back: a count above zero is an
// object alive.
struct GstBalance
{
    QHash<QByteArray, int> count;
    QHash<QByteArray, QByteArray> type;

    void follow(GstTracer *tracer)
    {
        GstStructure *checkpoint = nullptr;
        g_signal_emit_by_name(tracer, "activity-get-checkpoint", &checkpoint);
        if (!checkpoint)
            return;
        for (const auto &[field, step] : {std::pair{"objects-created-list", 1}, std::pair{"objects-removed-list", -1}}) {
            const GValue *list = gst_structure_get_value(checkpoint, field);
            for (guint i = 0; list && i < gst_value_list_get_size(list); ++i) {
                const GstStructure *object = gst_value_get_structure(gst_value_list_get_value(list, i));
                const QByteArray address = gst_structure_get_string(object, "address");
                count[address] += step;
                if (step > 0)
                    type[address] = gst_structure_get_string(object, "type-name");
            }
        }
        gst_structure_free(checkpoint);
    }

    [[nodiscard]] int alive() const
    {
        int sum = 0;
        for (int n : count)
            sum += std::max(n, 0);
        return sum;
    }

    // "GstBus 30, GstPipeline 30": what is alive, by type.
    [[nodiscard]] QString describe() const
    {
        QMap<QByteArray, int> byType;
        for (auto it = count.cbegin(); it != count.cend(); ++it)
            if (it.value() > 0)
                byType[type.value(it.key())] += it.value();
        QStringList text;
        for (auto it = byType.cbegin(); it != byType.cend(); ++it)
            text << QStringLiteral("%1 %2").arg(QString::fromLatin1(it.key())).arg(it.value());
        return text.join(QStringLiteral(", "));
    }
};

// What a run left in the process once its streaming threads, which may let
// go of their last references a moment after, have had up to timeoutMs.
struct Leftovers
{
    int descriptors = 0;
    GstBalance objects;
};

inline Leftovers settle(GstTracer *tracer, int descriptorsBefore, int timeoutMs)
{
    Leftovers left;
    [[maybe_unused]] const bool settled = QTest::qWaitFor([&] {
        left.descriptors = openDescriptors();
        left.objects.follow(tracer);
        return left.descriptors <= descriptorsBefore && left.objects.alive() == 0;
    }, timeoutMs);
    return left;
}

} // namespace kavira::test
