#pragma once

#include "sip/SIPMessage.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace kavira {

// A header line to add to a message.
struct SIPHeader {
    QString name;
    QString value;
};
using SIPHeaders = QList<SIPHeader>;

// What a dialog keeps (RFC 3261 section 12), and the one writer of the
// requests sent in it. A value: no socket, no timer. The agent, the lab's
// parties and the tests write ordinary SIP through it.
struct SIPDialog {
    QString callID;
    QString local;       // our From value, with our tag
    QString remote;      // the other side's To value, with its tag once known
    QString target;      // the request URI of our requests
    QStringList routes;  // Route values, in the order they are sent
    QString contact;     // our Contact value

    // One request. Its lines: request line, Via, Max-Forwards, From, To,
    // Call-ID, CSeq, Contact and the Route set (where asked for), the
    // headers given, the content type of a body, the length.
    struct Request {
        QString method;
        int cseq = 0;
        QString via;               // the whole Via value; empty: a new branch
        bool withContact = true;   // ACK and CANCEL carry none
        bool withRoutes = true;    // the first INVITE and the failure ACK have no route set yet
        QString uri;               // empty: target
        QString to;                // empty: remote
        SIPHeaders headers;
        QString body;              // application/sdp when not empty
    };
    [[nodiscard]] QString request(const Request &request) const;
    // The usual in-dialog request: Contact, the route set, a new branch.
    [[nodiscard]] QString request(const QString &method, int cseq, const QString &body = {},
                                  const SIPHeaders &headers = {}) const;
    // The ACK of a 2xx: the route set, no Contact, no body.
    [[nodiscard]] QString ack(int cseq) const;
};

// A Via value for a new client transaction over WebSocket: an invented
// ".invalid" host and a fresh branch.
[[nodiscard]] QString newVia();

// A response built from the request it answers: its Via lines, From, To
// (given toTag where it has none and the code is above 100), Call-ID and
// CSeq, then Contact (when given), its Record-Route lines, the headers
// given, the content type of a body and the length.
[[nodiscard]] QString responseTo(const SIPMessage &request, int code, const QString &reason, const QString &toTag,
                                 const QString &contact, const QString &body = {}, const SIPHeaders &headers = {});

} // namespace kavira
