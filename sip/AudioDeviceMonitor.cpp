#include "sip/AudioDeviceMonitor.h"

#include <gst/gst.h>

#include <QLoggingCategory>

namespace kavira {

Q_LOGGING_CATEGORY(lcDevices, "kavira.devices")

namespace {

constexpr const char *sourceClass = "Audio/Source";
constexpr const char *sinkClass = "Audio/Sink";

QString text(const gchar *value) { return value ? QString::fromUtf8(value) : QString(); }

bool isInput(GstDevice *device) { return gst_device_has_classes(device, sourceClass); }

} // namespace

AudioDeviceMonitor::AudioDeviceMonitor() = default;

AudioDeviceMonitor::~AudioDeviceMonitor()
{
    if (!m_monitor)
        return;
    GstBus *bus = gst_device_monitor_get_bus(m_monitor);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    if (m_started)
        gst_device_monitor_stop(m_monitor);
    gst_object_unref(m_monitor);
}

void AudioDeviceMonitor::setOnChange(std::function<void()> onChange)
{
    const QMutexLocker lock(&m_callbackMutex);
    m_onChange = std::move(onChange);
}

QString AudioDeviceMonitor::idOf(GstDevice *device)
{
    // What the sound server names the device by survives re-plugging and
    // restarts; the shown name does not always (two alike headsets).
    QString id;
    GObjectClass *klass = G_OBJECT_GET_CLASS(device);
    if (g_object_class_find_property(klass, "internal-name")) {
        gchar *name = nullptr;
        g_object_get(device, "internal-name", &name, nullptr);
        id = text(name);
        g_free(name);
    }
    if (id.isEmpty()) {
        if (GstStructure *properties = gst_device_get_properties(device)) {
            for (const char *key : {"node.name", "object.path", "device.name"}) {
                id = text(gst_structure_get_string(properties, key));
                if (!id.isEmpty())
                    break;
            }
            gst_structure_free(properties);
        }
    }
    if (id.isEmpty()) {
        gchar *name = gst_device_get_display_name(device);
        id = text(name);
        g_free(name);
    }
    return (isInput(device) ? QStringLiteral("in:") : QStringLiteral("out:")) + id;
}

void AudioDeviceMonitor::startLocked()
{
    if (m_started)
        return;
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    m_monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(m_monitor, sourceClass, nullptr);
    gst_device_monitor_add_filter(m_monitor, sinkClass, nullptr);
    GstBus *bus = gst_device_monitor_get_bus(m_monitor);
    gst_bus_set_sync_handler(
        bus,
        [](GstBus *, GstMessage *message, gpointer data) {
            const GstMessageType type = GST_MESSAGE_TYPE(message);
            if (type == GST_MESSAGE_DEVICE_ADDED || type == GST_MESSAGE_DEVICE_REMOVED || type == GST_MESSAGE_DEVICE_CHANGED)
                static_cast<AudioDeviceMonitor *>(data)->changed();
            gst_message_unref(message);
            return GST_BUS_DROP;
        },
        this, nullptr);
    gst_object_unref(bus);
    m_started = gst_device_monitor_start(m_monitor);
    if (!m_started)
        qCWarning(lcDevices) << "no audio device provider could be started";
}

void AudioDeviceMonitor::changed()
{
    std::function<void()> onChange;
    {
        const QMutexLocker lock(&m_callbackMutex);
        onChange = m_onChange;
    }
    if (onChange)
        onChange();
}

QList<AudioDeviceMonitor::Device> AudioDeviceMonitor::devices()
{
    const QMutexLocker lock(&m_mutex);
    startLocked();
    QList<Device> found;
    if (!m_started)
        return found;
    GList *list = gst_device_monitor_get_devices(m_monitor);
    for (GList *item = list; item; item = item->next) {
        auto *device = GST_DEVICE(item->data);
        gchar *name = gst_device_get_display_name(device);
        found.append({idOf(device), text(name), isInput(device)});
        g_free(name);
    }
    g_list_free_full(list, gst_object_unref);
    return found;
}

void AudioDeviceMonitor::choose(Role role, const QString &id)
{
    const QMutexLocker lock(&m_mutex);
    m_chosen.at(size_t(role)) = id;
}

QString AudioDeviceMonitor::chosen(Role role) const
{
    const QMutexLocker lock(&m_mutex);
    return m_chosen.at(size_t(role));
}

GstDevice *AudioDeviceMonitor::findLocked(const QString &id, bool input)
{
    startLocked();
    if (!m_started || id.isEmpty())
        return nullptr;
    GstDevice *match = nullptr;
    GList *list = gst_device_monitor_get_devices(m_monitor);
    for (GList *item = list; item && !match; item = item->next) {
        auto *device = GST_DEVICE(item->data);
        if (isInput(device) == input && idOf(device) == id)
            match = GST_DEVICE(gst_object_ref(device));
    }
    g_list_free_full(list, gst_object_unref);
    return match;
}

bool AudioDeviceMonitor::isMissing(Role role)
{
    const QMutexLocker lock(&m_mutex);
    const QString &id = m_chosen.at(size_t(role));
    if (id.isEmpty())
        return false;
    GstDevice *device = findLocked(id, role == Role::Microphone);
    if (!device)
        return true;
    gst_object_unref(device);
    return false;
}

GstElement *AudioDeviceMonitor::makeElement(Role role)
{
    const QMutexLocker lock(&m_mutex);
    const QString &id = m_chosen.at(size_t(role));
    if (id.isEmpty())
        return nullptr;
    GstDevice *device = findLocked(id, role == Role::Microphone);
    if (!device) {
        qCInfo(lcDevices) << "the chosen device is gone, the default takes its place:" << id;
        return nullptr;
    }
    GstElement *element = gst_device_create_element(device, nullptr);
    gst_object_unref(device);
    return element;
}

} // namespace kavira
