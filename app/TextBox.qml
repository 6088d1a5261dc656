import QtQuick
import QtQuick.Controls

// A text field of the forms: rounded, on the card colour, with a blue ring
// while it has the focus.
TextField {
    id: field
    font.pixelSize: Style.body
    color: Style.primaryText
    placeholderTextColor: Style.secondaryText
    selectionColor: Style.blue
    selectedTextColor: "white"
    leftPadding: 14
    rightPadding: 14
    topPadding: 10
    bottomPadding: 10
    implicitHeight: Math.max(44, contentHeight + topPadding + bottomPadding)
    background: Rectangle {
        radius: 10
        color: Style.secondaryGroupedBackground
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? Style.blueText : Style.fieldBorder
    }
}
