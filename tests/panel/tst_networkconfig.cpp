/*
 * Checks the TLS configuration that sslConfiguration() builds from an address and the path of an
 * extra PEM file. One case names a readable authority and expects it in the result beside the
 * system's. The other gives no path, or the path of a missing file, and expects Qt's default
 * authorities. Both require that the peer is verified, and neither opens a connection.
 */
#include "platform/NetworkConfig.h"

#include <QSslCertificate>
#include <QTest>

using namespace kavira;

// The TLS configuration of the panel and SIP connections.
class NetworkConfigTest : public QObject
{
    Q_OBJECT

private slots:
    // An extra authority is trusted besides the system's, never instead.
    void extraAuthorityIsAddedToTheSystemOnes()
    {
        const QString extraFile = QStringLiteral(KAVIRA_TEST_CERTS_DIR "/ca.pem");
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(extraFile, QSsl::Pem);
        // The case stops here if the certificate file did not load, since extra.first() below
        // needs an element.
        QVERIFY(!extra.isEmpty());
        const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
        if (system.isEmpty())
            qWarning("this machine has no system authorities; only the extra one is checked");

        const QSslConfiguration ssl = NetworkConfig{QStringLiteral("127.0.0.1:1"), extraFile}.sslConfiguration();
        const QList<QSslCertificate> trusted = ssl.caCertificates();
        QVERIFY(trusted.contains(extra.first()));
        for (const QSslCertificate &root : system)
            QVERIFY2(trusted.contains(root), qPrintable(root.subjectDisplayName()));
        QCOMPARE(ssl.peerVerifyMode(), QSslSocket::VerifyPeer);
    }

    void withoutAnExtraFileTheSystemDecides_data()
    {
        QTest::addColumn<QString>("extraFile");
        QTest::newRow("none") << QString();
        QTest::newRow("missing file") << QStringLiteral(KAVIRA_TEST_CERTS_DIR "/no-such.pem");
    }
    void withoutAnExtraFileTheSystemDecides()
    {
        QFETCH(QString, extraFile);
        const QSslConfiguration ssl = NetworkConfig{QStringLiteral("127.0.0.1:1"), extraFile}.sslConfiguration();
        QCOMPARE(ssl.caCertificates(), QSslConfiguration::defaultConfiguration().caCertificates());
        // An unreadable file must not switch off the check of the peer.
        QCOMPARE(ssl.peerVerifyMode(), QSslSocket::VerifyPeer);
    }
};

QTEST_GUILESS_MAIN(NetworkConfigTest)
#include "tst_networkconfig.moc"
