/*
 * Holds the form state the screens bind to and runs the controller's operations for them, one at a
 * time. Each form passes run() the operation and a follow-up step that updates the fields. Phase
 * changes arrive in followPhase, which picks an extension when none is picked and delivers a
 * number offered from outside.
 */
#include "app/PhoneViewModel.h"

#include "controller/FailureText.h"
#include "panel/RecordValues.h"

#include <QJsonValue>
#include <QVariantList>
#include <QVariantMap>

#include <utility>

namespace kavira {

namespace {

// The text of the first record's "id", or the empty text.
QString firstID(const QVariantList &records)
{
    if (records.isEmpty())
        return {};
    return textOf(QJsonValue::fromVariant(records.first().toMap().value(QStringLiteral("id"))));
}

} // namespace

PhoneViewModel::PhoneViewModel(QObject *parent)
    : QObject(parent)
{
}

void PhoneViewModel::setPhone(Phone *phone)
{
    if (m_phone == phone)
        return;
    // The former controller's phases must no longer move this view.
    if (m_phone)
        m_phone->disconnect(this);
    m_phone = phone;
    if (phone)
        QObject::connect(phone, &Phone::phaseChanged, this, &PhoneViewModel::followPhase);
    emit phoneChanged();
    // The new controller may already be in a phase that matters here, and no signal would tell of
    // it.
    followPhase();
}

void PhoneViewModel::set(QString &field, const QString &value, Signal changed)
{
    if (field == value)
        return;
    field = value;
    emit(this->*changed)();
}

void PhoneViewModel::preselectExtension()
{
    // Only an empty choice is filled, so a user's pick survives further phase changes.
    if (m_phone && m_phone->phase() == Phone::Phase::Select && m_extensionID.isEmpty())
        setExtensionID(firstID(m_phone->extensions()));
}

void PhoneViewModel::followPhase()
{
    preselectExtension();
    // The offer is emptied as it is taken, so a later return to Ready does not open the sheet
    // again.
    if (!m_offered.isEmpty() && m_phone && m_phone->phase() == Phone::Phase::Ready)
        openCall(std::exchange(m_offered, QString()));
}

void PhoneViewModel::offerNumber(const QString &number)
{
    m_offered = number;
    followPhase();
}

bool PhoneViewModel::run(std::function<QCoro::Task<>()> work, std::function<void()> then)
{
    if (m_busy || !m_phone)
        return false;
    m_busy = true;
    emit busyChanged();
    // The message is cleared before the coroutine starts, because it runs at once up to its first
    // suspension and may already show a failure.
    m_phone->clearMessage();
    // The frame owns work and then, so the values they captured live until the run ends.
    [](QPointer<PhoneViewModel> self, std::function<QCoro::Task<>()> work, std::function<void()> then) -> QCoro::Task<> {
        QString failure;
        try {
            co_await work();
        } catch (const std::exception &error) {
            failure = failureMessage(error);
        }
        // The view may be gone by now; so may the controller.
        if (!self)
            co_return;
        if (!failure.isEmpty() && self->m_phone)
            self->m_phone->showMessage(failure);
        else if (failure.isEmpty())
            then();
        self->m_busy = false;
        emit self->busyChanged();
    }(QPointer<PhoneViewModel>(this), std::move(work), std::move(then));
    return true;
}

bool PhoneViewModel::lookUp()
{
    QPointer<Phone> phone = m_phone;
    // The number is copied at the tap, so edits during the lookup don't affect it. The follow-up
    // may use this, because run() calls it only after checking that the view still exists.
    return run([phone, number = m_number] { return phone->lookup(number); },
               [this] { setUserID(firstID(m_phone ? m_phone->users() : QVariantList())); });
}

bool PhoneViewModel::signIn()
{
    QPointer<Phone> phone = m_phone;
    return run([phone, user = m_userID, password = m_password] { return phone->login(user, password); },
               [this] {
                   setPassword(QString());
                   // This replaces any earlier pick, unlike preselectExtension.
                   setExtensionID(firstID(m_phone ? m_phone->extensions() : QVariantList()));
               });
}

bool PhoneViewModel::dial()
{
    QPointer<Phone> phone = m_phone;
    // Closing the sheet is the follow-up step, so a call that fails with a message leaves sheet
    // and recipient in place for another try.
    return run([phone, number = m_recipient] { return phone->dial(number); }, [this] { setSheet(QString()); });
}

bool PhoneViewModel::openSms()
{
    QPointer<Phone> phone = m_phone;
    return run([phone] { return phone->loadSMSMetadata(); },
               [this] {
                   // The recipient is shared with the call sheet; a number left from there must
                   // not appear in the SMS form.
                   setRecipient(QString());
                   setSheet(QStringLiteral("sms"));
               });
}

bool PhoneViewModel::sendSms()
{
    QPointer<Phone> phone = m_phone;
    return run([phone, to = m_recipient, text = m_smsText] { return phone->sendSMS(to, text); },
               [this] {
                   setSmsText(QString());
                   setSheet(QString());
               });
}

void PhoneViewModel::backToLogin()
{
    if (m_phone)
        m_phone->backToLogin();
    setPassword(QString());
}

void PhoneViewModel::openCall(const QString &recipient)
{
    // The recipient is set first, so the sheet opens with the number already in it.
    setRecipient(recipient);
    setSheet(QStringLiteral("call"));
}

} // namespace kavira
