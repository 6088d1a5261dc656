#include "AppShell.h"
#include "controller/Phone.h"

#include <QGuiApplication>
#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(KaviraControllerPlugin)
Q_IMPORT_QML_PLUGIN(KaviraAppPlugin)

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    kavira::setUpApplication();

    // The controller exists before any window: its start-up restores the
    // session, and a call may arrive before anything is shown.
    kavira::Phone &phone = kavira::Phone::shared();
    phone.recordPushTrace(QStringLiteral("application_launched"));

    kavira::AppShell shell(phone);
    if (!shell.load())
        return 1;
    return QGuiApplication::exec();
}
