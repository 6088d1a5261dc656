import QtQuick
import QtQuick.Controls

// How the call sounds, as three bars of rising height: three for good, two
// for fair, one for poor, the lit ones in the level's status colour, so the
// count tells the level without the colour. Screen readers read its name as
// they read the talk time beside it; it is no stop for Tab, having nothing
// to do and nothing to say that the name does not.
Item {
    id: indicator
    // "good", "fair" or "poor"; anything else shows nothing.
    property string level: ""
    readonly property int lit: level === "good" ? 3 : level === "fair" ? 2 : level === "poor" ? 1 : 0
    readonly property string levelText: level === "good" ? "iyi" : level === "fair" ? "orta" : "zayıf"
    readonly property color tint: level === "good" ? Style.greenText : level === "fair" ? Style.orangeText : Style.redText
    readonly property int barWidth: 4
    readonly property int tallest: 14

    visible: lit > 0
    implicitWidth: bars.implicitWidth
    implicitHeight: tallest

    Accessible.role: Accessible.StaticText
    Accessible.name: "Bağlantı kalitesi: " + levelText

    HoverHandler { id: hover }
    ToolTip.text: Accessible.name
    ToolTip.visible: hover.hovered
    ToolTip.delay: 600

    Row {
        id: bars
        spacing: 2
        Repeater {
            model: 3
            Rectangle {
                required property int index
                objectName: "qualityBar"
                readonly property bool on: index < indicator.lit
                width: indicator.barWidth
                height: indicator.tallest - 4 * (2 - index)
                y: indicator.tallest - height
                radius: 1
                color: on ? indicator.tint : Style.meterTrack
            }
        }
    }
}
