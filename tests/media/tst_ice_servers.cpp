// The ICE servers an agent hands its peer connection, from the panel's
// loosely typed credentials record.
#include "sip/SIP.h"

#include <QJsonDocument>
#include <QTest>

using namespace kavira;


namespace {

QString describe(const QList<IceServer> &servers)
{
    QStringList parts;
    for (const IceServer &s : servers)
        parts << QStringLiteral("[%1|%2|%3]").arg(s.urls.join(u','), s.username, s.credential);
    return parts.join(u' ');
}

} // namespace

class TestIceServers : public QObject
{
    Q_OBJECT

private slots:
    void fromCredentials_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("expected");
        QTest::newRow("missing") << QByteArray("{}") << QString();
        QTest::newRow("not a list") << QByteArray(R"({"ice_servers":"stun:a"})") << QString();
        QTest::newRow("list with a non-record") << QByteArray(R"({"ice_servers":[{"urls":"stun:a"},"stun:b"]})") << QString();
        QTest::newRow("urls as one string") << QByteArray(R"({"ice_servers":[{"urls":"stun:a:3478"}]})")
                                            << QStringLiteral("[stun:a:3478||]");
        QTest::newRow("urls as a list, with user and credential")
            << QByteArray(R"({"ice_servers":[{"urls":["turn:t:3478?transport=udp","turns:t:5349"],"username":"u","credential":"c"}]})")
            << QStringLiteral("[turn:t:3478?transport=udp,turns:t:5349|u|c]");
        QTest::newRow("no urls") << QByteArray(R"({"ice_servers":[{"username":"u"}]})") << QStringLiteral("[|u|]");
        QTest::newRow("urls of another type") << QByteArray(R"({"ice_servers":[{"urls":7}]})") << QStringLiteral("[||]");
        QTest::newRow("list holding a number") << QByteArray(R"({"ice_servers":[{"urls":["stun:a",5]}]})") << QStringLiteral("[||]");
        QTest::newRow("user and credential of another type")
            << QByteArray(R"({"ice_servers":[{"urls":"turn:t","username":1,"credential":{}}]})") << QStringLiteral("[turn:t||]");
        QTest::newRow("two records keep their order")
            << QByteArray(R"({"ice_servers":[{"urls":"stun:one"},{"urls":"stun:two"}]})")
            << QStringLiteral("[stun:one||] [stun:two||]");
    }

    void fromCredentials()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, expected);
        QCOMPARE(describe(SIP::iceServers(QJsonDocument::fromJson(json).object())), expected);
    }
};

QTEST_GUILESS_MAIN(TestIceServers)
#include "tst_ice_servers.moc"
