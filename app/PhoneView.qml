import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kavira
import Kavira.Controller

// The one main view: a screen chosen from the controller's phase inside the
// same frame. It keeps only what the user types or picks; everything else is
// read from the controller `p`, and every effect is one of its operations.
Page {
    id: phoneView
    required property var p

    // What the screens share and the busy rule of their forms.
    readonly property PhoneViewModel model: viewModel
    PhoneViewModel {
        id: viewModel
        phone: phoneView.p
    }
    property alias number: viewModel.number
    property alias password: viewModel.password
    property alias userID: viewModel.userID
    property alias extensionID: viewModel.extensionID
    property alias recipient: viewModel.recipient
    property alias smsText: viewModel.smsText
    property alias sheet: viewModel.sheet
    readonly property alias busy: viewModel.busy

    readonly property int phase: p.phase
    readonly property bool inCall: p.inCall
    readonly property bool signingIn: phase === Phone.Login || phase === Phone.Password || phase === Phone.Loading
    readonly property bool showsCall: inCall && !signingIn && phase !== Phone.Select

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
            objectName: "audioDevices"
            anchors.right: signOut.left
            anchors.verticalCenter: parent.verticalCenter
            visible: !phoneView.signingIn
            text: "Ses"
            Accessible.name: "Ses aygıtları"
            onClicked: phoneView.sheet = "audio"
        }
        BarButton {
            id: signOut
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

        ScrollArea {
            id: scroller
            objectName: "scroller"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: column.implicitHeight + 40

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
                    id: screen
                    objectName: "screen"
                    Layout.fillWidth: true
                    readonly property string file: {
                        switch (phoneView.phase) {
                        case Phone.Loading: return "LoadingScreen.qml"
                        case Phone.Login: return "LoginScreen.qml"
                        case Phone.Password: return "PasswordScreen.qml"
                        case Phone.Select: return "SelectScreen.qml"
                        default: return phoneView.showsCall ? "CallScreen.qml" : "ReadyScreen.qml"
                        }
                    }
                    onFileChanged: phoneView.show(screen, file)
                    Component.onCompleted: phoneView.show(screen, file)
                }
                Label {
                    id: messageLine
                    objectName: "message"
                    visible: phoneView.p.message !== ""
                    // A new message is brought into view once laid out.
                    onTextChanged: scroller.keepInView = messageLine.text !== "" ? messageLine : null
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: phoneView.p.message
                    font.pixelSize: Style.body
                    color: Style.orangeText
                }
            }
        }

        // Under the scrolling part during a call: always in sight.
        Loader {
            id: callControls
            Layout.fillWidth: true
            readonly property string file: phoneView.showsCall ? "CallControls.qml" : ""
            visible: file !== ""
            onFileChanged: phoneView.show(callControls, file)
            Component.onCompleted: phoneView.show(callControls, file)
        }
    }

    // A sheet is made when one is asked for and goes when it closes.
    Loader {
        id: sheetContainer
        readonly property string file: phoneView.sheet !== "" ? "SheetContainer.qml" : ""
        onFileChanged: phoneView.show(sheetContainer, file)
        Component.onCompleted: phoneView.show(sheetContainer, file)
    }

    // Screens, the call's controls and the sheet container are named by
    // file rather than declared here: the engine then loads and links each
    // type (compiled ahead into the binary) when it is first shown, not all
    // of them with the window, so those the user never reaches stay out of
    // the idle window's memory.
    function show(loader, file) {
        if (file === "")
            loader.source = ""
        else
            loader.setSource(file, { view: phoneView })
    }
}
