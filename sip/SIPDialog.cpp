/*
 * Composes outgoing SIP messages as text, one CRLF-ended header line at a time. The short request
 * form and the ACK fill a Request and pass it to the full writer, while responses take their
 * identifying headers from the request they answer. Both paths end in the same helper, which
 * closes the header block and appends the body. Nothing here changes the dialog, so the caller
 * supplies the CSeq number.
 */
#include "sip/SIPDialog.h"

namespace kavira {

namespace {

void line(QString &text, QStringView name, const QString &value)
{
    text += name;
    text += QStringLiteral(": ");
    text += value;
    text += QStringLiteral("\r\n");
}

// Headers, the content type of a body, its length, the empty line, the body.
void finish(QString &text, const SIPHeaders &headers, const QString &body)
{
    for (const SIPHeader &header : headers)
        line(text, header.name, header.value);
    if (!body.isEmpty())
        line(text, u"Content-Type", QStringLiteral("application/sdp"));
    // Counts UTF-8 bytes, not QString's UTF-16 units: a body of "é" gives 2, and an empty body
    // still writes 0.
    line(text, u"Content-Length", QString::number(body.toUtf8().size()));
    text += QStringLiteral("\r\n");
    text += body;
}

} // namespace

QString newVia()
{
    return QStringLiteral("SIP/2.0/WSS ") + newToken() + QStringLiteral(".invalid;branch=z9hG4bK") + newToken();
}

QString SIPDialog::request(const Request &r) const
{
    QString text = r.method + u' ' + (r.uri.isEmpty() ? target : r.uri) + QStringLiteral(" SIP/2.0\r\n");
    // An empty via draws a new branch on every call, so a request that must match an earlier
    // transaction, such as a CANCEL, has to pass that one's Via.
    line(text, u"Via", r.via.isEmpty() ? newVia() : r.via);
    line(text, u"Max-Forwards", QStringLiteral("70"));
    line(text, u"From", local);
    line(text, u"To", r.to.isEmpty() ? remote : r.to);
    line(text, u"Call-ID", callID);
    line(text, u"CSeq", QString::number(r.cseq) + u' ' + r.method);
    if (r.withContact)
        line(text, u"Contact", contact);
    if (r.withRoutes)
        for (const QString &route : routes)
            line(text, u"Route", route);
    finish(text, r.headers, r.body);
    return text;
}

QString SIPDialog::request(const QString &method, int cseq, const QString &body, const SIPHeaders &headers) const
{
    Request r;
    r.method = method;
    r.cseq = cseq;
    r.headers = headers;
    r.body = body;
    return request(r);
}

QString SIPDialog::ack(int cseq) const
{
    Request r;
    r.method = QStringLiteral("ACK");
    // The number of the INVITE being acknowledged, not a newly taken one.
    r.cseq = cseq;
    r.withContact = false;
    return request(r);
}

QString responseTo(const SIPMessage &request, int code, const QString &reason, const QString &toTag,
                   const QString &contact, const QString &body, const SIPHeaders &headers)
{
    QString text = QStringLiteral("SIP/2.0 ") + QString::number(code) + u' ' + reason + QStringLiteral("\r\n");
    // Every Via is kept, in order, because the response travels back along them.
    for (const QString &via : request.values(QStringLiteral("Via")))
        line(text, u"Via", via);
    line(text, u"From", request.header(QStringLiteral("From")));
    // With toTag "x1", "<sip:a@b>" becomes "<sip:a@b>;tag=x1" for a 180; a To already tagged stays
    // as it is.
    QString to = request.header(QStringLiteral("To"));
    // A 100 is hop by hop and makes no dialog: it carries no tag of ours.
    if (code > 100 && !to.contains(QLatin1String(";tag=")) && !toTag.isEmpty())
        to += QStringLiteral(";tag=") + toTag;
    line(text, u"To", to);
    line(text, u"Call-ID", request.header(QStringLiteral("Call-ID")));
    line(text, u"CSeq", request.header(QStringLiteral("CSeq")));
    if (!contact.isEmpty())
        line(text, u"Contact", contact);
    for (const QString &route : request.values(QStringLiteral("Record-Route")))
        line(text, u"Record-Route", route);
    finish(text, headers, body);
    return text;
}

} // namespace kavira
