import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The number to call; the call is placed with "Ara".
ColumnLayout {
    id: form
    required property var view
    spacing: 24

    TextField {
        objectName: "recipient"
        Layout.fillWidth: true
        placeholderText: "Telefon numarası"
        inputMethodHints: Qt.ImhDialableCharactersOnly
        font.pixelSize: Style.body
        text: form.view.recipient
        onTextEdited: form.view.recipient = text
    }
    PrimaryButton {
        text: "Ara"
        busy: form.view.busy
        enabled: !form.view.busy && form.view.recipient !== ""
        onClicked: form.view.model.dial()
    }
}
