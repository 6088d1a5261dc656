import QtQuick
import QtQuick.Window
import Kavira.Controller

// Until the real screens arrive: the controller's phase and message line.
Window {
    width: 420
    height: 640
    visible: true
    title: "Kavira"

    Column {
        anchors.centerIn: parent
        width: parent.width - 48
        spacing: 12

        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 22
            text: Phone.phase
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: Phone.message
        }
    }
}
