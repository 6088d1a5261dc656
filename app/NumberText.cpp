/*
 * Groups Turkish numbers for display, reduces text to what can be dialled, and filters pastes into
 * a number field. The functions are static and share no state; afterEdit passes the inserted part
 * through dialable.
 */
#include "NumberText.h"

#include <QRegularExpression>

#include <algorithm>

namespace kavira {

namespace {

// "5321234567" -> "532 123 45 67"
QString groupTen(const QString &d)
{
    return QStringLiteral("%1 %2 %3 %4").arg(d.left(3), d.mid(3, 3), d.mid(6, 2), d.mid(8, 2));
}

} // namespace

QString NumberText::grouped(const QString &number)
{
    // Separators people write are let go; anything else leaves the text as it is.
    static const QRegularExpression shape(QStringLiteral("^\\+?[0-9 ()\\-.]+$"));
    const QString trimmed = number.trimmed();
    if (!shape.match(trimmed).hasMatch())
        return number;
    QString digits;
    for (const QChar c : trimmed)
        if (c.isDigit())
            digits.append(c);
    const bool plus = trimmed.startsWith(QLatin1Char('+'));

    // "+90 (532) 123-45-67" has the 12 digits 905321234567 and becomes "+90 532 123 45 67".
    if (plus && digits.size() == 12 && digits.startsWith(QLatin1String("90")))
        return QStringLiteral("+90 ") + groupTen(digits.mid(2));
    // Other country codes stop here; otherwise the ten digits of "+4512345678" would be grouped as
    // a domestic number.
    if (plus)
        return number;
    // A second zero means an international prefix, so "00491234567" stays as it is despite its 11
    // digits.
    if (digits.size() == 11 && digits.startsWith(QLatin1Char('0')) && digits.at(1) != QLatin1Char('0'))
            return QStringLiteral("0") + groupTen(digits.mid(1));
    if (digits.size() == 10 && QStringLiteral("2345789").contains(digits.at(0)))
        return groupTen(digits);
    if (digits.size() == 7 && digits.startsWith(QLatin1String("444")))
        return QStringLiteral("444 %1 %2").arg(digits.mid(3, 2), digits.mid(5, 2));
    return number;
}

QString NumberText::dialable(const QString &text)
{
    // A '+' counts while nothing is kept yet, so "(+90) 5" gives "+905".
    QString kept;
    for (const QChar c : text) {
        if (c.isDigit())
            kept.append(QChar(u'0' + c.digitValue()));
        else if (c == u'*' || c == u'#')
            kept.append(c);
        else if (c == u'+' && kept.isEmpty())
            kept.append(c);
    }
    return kept;
}

QString NumberText::afterEdit(const QString &before, const QString &after)
{
    // The unchanged start and end are measured; what lies between was inserted. "0532" edited to
    // "0532 123 45" has head 4 and tail 0, and becomes "053212345".
    const qsizetype shorter = std::min(before.size(), after.size());
    qsizetype head = 0;
    while (head < shorter && before.at(head) == after.at(head))
        ++head;
    qsizetype tail = 0;
    // The bound keeps head and tail from overlapping: for "11" to "111" head is 2, and an
    // unbounded tail of 2 would make the insertion's length -1.
    while (tail < shorter - head && before.at(before.size() - 1 - tail) == after.at(after.size() - 1 - tail))
        ++tail;
    const QString inserted = after.mid(head, after.size() - head - tail);
    if (inserted.size() <= 1)
        return after;
    QString kept = dialable(inserted);
    // A '+' counts only at the very start of the field.
    if (head > 0 && kept.startsWith(u'+'))
        kept.remove(0, 1);
    return after.left(head) + kept + after.right(tail);
}

} // namespace kavira
