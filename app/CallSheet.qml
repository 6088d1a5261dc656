import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavira

// The number to call; the call is placed with "Ara".
ColumnLayout {
    id: form
    required property var view
    spacing: 24

    TextBox {
        id: recipient
        objectName: "recipient"
        Layout.fillWidth: true
        focus: true
        // Digits typed before the sheet opened are already in; more follow them.
        // The sheet may be gone again by then (another sheet chosen at once).
        Component.onCompleted: Qt.callLater(() => {
            if (!recipient)
                return
            recipient.forceActiveFocus()
            recipient.cursorPosition = recipient.length
        })
        onAccepted: if (call.enabled) call.clicked()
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
    PrimaryButton {
        id: call
        text: "Ara"
        busy: form.view.busy
        enabled: !form.view.busy && form.view.recipient !== ""
        onClicked: form.view.model.dial()
    }
}
