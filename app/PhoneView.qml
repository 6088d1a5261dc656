import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavira.Controller
import "Records.js" as Records

// The one main view: a screen chosen from the controller's phase inside the
// same frame. It keeps only what the user types or picks; everything else is
// read from the controller `p`, and every effect is one of its operations.
Page {
    id: phoneView
    required property var p

    property string number: ""
    property string password: ""
    property string userID: ""
    property string extensionID: ""
    property string recipient: ""
    property string smsText: ""
    property string sheet: ""
    property bool busy: false

    readonly property int phase: p.phase
    readonly property bool inCall: p.inCall
    readonly property bool signingIn: phase === Phone.Login || phase === Phone.Password || phase === Phone.Loading

    // Runs steps one after another: a step returns either nothing or the
    // controller's task resolving to a failure text (empty on success). A
    // failure ends the run and shows in the message line. While a run is
    // going on, another tap is dropped, not queued.
    function runBusy(steps) {
        if (busy)
            return false
        busy = true
        p.clearMessage()
        runFrom(steps, 0)
        return true
    }
    function runFrom(steps, first) {
        for (let i = first; i < steps.length; ++i) {
            const result = steps[i]()
            if (result !== undefined && result !== null && typeof result.then === "function") {
                result.then(failure => {
                    if (failure) {
                        phoneView.p.showMessage(String(failure))
                        phoneView.busy = false
                        return
                    }
                    phoneView.runFrom(steps, i + 1)
                })
                return
            }
        }
        busy = false
    }

    // Coming to "select" with nothing picked yet preselects the first extension.
    function preselectExtension() {
        if (phase === Phone.Select && extensionID === "")
            extensionID = Records.firstID(p.extensions)
    }
    onPhaseChanged: preselectExtension()
    Component.onCompleted: preselectExtension()

    background: Rectangle { color: Style.groupedBackground }

    header: ToolBar {
        implicitHeight: 44
        background: Rectangle {
            color: Style.barBackground
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Style.separator }
        }
        BarButton {
            objectName: "back"
            anchors.left: parent.left
            anchors.leftMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            visible: !phoneView.signingIn && !phoneView.inCall && phoneView.phase !== Phone.Select
            text: "Geri"
            onClicked: phoneView.p.stopReceiving(false)
        }
        Label {
            anchors.centerIn: parent
            text: "Kavira"
            font.pixelSize: Style.headline
            font.bold: true
            color: Style.primaryText
        }
        BarButton {
            objectName: "signOut"
            anchors.right: parent.right
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            visible: !phoneView.signingIn
            enabled: !phoneView.inCall
            text: "Çıkış"
            onClicked: phoneView.p.stopReceiving(true)
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        UsageBar {
            view: phoneView
            Layout.fillWidth: true
            visible: phoneView.p.companyID > 0 && !phoneView.signingIn
        }

        Flickable {
            id: scroller
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: width
            contentHeight: column.implicitHeight + 40
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            ColumnLayout {
                id: column
                width: Math.min(scroller.width, 640) - 40
                x: (scroller.width - width) / 2
                y: 20
                spacing: 14

                Image {
                    visible: !phoneView.inCall
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: 52
                    Layout.preferredHeight: 52
                    source: "icons/kavira.svg"
                    sourceSize: Qt.size(104, 104)
                    fillMode: Image.PreserveAspectFit
                    Accessible.role: Accessible.Graphic
                    Accessible.name: "Kavira"
                }
                Label {
                    objectName: "company"
                    visible: phoneView.p.company !== ""
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: phoneView.p.company
                    font.pixelSize: Style.title3
                    font.bold: true
                    color: Style.primaryText
                }
                StatusHeader {
                    view: phoneView
                    visible: !phoneView.signingIn && phoneView.phase !== Phone.Select
                    Layout.fillWidth: true
                }
                Loader {
                    Layout.fillWidth: true
                    sourceComponent: {
                        switch (phoneView.phase) {
                        case Phone.Loading: return loadingScreen
                        case Phone.Login: return loginScreen
                        case Phone.Password: return passwordScreen
                        case Phone.Select: return selectScreen
                        default: return phoneView.inCall ? callScreen : readyScreen
                        }
                    }
                }
                Label {
                    objectName: "message"
                    visible: phoneView.p.message !== ""
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: phoneView.p.message
                    font.pixelSize: Style.body
                    color: Style.orange
                }
            }
        }
    }

    SheetContainer { view: phoneView }

    Component { id: loadingScreen; LoadingScreen { view: phoneView } }
    Component { id: loginScreen; LoginScreen { view: phoneView } }
    Component { id: passwordScreen; PasswordScreen { view: phoneView } }
    Component { id: selectScreen; SelectScreen { view: phoneView } }
    Component { id: readyScreen; ReadyScreen { view: phoneView } }
    Component { id: callScreen; CallScreen { view: phoneView } }
}
