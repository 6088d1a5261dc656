import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "Records.js" as Records

// Choosing the extension that takes the calls.
ColumnLayout {
    id: screen
    required property var view
    spacing: 14

    Label {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: "Çağrı alacak dahili"
        font.pixelSize: Style.title2
        font.bold: true
        color: Style.primaryText
    }
    RecordPicker {
        id: picker
        title: "Dahili"
        Component.onCompleted: Qt.callLater(() => picker.takeFocus())
        choices: (screen.view.p.extensions || []).map(ext => ({
            label: screen.view.p.extensionLabelOf(ext),
            value: Records.textOf(Records.record(ext).id)
        }))
        value: screen.view.extensionID
        onPicked: value => screen.view.extensionID = value
    }
    // Not guarded: the controller keeps a second start from running twice.
    PrimaryButton {
        text: "Çağrı almaya başla"
        busy: screen.view.busy
        enabled: !screen.view.busy && screen.view.extensionID !== ""
        onClicked: screen.view.p.startExtension(screen.view.extensionID)
    }
}
