import QtQuick
import QtQuick.Controls

// A text button of a navigation bar: tinted text, greyed when disabled, no frame.
ToolButton {
    id: control
    font.pixelSize: Style.body
    focusPolicy: Qt.StrongFocus
    // Enter presses a focused button as Space does.
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()
    contentItem: Label {
        text: control.text
        font: control.font
        color: control.enabled ? Style.blueText : Style.secondaryText
        opacity: control.enabled ? 1 : 0.6
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        implicitWidth: 44
        implicitHeight: 36
        radius: 8
        color: control.down ? Style.pressed : "transparent"
        border.width: control.visualFocus ? 2 : 0
        border.color: Style.blueText
    }
}
