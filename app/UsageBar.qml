import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Remaining minutes, SMS units and credit of the company's package.
Rectangle {
    id: bar
    required property var view
    readonly property var p: view.p
    implicitHeight: row.implicitHeight + 20
    color: Style.secondaryGroupedBackground

    function valueOf(key) {
        p.usage // follow the usage record
        return p.usageValue(key)
    }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        anchors.topMargin: 10
        anchors.bottomMargin: 10
        spacing: 8

        Repeater {
            model: [
                { title: "Kalan dakika", key: "voice_minutes", unit: " dk" },
                { title: "Kalan SMS", key: "sms_units", unit: "" },
                { title: "Bakiye", key: "credit_tl", unit: " TL" }
            ]
            delegate: ColumnLayout {
                required property var modelData
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.minimumWidth: 0
                Layout.alignment: Qt.AlignVCenter
                spacing: 4
                Label {
                    objectName: "usage_" + parent.modelData.key
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: bar.valueOf(parent.modelData.key) + parent.modelData.unit
                    font.pixelSize: Style.headline
                    font.bold: true
                    fontSizeMode: Text.HorizontalFit
                    minimumPixelSize: Math.round(Style.headline * 0.7)
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: Style.primaryText
                }
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: parent.modelData.title
                    font.pixelSize: Style.caption
                    elide: Text.ElideRight
                    color: Style.secondaryText
                }
            }
        }
        ToolButton {
            objectName: "refreshUsage"
            Layout.preferredWidth: 28
            Layout.preferredHeight: 36
            Layout.alignment: Qt.AlignVCenter
            padding: 0
            Accessible.name: "Paket bilgilerini yenile"
            ToolTip.text: "Paket bilgilerini yenile"
            ToolTip.visible: hovered
            ToolTip.delay: 600
            focusPolicy: Qt.StrongFocus
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            background: Rectangle {
                radius: 8
                color: parent.down ? Style.pressed : "transparent"
                border.width: parent.visualFocus ? 2 : 0
                border.color: Style.blueText
            }
            contentItem: Item {
                Symbol {
                    anchors.centerIn: parent
                    glyph: "refresh"
                    size: 20
                    color: Style.blueText
                }
            }
            onClicked: bar.p.refreshUsage()
        }
    }
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Style.separator
    }
}
