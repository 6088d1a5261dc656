import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavira
import Kavira.Controller

// Who is on the line and the controls of the call.
ColumnLayout {
    id: screen
    required property var view
    readonly property var p: view.p
    readonly property bool ringing: p.phase === Phone.Ringing
    spacing: 14
    focus: true

    // Ringing, "Cevapla" has the focus; then the screen keeps it, so that
    // typed keys go out as touch tones and Enter hangs nothing up by chance.
    function placeFocus() {
        if (ringing)
            answerButton.forceActiveFocus()
        else
            screen.forceActiveFocus()
    }
    onRingingChanged: Qt.callLater(placeFocus)
    Component.onCompleted: Qt.callLater(placeFocus)
    Keys.onPressed: event => {
        if (!ringing && event.text.length === 1 && "0123456789*#".includes(event.text)) {
            p.sendDTMF(event.text)
            event.accepted = true
        }
    }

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
    // Talk time from the answer, held time included.
    Label {
        id: talkTime
        objectName: "talkTime"
        property int tick: 0
        visible: !isNaN(screen.p.answeredAt.getTime())
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        text: {
            tick
            screen.p.answeredAt
            const time = screen.p.talkTimeText()
            return screen.p.held ? time + " · Beklemede" : time
        }
        font.pixelSize: Style.body
        color: Style.secondaryText
        Accessible.name: "Görüşme süresi " + text
        Timer {
            interval: 1000
            repeat: true
            running: talkTime.visible
            onTriggered: talkTime.tick++
        }
    }

    RowLayout {
        visible: screen.p.phase === Phone.Ringing
        Layout.alignment: Qt.AlignHCenter
        spacing: 36
        CallButton {
            id: declineButton
            text: "Reddet"
            symbol: "phone-down"
            tint: Style.red
            Layout.fillWidth: false
            Layout.preferredWidth: 96
            onClicked: screen.p.hangUp()
        }
        CallButton {
            id: answerButton
            text: "Cevapla"
            symbol: "phone"
            tint: Style.green
            Layout.fillWidth: false
            Layout.preferredWidth: 96
            onClicked: screen.p.answer()
        }
    }

    ColumnLayout {
        visible: screen.p.phase !== Phone.Ringing
        Layout.fillWidth: true
        Layout.maximumWidth: 400
        Layout.alignment: Qt.AlignHCenter
        spacing: 14

        GridLayout {
            Layout.fillWidth: true
            columns: 2
            rowSpacing: 14
            columnSpacing: 8
            CallButton {
                Layout.minimumWidth: 10
                Layout.preferredWidth: 1
                text: screen.p.muted ? "Sesi aç" : "Sessiz"
                Accessible.name: "Sessiz"
                Accessible.checkable: true
                Accessible.checked: screen.p.muted
                symbol: screen.p.muted ? "mic-slash" : "mic"
                tint: screen.p.muted ? Style.orange : Style.blue
                onClicked: screen.p.toggleMute()
            }
            CallButton {
                Layout.minimumWidth: 10
                Layout.preferredWidth: 1
                text: screen.p.held ? "Geri al" : "Beklet"
                Accessible.name: "Beklet"
                Accessible.checkable: true
                Accessible.checked: screen.p.held
                symbol: screen.p.held ? "play" : "pause"
                tint: screen.p.held ? Style.orange : Style.blue
                onClicked: screen.p.toggleHold()
            }
            CallButton {
                Layout.minimumWidth: 10
                Layout.preferredWidth: 1
                text: "Hoparlör"
                Accessible.checkable: true
                Accessible.checked: screen.p.speaker
                symbol: "speaker"
                tint: screen.p.speaker ? Style.orange : Style.blue
                onClicked: screen.p.toggleSpeaker()
            }
            CallButton {
                Layout.minimumWidth: 10
                Layout.preferredWidth: 1
                text: "Tuş takımı"
                symbol: "keypad"
                tint: Style.blue
                onClicked: screen.view.sheet = "dtmf"
            }
        }
        CallButton {
            objectName: "hangUp"
            text: "Kapat"
            // Beside the keypad sheet's "Kapat": the two must not sound alike.
            Accessible.name: "Görüşmeyi kapat"
            symbol: "phone-down"
            tint: Style.red
            onClicked: screen.p.hangUp()
        }
    }
}
