#pragma once

#include "lab/panel/PanelServer.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QUrl>

#include <functional>

namespace kavira::lab {

// Every panel action the application uses, answered from a small data set
// (lab/data/demo.json): one company found by its phone number, its users with
// passwords, their extensions, customers, package usage and SMS senders.
// Sessions live in a cookie with a form token, as on the real panel; bad
// input gets the panel's refusal (success false and a Turkish text).
class DemoPanel : public QObject
{
    Q_OBJECT
public:
    // The SIP credentials record of a user of the SIP server.
    using SipCredentials = std::function<QJsonObject(const QString &user)>;

    DemoPanel(QJsonObject data, SipCredentials credentials, QObject *parent = nullptr);

    // The built-in data set.
    [[nodiscard]] static QJsonObject builtInData();

    [[nodiscard]] PanelServer::Reply handle(const PanelServer::Request &request);

    [[nodiscard]] const QJsonObject &data() const { return m_data; }
    [[nodiscard]] QString companyPhone() const;
    // SIP user names the exchange must know: extensions and the outbound line.
    [[nodiscard]] QStringList sipUsers() const;
    [[nodiscard]] QString outboundUser() const;
    [[nodiscard]] QString partyNumber(const QString &party) const;
    [[nodiscard]] QString extensionNumber(const QString &extensionID) const;
    // The panel id of the extension with that number; empty when none has it.
    [[nodiscard]] QString extensionID(const QString &number) const;

    // Where a call push for the extension goes: the endpoint Kavira registered
    // ("voip_register"), or an empty URL.
    [[nodiscard]] QUrl pushEndpoint(const QString &extensionID) const;
    // What "voip_state" answers for a pushed call: "ringing", "active", "ended".
    void setCallState(const QString &callUUID, const QString &state);
    // The demo pushes only to this machine: http(s) to 127.0.0.1 or localhost.
    [[nodiscard]] static bool isLocalEndpoint(const QUrl &url);

signals:
    // Something a person watching the exchange wants to see; never secrets.
    void note(const QString &line);

private:
    struct Session {
        QString csrf;
        bool companyFound = false;
        int user = 0;
    };
    struct Context {
        const PanelServer::Request &request;
        Session &session;
    };
    using Action = PanelServer::Reply (DemoPanel::*)(Context &);

    PanelServer::Reply session(Context &c);
    PanelServer::Reply lookup(Context &c);
    PanelServer::Reply login(Context &c);
    PanelServer::Reply logout(Context &c);
    PanelServer::Reply usage(Context &c);
    PanelServer::Reply pushRegister(Context &c);
    PanelServer::Reply pushUnregister(Context &c);
    PanelServer::Reply pushReady(Context &c);
    PanelServer::Reply pushPending(Context &c);
    PanelServer::Reply pushState(Context &c);
    PanelServer::Reply credentials(Context &c);
    PanelServer::Reply extensionAction(Context &c);
    PanelServer::Reply outboundCredentials(Context &c);
    PanelServer::Reply customerLookup(Context &c);
    PanelServer::Reply callEvent(Context &c);
    PanelServer::Reply smsMetadata(Context &c);
    PanelServer::Reply smsSend(Context &c);

    [[nodiscard]] QJsonObject signedInFields(const Session &session) const;
    [[nodiscard]] QJsonObject user(int id) const;
    [[nodiscard]] QJsonObject extension(const QString &id) const;
    [[nodiscard]] bool mayUse(const Session &session, const QString &extensionID) const;
    [[nodiscard]] QByteArray newSession();

    QJsonObject m_data;
    SipCredentials m_credentials;
    QHash<QByteArray, Session> m_sessions;
    QList<QByteArray> m_sessionOrder; // oldest first, to bound the table
    struct PushTarget {
        QString clientToken;
        QUrl endpoint;
    };
    QHash<QString, PushTarget> m_pushTargets; // by extension id
    QHash<QString, QString> m_callStates;     // by call UUID
    QList<QString> m_callOrder;               // oldest first, to bound the table
};

} // namespace kavira::lab
