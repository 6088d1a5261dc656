import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavira.Controller

// Which extension is active and what the application is doing.
ColumnLayout {
    id: header
    required property var view
    readonly property int phase: view.p.phase
    readonly property bool waiting: phase === Phone.Ready
    readonly property string statusText: {
        switch (phase) {
        case Phone.Ready: return "Çağrı bekleniyor"
        case Phone.Registering: return "Bağlanıyor"
        case Phone.Offline: return "Bağlantı yenileniyor"
        case Phone.Ringing: return "Gelen çağrı"
        case Phone.Connecting: return "Bağlanıyor"
        case Phone.Active: return header.view.p.held ? "Beklemede" : "Görüşme"
        case Phone.Dialing: return "Aranıyor"
        default: return header.view.p.phaseName
        }
    }
    spacing: 6

    Label {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: header.view.p.extensionLabel
        font.pixelSize: Style.headline
        font.bold: true
        color: Style.primaryText
    }
    RowLayout {
        Layout.fillWidth: false
        Layout.alignment: Qt.AlignHCenter
        Layout.maximumWidth: header.width
        spacing: 6
        Symbol {
            glyph: header.waiting ? "check-circle" : "phone"
            size: 18
            color: status.color
        }
        Label {
            id: status
            objectName: "status"
            Layout.maximumWidth: header.width - 24
            wrapMode: Text.Wrap
            text: header.statusText
            font.pixelSize: Style.headline
            font.bold: true
            color: header.waiting ? Style.greenText : Style.primaryText
        }
    }
}
