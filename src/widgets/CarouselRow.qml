import QtQuick
import Palomir.Widgets
import QtQuick.Controls

// A horizontal row of poster tiles with arrow buttons; the screen draws the heading above it.
// Focusing the row focuses its current tile. `model` gives the tiles' roles (PosterTile).
// The arrows stand outside the posters: at the right end of `arrowsHost` (the screen's heading),
// or above the row's right end.
FocusScope {
    id: root

    property var model
    // Called with the index of the tile chosen.
    property var openAction
    readonly property alias list: list
    property Item arrowsHost: root
    readonly property alias arrows: arrows

    function _scroll(direction) {
        if (list.count === 0)
            return
        scroll.stop()
        const maxOffset = Math.max(0, list.contentWidth - list.width)
        const target = Ui.scrollTarget(list.contentX - list.originX, direction, maxOffset)
        // An arrow that is about to hide hands its focus to the row's current tile.
        const ending = direction < 0 ? target <= 0.5 : target >= maxOffset - 0.5
        if (ending && (leftArrow.activeFocus || rightArrow.activeFocus))
            list.forceActiveFocus()
        scroll.to = list.originX + target
        scroll.start()
    }

    implicitHeight: 208

    ListView {
        id: list
        anchors.fill: parent
        orientation: ListView.Horizontal
        spacing: 8
        clip: false
        model: root.model
        boundsBehavior: Flickable.StopAtBounds
        cacheBuffer: 0
        keyNavigationEnabled: true
        focus: true

        delegate: PosterTile {
            width: 118
            height: list.height
            current: ListView.isCurrentItem
            onActivated: if (root.openAction) root.openAction(index)
            onFocused: list.currentIndex = index
        }

        // The model may ask for a tile to be current (the channel played last, back from the player).
        Connections {
            target: root.model
            ignoreUnknownSignals: true
            function onCurrentRequested(row) {
                list.currentIndex = row
                list.positionViewAtIndex(row, ListView.Contain)
            }
        }

        NumberAnimation {
            id: scroll
            target: list
            property: "contentX"
            duration: 300
            easing.type: Easing.OutQuad
        }
    }

    component Arrow: RoundButton {
        property string iconName
        width: 32
        height: 32
        focusPolicy: Qt.StrongFocus
        background: Rectangle {
            radius: 16
            color: parent.activeFocus ? "white" : Qt.rgba(1, 1, 1, 0.12)
        }
        contentItem: Icon {
            name: parent.iconName
            size: 24
            color: parent.activeFocus ? "black" : "white"
        }
        Keys.onDownPressed: list.forceActiveFocus()
    }

    // Each arrow only where there is something to scroll to on its side.
    readonly property real _offset: list.contentX - list.originX
    Row {
        id: arrows
        parent: root.arrowsHost
        anchors.right: parent.right
        y: root.arrowsHost === root ? -height - 4 : (parent.height - height) / 2
        spacing: 8
        Arrow {
            id: leftArrow
            objectName: "leftArrow"
            visible: root._offset > 0.5
            iconName: "chevron_left"
            onClicked: root._scroll(-1)
            KeyNavigation.right: rightArrow.visible ? rightArrow : null
        }
        Arrow {
            id: rightArrow
            objectName: "rightArrow"
            visible: root._offset < list.contentWidth - list.width - 0.5
            iconName: "chevron_right"
            onClicked: root._scroll(1)
            KeyNavigation.left: leftArrow.visible ? leftArrow : null
        }
    }
}
