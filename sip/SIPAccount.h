#pragma once

#include "sip/Digest.h"

#include <QString>

namespace kavira {

// Who the agent is on the wire: its user and domain, the invented contact
// it registers, the tag of its From, its password for digest answers, and
// the one CSeq counter its REGISTERs and in-dialog requests share.
struct SIPAccount {
    QString user;
    QString domain;
    QString password;
    QString tag;
    QString contact;
    int seq = 1;

    [[nodiscard]] int takeSeq() { return seq++; }
    // "<sip:user@domain>"
    [[nodiscard]] QString addressOfRecord() const { return QStringLiteral("<sip:") + user + u'@' + domain + u'>'; }
    [[nodiscard]] QString authorization(const QString &challenge, const QString &method, const QString &uri) const
    {
        return digest(challenge, method, uri, user, password);
    }
};

} // namespace kavira
