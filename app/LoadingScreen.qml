import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    required property var view

    BusyIndicator {
        Layout.alignment: Qt.AlignHCenter
        running: true
    }
}
