import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavira

// The microphone, the call's output and the ringing's output; each choice is
// kept at once and used from the next call and the next ringing on.
ColumnLayout {
    id: form
    required property var view
    readonly property var devices: view.p.audioDevices
    spacing: 16

    Component.onCompleted: Qt.callLater(() => { if (microphone) microphone.takeFocus() })

    RecordPicker {
        id: microphone
        objectName: "microphonePicker"
        title: "Mikrofon"
        choices: form.devices.inputs
        value: form.devices.chosen.microphone
        onPicked: value => form.devices.choose("microphone", value)
    }
    RecordPicker {
        objectName: "callOutputPicker"
        title: "Görüşme"
        choices: form.devices.outputs
        value: form.devices.chosen.callOutput
        onPicked: value => form.devices.choose("callOutput", value)
    }
    RecordPicker {
        objectName: "ringOutputPicker"
        title: "Zil"
        choices: form.devices.outputs
        value: form.devices.chosen.ringOutput
        onPicked: value => form.devices.choose("ringOutput", value)
    }
    Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: "Seçilen aygıtlar bir sonraki görüşmede ve zilde kullanılır. Takılı olmayan bir aygıtın yerine sistem varsayılanı çalar."
        font.pixelSize: Style.caption
        color: Style.secondaryText
    }
}
