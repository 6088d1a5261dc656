#include "controller/Phone.h"

#include "platform/Settings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QGuiApplication>

namespace kavira {

bool Phone::inCallPhase() const
{
    return m_phase == QLatin1String("ringing") || m_phase == QLatin1String("connecting")
        || m_phase == QLatin1String("active") || m_phase == QLatin1String("dialing");
}

void Phone::recordSIPEvent(const QString &name)
{
    bool foreground = false;
    if (m_isForeground)
        foreground = m_isForeground();
    else if (const auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        foreground = app->applicationState() == Qt::ApplicationActive;
    m_settings.setValue(QStringLiteral("macLastSIPEvent"),
                        QVariantMap{{QStringLiteral("state"), name},
                                    {QStringLiteral("at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)},
                                    {QStringLiteral("foreground"), foreground}});
    qInfo("Kavira event %s", qUtf8Printable(name));
}

void Phone::handleSIPEvent(const QString &name, const QString &detail, bool outgoing)
{
    recordSIPEvent(name);

    // While our own outgoing call runs, the receiving agent only gets to turn
    // a new caller away.
    if (!outgoing && m_macNativeOutgoing) {
        if (name == QLatin1String("ringing") && m_incoming) {
            if (const auto &invite = m_incoming->pendingInvite())
                m_incoming->respond(*invite, 486, QStringLiteral("Busy Here"));
            m_incoming->finish(QStringLiteral("rejected"));
        }
        return;
    }

    if (name == QLatin1String("ready")) {
        if (outgoing) {
            if (m_outgoing)
                m_outgoing->call(m_caller);
            return;
        }
        if (!inCallPhase())
            setPhase(name);
    } else if (name == QLatin1String("registering") || name == QLatin1String("offline")) {
        if (!outgoing && !inCallPhase())
            setPhase(name);
    } else if (name == QLatin1String("held")) {
        setHeld(detail == QLatin1String("true"));
    } else if (name == QLatin1String("error")) {
        setMessage(detail);
    }
}

} // namespace kavira
