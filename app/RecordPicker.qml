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
            currentIndex: {
                for (let i = 0; i < picker.choices.length; ++i) {
                    if (picker.choices[i].value === picker.value)
                        return i
                }
                return -1
            }
            onActivated: index => picker.picked(picker.choices[index].value)
        }
    }
}
