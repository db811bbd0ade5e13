import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palomir.Widgets

// One title's tile, the delegate of every row and grid of titles: the poster that takes the focus
// (a heart in its corner for a title that can be a favourite, a progress bar for one partly
// watched) and the caption under it. The model gives each tile its itemId, title, coverUrl,
// ratio (below 0: no bar) and subtitle (a second line of the caption when not empty).
Item {
    id: tile

    required property int index
    required property string itemId
    required property string title
    required property string coverUrl
    required property real ratio
    required property string subtitle

    // The view's current tile takes the focus.
    property bool current: false
    property real inset: 0
    property real focusedScale: 1.06
    property string posterName

    // Enter, Select or a click on the poster.
    signal activated()
    // The poster took the focus: the view makes the tile its current one.
    signal focused()

    Column {
        anchors.fill: parent
        anchors.margins: tile.inset
        spacing: 4

        FocusScale {
            id: poster
            objectName: tile.posterName
            width: parent.width
            height: parent.height - caption.height - parent.spacing
            radius: 12
            focusedScale: tile.focusedScale
            focus: tile.current
            action: () => tile.activated()
            onActiveFocusChanged: if (activeFocus) tile.focused()

            PosterImage {
                anchors.fill: parent
                source: tile.coverUrl
                title: tile.title
                decodeWidth: 300
            }
            HeartButton {
                visible: tile.itemId.length > 0
                anchors.top: parent.top
                anchors.right: parent.right
                anchors.margins: 6
                itemId: tile.itemId
            }
            ProgressBar {
                visible: tile.ratio >= 0
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                height: 4
                from: 0
                to: 1
                value: tile.ratio
                indeterminate: tile.ratio === 0
                Material.accent: theme.accent
            }

            HoverHandler { id: hover }
            // Made only while the pointer is over the tile: a row holds dozens of tiles.
            Loader {
                active: hover.hovered && tile.title.length > 0
                sourceComponent: ToolTip {
                    parent: poster
                    visible: true
                    delay: 350
                    text: tile.title
                    y: -height - 6
                }
            }
        }
        // Two lines of title, or one and the subtitle: the poster keeps its height either way.
        Column {
            id: caption
            width: parent.width
            height: 32
            Text {
                width: parent.width
                // Not its own implicit height: an elided text measures itself by its height.
                height: subtitleLine.visible ? parent.height - subtitleLine.implicitHeight
                                             : parent.height
                text: tile.title
                color: "white"
                font.pixelSize: 12
                wrapMode: Text.WordWrap
                maximumLineCount: subtitleLine.visible ? 1 : 2
                elide: Text.ElideRight
            }
            Text {
                id: subtitleLine
                objectName: "tileSubtitle"
                visible: tile.subtitle.length > 0
                width: parent.width
                text: tile.subtitle
                color: Qt.rgba(1, 1, 1, 0.6)
                font.pixelSize: 11
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
    }
}
