import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "Records.js" as Records

// Choosing the user and signing in.
ColumnLayout {
    id: screen
    required property var view
    spacing: 14

    Label {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: "Kullanıcı girişi"
        font.pixelSize: Style.title2
        font.bold: true
        color: Style.primaryText
    }
    RecordPicker {
        title: "Kullanıcı"
        choices: (screen.view.p.users || []).map(user => ({
            label: Records.userLabel(user),
            value: Records.textOf(Records.record(user).id)
        }))
        value: screen.view.userID
        onPicked: value => screen.view.userID = value
    }
    TextBox {
        id: password
        objectName: "password"
        Layout.fillWidth: true
        focus: true
        Component.onCompleted: Qt.callLater(() => { if (password) password.forceActiveFocus() })
        onAccepted: if (signIn.enabled) signIn.clicked()
        placeholderText: "Şifre"
        Accessible.name: placeholderText
        echoMode: TextInput.Password
        inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
        font.pixelSize: Style.body
        text: screen.view.password
        onTextEdited: screen.view.password = text
    }
    PrimaryButton {
        id: signIn
        text: "Giriş yap"
        busy: screen.view.busy
        enabled: !screen.view.busy
        onClicked: screen.view.model.signIn()
    }
    SecondaryButton {
        Layout.alignment: Qt.AlignHCenter
        text: "Geri"
        onClicked: screen.view.model.backToLogin()
    }
}
