#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class QHttpServer;

namespace kavira::lab {

// A UnifiedPush distributor for the local exchange and the tests: on its bus
// connection it owns org.unifiedpush.Distributor.<name> and serves
// org.unifiedpush.Distributor1; each registration gets the endpoint http://127.0.0.1:<port>/push/<token>,
// and every POST there becomes a Message call to the registered connector
// (which starts it by activation when it is not running).
class PushDistributor : public QObject
{
    Q_OBJECT

public:
    struct Registration {
        QString service;
        QString token;
        QString description;
    };

    PushDistributor(QDBusConnection bus, QString name, QObject *parent = nullptr);
    ~PushDistributor() override;

    // Owns its name and listens; false when either failed.
    [[nodiscard]] bool isRunning() const { return m_owned && m_port != 0; }
    [[nodiscard]] QString busName() const;
    [[nodiscard]] quint16 port() const { return m_port; }
    [[nodiscard]] QString endpointFor(const QString &token) const;

    // Register refuses with REGISTRATION_FAILED from now on.
    void setRefusing(bool refusing) { m_refusing = refusing; }

    // The distributor drops a registration of its own accord.
    void dropRegistration(const QString &token);
    // The distributor goes away: it releases its name (the listener stays,
    // so a POST now finds no connector to deliver to).
    void release();
    // Delivers a message as a POST would (token, body), with a message id.
    void deliver(const QString &token, const QByteArray &body);
    // Sends a call to the connector of a registration as any bus client could.
    void sendToConnector(const QString &service, const QString &method, const QVariantList &arguments);

    [[nodiscard]] const QList<Registration> &registrations() const { return m_registrations; }
    [[nodiscard]] const QStringList &unregistrations() const { return m_unregistrations; }
    // Bodies POSTed to endpoints, in order.
    [[nodiscard]] const QList<QByteArray> &posts() const { return m_posts; }

    // org.unifiedpush.Distributor1, called through the adaptor.
    QString registerConnector(const QString &service, const QString &token, const QString &description,
                              QString &reason);
    void unregisterConnector(const QString &token);

signals:
    void registered(const QString &token);
    void posted(const QByteArray &body);

private:
    [[nodiscard]] const Registration *find(const QString &token) const;

    QDBusConnection m_bus;
    QString m_name;
    std::unique_ptr<QHttpServer> m_http;
    quint16 m_port = 0;
    bool m_owned = false;
    bool m_refusing = false;
    int m_messages = 0;
    QList<Registration> m_registrations;
    QStringList m_unregistrations;
    QList<QByteArray> m_posts;
};

} // namespace kavira::lab
