import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The round action button of the ready and call screens: a coloured circle
// with a white symbol, the title under it.
AbstractButton {
    id: control
    required property string symbol
    required property color tint
    // Smaller circle and gap, for short windows.
    property bool compact: false

    Layout.fillWidth: true
    implicitWidth: Math.max(circle.width, title.implicitWidth)
    implicitHeight: circle.height + title.anchors.topMargin + title.implicitHeight
    focusPolicy: Qt.StrongFocus
    Accessible.name: text
    // Enter presses a focused button as Space does.
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()

    contentItem: Item {}
    background: Item {
        Rectangle {
            id: circle
            width: control.compact ? 40 : 48
            height: width
            radius: width / 2
            anchors.horizontalCenter: parent.horizontalCenter
            color: control.down ? Qt.darker(control.tint, 1.2) : control.tint
            border.width: control.visualFocus ? 2 : 0
            border.color: Style.primaryText
            Symbol {
                anchors.centerIn: parent
                glyph: control.symbol
                color: "white"
            }
        }
        Label {
            id: title
            anchors.top: circle.bottom
            anchors.topMargin: control.compact ? 6 : 10
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            // One line: a wrapped title's height follows the width the
            // layout is still working out, and the grid's rows came out uneven.
            elide: Text.ElideRight
            text: control.text
            font.pixelSize: Style.subheadline
            color: Style.primaryText
        }
    }
}
