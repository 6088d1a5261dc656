import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Touch tones during a call: each key sends its own character.
GridLayout {
    id: keypad
    required property var view
    columns: 3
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
            onClicked: keypad.view.p.sendDTMF(modelData)
        }
    }
}
