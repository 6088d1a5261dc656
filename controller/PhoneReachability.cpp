#include "controller/Phone.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>

namespace kavira {

void Phone::setupSystemEvents()
{
    if (!m_systemEvents)
        return;
    QObject::connect(m_systemEvents, &SystemEvents::sleeping, this, &Phone::goingToSleep);
    QObject::connect(m_systemEvents, &SystemEvents::resumed, this, &Phone::wokeUp);
    QObject::connect(m_systemEvents, &SystemEvents::networkUp, this, [this] { networkChanged(true); });
    QObject::connect(m_systemEvents, &SystemEvents::networkDown, this, [this] { networkChanged(false); });
}

void Phone::holdSleepWhileActive()
{
    if (!m_systemEvents)
        return;
    if (m_incoming)
        m_systemEvents->holdSleep();
    else
        m_systemEvents->releaseSleep();
}

void Phone::goingToSleep()
{
    if (!m_incoming) {
        if (m_systemEvents)
            m_systemEvents->releaseSleep();
        return;
    }
    qInfo("Kavira: going to sleep, the extension unregisters");
    // The exchange stops sending calls to a phone that cannot answer them;
    // sleep waits for that, but never longer than the bound.
    QPointer<SystemEvents> events(m_systemEvents);
    m_incoming->pause(int(m_sleepUnregister.count()), [events] {
        if (events)
            events->releaseSleep();
    });
}

void Phone::wokeUp()
{
    qInfo("Kavira: woke up");
    if (!m_incoming)
        return;
    holdSleepWhileActive();
    // Whatever connection outlived the sleep leads nowhere any more.
    m_incoming->reconnect();
}

void Phone::shutDown(std::chrono::milliseconds bound)
{
    stopRinging();
    if (inCall())
        finishCall();
    m_timer.stop();
    m_wakeTimer.stop();
    if (m_outgoing)
        retire(std::move(m_outgoing));
    if (m_incoming)
        retire(std::move(m_incoming));
    holdSleepWhileActive();
    // The BYE or refusal, the unregistration and the panel's end event
    // leave while the event loop turns; a panel that does not answer does
    // not hold the quit up.
    QElapsedTimer clock;
    clock.start();
    constexpr qint64 minimumMs = 200;
    while (clock.elapsed() < bound.count() && (m_api.lock().busy() || clock.elapsed() < minimumMs))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

void Phone::networkChanged(bool up)
{
    qInfo("Kavira: the network is %s", up ? "up" : "down");
    if (!m_incoming)
        return;
    // A call may have kept its path across the change: it is proved, not cut.
    if (up && inCall() && !m_incoming->isPaused())
        m_incoming->verifyConnection(int(m_connectionCheck.count()));
    else
        m_incoming->reconnect();
}

} // namespace kavira
