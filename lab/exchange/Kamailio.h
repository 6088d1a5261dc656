#pragma once

#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

namespace kavira::lab {

// A real Kamailio on 127.0.0.1 with a WS and a WSS listener on free ports,
// run in the foreground from a run folder that holds the generated
// configuration (lab/kamailio.cfg filled in), the pid file and the control
// socket. Ports are chosen on the first start and kept for restarts, so
// clients can reconnect to the same URL. The server dies with its owner.
class Kamailio {
public:
    struct Config {
        QMap<QString, QString> users;   // SIP user name -> password
        bool challengeInvites = false;  // answer INVITEs from clients with 401 first
    };

    // certsDir holds server.pem and server.key; runDir is the folder to work
    // in (empty: a temporary one that goes with this object).
    explicit Kamailio(QString certsDir, QString runDir = {});
    ~Kamailio();
    Kamailio(const Kamailio &) = delete;
    Kamailio &operator=(const Kamailio &) = delete;

    // From the next start on, any all-digit user (a caller number) that is
    // not in the user list may authenticate with this password; empty: none.
    void setNumberPassword(const QString &password) { m_numberPassword = password; }

    // From the next start on, a hosted exchange's shape: desk phones over UDP
    // on this address (port chosen on the first start) and every call's media
    // through the rtpengine whose control ("ng") port on 127.0.0.1 is given.
    void setRelay(const QString &udpAddress, quint16 rtpenginePort)
    {
        m_udpAddress = udpAddress;
        m_rtpenginePort = rtpenginePort;
    }
    // From the next start on, desk phones over UDP on this address with
    // their media left to themselves, end to end.
    void setUdp(const QString &udpAddress) { setRelay(udpAddress, 0); }

    // Starts the server and waits until both listeners accept connections.
    // Returns false (see errorText()) when it could not be started.
    [[nodiscard]] bool start(const Config &config);
    // Starts again with the configuration of the last start.
    [[nodiscard]] bool restart();
    void stop();

    [[nodiscard]] bool isRunning() const;
    [[nodiscard]] qint64 pid() const;
    [[nodiscard]] quint16 wsPort() const { return m_wsPort; }
    [[nodiscard]] quint16 wssPort() const { return m_wssPort; }
    // The UDP listener; 0 without one.
    [[nodiscard]] quint16 udpPort() const { return m_udpPort; }
    [[nodiscard]] QUrl wsUrl() const;
    [[nodiscard]] QUrl wssUrl() const;
    [[nodiscard]] static QString domain() { return QStringLiteral("127.0.0.1"); }

    // The credentials record a panel hands out for that user.
    [[nodiscard]] QJsonObject credentials(const QString &user, bool secure = true) const;
    [[nodiscard]] QString password(const QString &user) const { return m_config.users.value(user); }

    // Contacts registered for the user now (ul.lookup over the control socket).
    [[nodiscard]] QStringList contacts(const QString &user) const;
    [[nodiscard]] bool hasBinding(const QString &user) const { return !contacts(user).isEmpty(); }
    // The WebSocket connections the server holds (ws.dump), for a failure's
    // report.
    [[nodiscard]] QString webSocketConnections() const { return control({QStringLiteral("ws.dump")}); }
    // A counter of the server, e.g. "core:rcv_requests_register"; -1 when unknown.
    [[nodiscard]] qint64 statistic(const QString &name) const;

    [[nodiscard]] QString errorText() const { return m_error; }
    // Everything the server wrote so far (stderr logging).
    [[nodiscard]] QString log() const;
    [[nodiscard]] QString runDir() const { return m_runDir; }

    // Where the binary is (KAVIRA_KAMAILIO, else the installed one), or
    // empty when there is none.
    [[nodiscard]] static QString binary();

private:
    [[nodiscard]] bool writeConfig();
    [[nodiscard]] bool waitForListeners(int timeoutMs);
    [[nodiscard]] bool startOnce(const Config &config);
    [[nodiscard]] QString control(const QStringList &command) const;

    QString m_certsDir;
    QString m_runDir;
    std::unique_ptr<QTemporaryDir> m_tempDir;
    Config m_config;
    QString m_numberPassword;
    QString m_udpAddress;
    quint16 m_rtpenginePort = 0;
    std::unique_ptr<QProcess> m_process;
    quint16 m_wsPort = 0;
    quint16 m_wssPort = 0;
    quint16 m_udpPort = 0;
    QString m_error;
    mutable QByteArray m_log;
};

} // namespace kavira::lab
