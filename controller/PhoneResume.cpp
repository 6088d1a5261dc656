#include "controller/Phone.h"
#include "platform/Settings.h"

#include <QDateTime>
#include <QPointer>

namespace kavira {

namespace {
constexpr qsizetype kPushTraceLength = 30;
}

QCoro::Task<> Phone::resumeOnActive()
{
    QPointer<Phone> self(this);
    if (m_api.companyID() > 0) {
        co_await loadUsage();
        if (!self)
            co_return;
    }
    // Re-read after the refresh: a call or a stop may have come meanwhile.
    if (m_phase != Phase::Ready && m_phase != Phase::Offline)
        co_return;
    if (!m_settings.boolean(QStringLiteral("ready")))
        co_return;
    if (!m_callID.isNull())
        co_return;
    // Back at the window: a flag that still says registered proves nothing.
    if (m_incoming && m_incoming->isRegistered()) {
        m_incoming->verifyConnection(int(m_connectionCheck.count()));
        co_return;
    }
    const std::optional<QString> extension = m_settings.string(QStringLiteral("extension"));
    if (!extension)
        co_return;
    co_await start(*extension);
}

void Phone::recordPushTrace(const QString &stage)
{
    QVariantList trace;
    const QVariant stored = m_settings.value(QStringLiteral("macPushTrace"));
    if (stored.metaType().id() == QMetaType::QVariantList) {
        trace = stored.toList();
        // One foreign element makes the whole stored list suspect.
        for (const QVariant &entry : std::as_const(trace)) {
            if (entry.metaType().id() != QMetaType::QVariantMap) {
                trace.clear();
                break;
            }
        }
    }
    trace.append(QVariantMap{{QStringLiteral("stage"), stage},
                             {QStringLiteral("at"), QDateTime::currentMSecsSinceEpoch() / 1000.0}});
    if (trace.size() > kPushTraceLength)
        trace = trace.mid(trace.size() - kPushTraceLength);
    m_settings.setValue(QStringLiteral("macPushTrace"), trace);
}

} // namespace kavira
