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
    if (m_makeAgent)
        return m_makeAgent(credentials, std::move(event));
    SIPOptions options;
    options.settings = &m_settings;
    return std::make_unique<SIP>(credentials, std::move(event), std::move(options));
}

void Phone::retire(std::unique_ptr<SIP> agent)
{
    agent->close();
    // It may be reporting right now; let that unwind before it goes.
    agent.release()->deleteLater();
}

} // namespace kavira
