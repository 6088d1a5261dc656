// The references of bench_footprint, shown with the same platform plug-in as
// Kavira's window: an empty Qt Quick window; with --controls, a sign-in form
// of Qt Quick Controls (a bar, a title, two fields and a button, the Basic
// style Kavira uses), what any form of this kind costs.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const bool controls = QCoreApplication::arguments().contains(QStringLiteral("--controls"));
    if (controls)
        QQuickStyle::setStyle(QStringLiteral("Basic"));
    QQmlApplicationEngine engine;
    engine.loadData(controls ? QByteArrayLiteral(R"(import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
ApplicationWindow {
    width: 400; height: 700; visible: true; title: "Form"
    header: ToolBar { Label { anchors.centerIn: parent; text: "Form"; font.bold: true } }
    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        Label { text: "Sign in"; font.pixelSize: 22; font.bold: true }
        TextField { placeholderText: "Company"; Layout.fillWidth: true }
        TextField { placeholderText: "User"; Layout.fillWidth: true }
        Button { text: "Continue"; Layout.fillWidth: true }
        Item { Layout.fillHeight: true }
    }
}
)")
                             : QByteArrayLiteral("import QtQuick\nWindow { width: 400; height: 640; visible: true }\n"));
    return engine.rootObjects().isEmpty() ? 1 : QGuiApplication::exec();
}
