import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The main action of a screen: full width, at least 50 high, filled; a small
// spinner before the title while a guarded task runs.
Button {
    id: control
    property bool busy: false

    Layout.fillWidth: true
    implicitHeight: Math.max(50, implicitContentHeight + topPadding + bottomPadding)
    font.pixelSize: Style.headline
    font.bold: true
    focusPolicy: Qt.StrongFocus
    // Enter presses a focused button as Space does.
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
            id: row
            anchors.centerIn: parent
            width: Math.min(implicitWidth, parent.width)
            spacing: 8
            BusyIndicator {
                visible: control.busy
                running: control.busy
                width: 20
                height: 20
                anchors.verticalCenter: parent.verticalCenter
                palette.dark: "white"
            }
            Label {
                text: control.text
                font: control.font
                color: "white"
                opacity: control.enabled ? 1 : 0.75
                elide: Text.ElideRight
                width: Math.min(implicitWidth, row.parent.width - (control.busy ? 28 : 0))
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
    background: Rectangle {
        radius: 12
        color: !control.enabled ? Qt.lighter(Style.blue, 1.6)
                                 : control.down ? Qt.darker(Style.blue, 1.25) : Style.blue
        border.width: control.visualFocus ? 3 : 0
        border.color: Style.primaryText
    }
}
