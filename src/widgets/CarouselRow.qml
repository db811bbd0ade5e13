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
        scroll.to = list.originX + Ui.scrollTarget(list.contentX - list.originX, direction, maxOffset)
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

    Arrow {
        objectName: "leftArrow"
        anchors.left: parent.left
        iconName: "chevron_left"
        onClicked: root._scroll(-1)
    }
    Arrow {
        objectName: "rightArrow"
        anchors.right: parent.right
        iconName: "chevron_right"
        onClicked: root._scroll(1)
    }
}
