/*
 * Keeps the operator's usage figures and sends SMS messages subject to them. loadUsage() fills
 * m_usage, where a key may lead to a plain number or to a record with "enabled" and "reason"; the
 * usage readers accept missing or unexpected entries. sendSMS() refreshes the usage, loads the
 * senders if none are known, checks number and text, sends, and refreshes the usage again. It
 * refuses by throwing PhoneError, so its caller must handle exceptions.
 */
#include "controller/Phone.h"
#include "controller/FailureText.h"

#include "panel/PhoneError.h"
#include "panel/RecordValues.h"

#include <QJsonArray>
#include <QPointer>


namespace kavira {

namespace {

const QString kSMSUnavailable = QStringLiteral("Bakiye bilgisi alınamadı.");

// Tests the stored type, not whether it converts: the string "12" and a bool are not numbers here.
bool isNumber(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

// Whole counts arrive as integers, amounts as doubles.
QString usageNumberText(const QVariant &value)
{
    if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float)
        return numberText(value.toDouble());
    return value.toString();
}

} // namespace

QCoro::Task<> Phone::loadUsage()
{
    QPointer<Phone> self(this);
    QVariantMap usage;
    try {
        const QJsonObject reply = co_await panel(QStringLiteral("operator_usage"), {}, API::sessionEndpoint);
        const QJsonValue value = reply.value(QLatin1String("usage"));
        if (value.isObject())
            usage = value.toObject().toVariantMap();
    } catch (const std::exception &) {
        // An unknown usage leaves every service enabled.
    }
    // Also runs after a failure, with an empty map, so old figures do not linger.
    if (self)
        setUsage(usage);
}

bool Phone::usageEnabled(const QString &key) const
{
    const QVariant item = m_usage.value(key);
    if (item.typeId() != QMetaType::QVariantMap)
        return true;
    const QVariant enabled = item.toMap().value(QStringLiteral("enabled"));
    // Only a real boolean false disables a service; a missing entry or a numeric 0 leaves it
    // enabled.
    return enabled.typeId() == QMetaType::Bool ? enabled.toBool() : true;
}

QString Phone::usageReason(const QString &key) const
{
    const QVariant item = m_usage.value(key);
    if (item.typeId() == QMetaType::QVariantMap) {
        const QVariant reason = item.toMap().value(QStringLiteral("reason"));
        if (reason.typeId() == QMetaType::QString)
            return reason.toString();
    }
    // The general notice appears only when no usage is known at all. If other figures exist, a
    // missing reason stays empty.
    return m_usage.isEmpty() ? kSMSUnavailable : QString();
}

QString Phone::usageValue(const QString &key) const
{
    const QVariant item = m_usage.value(key);
    return isNumber(item) ? usageNumberText(item) : QStringLiteral("—");
}

QCoro::Task<> Phone::loadSMSMetadata()
{
    QPointer<Phone> self(this);
    const QJsonObject reply = co_await panel(QStringLiteral("sms_metadata"), {}, API::operatorEndpoint);
    if (!self)
        co_return;

    QStringList senders;
    const QJsonValue listed = reply.value(QLatin1String("senders"));
    if (listed.isArray()) {
        const QJsonArray array = listed.toArray();
        for (const QJsonValue &value : array) {
            // One entry that is not a string drops the whole sender list.
            if (!value.isString()) {
                senders.clear();
                break;
            }
            senders.append(value.toString());
        }
    }
    setSenders(senders);

    const QJsonValue fallback = reply.value(QLatin1String("default_sender"));
    QString selected = fallback.isString() ? fallback.toString() : QString();
    // The panel's default wins even if it is not in the list; value(0) gives an empty string when
    // there are no senders.
    if (selected.isEmpty())
        selected = senders.value(0);
    setSelectedSender(selected);
    // Thrown after both setters, so the state already reflects the reply; in sendSMS() this
    // prevents the send.
    if (selected.isEmpty())
        throw PhoneError(QStringLiteral("SMS gönderici başlığı bulunamadı."));
}

QCoro::Task<> Phone::sendSMS(QString recipient, QString text)
{
    QPointer<Phone> self(this);
    co_await loadUsage();
    if (!self)
        co_return;
    if (!usageEnabled(QStringLiteral("sms")))
        throw PhoneError(usageReason(QStringLiteral("sms")));
    // Loading only when the list is empty also preserves the selected sender, which
    // loadSMSMetadata() would overwrite.
    if (m_senders.isEmpty()) {
        co_await loadSMSMetadata();
        if (!self)
            co_return;
    }

    // Counts by code point, because a digit outside the basic plane takes two QChars and would
    // otherwise count twice.
    QString digits;
    for (const char32_t c : recipient.toUcs4())
        if (QChar::isNumber(c))
            digits += QString::fromUcs4(&c, 1);
    const qsizetype count = digits.toUcs4().size();
    // At least ten digits are required here, so the loop below, starting at count - 10, cannot
    // begin before index 0.
    if (count < 10 || text.trimmed().isEmpty())
        throw PhoneError(QStringLiteral("Numara ve mesajı kontrol edin."));

    const QList<uint> ucs4 = digits.toUcs4();
    QString lastTen;
    // Drops any prefix before the last ten digits: "0555 000 00 00" has eleven, leaves 5550000000
    // and is sent as +905550000000.
    for (qsizetype i = count - 10; i < count; ++i) {
        const char32_t c = ucs4.at(i);
        lastTen += QString::fromUcs4(&c, 1);
    }
    API::Parameters parameters;
    parameters.insert(QStringLiteral("recipient"), QStringLiteral("+90") + lastTen);
    parameters.insert(QStringLiteral("sender"), m_selectedSender);
    parameters.insert(QStringLiteral("message"), text);
    co_await panel(QStringLiteral("sms_send"), std::move(parameters), API::operatorEndpoint);
    if (!self)
        co_return;
    // Reached only if panel() did not throw, so a failed send never reports success.
    setMessage(QStringLiteral("SMS gönderildi."));
    co_await loadUsage();
}

void Phone::refreshUsage()
{
    loadUsage();
}

} // namespace kavira
