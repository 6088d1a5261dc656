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
    // The hues of the status colours, dark enough for 4.5:1 on the
    // background as text.
    readonly property color green: "#1a7935"
    readonly property color red: "#c32b21"
    readonly property color blue: "#0a66d8"
    readonly property color orange: "#b34700"

    readonly property int largeTitle: 30
    readonly property int title: 26
    readonly property int title2: 22
    readonly property int title3: 19
    readonly property int headline: 16
    readonly property int body: 15
    readonly property int subheadline: 14
    readonly property int caption: 12
}
