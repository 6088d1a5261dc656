pragma Singleton
import QtQuick

// Colours and type sizes of the screens. The light look unless the desktop's
// palette is dark, then the dark one: the desktop tells through the window
// colour of its palette.
QtObject {
    id: style
    property SystemPalette desktop: SystemPalette { colorGroup: SystemPalette.Active }
    readonly property bool dark: desktop.window.hslLightness < 0.5

    readonly property color groupedBackground: dark ? "#121214" : "#f2f2f7"
    readonly property color secondaryGroupedBackground: dark ? "#1f1f22" : "#ffffff"
    readonly property color barBackground: dark ? "#1a1a1d" : "#f9f9fb"
    readonly property color separator: dark ? "#38383c" : "#d1d1d6"
    // The edge of a field and of a focused row: 3:1 against the card.
    readonly property color fieldBorder: "#8e8e93"
    readonly property color pressed: dark ? "#2e2e33" : "#e5e5ea"
    readonly property color primaryText: dark ? "#f2f2f7" : "#1c1c1e"
    readonly property color secondaryText: dark ? "#a1a1a6" : "#6c6c70"

    // Fills under white symbols and titles: the same in both looks, dark
    // enough for white at 4.5:1.
    readonly property color green: "#1a7935"
    readonly property color red: "#c32b21"
    readonly property color blue: "#0a66d8"
    readonly property color orange: "#b34700"
    // The same hues as text on the background: 4.5:1 in either look.
    readonly property color greenText: dark ? "#30d158" : green
    readonly property color redText: dark ? "#ff6961" : red
    readonly property color blueText: dark ? "#4da3ff" : blue
    readonly property color orangeText: dark ? "#ff9f45" : orange
    // The unlit part of a meter: in sight in either look, far from any lit colour.
    readonly property color meterTrack: dark ? "#55555a" : "#d1d1d6"
    // Behind the tinted text of a secondary button.
    readonly property color tintedBackground: dark ? "#1b2a3d" : "#e8f0fb"

    readonly property int largeTitle: 30
    readonly property int title: 26
    readonly property int title2: 22
    readonly property int title3: 19
    readonly property int headline: 16
    readonly property int body: 15
    readonly property int subheadline: 14
    readonly property int caption: 12
}
