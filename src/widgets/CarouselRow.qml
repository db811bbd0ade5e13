import QtQuick
import Palomir.Widgets
import QtQuick.Controls

// A horizontal row of poster tiles with arrow buttons; the screen draws the heading above it.
// Focusing the row focuses its current tile. `model` gives the tiles' roles (PosterTile).
FocusScope {
    id: root

    property var model
    // Called with the index of the tile chosen.
    property var openAction
    readonly property alias list: list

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
        width: 44
        height: 44
        anchors.verticalCenter: parent.verticalCenter
        focusPolicy: Qt.StrongFocus
        background: Rectangle {
            radius: 22
            color: Qt.rgba(0, 0, 0, 0.6)
            border.width: parent.activeFocus ? 2 : 0
            border.color: theme.accent
        }
        contentItem: Icon { name: parent.iconName; size: 28 }
    }

    // Each arrow only where there is something to scroll to on its side.
    readonly property real _offset: list.contentX - list.originX
    Arrow {
        id: leftArrow
        objectName: "leftArrow"
        visible: root._offset > 0.5
        anchors.left: parent.left
        iconName: "chevron_left"
        onClicked: root._scroll(-1)
    }
    Arrow {
        id: rightArrow
        objectName: "rightArrow"
        visible: root._offset < list.contentWidth - list.width - 0.5
        anchors.right: parent.right
        iconName: "chevron_right"
        onClicked: root._scroll(1)
    }
}
