#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>

#include <memory>
#include <optional>

namespace kavira::interop {

// A WebRTC SIP phone that is not our code: JsSIP in headless Chromium, run by
// phone/driver.mjs under Node. Commands go to the driver's stdin and their
// results and the phone's events come back on its stdout, one JSON object a
// line. Every wait runs the event loop and is bounded.
class BrowserPhone : public QObject {
    Q_OBJECT

public:
    struct Event {
        QString name;
        QJsonObject detail;
    };

    // What the browser's own statistics say about the call's audio.
    struct Audio {
        bool call = false;
        double inboundEnergy = 0;  // inbound-rtp totalAudioEnergy: what it hears of us
        double inboundBytes = 0;
        double sourceEnergy = 0;   // media-source totalAudioEnergy: its fake microphone
        double outboundBytes = 0;
        QString iceState;
    };

    explicit BrowserPhone(QObject *parent = nullptr);
    ~BrowserPhone() override;

    // Starts the driver and waits until the page is up; false with errorText() otherwise.
    [[nodiscard]] bool start(int timeoutMs = 60000);
    void stop();

    // Runs a command of the page's phone object; its result, or an undefined
    // value with errorText() set.
    QJsonValue command(const QString &name, const QJsonArray &arguments = {}, int timeoutMs = 20000);
    [[nodiscard]] Audio audio();

    // Events since the last clearEvents().
    [[nodiscard]] bool seen(const QString &name) const;
    [[nodiscard]] std::optional<Event> find(const QString &name) const;
    [[nodiscard]] QList<Event> all(const QString &name) const;
    [[nodiscard]] bool waitFor(const QString &name, int timeoutMs = 20000) const;
    [[nodiscard]] QStringList names() const;
    void clearEvents() { m_events.clear(); }

    [[nodiscard]] QString errorText() const { return m_error; }
    // The driver's diagnostics (the page's console among them), the last part.
    [[nodiscard]] QString log() const;

private:
    void readLines();

    std::unique_ptr<QProcess> m_process;
    QByteArray m_pending;
    mutable QByteArray m_log;
    QList<Event> m_events;
    QList<QJsonObject> m_replies;
    int m_nextId = 1;
    bool m_up = false;
    QString m_error;
};

} // namespace kavira::interop
