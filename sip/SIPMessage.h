#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace kavira {

// One received SIP message. Parsing never fails: whatever a peer sends becomes
// a message, possibly with an empty start line and no fields.
struct SIPMessage {
    QString start;                            // request or status line, no line end
    // (lower-case long name, trimmed value), in order. Compact names are
    // stored under their long names, folded lines are joined with one space,
    // and CR, LF and NUL inside a value are spaces.
    QList<QPair<QString, QString>> fields;
    QString body;                             // everything after the first empty line

    [[nodiscard]] static SIPMessage parse(const QString &frame);

    // Every value of that header name, in message order (the name is compared
    // lower-cased and exactly, so "Via " never matches "via").
    [[nodiscard]] QStringList values(const QString &name) const;
    // The first value of that name, or empty.
    [[nodiscard]] QString header(const QString &name) const;

    // A message is a response when its start line begins with "SIP/2.0".
    [[nodiscard]] bool isResponse() const;
    // Status code of a response; 0 when the second word is missing or no number.
    [[nodiscard]] int statusCode() const;
    // Method of a request (first word of the start line) or, for a response,
    // the last word of the first CSeq value.
    [[nodiscard]] QString method() const;
    // The number of the first CSeq value; -1 when it has none.
    [[nodiscard]] int cseqNumber() const;
};

// Capture group 1 of the first match of pattern in text; empty when there is
// no match, the group did not take part or the pattern does not compile.
[[nodiscard]] QString firstGroup(const QString &pattern, const QString &text);

// The URI a From, To or Contact value names.
[[nodiscard]] QString uri(const QString &headerValue);

// 32 upper-case hexadecimal characters from a fresh random UUID.
[[nodiscard]] QString newToken();

} // namespace kavira
