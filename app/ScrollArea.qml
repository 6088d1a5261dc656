import QtQuick
import QtQuick.Controls

// A vertically scrolling area that brings into view whatever inside it takes
// the keyboard focus, so that tabbing never lands out of sight.
Flickable {
    id: area
    contentWidth: width
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

    function contains(item) {
        for (let up = item; up; up = up.parent) {
            if (up === area.contentItem)
                return true
        }
        return false
    }
    // Scrolls as little as needed for the item and a small margin.
    function ensureVisible(item) {
        if (!item || !contains(item) || height <= 0)
            return
        const r = item.mapToItem(contentItem, 0, 0, item.width, item.height)
        const margin = 8
        const bottom = Math.max(0, contentHeight - height)
        if (r.y < contentY)
            contentY = Math.max(0, r.y - margin)
        else if (r.y + r.height > contentY + height)
            contentY = Math.min(bottom, r.y + r.height - height + margin)
    }
    // An item that is to stay in view while the layout settles around it
    // (a new message); the user's own scrolling lets it go.
    property Item keepInView: null
    onMovementStarted: keepInView = null
    onContentHeightChanged: if (keepInView) Qt.callLater(area.ensureVisible, keepInView)
    onHeightChanged: if (keepInView) Qt.callLater(area.ensureVisible, keepInView)
    Connections {
        target: area.keepInView
        function onYChanged() { Qt.callLater(area.ensureVisible, area.keepInView) }
        function onHeightChanged() { Qt.callLater(area.ensureVisible, area.keepInView) }
    }

    Connections {
        target: area.Window.window
        function onActiveFocusItemChanged() {
            const item = area.Window.activeFocusItem
            if (item)
                Qt.callLater(area.ensureVisible, item)
        }
    }
}
