#pragma once

#include <QObject>
#include <QQueue>
#include <QString>

#include <functional>

namespace kavira {

// RFC 4733 event number of a keypad key (0-9, '*' 10, '#' 11, A-D 12-15),
// -1 for anything else.
[[nodiscard]] int telephoneEventNumber(QChar key);

// Touch tones in the order they were asked for: a key tapped while a tone
// still plays waits for that tone and its gap instead of cutting it off.
class ToneQueue : public QObject
{
    Q_OBJECT
public:
    // Starts (start = true, with the event number) or ends the current tone.
    using Play = std::function<void(int event, bool start)>;

    explicit ToneQueue(Play play, QObject *parent = nullptr);

    // Queues the keys of text; false when none of them is a key.
    bool enqueue(const QString &keys, int toneMs, int gapMs);
    [[nodiscard]] bool isIdle() const { return !m_playing && m_queue.isEmpty(); }

private:
    struct Tone
    {
        int event;
        int toneMs;
        int gapMs;
    };
    void playNext();

    Play m_play;
    QQueue<Tone> m_queue;
    bool m_playing = false;
};

} // namespace kavira
