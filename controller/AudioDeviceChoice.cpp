/*
 * Keeps a device id per role in two places that must agree: the monitor, which says what is chosen
 * and what is missing, and a settings record from role key to id and name, which carries the
 * choice to the next start. The constructor copies the record into the monitor; choose() later
 * writes to both and then signals. The picker lists are built anew at each read from the monitor's
 * present devices, and the stored name serves just for a chosen device that is gone.
 */
#include "controller/AudioDeviceChoice.h"

#include "platform/Settings.h"

#include <QMetaObject>
#include <QPointer>

namespace kavira {

namespace {

using Role = AudioDeviceMonitor::Role;

// Changing this key, or a key in the table below, would lose the choices already stored under it.
const QString settingsKey = QStringLiteral("audioDevices");
const QString defaultLabel = QStringLiteral("Sistem varsayılanı");

struct RoleName
{
    Role role;
    QString key;
    QString spoken; // in the missing-device message
};

// The order here is the order in which chosen devices that are gone are listed and missingText()
// names them.
const RoleName roles[] = {
    {Role::Microphone, QStringLiteral("microphone"), QStringLiteral("mikrofon")},
    {Role::CallOutput, QStringLiteral("callOutput"), QStringLiteral("görüşme çıkışı")},
    {Role::RingOutput, QStringLiteral("ringOutput"), QStringLiteral("zil çıkışı")},
};

const RoleName *roleNamed(const QString &key)
{
    for (const RoleName &r : roles)
        if (r.key == key)
            return &r;
    return nullptr;
}

QVariantMap choice(const QString &label, const QString &value)
{
    return {{QStringLiteral("label"), label}, {QStringLiteral("value"), value}};
}

} // namespace

AudioDeviceChoice::AudioDeviceChoice(Settings &settings, QObject *parent) : QObject(parent), m_settings(settings)
{
    const QVariantMap stored = m_settings.record(settingsKey);
    for (const RoleName &r : roles) {
        const QVariant entry = stored.value(r.key);
        const QVariant id = entry.toMap().value(QStringLiteral("id"));
        // A role never chosen has no entry and gives an invalid variant, so the monitor keeps its
        // own initial value for it; an id of another type is ignored the same way.
        if (id.metaType().id() == QMetaType::QString)
            m_monitor->choose(r.role, id.toString());
    }
    // Devices come and go on the providers' threads.
    QPointer<AudioDeviceChoice> self(this);
    m_monitor->setOnChange([self] {
        QMetaObject::invokeMethod(
            self, [self] { if (self) emit self->devicesChanged(); }, Qt::QueuedConnection);
    });
}

AudioDeviceChoice::~AudioDeviceChoice()
{
    // Holders of monitor() share its ownership and may keep it alive longer than this object, so
    // the callback is taken out here.
    m_monitor->setOnChange({});
}

QVariantMap AudioDeviceChoice::chosen() const
{
    QVariantMap out;
    for (const RoleName &r : roles)
        out.insert(r.key, m_monitor->chosen(r.role));
    return out;
}

QVariantList AudioDeviceChoice::choices(bool input)
{
    QVariantList out{choice(defaultLabel, QString())};
    QStringList present;
    for (const AudioDeviceMonitor::Device &device : m_monitor->devices()) {
        if (device.input != input)
            continue;
        out.append(choice(device.name, device.id));
        present << device.id;
    }
    // A choice whose device is unplugged stays visible, so the picker does
    // not pretend the default was chosen.
    const QVariantMap stored = m_settings.record(settingsKey);
    for (const RoleName &r : roles) {
        // The microphone is the one input role: for inputs this skips both output roles, for
        // outputs it skips the microphone.
        if ((r.role == Role::Microphone) != input)
            continue;
        const QString id = m_monitor->chosen(r.role);
        if (id.isEmpty() || present.contains(id))
            continue;
        // The call and ringing outputs can name the same unplugged device; noting its id here
        // lists it once.
        present << id;
        const QString name = stored.value(r.key).toMap().value(QStringLiteral("name")).toString();
        // The stored name is empty if the device was not present when it was chosen; the id then
        // stands in for it.
        out.append(choice((name.isEmpty() ? id : name) + QStringLiteral(" (takılı değil)"), id));
    }
    return out;
}

QVariantList AudioDeviceChoice::inputs() { return choices(true); }

QVariantList AudioDeviceChoice::outputs() { return choices(false); }

void AudioDeviceChoice::choose(const QString &roleKey, const QString &id)
{
    const RoleName *r = roleNamed(roleKey);
    if (!r || m_monitor->chosen(r->role) == id)
        return;
    QString name;
    if (!id.isEmpty())
        for (const AudioDeviceMonitor::Device &device : m_monitor->devices())
            if (device.id == id)
                name = device.name;
    m_monitor->choose(r->role, id);
    // Read afresh and changed in one entry, so the other roles' choices survive the write. The
    // default is stored as no entry at all.
    QVariantMap stored = m_settings.record(settingsKey);
    if (id.isEmpty())
        stored.remove(r->key);
    else
        stored.insert(r->key, QVariantMap{{QStringLiteral("id"), id}, {QStringLiteral("name"), name}});
    m_settings.setValue(settingsKey, stored);
    m_settings.sync();
    emit chosenChanged();
    // The lists depend on the choice too: leaving an unplugged device takes its marked row away.
    emit devicesChanged();
    if (r->role == Role::CallOutput)
        emit callOutputChosen();
}

QString AudioDeviceChoice::missingText(bool ringing)
{
    QStringList missing;
    for (const RoleName &r : roles)
        if (ringing == (r.role == Role::RingOutput) && m_monitor->isMissing(r.role))
            missing << r.spoken;
    if (missing.isEmpty())
        return {};
    const QString last = missing.takeLast();
    // With the microphone and the call output both missing this gives "mikrofon ve görüşme
    // çıkışı"; a single one stands alone.
    const QString named = missing.isEmpty() ? last : missing.join(QStringLiteral(", ")) + QStringLiteral(" ve ") + last;
    return QStringLiteral("Seçilen %1 bulunamadı; sistem varsayılanı kullanılıyor.").arg(named);
}

} // namespace kavira
