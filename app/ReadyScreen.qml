import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Placing calls, sending SMS and calling the last number back.
ColumnLayout {
    id: screen
    required property var view
    readonly property var p: view.p
    // The usage queries read the usage record; naming it makes them follow it.
    readonly property bool voiceEnabled: { p.usage; return p.usageEnabled("voice") }
    readonly property bool smsEnabled: { p.usage; return p.usageEnabled("sms") }
    spacing: 14

    RowLayout {
        Layout.alignment: Qt.AlignHCenter
        Layout.maximumWidth: 400
        Layout.fillWidth: true
        spacing: 20

        ColumnLayout {
            Layout.alignment: Qt.AlignTop
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            spacing: 6
            CallButton {
                objectName: "callTile"
                text: "Ara"
                symbol: "phone"
                tint: Style.green
                enabled: screen.voiceEnabled
                opacity: enabled ? 1 : 0.4
                onClicked: screen.view.model.openCall("")
            }
            Label {
                visible: text !== ""
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: { screen.p.usage; return screen.p.usageReason("voice") }
                font.pixelSize: Style.caption
                color: Style.secondaryText
            }
        }
        ColumnLayout {
            Layout.alignment: Qt.AlignTop
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            spacing: 6
            CallButton {
                objectName: "smsTile"
                text: "SMS"
                symbol: "message"
                tint: Style.blue
                enabled: screen.smsEnabled
                opacity: enabled ? 1 : 0.4
                onClicked: screen.view.model.openSms()
            }
            Label {
                visible: text !== ""
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: { screen.p.usage; return screen.p.usageReason("sms") }
                font.pixelSize: Style.caption
                color: Style.secondaryText
            }
        }
    }

    Label {
        visible: screen.p.caller !== ""
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WrapAnywhere
        text: screen.p.caller
        font.pixelSize: Style.headline
        font.bold: true
        color: Style.primaryText
    }
    Button {
        visible: screen.p.caller !== ""
        Layout.alignment: Qt.AlignHCenter
        text: "Geri ara"
        font.pixelSize: Style.body
        enabled: screen.voiceEnabled
        onClicked: screen.view.model.openCall(screen.p.caller)
    }
}
