pragma Singleton
import QtQuick

// Colours and type sizes of the screens, one light look on every desktop.
QtObject {
    readonly property color groupedBackground: "#f2f2f7"
    readonly property color secondaryGroupedBackground: "#ffffff"
    readonly property color barBackground: "#f9f9fb"
    readonly property color separator: "#d1d1d6"
    readonly property color primaryText: "#1c1c1e"
    readonly property color secondaryText: "#6c6c70"
    readonly property color green: "#1e8e3e"
    readonly property color red: "#d93025"
    readonly property color blue: "#0a66d8"
    readonly property color orange: "#d35400"

    readonly property int largeTitle: 30
    readonly property int title: 26
    readonly property int title2: 22
    readonly property int title3: 19
    readonly property int headline: 16
    readonly property int body: 15
    readonly property int subheadline: 14
    readonly property int caption: 12
}
