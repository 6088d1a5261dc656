#include "platform/NetworkConfig.h"

#include <QFile>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>


using namespace kavira;

namespace {

const QString testCerts = QStringLiteral(KAVIRA_TEST_CERTS_DIR);
const QString strangerCerts = QStringLiteral(KAVIRA_STRANGER_CERTS_DIR);

// A TLS server on 127.0.0.1 showing the server certificate of one of the
// two test authorities.
class TlsServer
{
public:
    explicit TlsServer(const QString &certsDir)
    {
        QFile key(certsDir + QStringLiteral("/server.key"));
        if (!key.open(QIODevice::ReadOnly))
            return;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(QSslCertificate::fromPath(certsDir + QStringLiteral("/server.pem")).value(0));
        tls.setPrivateKey(QSslKey(key.readAll(), QSsl::Rsa));
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_server.setSslConfiguration(tls);
        m_listening = m_server.listen(QHostAddress::LocalHost, 0);
    }

    [[nodiscard]] bool isListening() const { return m_listening; }

    // Whether a client with this configuration finishes the handshake.
    [[nodiscard]] bool accepts(const QSslConfiguration &client)
    {
        QSslSocket socket;
        socket.setSslConfiguration(client);
        QSignalSpy encrypted(&socket, &QSslSocket::encrypted);
        QSignalSpy failed(&socket, &QSslSocket::errorOccurred);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_server.serverPort());
        return QTest::qWaitFor([&] { return !encrypted.isEmpty() || !failed.isEmpty(); }, 5000)
               && !encrypted.isEmpty();
    }

private:
    QSslServer m_server;
    bool m_listening = false;
};

QList<Qt::HANDLE> handles(const QSslConfiguration &ssl)
{
    QList<Qt::HANDLE> result;
    for (const QSslCertificate &certificate : ssl.caCertificates())
        result.append(certificate.handle());
    return result;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace

// The TLS configuration of the panel and SIP connections.
class NetworkConfigTest : public QObject
{
    Q_OBJECT

private slots:
    // An extra authority is trusted besides the system's, never instead.
    void extraAuthorityIsAddedToTheSystemOnes()
    {
        const QString extraFile = testCerts + QStringLiteral("/ca.pem");
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(extraFile, QSsl::Pem);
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

    // Real handshakes, each twice through one value: the configuration
    // kept for the second still trusts what it trusted and refuses the rest.
    void handshakes_data()
    {
        QTest::addColumn<QString>("serverCerts");
        QTest::addColumn<QString>("extraFile");
        QTest::addColumn<bool>("trusted");
        QTest::newRow("the extra authority's server") << testCerts << testCerts + QStringLiteral("/ca.pem") << true;
        QTest::newRow("an unknown authority's server") << strangerCerts << testCerts + QStringLiteral("/ca.pem") << false;
        QTest::newRow("no extra authority") << testCerts << QString() << false;
    }
    void handshakes()
    {
        QFETCH(QString, serverCerts);
        QFETCH(QString, extraFile);
        QFETCH(bool, trusted);
        TlsServer server(serverCerts);
        QVERIFY(server.isListening());
        const NetworkConfig config(QString(), extraFile);
        QCOMPARE(server.accepts(config.sslConfiguration()), trusted);
        QCOMPARE(server.accepts(config.sslConfiguration()), trusted);
    }

    // The system's authorities are read once for a value and its copies;
    // the extra file is read again when what it holds changes.
    void builtOnceAndReadAgainWhenTheFileChanges()
    {
        QTemporaryDir folder;
        const QString extraFile = folder.filePath(QStringLiteral("ca.pem"));
        QVERIFY(writeFile(extraFile, readFile(testCerts + QStringLiteral("/ca.pem"))));
        const NetworkConfig config(QString(), extraFile);
        const NetworkConfig copy = config;

        // The same certificate objects each time: nothing was read again.
        const QList<Qt::HANDLE> first = handles(config.sslConfiguration());
        QCOMPARE(handles(config.sslConfiguration()), first);
        QCOMPARE(handles(copy.sslConfiguration()), first);
        // A value of its own reads for itself.
        const QList<Qt::HANDLE> own = handles(NetworkConfig(QString(), extraFile).sslConfiguration());
        QCOMPARE(own.size(), first.size());
        QVERIFY(own.last() != first.last());

        // The company's authority replaced: the new one is trusted, the old
        // one no more, and the system's are the ones read before.
        QVERIFY(writeFile(extraFile, readFile(strangerCerts + QStringLiteral("/ca.pem"))));
        const QSslConfiguration replaced = copy.sslConfiguration();
        QCOMPARE(handles(replaced).mid(0, first.size() - 1), first.mid(0, first.size() - 1));
        TlsServer stranger(strangerCerts), known(testCerts);
        QVERIFY(stranger.isListening() && known.isListening());
        QVERIFY(stranger.accepts(config.sslConfiguration()));
        QVERIFY(!known.accepts(config.sslConfiguration()));

        // Removed: the system alone decides.
        QVERIFY(QFile::remove(extraFile));
        QVERIFY(!stranger.accepts(config.sslConfiguration()));
        QCOMPARE(config.sslConfiguration().caCertificates(), QSslConfiguration::defaultConfiguration().caCertificates());
    }
};

QTEST_GUILESS_MAIN(NetworkConfigTest)
#include "tst_networkconfig.moc"
