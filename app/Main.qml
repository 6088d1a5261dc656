import QtQuick
import QtQuick.Controls

// The main window: the controller's view, at the sizes its screens are drawn for.
ApplicationWindow {
    id: mainWindow
    required property var phone

    width: 400
    height: 700
    minimumWidth: 360
    minimumHeight: 560
    maximumWidth: 600
    maximumHeight: 1000
    visible: true
    title: "Kavira"
    color: Style.groupedBackground

    PhoneView {
        objectName: "phoneView"
        anchors.fill: parent
        p: mainWindow.phone
    }
}
