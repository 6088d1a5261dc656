#include "lab/parties/DemoParty.h"

#include <QPointer>

namespace kavira::lab {

namespace {

constexpr int kCallLimitMs = 10 * 60 * 1000;
constexpr int kUnansweredLimitMs = 90 * 1000;
constexpr int kAudioChecks = 40; // half a second apart
// Decoded silence is not quite zero; a spoken word or a tone is far above this.
constexpr double kHeardEnergy = 0.001;

bool isEnd(const QString &name)
{
    return name == QLatin1String("ended") || name == QLatin1String("missed") || name == QLatin1String("rejected")
           || name == QLatin1String("failed");
}

// Total energy received so far, from the statistics of the media session.
void receivedEnergy(SIP *agent, std::function<void(double)> done)
{
    MediaSession *media = agent ? agent->media() : nullptr;
    if (!media) {
        done(0);
        return;
    }
    media->getStats([done = std::move(done)](QList<StatsEntry> entries) {
        for (const StatsEntry &e : entries)
            if (e.type == QLatin1String("inbound-rtp")) {
                done(e.values.value(QStringLiteral("totalAudioEnergy")).toDouble());
                return;
            }
        done(0);
    });
}

} // namespace

AnsweringParty::AnsweringParty(Kind kind, const QJsonObject &credentials, SIPOptions options, QObject *parent)
    : QObject(parent), m_kind(kind), m_number(credentials.value(QStringLiteral("sip_username")).toString())
{
    options.media.audio = kind == Kind::Echo ? AudioDevices::Mode::Loopback : AudioDevices::Mode::TestTone;
    QPointer<AnsweringParty> self(this);
    m_agent = std::make_unique<SIP>(credentials, [self](const QString &name, const QString &detail) {
        if (self)
            self->event(name, detail);
    }, std::move(options));
    m_limit.setSingleShot(true);
    m_limit.setInterval(kCallLimitMs);
    QObject::connect(&m_limit, &QTimer::timeout, this, [this] { m_agent->hangUp(); });
}

AnsweringParty::~AnsweringParty()
{
    if (m_agent)
        m_agent->close();
}

QString AnsweringParty::name() const
{
    return m_kind == Kind::Echo ? QStringLiteral("Yankı %1").arg(m_number) : QStringLiteral("Ton %1").arg(m_number);
}

void AnsweringParty::start()
{
    m_agent->connect();
}

void AnsweringParty::event(const QString &name, const QString &detail)
{
    if (name == QLatin1String("ready")) {
        emit registered();
    } else if (name == QLatin1String("ringing")) {
        emit note(QStringLiteral("%1: %2 arıyor, cevaplanıyor").arg(this->name(), detail));
        // Not from inside the agent's own report.
        QTimer::singleShot(0, this, [this] { m_agent->answer(); });
    } else if (name == QLatin1String("active")) {
        emit note(QStringLiteral("%1: görüşme başladı").arg(this->name()));
        m_limit.start();
    } else if (isEnd(name)) {
        m_limit.stop();
        emit note(QStringLiteral("%1: görüşme bitti (%2)").arg(this->name(), name));
    } else if (name == QLatin1String("error")) {
        emit note(QStringLiteral("%1: %2").arg(this->name(), detail));
    }
}

DemoCall::DemoCall(const QJsonObject &credentials, QString extension, SIPOptions options, QObject *parent)
    : QObject(parent), m_extension(std::move(extension)), m_from(credentials.value(QStringLiteral("sip_username")).toString())
{
    options.media.audio = AudioDevices::Mode::TestTone;
    // A tone unlike the tone party's, so the two are told apart by ear.
    options.media.toneFrequency = 660.0;
    QPointer<DemoCall> self(this);
    m_agent = std::make_unique<SIP>(credentials, [self](const QString &name, const QString &detail) {
        if (self)
            self->event(name, detail);
    }, std::move(options));
    m_limit.setSingleShot(true);
    m_limit.setInterval(kUnansweredLimitMs);
    QObject::connect(&m_limit, &QTimer::timeout, this, [this] {
        m_agent->hangUp();
        end(QStringLiteral("süre doldu"));
    });
}

DemoCall::~DemoCall()
{
    if (m_agent)
        m_agent->close();
}

void DemoCall::start()
{
    emit note(QStringLiteral("Demo çağrı: %1 → %2").arg(m_from, m_extension));
    m_limit.start();
    m_agent->connect();
}

void DemoCall::event(const QString &name, const QString &detail)
{
    if (m_done)
        return;
    if (name == QLatin1String("ready") && !m_active) {
        QTimer::singleShot(0, this, [this] { m_agent->call(m_extension); });
    } else if (name == QLatin1String("active")) {
        m_active = true;
        m_limit.start(kCallLimitMs);
        emit note(QStringLiteral("Demo çağrı %1: cevaplandı").arg(m_extension));
        emit answered();
        checkAudio(0);
    } else if (isEnd(name)) {
        end(name);
    } else if (name == QLatin1String("error")) {
        emit note(QStringLiteral("Demo çağrı %1: %2").arg(m_extension, detail));
        // Refused before any call (wrong number, no registration): give up.
        if (!m_agent->hasPeer() && !m_active)
            end(QStringLiteral("failed"));
    }
}

void DemoCall::checkAudio(int attempt)
{
    if (m_done || m_heard || attempt >= kAudioChecks)
        return;
    QPointer<DemoCall> self(this);
    receivedEnergy(m_agent.get(), [self, attempt](double energy) {
        if (!self || self->m_done)
            return;
        if (energy > kHeardEnergy) {
            self->m_heard = true;
            emit self->note(QStringLiteral("Demo çağrı %1: karşı taraftan ses alınıyor").arg(self->m_extension));
            return;
        }
        QTimer::singleShot(500, self, [self, attempt] {
            if (self)
                self->checkAudio(attempt + 1);
        });
    });
}

void DemoCall::end(const QString &reason)
{
    if (m_done)
        return;
    m_done = true;
    m_limit.stop();
    emit note(QStringLiteral("Demo çağrı %1: bitti (%2)").arg(m_extension, reason));
    emit finished();
}

} // namespace kavira::lab
