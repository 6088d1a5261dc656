#pragma once

#include "panel/RequestLock.h"
#include "platform/NetworkConfig.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

class QNetworkAccessManager;

namespace kavira {

class SecretStore;
class Settings;

// The one client of the exchange's web panel: form-encoded POSTs with the
// session envelope, the cookie jar kept by hand, JSON replies turned into a
// record or a PhoneError, and the lock that keeps requests one at a time.
//
// Callers always go acquire(), request(..., retry = true), release() — and
// release as soon as the reply or the error is in, before using it.
class API : public QObject
{
    Q_OBJECT
    Q_PROPERTY(qint64 companyID READ companyID NOTIFY sessionChanged)
    Q_PROPERTY(QString companyName READ companyName NOTIFY sessionChanged)

public:
    using Parameters = QMap<QString, QString>;

    static inline const QString sessionEndpoint = QStringLiteral("native-phone.php");
    static inline const QString consoleEndpoint = QStringLiteral("call-console-actions.php");
    static inline const QString operatorEndpoint = QStringLiteral("desktop-operator-actions.php");
    static inline const QByteArray userAgent = QByteArrayLiteral("KaviraMac/Native-1.0.7");
    static inline const QString cookieAccount = QStringLiteral("cookies");

    API(Settings &settings, SecretStore &secrets, const NetworkConfig &config, QObject *parent = nullptr);
    ~API() override;

    // The production client: user defaults, the Secret Service, the build's
    // panel host with its run-time overrides.
    static API &shared();

    [[nodiscard]] RequestLock::Awaiter acquire() { return m_lock.acquire(); }
    void release() { m_lock.release(); }
    [[nodiscard]] const RequestLock &lock() const { return m_lock; }

    // One panel action. Throws PhoneError with the panel's or our Turkish text,
    // or TransportError when no whole reply came (the network stack's own
    // description goes to the log only).
    [[nodiscard]] QCoro::Task<QJsonObject> request(QString action, Parameters parameters, QString endpoint,
                                                   bool retry);

    // Forgets the panel session here and in storage; the installation
    // identifiers stay.
    void clearSession();
    void saveCookies();

    // Bounds on one request: the whole exchange must end within the deadline
    // (a server sending a byte now and then would otherwise hold the request
    // lock for as long as it likes) and the reply may not grow past the cap.
    struct ReplyLimits {
        std::chrono::milliseconds deadline{30'000};
        qint64 maxBytes = 4 * 1024 * 1024;
    };
    void setReplyLimits(ReplyLimits limits) { m_limits = limits; }
    [[nodiscard]] const ReplyLimits &replyLimits() const { return m_limits; }

    [[nodiscard]] const QString &csrf() const { return m_csrf; }
    [[nodiscard]] qint64 companyID() const { return m_companyID; }
    [[nodiscard]] const QString &companyName() const { return m_companyName; }
    [[nodiscard]] const QString &nt() const { return m_nt; }
    [[nodiscard]] const QString &clientToken() const { return m_clientToken; }
    [[nodiscard]] const QList<QNetworkCookie> &cookies() const { return m_cookies; }
    [[nodiscard]] Settings &settings() { return m_settings; }
    // The panel host and trust; the agents' connections share its TLS set-up.
    [[nodiscard]] const NetworkConfig &networkConfig() const { return m_networkConfig; }
    [[nodiscard]] QUrl endpointUrl(const QString &endpoint) const;
    // The host part of the panel host: the cookie domain.
    [[nodiscard]] const QString &cookieHost() const { return m_cookieHost; }

signals:
    void sessionChanged();

private:
    [[nodiscard]] QNetworkRequest buildRequest(const QString &endpoint) const;
    void takeCookies(const QList<QNetworkReply::RawHeaderPair> &headers, const QUrl &url);
    [[nodiscard]] static QJsonObject parseReply(int status, const QByteArray &body);
    [[nodiscard]] QJsonObject accept(int status, const QJsonObject &reply);
    void loadCookies();

    Settings &m_settings;
    SecretStore &m_secrets;
    QString m_panelHost;
    QString m_cookieHost;
    NetworkConfig m_networkConfig;
    ReplyLimits m_limits;
    // The jar as last handed to the secret store; none: unknown, write next time.
    std::optional<QByteArray> m_savedJar;

    QString m_csrf;
    qint64 m_companyID = 0;
    QString m_companyName;
    QString m_nt;
    QString m_clientToken;
    QList<QNetworkCookie> m_cookies;
    QNetworkAccessManager *m_network = nullptr; // child
    RequestLock m_lock;
};

} // namespace kavira
