#pragma once

#include <QList>
#include <QMutex>
#include <QString>

#include <array>
#include <functional>

typedef struct _GstElement GstElement;
typedef struct _GstDevice GstDevice;
typedef struct _GstDeviceMonitor GstDeviceMonitor;

namespace kavira {

// The microphones and outputs GStreamer's device monitor sees, and which of
// them the user chose for the microphone, the call and the ringing. Nothing
// is probed until the list is first needed. Thread-safe: the call's speaker
// is made on a streaming thread.
class AudioDeviceMonitor
{
public:
    enum class Role { Microphone, CallOutput, RingOutput };
    struct Device
    {
        QString id; // stable across starts and re-plugging
        QString name;
        bool input = false;
    };

    AudioDeviceMonitor();
    ~AudioDeviceMonitor();
    AudioDeviceMonitor(const AudioDeviceMonitor &) = delete;
    AudioDeviceMonitor &operator=(const AudioDeviceMonitor &) = delete;

    // Called on the thread that saw a device come or go; the list has changed.
    void setOnChange(std::function<void()> onChange);

    [[nodiscard]] QList<Device> devices();
    // The empty id is the desktop's default.
    void choose(Role role, const QString &id);
    [[nodiscard]] QString chosen(Role role) const;
    // A device is chosen for the role and is not there now.
    [[nodiscard]] bool isMissing(Role role);
    // A new floating element for the role's device; null when the default
    // is chosen or the chosen one is gone, and the caller takes the default.
    [[nodiscard]] GstElement *makeElement(Role role);

    [[nodiscard]] static QString idOf(GstDevice *device);

private:
    void startLocked();
    // A new reference to the device with this id, or null.
    [[nodiscard]] GstDevice *findLocked(const QString &id, bool input);
    void changed();

    mutable QMutex m_mutex;
    GstDeviceMonitor *m_monitor = nullptr;
    bool m_started = false;
    std::array<QString, 3> m_chosen;
    // Apart: providers may report while the list's lock is held.
    mutable QMutex m_callbackMutex;
    std::function<void()> m_onChange;
};

} // namespace kavira
