import QtQuick
import QtQuick.Controls
import Palomir.Widgets

// Poster tiles at most 130 pixels wide in as many columns as fit, growing inside the page
// instead of scrolling by itself; the focused tile is kept in view by the page. `model` gives the
// tiles' roles (PosterTile).
GridView {
    id: grid

    // Called with the index of the tile chosen.
    property var openAction
    readonly property int columns: Math.max(1, Math.ceil((width + 8) / (130 + 8)))

    signal upFromTop()
    signal ensure(Item item)

    function focusFirst() {
        if (count === 0)
            return false
        currentIndex = Math.max(0, currentIndex)
        forceActiveFocus()
        return true
    }

    height: contentHeight
    interactive: false
    cellWidth: Math.floor(width / columns)
    // The tile is 0.62 as wide as it is tall; the 8-pixel gap sits inside each cell.
    cellHeight: Math.round(cellWidth / 0.62)
    keyNavigationEnabled: true
    currentIndex: 0
    onCurrentItemChanged: if (activeFocus && currentItem) ensure(currentItem)
    onActiveFocusChanged: if (activeFocus && currentItem) ensure(currentItem)
    Keys.onUpPressed: (event) => {
        if (currentIndex < columns)
            upFromTop()
        else
            moveCurrentIndexUp()
    }
    Keys.onDownPressed: (event) => {
        // The last row lets the key go on to whatever is below the grid.
        if (Math.floor(currentIndex / columns) < Math.floor((count - 1) / columns))
            currentIndex = Math.min(count - 1, currentIndex + columns)
        else
            event.accepted = false
    }

    delegate: PosterTile {
        width: grid.cellWidth
        height: grid.cellHeight
        inset: 4
        focusedScale: 1.05
        posterName: "gridTile" + index
        current: GridView.isCurrentItem
        onActivated: if (grid.openAction) grid.openAction(index)
        onFocused: grid.currentIndex = index
    }
}
