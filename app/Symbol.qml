import QtQuick
import QtQuick.Controls.impl

// One of the symbols drawn for Kavira (icons/<name>.svg), tinted.
IconImage {
    required property string glyph
    property real size: 22

    source: "icons/" + glyph + ".svg"
    sourceSize: Qt.size(size, size)
    width: size
    height: size
    color: Style.primaryText
}
