import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavira

// Number, sender title and text of one SMS.
ColumnLayout {
    id: form
    required property var view
    readonly property var p: view.p
    readonly property int length: TextLength.characters(view.smsText)
    spacing: 24

    TextBox {
        id: recipient
        objectName: "recipient"
        Layout.fillWidth: true
        focus: true
        Component.onCompleted: Qt.callLater(() => recipient.forceActiveFocus())
        onAccepted: if (send.enabled) send.clicked()
        // The field would keep Escape from the sheet.
        Keys.onEscapePressed: form.view.sheet = ""
        placeholderText: "Telefon numarası"
        Accessible.name: placeholderText
        inputMethodHints: Qt.ImhDialableCharactersOnly
        font.pixelSize: Style.body
        text: form.view.recipient
        // A pasted number keeps only what can be dialled.
        onTextEdited: {
            const tail = length - cursorPosition
            form.view.recipient = NumberText.afterEdit(form.view.recipient, text)
            cursorPosition = Math.max(0, length - tail)
        }
    }
    RecordPicker {
        objectName: "senderPicker"
        title: "Gönderici"
        choices: (form.p.senders || []).map(sender => ({ label: sender, value: sender }))
        value: form.p.selectedSender
        onPicked: value => form.p.selectSender(value)
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 6
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: Math.max(140, Math.min(editor.implicitHeight + 12, 260))
            radius: 10
            color: Style.secondaryGroupedBackground
            border.width: editor.activeFocus ? 2 : 1
            border.color: editor.activeFocus ? Style.blueText : Style.fieldBorder
            ScrollView {
                anchors.fill: parent
                anchors.margins: 6
                TextArea {
                    id: editor
                    objectName: "smsText"
                    Accessible.name: "Mesaj"
                    Keys.onEscapePressed: form.view.sheet = ""
                    wrapMode: TextEdit.Wrap
                    font.pixelSize: Style.body
                    color: Style.primaryText
                    selectionColor: Style.blue
                    selectedTextColor: "white"
                    background: null
                    text: form.view.smsText
                    onTextChanged: if (text !== form.view.smsText) form.view.smsText = text
                }
            }
        }
        Label {
            objectName: "smsCounter"
            text: form.length + "/1000"
            font.pixelSize: Style.caption
            color: form.length > 1000 ? Style.orangeText : Style.secondaryText
        }
    }
    PrimaryButton {
        id: send
        text: "Gönder"
        busy: form.view.busy
        enabled: !form.view.busy && form.view.smsText !== "" && form.length <= 1000
                 && form.view.recipient !== ""
        onClicked: form.view.model.sendSms()
    }
}
