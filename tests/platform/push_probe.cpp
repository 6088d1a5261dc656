// A program the session bus starts for a push: the connector as Kavira sets it
// up, on the defaults file KAVIRA_PROBE_SETTINGS. It writes the first payload
// it is handed to KAVIRA_PROBE_OUT and ends.
#include "platform/Settings.h"
#include "platform/UnifiedPushRegistry.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

using namespace kavira;

namespace {

struct Delegate : PushRegistryDelegate
{
    void pushRegistryDidUpdateCredentials(const QByteArray &) override {}
    void pushRegistryDidInvalidateToken() override {}
    void pushRegistryDidReceiveIncomingPush(const QVariantMap &payload, Completion done) override
    {
        QFile out(qEnvironmentVariable("KAVIRA_PROBE_OUT"));
        if (out.open(QIODevice::WriteOnly))
            out.write(QJsonDocument(QJsonObject::fromVariantMap(payload)).toJson(QJsonDocument::Compact));
        done();
        QCoreApplication::quit();
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Settings settings(qEnvironmentVariable("KAVIRA_PROBE_SETTINGS"));
    Delegate delegate;
    UnifiedPushRegistry registry(QDBusConnection::sessionBus(), settings, QStringLiteral(KAVIRA_APP_ID));
    registry.setDelegate(&delegate);
    registry.requestCallPushes();
    QTimer::singleShot(30000, &app, &QCoreApplication::quit);
    return QCoreApplication::exec();
}
