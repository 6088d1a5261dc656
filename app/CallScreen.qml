import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavira
import Kavira.Controller

// Who is on the line and the voice-menu path; the talk time and the
// controls are CallControls, under the scrolling part.
ColumnLayout {
    id: screen
    required property var view
    readonly property var p: view.p
    // Closer lines in a short window, beside the compact controls.
    spacing: Window.height > 0 && Window.height < 640 ? 8 : 14

    TextEdit {
        objectName: "caller"
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WrapAnywhere
        readOnly: true
        selectByMouse: true
        text: NumberText.grouped(screen.p.caller)
        font.pixelSize: Style.title
        font.bold: true
        color: Style.primaryText
        selectionColor: Style.blue
        // A read-only TextEdit is not in the accessibility tree by itself.
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Label {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: screen.p.customer
        font.pixelSize: Style.title3
        color: Style.primaryText
    }
    Label {
        visible: screen.p.trace !== ""
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: screen.p.trace
        font.pixelSize: Style.subheadline
        color: Style.secondaryText
    }
}
