/*
 * Turns keypad text into a timed series of start and end calls on one callback. enqueue maps
 * characters to event numbers and queues them, skipping the rest; playNext then drives itself
 * through timers until the queue is empty, so tones never overlap.
 */
#include "sip/TelephoneEvents.h"

#include <QTimer>

#include <utility>

namespace kavira {

int telephoneEventNumber(QChar key)
{
    const char c = key.toUpper().toLatin1();
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c == '*')
        return 10;
    if (c == '#')
        return 11;
    // 'b' has been raised to 'B' above and gives 12 + 1 = 13.
    if (c >= 'A' && c <= 'D')
        return 12 + (c - 'A');
    return -1;
}

ToneQueue::ToneQueue(Play play, QObject *parent)
    : QObject(parent)
    , m_play(std::move(play))
{
}

bool ToneQueue::enqueue(const QString &keys, int toneMs, int gapMs)
{
    bool queued = false;
    for (QChar key : keys) {
        const int event = telephoneEventNumber(key);
        if (event < 0)
            continue;
        m_queue.enqueue({event, qMax(toneMs, 1), qMax(gapMs, 0)});
        queued = true;
    }
    if (queued && !m_playing)
        playNext();
    return queued;
}

void ToneQueue::playNext()
{
    if (m_queue.isEmpty()) {
        m_playing = false;
        return;
    }
    // Set before the callback runs, so an enqueue from inside it only appends and starts no second
    // tone.
    m_playing = true;
    const Tone tone = m_queue.dequeue();
    m_play(tone.event, true);
    // Timers die with this object: a closed session plays nothing more.
    QTimer::singleShot(tone.toneMs, this, [this, gap = tone.gapMs] {
        m_play(0, false);
        QTimer::singleShot(gap, this, &ToneQueue::playNext);
    });
}

} // namespace kavira
