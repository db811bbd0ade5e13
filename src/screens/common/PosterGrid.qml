import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palomir.Widgets

// Poster tiles of a paged list, as many columns of at most 130 pixels as fit; the focused tile
// scrolls into view, and the view reports its scroll range so the list can fetch on time.
GridView {
    id: grid

    required property var list
    property var openAction
    readonly property int columns: Math.max(1, Math.ceil((width - 8) / (130 + 8)))

    // The scroll offset from the top and the greatest one, margins included.
    function report() {
        list.viewportChanged(contentY - originY + topMargin,
                             contentHeight + topMargin + bottomMargin - height)
    }

    model: list
    focus: true
    clip: true
    leftMargin: 8
    rightMargin: 8
    topMargin: 8
    cellWidth: Math.floor((width - 16) / columns)
    // The cell is 0.62 as wide as it is tall; spacing of 8 sits inside each cell.
    cellHeight: Math.round(cellWidth / 0.62)
    boundsBehavior: Flickable.StopAtBounds
    keyNavigationEnabled: true
    ScrollBar.vertical: ScrollBar {}

    // Back from the player, the channel it played last becomes current.
    Connections {
        target: grid.list
        function onCurrentRequested(row) {
            grid.currentIndex = row
            grid.positionViewAtIndex(row, GridView.Contain)
        }
    }

    onContentYChanged: Qt.callLater(report)
    onContentHeightChanged: Qt.callLater(report)
    onHeightChanged: Qt.callLater(report)

    delegate: PosterTile {
        width: grid.cellWidth
        height: grid.cellHeight
        inset: 4
        focusedScale: 1.05
        posterName: "tile" + index
        current: GridView.isCurrentItem
        onActivated: grid.openAction(index)
        onFocused: grid.currentIndex = index
    }

    // The cell after the last while more may come.
    footer: Item {
        width: grid.width
        height: grid.list.done ? 0 : 72
        BusyIndicator {
            anchors.centerIn: parent
            visible: !grid.list.done
            running: visible
            Material.accent: theme.accent
        }
    }
}
