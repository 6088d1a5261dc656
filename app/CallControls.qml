import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavira
import Kavira.Controller

// The controls of the call, kept under the scrolling part of the window so
// that a long voice-menu path or message never pushes them out of sight.
Rectangle {
    id: controls
    required property var view
    readonly property var p: view.p
    readonly property bool ringing: p.phase === Phone.Ringing
    // A short window keeps the caller's lines in sight above the controls.
    readonly property bool compact: Window.height > 0 && Window.height < 640
    readonly property int gap: compact ? 8 : 14
    implicitHeight: column.implicitHeight + 2 * column.y
    color: Style.barBackground
    focus: true

    // Ringing, "Cevapla" has the focus; then the controls keep it, so that
    // typed keys go out as touch tones and Enter hangs nothing up by chance.
    function placeFocus() {
        if (view.sheet !== "")
            return
        if (ringing)
            answerButton.forceActiveFocus()
        else
            controls.forceActiveFocus()
    }
    onRingingChanged: Qt.callLater(placeFocus)
    Component.onCompleted: Qt.callLater(placeFocus)
    // A sheet over the call gives the focus back when it closes.
    Connections {
        target: controls.view
        function onSheetChanged() {
            if (controls.view.sheet === "")
                Qt.callLater(controls.placeFocus)
        }
    }
    Keys.onPressed: event => {
        if (!ringing && event.text.length === 1 && "0123456789*#".includes(event.text)) {
            p.sendDTMF(event.text)
            event.accepted = true
        }
    }

    Rectangle { anchors.top: parent.top; width: parent.width; height: 1; color: Style.separator }

    ColumnLayout {
        id: column
        x: 20
        y: controls.compact ? 8 : 12
        width: parent.width - 40
        spacing: controls.gap

        // Talk time from the answer, held time included, and beside it how
        // the call sounds once its statistics tell.
        RowLayout {
            // Not from the children's visible: it is theirs and this row's at once.
            readonly property bool answered: !isNaN(controls.p.answeredAt.getTime())
            visible: !controls.ringing && (answered || controls.p.callQuality !== "")
            // As wide as the two, centred; a long line cuts the talk time.
            Layout.fillWidth: false
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: column.width
            spacing: 8
            Label {
                id: talkTime
                objectName: "talkTime"
                property int tick: 0
                visible: parent.answered
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                elide: Text.ElideRight
                text: {
                    tick
                    controls.p.answeredAt
                    const time = controls.p.talkTimeText()
                    return controls.p.held ? time + " · Beklemede" : time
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
            QualityIndicator {
                id: quality
                objectName: "callQuality"
                level: controls.ringing ? "" : controls.p.callQuality
                Layout.alignment: Qt.AlignVCenter
            }
        }

        RowLayout {
            visible: controls.ringing
            Layout.alignment: Qt.AlignHCenter
            spacing: 36
            CallButton {
                id: declineButton
                compact: controls.compact
                text: "Reddet"
                symbol: "phone-down"
                tint: Style.red
                Layout.fillWidth: false
                Layout.preferredWidth: 96
                onClicked: controls.p.hangUp()
            }
            CallButton {
                id: answerButton
                compact: controls.compact
                text: "Cevapla"
                symbol: "phone"
                tint: Style.green
                Layout.fillWidth: false
                Layout.preferredWidth: 96
                onClicked: controls.p.answer()
            }
        }

        ColumnLayout {
            visible: !controls.ringing
            Layout.fillWidth: true
            Layout.maximumWidth: 400
            Layout.alignment: Qt.AlignHCenter
            spacing: controls.gap

            GridLayout {
                Layout.fillWidth: true
                columns: 2
                rowSpacing: controls.gap
                columnSpacing: 8
                CallButton {
                    compact: controls.compact
                    Layout.minimumWidth: 10
                    Layout.preferredWidth: 1
                    text: controls.p.muted ? "Sesi aç" : "Sessiz"
                    Accessible.name: "Sessiz"
                    Accessible.checkable: true
                    Accessible.checked: controls.p.muted
                    symbol: controls.p.muted ? "mic-slash" : "mic"
                    tint: controls.p.muted ? Style.orange : Style.blue
                    onClicked: controls.p.toggleMute()
                }
                CallButton {
                    compact: controls.compact
                    Layout.minimumWidth: 10
                    Layout.preferredWidth: 1
                    text: controls.p.held ? "Geri al" : "Beklet"
                    Accessible.name: "Beklet"
                    Accessible.checkable: true
                    Accessible.checked: controls.p.held
                    symbol: controls.p.held ? "play" : "pause"
                    tint: controls.p.held ? Style.orange : Style.blue
                    onClicked: controls.p.toggleHold()
                }
                CallButton {
                    compact: controls.compact
                    Layout.minimumWidth: 10
                    Layout.preferredWidth: 1
                    text: "Hoparlör"
                    Accessible.checkable: true
                    Accessible.checked: controls.p.speaker
                    symbol: "speaker"
                    tint: controls.p.speaker ? Style.orange : Style.blue
                    onClicked: controls.p.toggleSpeaker()
                }
                CallButton {
                    compact: controls.compact
                    Layout.minimumWidth: 10
                    Layout.preferredWidth: 1
                    text: "Tuş takımı"
                    symbol: "keypad"
                    tint: Style.blue
                    onClicked: controls.view.sheet = "dtmf"
                }
            }
            CallButton {
                objectName: "hangUp"
                compact: controls.compact
                text: "Kapat"
                // Beside the keypad sheet's "Kapat": the two must not sound alike.
                Accessible.name: "Görüşmeyi kapat"
                symbol: "phone-down"
                tint: Style.red
                onClicked: controls.p.hangUp()
            }
        }
    }
}
