import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The modal sheet: call form, SMS form, keypad or audio devices, with its own bar and the
// controller's message under the form. Any way of closing empties the view's
// `sheet`.
Popup {
    id: container
    required property var view
    // The sheet last asked for; kept while the sheet closes so the title
    // does not change under the user's eyes.
    property string kind: ""

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 24 : 360, 520)
    height: Math.min(implicitHeight, parent ? parent.height - 32 : 560)
    modal: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    onClosed: view.sheet = ""

    function follow() {
        if (view.sheet !== "") {
            kind = view.sheet
            open()
        } else {
            close()
        }
    }
    Connections {
        target: container.view
        function onSheetChanged() { container.follow() }
    }
    Component.onCompleted: follow()

    background: Rectangle {
        radius: 14
        color: Style.groupedBackground
    }

    contentItem: ColumnLayout {
        spacing: 0
        Accessible.role: Accessible.Dialog
        Accessible.name: title.text
        ToolBar {
            Layout.fillWidth: true
            background: Rectangle {
                color: Style.barBackground
                radius: 14
                Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Style.separator }
            }
            Item {
                anchors.fill: parent
                implicitHeight: 44
                BarButton {
                    objectName: "closeSheet"
                    anchors.left: parent.left
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Kapat"
                    Accessible.name: container.kind === "dtmf" ? "Tuş takımını kapat"
                                   : container.kind === "sms" ? "SMS formunu kapat"
                                   : container.kind === "audio" ? "Ses aygıtlarını kapat" : "Arama formunu kapat"
                    onClicked: container.view.sheet = ""
                }
                Label {
                    id: title
                    objectName: "sheetTitle"
                    anchors.centerIn: parent
                    text: container.kind === "sms" ? "SMS" : container.kind === "dtmf" ? "Tuş takımı"
                        : container.kind === "audio" ? "Ses aygıtları" : "Arama"
                    font.pixelSize: Style.headline
                    font.bold: true
                    color: Style.primaryText
                }
            }
        }
        ScrollArea {
            id: flick
            Layout.fillWidth: true
            Layout.fillHeight: true
            implicitHeight: form.implicitHeight + 56
            contentHeight: form.implicitHeight + 56

            ColumnLayout {
                id: form
                x: 28
                y: 28
                width: flick.width - 56
                spacing: 24
                Loader {
                    Layout.fillWidth: true
                    sourceComponent: container.kind === "dtmf" ? keypad : container.kind === "sms" ? sms
                                   : container.kind === "audio" ? audio : call
                }
                Label {
                    visible: container.view.p.message !== ""
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: container.view.p.message
                    font.pixelSize: Style.body
                    color: Style.orangeText
                }
            }
        }
    }

    Component { id: call; CallSheet { view: container.view } }
    Component { id: sms; SmsSheet { view: container.view } }
    Component { id: keypad; KeypadSheet { view: container.view } }
    Component { id: audio; AudioSheet { view: container.view } }
}
