#include "controller/Phone.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(KaviraControllerPlugin)
Q_IMPORT_QML_PLUGIN(KaviraAppPlugin)

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Kavira"));
    QGuiApplication::setApplicationVersion(QStringLiteral("1.0.7"));

    // The controller exists from launch on: its start-up restores the session.
    kavira::Phone::shared();

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral(":/qt/qml"));
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Kavira/Main.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    return QGuiApplication::exec();
}
