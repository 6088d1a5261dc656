import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavira

// Placing calls, sending SMS, calling the last number back and the recent calls.
ColumnLayout {
    id: screen
    required property var view
    readonly property var p: view.p
    // The usage queries read the usage record; naming it makes them follow it.
    readonly property bool voiceEnabled: { p.usage; return p.usageEnabled("voice") }
    readonly property bool smsEnabled: { p.usage; return p.usageEnabled("sms") }
    spacing: 14

    // A number typed here opens the call sheet with what was typed.
    Keys.onPressed: event => {
        if (voiceEnabled && event.text.length === 1 && "0123456789+*#".includes(event.text)) {
            view.model.openCall(event.text)
            event.accepted = true
        }
    }
    // Not from under an open sheet.
    Component.onCompleted: Qt.callLater(() => { if (callTile && view.sheet === "") callTile.forceActiveFocus() })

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
                id: callTile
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
        text: NumberText.grouped(screen.p.caller)
        font.pixelSize: Style.headline
        font.bold: true
        color: Style.primaryText
    }
    SecondaryButton {
        visible: screen.p.caller !== ""
        Layout.alignment: Qt.AlignHCenter
        text: "Geri ara"
        enabled: screen.voiceEnabled
        onClicked: screen.view.model.openCall(screen.p.caller)
    }

    // The newest calls; a row puts its number in the call sheet. Missed
    // calls count as seen once the list is on screen in the active window.
    ColumnLayout {
        id: recent
        objectName: "recentCalls"
        readonly property var history: screen.p.history
        readonly property bool looking: screen.visible && Qt.application.state === Qt.ApplicationActive
        readonly property int shown: 10
        Layout.fillWidth: true
        Layout.maximumWidth: 400
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 6
        spacing: 6

        function noteSeen() {
            if (looking && history.unseenMissed > 0)
                history.markMissedSeen()
        }
        onLookingChanged: noteSeen()
        Component.onCompleted: noteSeen()
        Connections {
            target: recent.history
            function onChanged() { recent.noteSeen() }
        }

        RowLayout {
            Layout.fillWidth: true
            Label {
                objectName: "recentTitle"
                Layout.fillWidth: true
                text: recent.history.missedCount > 0
                      ? "Son çağrılar · " + recent.history.missedCount + " cevapsız"
                      : "Son çağrılar"
                font.pixelSize: Style.subheadline
                font.bold: true
                color: Style.secondaryText
                elide: Text.ElideRight
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            BarButton {
                objectName: "clearHistory"
                visible: recent.history.count > 0
                text: "Geçmişi temizle"
                font.pixelSize: Style.caption
                onClicked: recent.history.clear()
            }
        }
        Label {
            visible: recent.history.count === 0
            Layout.fillWidth: true
            text: "Henüz çağrı yok"
            font.pixelSize: Style.caption
            color: Style.secondaryText
        }
        Rectangle {
            visible: recent.history.count > 0
            Layout.fillWidth: true
            Layout.preferredHeight: list.height
            radius: 10
            color: Style.secondaryGroupedBackground
            clip: true

            ListView {
                id: list
                objectName: "recentList"
                width: parent.width
                height: Math.min(count, recent.shown) * 52
                interactive: false
                model: recent.history
                activeFocusOnTab: true
                keyNavigationEnabled: true
                Accessible.role: Accessible.List
                Accessible.name: "Son çağrılar"
                delegate: ItemDelegate {
                    id: row
                    required property int index
                    required property string number
                    required property string title
                    required property string detail
                    required property string time
                    required property bool missed
                    required property string spoken
                    width: ListView.view.width
                    height: 52
                    enabled: screen.voiceEnabled
                    focusPolicy: Qt.StrongFocus
                    Accessible.name: spoken
                    Accessible.description: "Aramak için seçin"
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    onClicked: screen.view.model.openCall(number)

                    background: Rectangle {
                        color: row.down || row.visualFocus ? Style.pressed : "transparent"
                        Rectangle {
                            visible: row.index > 0
                            anchors.top: parent.top
                            anchors.left: parent.left
                            anchors.leftMargin: 14
                            anchors.right: parent.right
                            height: 1
                            color: Style.separator
                        }
                    }
                    contentItem: RowLayout {
                        spacing: 10
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label {
                                Layout.fillWidth: true
                                text: row.title === row.number ? NumberText.grouped(row.number) : row.title
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                font.pixelSize: Style.body
                                font.bold: row.missed
                                color: row.missed ? Style.redText : Style.primaryText
                            }
                            Label {
                                Layout.fillWidth: true
                                text: row.detail
                                elide: Text.ElideRight
                                font.pixelSize: Style.caption
                                color: Style.secondaryText
                            }
                        }
                        Label {
                            text: row.time
                            font.pixelSize: Style.caption
                            color: Style.secondaryText
                        }
                    }
                }
            }
        }
    }
}
