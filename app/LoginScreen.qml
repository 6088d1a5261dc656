import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Finding the company by the exchange's phone number.
ColumnLayout {
    id: screen
    required property var view
    spacing: 14

    Label {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: "Santral girişi"
        font.pixelSize: Style.title
        font.bold: true
        color: Style.primaryText
    }
    TextBox {
        id: phone
        objectName: "phone"
        Layout.fillWidth: true
        focus: true
        Component.onCompleted: Qt.callLater(() => { if (phone) phone.forceActiveFocus() })
        placeholderText: "Santral telefon numarası"
        Accessible.name: placeholderText
        inputMethodHints: Qt.ImhDialableCharactersOnly
        font.pixelSize: Style.body
        text: screen.view.number
        onTextEdited: screen.view.number = text
    }
    PrimaryButton {
        text: "Devam"
        busy: screen.view.busy
        enabled: !screen.view.busy
        onClicked: screen.view.model.lookUp()
    }
}
