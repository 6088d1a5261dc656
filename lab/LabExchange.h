#pragma once

#include "lab/exchange/Certificates.h"
#include "lab/exchange/Kamailio.h"
#include "lab/exchange/RunFolder.h"
#include "lab/panel/DemoPanel.h"
#include "lab/panel/PanelServer.h"
#include "lab/parties/DemoParty.h"
#include "lab/push/PushDistributor.h"

#include <QJsonObject>
#include <QLocalServer>
#include <QNetworkAccessManager>
#include <QUrl>
#include <QObject>

#include <memory>

namespace kavira::lab {

// The local exchange: certificate authority, SIP server, panel and demo
// parties, started in that order and stopped in the reverse one.
class LabExchange : public QObject
{
    Q_OBJECT
public:
    struct Options {
        QString runDir;       // empty: RunFolder::defaultPath()
        QString certsDir;     // empty: the user's cache folder
        quint16 panelPort = 0; // 0: a free port
    };

    explicit LabExchange(Options options, QObject *parent = nullptr);
    ~LabExchange() override;

    // Everything up and the demo parties registered; false with one line in
    // errorText() otherwise (whatever was started is stopped again).
    [[nodiscard]] bool start();
    [[nodiscard]] QString errorText() const { return m_error; }

    // What a person needs to sign in and try calls, and the two settings for
    // the application. program is how to run kavira-lab from elsewhere;
    // typing is whether lines typed here reach the exchange.
    [[nodiscard]] QStringList banner(const QString &program, bool typing) const;

    // One command line ("call EXT [--from NUMBER]", "help"); the answer.
    [[nodiscard]] QString command(const QString &line);

    [[nodiscard]] static QString defaultCaller() { return QStringLiteral("05321234567"); }

signals:
    void note(const QString &line);

private:
    [[nodiscard]] QString placeCall(const QString &extension, const QString &from);
    // Posts the call's push, then lets the demo caller ring once the
    // extension is registered.
    void pushThenCall(const QUrl &endpoint, const QJsonObject &payload);
    void callWhenRegistered(int attempt);
    void acceptControl();
    // A distributor on the session bus, so that the phone gets its calls'
    // pushes, unless the desktop already has one (then that one carries them).
    void offerPushDistributor();

    Options m_options;
    QString m_error;
    std::unique_ptr<RunFolder> m_run;
    Certificates m_certs;
    std::unique_ptr<Kamailio> m_kamailio;
    std::unique_ptr<DemoPanel> m_panel;
    std::unique_ptr<PanelServer> m_server;
    std::unique_ptr<AnsweringParty> m_echo;
    std::unique_ptr<AnsweringParty> m_tone;
    std::unique_ptr<DemoCall> m_call;
    QString m_callUUID; // the demo call's push, when it had one
    QNetworkAccessManager m_network;
    std::unique_ptr<QLocalServer> m_control;
    std::unique_ptr<PushDistributor> m_distributor;
    [[nodiscard]] SIPOptions agentOptions() const;
};

} // namespace kavira::lab
