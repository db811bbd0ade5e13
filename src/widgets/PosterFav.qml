import QtQuick
import Palomir.Widgets
import QtQuick.Controls

// The focusable poster tile of grids and rows, with the favourite heart in its corner.
FocusScale {
    id: root

    property var item
    readonly property string title: item ? item.title : ""

    radius: 12

    PosterImage {
        anchors.fill: parent
        source: root.item ? root.item.coverUrl : ""
        title: root.title
        decodeWidth: 300
    }
    HeartButton {
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 6
        itemId: root.item ? root.item.id : ""
    }

    HoverHandler { id: hover }
    // Made only while the pointer is over the tile: a row holds dozens of tiles.
    Loader {
        active: hover.hovered && root.title.length > 0
        sourceComponent: ToolTip {
            parent: root
            visible: true
            delay: 350
            text: root.title
            y: -height - 6
        }
    }
}
