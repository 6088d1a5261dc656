import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A titled menu picker over panel records: full width, at least 52 high, on
// a white rounded card. `value` is the chosen record's id as text; the picker
// reports a choice through `picked`, the screen decides what to store.
Rectangle {
    id: picker
    required property string title
    required property var choices   // [{ label, value }]
    required property string value
    signal picked(string value)
    // The focus goes to the menu itself.
    function takeFocus() { box.forceActiveFocus() }

    Layout.fillWidth: true
    implicitHeight: Math.max(52, row.implicitHeight + 12)
    radius: 12
    color: Style.secondaryGroupedBackground

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 6
        spacing: 8
        Label {
            text: picker.title
            font.pixelSize: Style.body
            color: Style.primaryText
        }
        ComboBox {
            id: box
            objectName: "picker"
            Layout.fillWidth: true
            Accessible.name: picker.title
            model: picker.choices
            textRole: "label"
            valueRole: "value"
            font.pixelSize: Style.body
            focusPolicy: Qt.StrongFocus
            currentIndex: {
                for (let i = 0; i < picker.choices.length; ++i) {
                    if (picker.choices[i].value === picker.value)
                        return i
                }
                return -1
            }
            onActivated: index => picker.picked(picker.choices[index].value)

            // The value and a chevron on the card itself, no grey box.
            background: Rectangle {
                implicitHeight: 40
                radius: 8
                color: box.down || box.popup.visible ? Style.pressed : "transparent"
                border.width: box.visualFocus ? 2 : 0
                border.color: Style.blueText
            }
            contentItem: Label {
                leftPadding: 8
                rightPadding: chevron.width + 14
                text: box.displayText
                font: box.font
                color: Style.blueText
                horizontalAlignment: Text.AlignRight
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
            }
            indicator: Symbol {
                id: chevron
                x: box.width - width - 8
                y: (box.height - height) / 2
                glyph: "chevron-updown"
                size: 16
                color: Style.blueText
            }
            delegate: ItemDelegate {
                id: choice
                required property int index
                required property var modelData
                width: ListView.view ? ListView.view.width : box.width
                highlighted: box.highlightedIndex === index
                text: modelData[box.textRole]
                font: box.font
                contentItem: Label {
                    text: choice.text
                    font: choice.font
                    color: Style.primaryText
                    elide: Text.ElideRight
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    color: choice.highlighted || choice.down ? Style.pressed : "transparent"
                }
            }
            popup.background: Rectangle {
                radius: 10
                color: Style.secondaryGroupedBackground
                border.width: 1
                border.color: Style.separator
            }
        }
    }
}
