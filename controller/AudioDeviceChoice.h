#pragma once

#include "sip/AudioDeviceMonitor.h"

#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace kavira {

class Settings;

// Which microphone, call output and ringing output the user chose, kept in
// the defaults across starts, and the devices to choose from for the audio
// sheet. The calls and the ringtone read the choice through monitor() when
// they make their devices; a choice whose device is gone falls back to the
// desktop's default there, and missingText() says so.
class AudioDeviceChoice : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the controller owns the choice")
    // [{label, value}] with the default ("") first; a chosen device that is
    // not there stays listed, marked.
    Q_PROPERTY(QVariantList inputs READ inputs NOTIFY devicesChanged)
    Q_PROPERTY(QVariantList outputs READ outputs NOTIFY devicesChanged)
    // {"microphone", "callOutput", "ringOutput"} -> the chosen id ("" = default).
    Q_PROPERTY(QVariantMap chosen READ chosen NOTIFY chosenChanged)

public:
    explicit AudioDeviceChoice(Settings &settings, QObject *parent = nullptr);
    ~AudioDeviceChoice() override;

    [[nodiscard]] const std::shared_ptr<AudioDeviceMonitor> &monitor() const { return m_monitor; }

    [[nodiscard]] QVariantList inputs();
    [[nodiscard]] QVariantList outputs();
    [[nodiscard]] QVariantMap chosen() const;
    // role: "microphone", "callOutput" or "ringOutput"; id "" for the default.
    // Kept at once; the next call and the next ringing use it.
    Q_INVOKABLE void choose(const QString &role, const QString &id);

    // The message for chosen devices that are not there now: the ringing
    // output for a call that rings, else the microphone and the call output;
    // empty when nothing is missing.
    [[nodiscard]] QString missingText(bool ringing);

signals:
    void devicesChanged();
    void chosenChanged();
    // The call output changed: a call under way moves to it.
    void callOutputChosen();

private:
    [[nodiscard]] QVariantList choices(bool input);

    Settings &m_settings;
    std::shared_ptr<AudioDeviceMonitor> m_monitor = std::make_shared<AudioDeviceMonitor>();
};

} // namespace kavira
