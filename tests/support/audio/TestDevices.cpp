/*
 * Gives tests microphones and outputs that exist only inside the process, by registering a
 * GStreamer device provider backed by a list the test edits. Plugging and unplugging change that
 * list first and, if the provider is running, pass the change on to it; a later start announces
 * whatever the list then holds. Elements made from a device are counted per id, so a test can tell
 * which device was used. One mutex guards the shared state and is released before GStreamer is
 * called.
 */
#include "TestDevices.h"

#include <gst/gst.h>

#include <QHash>
#include <QMutex>

namespace kavira::testaudio {

namespace {

struct Plugged
{
    QString id;
    QString name;
    bool input;
    double frequency;
};

QMutex lock;
QHash<QString, int> madeCount; // guarded by lock; devices make elements on any thread
QList<Plugged> plugged;        // guarded by lock; what a start of the provider announces
bool started = false;          // guarded by lock

// GObject casts the instance to GstDevice, so parent has to stay the first member. The device owns
// id and frees it in finalizeDevice.
struct TestDevice
{
    GstDevice parent;
    gchar *id;
    gboolean input;
    gdouble frequency;
};
struct TestDeviceClass
{
    GstDeviceClass parent;
};

GType testDeviceType();

GstElement *createElement(GstDevice *device, const gchar *name)
{
    auto *self = reinterpret_cast<TestDevice *>(device);
    {
        const QMutexLocker locker(&lock);
        ++madeCount[QString::fromUtf8(self->id)];
    }
    // A live source delivers the tone in real time, as a microphone does. For outputs, sync makes
    // fakesink consume at clock speed instead of as fast as data arrives.
    if (self->input) {
        GstElement *tone = gst_element_factory_make("audiotestsrc", name);
        g_object_set(tone, "is-live", TRUE, "freq", self->frequency, "volume", 0.3, nullptr);
        return tone;
    }
    GstElement *sink = gst_element_factory_make("fakesink", name);
    g_object_set(sink, "sync", TRUE, nullptr);
    return sink;
}

void finalizeDevice(GObject *object)
{
    g_free(reinterpret_cast<TestDevice *>(object)->id);
    // The parent is looked up from the object's own class, which works as long as no type is
    // derived from TestDevice; for a derived type the lookup would find this function again.
    G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

void deviceClassInit(gpointer klass, gpointer)
{
    GST_DEVICE_CLASS(klass)->create_element = createElement;
    G_OBJECT_CLASS(klass)->finalize = finalizeDevice;
}

GType testDeviceType()
{
    static GType type = 0;
    if (g_once_init_enter(&type)) {
        const GTypeInfo info{sizeof(TestDeviceClass), nullptr, nullptr, deviceClassInit, nullptr, nullptr,
                             sizeof(TestDevice), 0, nullptr, nullptr};
        g_once_init_leave(&type, g_type_register_static(GST_TYPE_DEVICE, "KaviraTestDevice", &info, GTypeFlags(0)));
    }
    return type;
}

struct TestProvider
{
    GstDeviceProvider parent;
};
struct TestProviderClass
{
    GstDeviceProviderClass parent;
};

GstDevice *makeDevice(const Plugged &p);

// Every start announces what is plugged in, as a sound server does; a stop
// forgets the devices.
gboolean startProvider(GstDeviceProvider *provider)
{
    QList<Plugged> now;
    {
        // Setting the flag and copying the list form one locked step. A plug() before it is in the
        // copy and sees started false; one after it is missing from the copy and sees started
        // true. Either way the device is announced once.
        const QMutexLocker locker(&lock);
        started = true;
        now = plugged;
    }
    for (const Plugged &p : now)
        gst_device_provider_device_add(provider, makeDevice(p));
    return TRUE;
}

void stopProvider(GstDeviceProvider *)
{
    // The list of plugged devices is kept, so the next start announces them again.
    const QMutexLocker locker(&lock);
    started = false;
}

void providerClassInit(gpointer klass, gpointer)
{
    auto *provider = GST_DEVICE_PROVIDER_CLASS(klass);
    provider->start = startProvider;
    provider->stop = stopProvider;
    gst_device_provider_class_set_static_metadata(provider, "Kavira test devices", "Audio/Source/Sink",
                                                  "Test microphones and outputs", "Kavira");
}

GType testProviderType()
{
    static GType type = 0;
    if (g_once_init_enter(&type)) {
        const GTypeInfo info{sizeof(TestProviderClass), nullptr, nullptr, providerClassInit, nullptr, nullptr,
                             sizeof(TestProvider), 0, nullptr, nullptr};
        g_once_init_leave(&type, g_type_register_static(GST_TYPE_DEVICE_PROVIDER, "KaviraTestDeviceProvider", &info,
                                                        GTypeFlags(0)));
    }
    return type;
}

gboolean pluginInit(GstPlugin *plugin)
{
    return gst_device_provider_register(plugin, "kaviratestdevices", GST_RANK_PRIMARY, testProviderType());
}

// GStreamer keeps one provider instance per factory, so this is the same one a device monitor
// runs. The caller gets its own reference and must release it.
GstDeviceProvider *provider()
{
    return gst_device_provider_factory_get_by_name("kaviratestdevices");
}

} // namespace

void TestDevices::install()
{
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    static const bool registered = gst_plugin_register_static(
        GST_VERSION_MAJOR, GST_VERSION_MINOR, "kaviratestdevices", "Kavira test devices", pluginInit, "1.0", "LGPL",
        "kavira", "kavira", "https://127.0.0.1/");
    Q_UNUSED(registered);
}

namespace {

GstDevice *makeDevice(const Plugged &p)
{
    GstStructure *properties = gst_structure_new("properties", "node.name", G_TYPE_STRING, p.id.toUtf8().constData(), nullptr);
    GstCaps *caps = gst_caps_new_empty_simple("audio/x-raw");
    auto *device = reinterpret_cast<TestDevice *>(g_object_new(testDeviceType(), "display-name", p.name.toUtf8().constData(),
                                                               "device-class", p.input ? "Audio/Source" : "Audio/Sink",
                                                               "caps", caps, "properties", properties, nullptr));
    gst_caps_unref(caps);
    gst_structure_free(properties);
    // These fields are filled after construction, so the device must not reach a provider before
    // this point: createElement and removeRunning read them.
    device->id = g_strdup(p.id.toUtf8().constData());
    device->input = p.input;
    device->frequency = p.frequency;
    return GST_DEVICE(device);
}

// The provider's own device for the id, while it runs.
void removeRunning(GstDeviceProvider *owner, const QString &id)
{
    // The list is a copy with its own references, so devices can be removed while it is walked.
    // Ids need not be unique: two devices plugged as mic both go, just as removeIf drops both
    // entries.
    GList *devices = gst_device_provider_get_devices(owner);
    for (GList *item = devices; item; item = item->next)
        if (id.isEmpty() || QString::fromUtf8(reinterpret_cast<TestDevice *>(item->data)->id) == id)
            gst_device_provider_device_remove(owner, GST_DEVICE(item->data));
    g_list_free_full(devices, gst_object_unref);
}

} // namespace

void TestDevices::plug(const QString &id, const QString &name, bool input, double frequency)
{
    install();
    const Plugged p{id, name, input, frequency};
    bool running = false;
    {
        const QMutexLocker locker(&lock);
        plugged.append(p);
        running = started;
    }
    if (!running)
        return;
    GstDeviceProvider *owner = provider();
    gst_device_provider_device_add(owner, makeDevice(p)); // takes the floating reference
    gst_object_unref(owner);
}

void TestDevices::unplug(const QString &id)
{
    bool running = false;
    {
        const QMutexLocker locker(&lock);
        plugged.removeIf([&](const Plugged &p) { return p.id == id; });
        running = started;
    }
    // The flag is only set by a start of the provider, so past this check the plugin is known to
    // be registered and install() is not needed here.
    if (!running)
        return;
    GstDeviceProvider *owner = provider();
    removeRunning(owner, id);
    gst_object_unref(owner);
}

// Also clears the counters, which unplug() leaves alone, so made() starts again from 0.
void TestDevices::unplugAll()
{
    install();
    bool running = false;
    {
        const QMutexLocker locker(&lock);
        madeCount.clear();
        plugged.clear();
        running = started;
    }
    if (!running)
        return;
    GstDeviceProvider *owner = provider();
    removeRunning(owner, QString());
    gst_object_unref(owner);
}

int TestDevices::made(const QString &id)
{
    const QMutexLocker locker(&lock);
    // value() yields 0 for an id without any elements and does not insert it.
    return madeCount.value(id);
}

} // namespace kavira::testaudio
