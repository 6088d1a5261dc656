/*
 * Runs the two kinds of demo party: one answers calls through a SIP agent, the other places a call
 * through a Caller. AnsweringParty follows the agent's named reports. DemoCall registers, prepares
 * an offer, invites, and then handles the messages of its own call as they arrive. Its inviting,
 * active and done flags decide whether CANCEL or BYE fits and which late callbacks are ignored.
 * Every ending that is announced passes through end, which acts once.
 */
#include "lab/parties/DemoParty.h"

#include <QPointer>

namespace kavira::lab {

namespace {

constexpr int kCallLimitMs = 10 * 60 * 1000;
constexpr int kUnansweredLimitMs = 90 * 1000;
// With 500 ms after each check this makes about 20 seconds, plus the time the statistics take.
constexpr int kAudioChecks = 40; // half a second apart
// Decoded silence is not quite zero; a spoken word or a tone is far above this.
constexpr double kHeardEnergy = 0.001;

bool isEnd(const QString &name)
{
    return name == QLatin1String("ended") || name == QLatin1String("missed") || name == QLatin1String("rejected")
           || name == QLatin1String("failed");
}

// How a telephone event is printed on a keypad.
QString keyName(int event)
{
    // The position in the string is the event code: 10 gives *, 11 gives # and 15 gives D. Code 16
    // lies past the end and is shown as the number 16.
    static const QString keys = QStringLiteral("0123456789*#ABCD");
    return event >= 0 && event < keys.size() ? QString(keys.at(event)) : QString::number(event);
}

// An offer that puts us on hold: the extension no longer sends.
bool isHold(const QString &sdp)
{
    return sdp.contains(QLatin1String("a=sendonly")) || sdp.contains(QLatin1String("a=inactive"));
}

} // namespace

AnsweringParty::AnsweringParty(Kind kind, const QJsonObject &credentials, SIPOptions options, QObject *parent)
    : QObject(parent), m_kind(kind), m_number(credentials.value(QStringLiteral("sip_username")).toString())
{
    options.media.audio = kind == Kind::Echo ? AudioDevices::Mode::Loopback : AudioDevices::Mode::TestTone;
    // Reports reach the party through a QPointer, so one that comes after its destruction is
    // dropped.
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
    // Names not listed here are passed over. For "ringing" the detail is shown as the one who
    // calls.
    if (name == QLatin1String("ready")) {
        emit registered();
    } else if (name == QLatin1String("ringing")) {
        emit note(QStringLiteral("%1: %2 arıyor, cevaplanıyor").arg(this->name(), detail));
        // Not from inside the agent's own report.
        QTimer::singleShot(0, this, [this] { m_agent->answer(); });
    } else if (name == QLatin1String("active")) {
        emit note(QStringLiteral("%1: görüşme başladı").arg(this->name()));
        // The ten minutes count from the start of the conversation, not from the ringing.
        m_limit.start();
    } else if (isEnd(name)) {
        m_limit.stop();
        emit note(QStringLiteral("%1: görüşme bitti (%2)").arg(this->name(), name));
    } else if (name == QLatin1String("error")) {
        emit note(QStringLiteral("%1: %2").arg(this->name(), detail));
    }
}

DemoCall::DemoCall(const QJsonObject &credentials, QString extension, NetworkConfig network, QObject *parent)
    : QObject(parent), m_credentials(credentials), m_extension(std::move(extension)),
      m_from(credentials.value(QStringLiteral("sip_username")).toString()), m_network(std::move(network)),
      m_caller(std::make_unique<Caller>())
{
    // A demo call may run for minutes: nothing is kept for waiting forms.
    m_caller->client().setKeeping(false);
    QObject::connect(&m_caller->client(), &SipClient::received, this, &DemoCall::received);
    m_limit.setSingleShot(true);
    m_limit.setInterval(kUnansweredLimitMs);
    // An answered call is ended with BYE and an open INVITE with CANCEL; before the INVITE there
    // is nothing to take back. The call then counts as over without waiting for a response.
    QObject::connect(&m_limit, &QTimer::timeout, this, [this] {
        if (m_active)
            m_caller->bye();
        else if (m_inviting)
            m_caller->cancel();
        end(QStringLiteral("süre doldu"));
    });
}

DemoCall::~DemoCall()
{
    // The exchange stops: the extension must not go on ringing or talking.
    if (!m_done && m_active)
        m_caller->bye();
    else if (!m_done && m_inviting)
        m_caller->cancel();
    // Closing comes last, so that a BYE or CANCEL is handed to the socket first.
    m_caller->client().close();
}

void DemoCall::start()
{
    emit note(QStringLiteral("Demo çağrı: %1 → %2").arg(m_from, m_extension));
    // These 90 seconds cover registration and the offer as well as the ringing. An answer restarts
    // the same timer with ten minutes.
    m_limit.start();
    const QUrl url(m_credentials.value(QStringLiteral("websocket_url")).toString());
    m_caller->start(url, m_network, m_from, m_credentials.value(QStringLiteral("sip_domain")).toString(),
                    m_credentials.value(QStringLiteral("sip_password")).toString(), [this](bool registered) {
        // The time limit may have ended the call meanwhile; going on would place a call after
        // finished() was emitted. The offer's callback checks again for the same reason.
        if (m_done)
            return;
        if (!registered)
            return end(QStringLiteral("arayan santrale kaydolamadı"));
        m_caller->makeOffer([this](std::optional<QString> offer) {
            if (m_done)
                return;
            if (!offer)
                return end(QStringLiteral("ses hazırlanamadı"));
            // The media exists only once makeOffer has run, and connecting before the INVITE means
            // no key press is missed.
            QObject::connect(m_caller->media(), &CallMedia::telephoneEvent, this, [this](int event) {
                emit note(QStringLiteral("Demo çağrı %1: tuş %2").arg(m_extension, keyName(event)));
            });
            // From here on response() accepts a final answer, and the time limit sends a CANCEL.
            m_inviting = true;
            m_caller->invite(m_extension, *offer);
        });
    });
}

void DemoCall::received(const SIPMessage &message)
{
    if (m_done || !m_caller->isOurs(message))
        return;
    if (message.isResponse())
        response(message);
    else
        request(message);
}

void DemoCall::response(const SIPMessage &message)
{
    const int code = message.statusCode();
    // A repeated 200 (its ACK crossed it) changes nothing.
    if (!Caller::isInviteResponse(message) || code < 200 || !m_inviting)
        return;
    m_inviting = false;
    if (code >= 300) {
        m_caller->acknowledgeFailure(message);
        // The reason is the start line without the protocol version: "SIP/2.0 486 Busy Here" gives
        // "486 Busy Here".
        return end(message.start.section(u' ', 1));
    }
    m_active = true;
    m_caller->acknowledge(message, [this](bool applied) {
        if (!applied)
            emit note(QStringLiteral("Demo çağrı %1: dahilinin SDP yanıtı uygulanamadı").arg(m_extension));
    });
    m_limit.start(kCallLimitMs);
    emit note(QStringLiteral("Demo çağrı %1: cevaplandı").arg(m_extension));
    emit answered();
    checkAudio(0);
}

void DemoCall::request(const SIPMessage &message)
{
    const QString method = message.method();
    // SIP allows no response to an ACK, so it must not reach the 501 at the end.
    if (method == QLatin1String("ACK"))
        return;
    if (method == QLatin1String("BYE")) {
        // The response goes first: end emits finished, after which the owner may drop this object
        // and its connection.
        m_caller->respond(message, 200, QStringLiteral("OK"));
        return end(QStringLiteral("dahili kapattı"));
    }
    if (method == QLatin1String("INVITE")) {
        const bool held = isHold(message.body);
        // The hold state changes only once our answer was made, and only a change is told: an
        // offer repeating the hold is answered but gives no second note.
        m_caller->answerOffer(message, [this, held](bool ok) {
            if (!ok || held == m_held)
                return;
            m_held = held;
            emit note(held ? QStringLiteral("Demo çağrı %1: beklemeye alındı").arg(m_extension)
                           : QStringLiteral("Demo çağrı %1: beklemeden çıkarıldı").arg(m_extension));
        });
        return;
    }
    if (method == QLatin1String("INFO") || method == QLatin1String("OPTIONS"))
        return m_caller->respond(message, 200, QStringLiteral("OK"));
    m_caller->respond(message, 501, QStringLiteral("Not Implemented"));
}

void DemoCall::checkAudio(int attempt)
{
    // The checks stop when the call is over, sound was heard, the attempts are used up or the
    // media is gone.
    if (m_done || m_heard || attempt >= kAudioChecks || !m_caller->media())
        return;
    // Statistics arrive later, possibly after this object was destroyed, so the callback holds a
    // QPointer instead of this.
    QPointer<DemoCall> self(this);
    m_caller->media()->receivedEnergy([self, attempt](double energy) {
        if (!self || self->m_done)
            return;
        // The energy is a running total, so one reading above 0.001 settles it. A 0, which also
        // stands for missing statistics, leads to another check.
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
    // Set before any signal, so a slot that leads back here does nothing. finished is emitted
    // last, because its receiver may drop this object.
    m_done = true;
    m_limit.stop();
    emit note(QStringLiteral("Demo çağrı %1: bitti (%2)").arg(m_extension, reason));
    emit finished();
}

} // namespace kavira::lab
