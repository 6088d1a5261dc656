#pragma once

#include "controller/Phone.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace kavira {

// What the screens share besides the controller: what the user types or
// picks, the open sheet, and the busy rule of the forms (one panel run at a
// time; a tap during a run is dropped, not queued; the message line is
// cleared when a run starts and shows its failure). The screens bind to it
// and run the controller's operations through it.
class PhoneViewModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kavira::Phone *phone READ phone WRITE setPhone NOTIFY phoneChanged REQUIRED)
    Q_PROPERTY(QString number MEMBER m_number NOTIFY numberChanged)
    Q_PROPERTY(QString password MEMBER m_password NOTIFY passwordChanged)
    Q_PROPERTY(QString userID MEMBER m_userID NOTIFY userIDChanged)
    Q_PROPERTY(QString extensionID MEMBER m_extensionID NOTIFY extensionIDChanged)
    Q_PROPERTY(QString recipient MEMBER m_recipient NOTIFY recipientChanged)
    Q_PROPERTY(QString smsText MEMBER m_smsText NOTIFY smsTextChanged)
    // "call", "sms", "dtmf" (the keypad), "audio" or empty: no sheet.
    Q_PROPERTY(QString sheet MEMBER m_sheet NOTIFY sheetChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

public:
    explicit PhoneViewModel(QObject *parent = nullptr);

    [[nodiscard]] Phone *phone() const { return m_phone; }
    void setPhone(Phone *phone);
    [[nodiscard]] bool busy() const { return m_busy; }

    // The forms. Each returns false when a run was under way and the tap is
    // dropped.
    // The company by its number; the first user is picked.
    Q_INVOKABLE bool lookUp();
    // The picked user's sign-in; the password goes, the first extension is picked.
    Q_INVOKABLE bool signIn();
    // A call to the recipient; the sheet closes once it is placed.
    Q_INVOKABLE bool dial();
    // The SMS sheet, once the sender titles are known.
    Q_INVOKABLE bool openSms();
    // The SMS to the recipient; the text goes and the sheet closes.
    Q_INVOKABLE bool sendSms();

    // Back from the password to the company number; the password goes.
    Q_INVOKABLE void backToLogin();
    // The call sheet, for a number or empty.
    Q_INVOKABLE void openCall(const QString &recipient);
    // A number from outside (a call link): the call sheet opens with it as
    // soon as the phone is ready to call, at once when it is; nothing is
    // dialled. A newer offer replaces one still waiting.
    void offerNumber(const QString &number);
    [[nodiscard]] const QString &offeredNumber() const { return m_offered; }

    void setNumber(const QString &v) { set(m_number, v, &PhoneViewModel::numberChanged); }
    void setPassword(const QString &v) { set(m_password, v, &PhoneViewModel::passwordChanged); }
    void setUserID(const QString &v) { set(m_userID, v, &PhoneViewModel::userIDChanged); }
    void setExtensionID(const QString &v) { set(m_extensionID, v, &PhoneViewModel::extensionIDChanged); }
    void setRecipient(const QString &v) { set(m_recipient, v, &PhoneViewModel::recipientChanged); }
    void setSmsText(const QString &v) { set(m_smsText, v, &PhoneViewModel::smsTextChanged); }
    void setSheet(const QString &v) { set(m_sheet, v, &PhoneViewModel::sheetChanged); }
    [[nodiscard]] const QString &number() const { return m_number; }
    [[nodiscard]] const QString &password() const { return m_password; }
    [[nodiscard]] const QString &userID() const { return m_userID; }
    [[nodiscard]] const QString &extensionID() const { return m_extensionID; }
    [[nodiscard]] const QString &recipient() const { return m_recipient; }
    [[nodiscard]] const QString &smsText() const { return m_smsText; }
    [[nodiscard]] const QString &sheet() const { return m_sheet; }

signals:
    void phoneChanged();
    void numberChanged();
    void passwordChanged();
    void userIDChanged();
    void extensionIDChanged();
    void recipientChanged();
    void smsTextChanged();
    void sheetChanged();
    void busyChanged();

private:
    using Signal = void (PhoneViewModel::*)();
    void set(QString &field, const QString &value, Signal changed);
    // The busy rule around one of the controller's operations; then runs
    // after its success.
    bool run(std::function<QCoro::Task<>()> work, std::function<void()> then);
    // Coming to the extension choice with nothing picked picks the first.
    void preselectExtension();
    void followPhase();

    QPointer<Phone> m_phone;
    QString m_number;
    QString m_password;
    QString m_userID;
    QString m_extensionID;
    QString m_recipient;
    QString m_smsText;
    QString m_sheet;
    QString m_offered; // waits for the ready screen
    bool m_busy = false;
};

} // namespace kavira
