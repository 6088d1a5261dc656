import QtQuick
import QtQuick.Controls

// A button beside the main action ("Geri", "Geri ara"): tinted text on a
// light rounded fill, a ring while focused.
Button {
    id: control
    font.pixelSize: Style.body
    focusPolicy: Qt.StrongFocus
    leftPadding: 20
    rightPadding: 20
    topPadding: 9
    bottomPadding: 9
    implicitHeight: Math.max(40, implicitContentHeight + topPadding + bottomPadding)
    // Enter presses a focused button as Space does.
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()

    contentItem: Label {
        text: control.text
        font: control.font
        color: control.enabled ? Style.blueText : Style.secondaryText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        radius: 10
        color: control.down ? Style.pressed : Style.tintedBackground
        opacity: control.enabled ? 1 : 0.6
        border.width: control.visualFocus ? 2 : 0
        border.color: Style.blueText
    }
}
