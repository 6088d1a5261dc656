#include "platform/LibSecretStore.h"

#include <QTest>

using namespace kavira;

// Without any secret service the store holds nothing and drops writes
// quietly: no file appears in its place.
class SecretStoreAbsentTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kavira-bus"); }

    void nothingIsKept()
    {
        LibSecretStore store("tr.com.santral.kavira.test");
        store.write("cookies", "[]");
        QCOMPARE(store.read("cookies"), std::nullopt);
        store.remove("cookies");
        QCOMPARE(store.read("cookies"), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(SecretStoreAbsentTest)
#include "tst_secretstore_absent.moc"
