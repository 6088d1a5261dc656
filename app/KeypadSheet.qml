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
    Component.onCompleted: Qt.callLater(() => { if (keypad) keypad.forceActiveFocus() })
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
            id: key
            required property string modelData
            objectName: "key" + modelData
            Layout.fillWidth: true
            Layout.minimumWidth: 10
            Layout.preferredWidth: 1
            Layout.minimumHeight: 60
            text: modelData
            font.pixelSize: Style.largeTitle
            Accessible.name: modelData === "*" ? "Yıldız" : modelData === "#" ? "Kare" : modelData
            focusPolicy: Qt.StrongFocus
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: keypad.view.p.sendDTMF(modelData)
            // Keys as cards, like the fields of the forms.
            contentItem: Label {
                text: key.text
                font: key.font
                color: Style.primaryText
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                radius: 12
                color: key.down ? Style.pressed : Style.secondaryGroupedBackground
                border.width: key.visualFocus ? 2 : 0
                border.color: Style.blueText
            }
        }
    }
}
