import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Which extension is active and what the application is doing.
ColumnLayout {
    id: header
    required property var view
    readonly property string phase: view.p.phase
    readonly property bool waiting: phase === "ready"
    readonly property string statusText: {
        switch (phase) {
        case "ready": return "Çağrı bekleniyor"
        case "registering": return "Bağlanıyor"
        case "offline": return "Bağlantı yenileniyor"
        case "ringing": return "Gelen çağrı"
        case "connecting": return "Bağlanıyor"
        case "active": return header.view.p.held ? "Beklemede" : "Görüşme"
        case "dialing": return "Aranıyor"
        default: return phase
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
            color: header.waiting ? Style.green : Style.primaryText
        }
    }
}
