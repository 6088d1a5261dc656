#include "controller/Phone.h"

#include <QPointer>

namespace kavira {

std::unique_ptr<SIP> Phone::makeAgent(const QJsonObject &credentials, bool outgoing)
{
    QPointer<Phone> self(this);
    SIP::EventCallback event = [self, outgoing](const QString &name, const QString &detail) {
        if (self)
            self->handleSIPEvent(name, detail, outgoing);
    };
    std::unique_ptr<SIP> agent;
    if (m_makeAgent) {
        agent = m_makeAgent(credentials, std::move(event));
    } else {
        SIPOptions options;
        // The panel's trust: the system's authorities are read once for both.
        options.network = m_api.networkConfig();
        options.settings = &m_settings;
        options.media.devices = m_audioDevices.monitor();
        agent = std::make_unique<SIP>(credentials, std::move(event), std::move(options));
    }
    if (agent) {
        // Only the agent of the call shown speaks for it; an ended call's
        // level went with its state.
        QObject::connect(agent.get(), &SIP::qualityChanged, this, [this, sip = agent.get()] {
            if (sip == callAgent() && inCall())
                setCallQuality(CallQuality::name(sip->quality()));
        });
    }
    return agent;
}

void Phone::checkCallDevices()
{
    if (!isCallPhase(m_phase)) {
        m_ringDevicesChecked = m_callDevicesChecked = false;
        return;
    }
    // The ring's output as it starts; the call's devices once it is answered
    // or dialled, after the message line was cleared for it.
    bool *checked = m_phase == Phase::Ringing                                       ? &m_ringDevicesChecked
                    : m_phase == Phase::Connecting || m_phase == Phase::Dialing ? &m_callDevicesChecked
                                                                                  : nullptr;
    if (!checked || *checked)
        return;
    *checked = true;
    if (const QString missing = m_audioDevices.missingText(m_phase == Phase::Ringing); !missing.isEmpty())
        setMessage(missing);
}

void Phone::retire(std::unique_ptr<SIP> agent)
{
    agent->close();
    // It may be reporting right now; let that unwind before it goes.
    agent.release()->deleteLater();
}

} // namespace kavira
