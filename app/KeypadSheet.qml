import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Touch tones during a call: each key sends its own character, clicked or
// typed.
GridLayout {
    id: keypad
    required property var view
    columns: 3
    focus: true
    Component.onCompleted: Qt.callLater(() => keypad.forceActiveFocus())
    Keys.onPressed: event => {
        if (event.text.length === 1 && "0123456789*#".includes(event.text)) {
            keypad.view.p.sendDTMF(event.text)
            event.accepted = true
        }
    }
    rowSpacing: 10
    columnSpacing: 10

    Repeater {
        model: "123456789*0#".split("")
        delegate: Button {
            required property string modelData
            objectName: "key" + modelData
            Layout.fillWidth: true
            Layout.minimumWidth: 10
            Layout.preferredWidth: 1
            Layout.minimumHeight: 60
            text: modelData
            font.pixelSize: Style.largeTitle
            Accessible.name: modelData === "*" ? "Yıldız" : modelData === "#" ? "Kare" : modelData
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: keypad.view.p.sendDTMF(modelData)
        }
    }
}
