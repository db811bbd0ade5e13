import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palomir.Widgets

// The account's past requests with their status; pull down (or the refresh button) to reload.
FocusScope {
    id: root

    required property var controller
    readonly property var c: controller
    readonly property bool showList: !c.loading && c.errorText.length === 0

    Keys.onEscapePressed: c.back()
    Keys.onBackPressed: c.back()
    // The page is focused without a key; the back button takes it as from a key, so its focus
    // mark shows from the start.
    onActiveFocusChanged: if (Window.activeFocusItem === root) backButton.forceActiveFocus(Qt.TabFocusReason)

    Rectangle {
        id: topBar
        width: parent.width
        height: 56
        color: "#0E0E0E"
        z: 1
        ToolButton {
            id: backButton
            objectName: "backButton"
            anchors.verticalCenter: parent.verticalCenter
            x: 8
            contentItem: Icon { name: "arrow_back"; size: 24 }
            onClicked: root.c.back()
            KeyNavigation.right: refreshButton
            KeyNavigation.down: list.count > 0 ? list : null
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            x: 64
            text: "Meus Pedidos"
            color: "white"
            font.pixelSize: 20
            font.weight: 600
        }
        // What pulling does, for the remote.
        ToolButton {
            id: refreshButton
            objectName: "refreshButton"
            anchors.verticalCenter: parent.verticalCenter
            anchors.right: parent.right
            anchors.rightMargin: 8
            contentItem: Icon { name: "refresh"; size: 24 }
            ToolTip.visible: hovered || activeFocus
            ToolTip.text: "Atualizar"
            onClicked: root.c.refresh()
            KeyNavigation.left: backButton
            KeyNavigation.down: list.count > 0 ? list : null
        }
    }

    ListView {
        id: list
        objectName: "requestList"
        anchors.fill: parent
        anchors.topMargin: topBar.height
        leftMargin: 24
        rightMargin: 24
        topMargin: 16
        bottomMargin: 16
        spacing: 10
        clip: true
        model: root.c.requests
        // Shown only with an answer; otherwise it stays an empty area that can be pulled.
        opacity: root.showList ? 1 : 0
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.DragOverBounds
        highlightMoveDuration: 150
        onDragEnded: if (contentY - originY < -topMargin - 72) root.c.refresh()
        // Arrows walk the cards; Up from the first goes back to the bar.
        // A list filled after it was made has no current card until told.
        onCountChanged: if (currentIndex < 0 && count > 0) currentIndex = 0
        Keys.onDownPressed: if (currentIndex < count - 1) incrementCurrentIndex()
        Keys.onUpPressed: {
            if (currentIndex > 0)
                decrementCurrentIndex()
            else
                backButton.forceActiveFocus()
        }
        ScrollBar.vertical: ScrollBar {}

        delegate: Rectangle {
            id: card
            required property int index
            required property string title
            required property string cover
            required property string meta
            required property string details
            required property string statusLabel
            required property color statusColor
            width: ListView.view.width - 48
            height: 104
            radius: 12
            color: "#1C1C1C"
            border.width: card.ListView.isCurrentItem && card.ListView.view.activeFocus ? 2 : 0
            border.color: theme.focusRing

            PosterImage {
                id: poster
                x: 12
                y: 12
                width: 54
                height: 80
                source: card.cover
                title: card.title
                decodeWidth: 300
            }
            Column {
                anchors.left: poster.right
                anchors.leftMargin: 14
                anchors.right: chip.left
                anchors.rightMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                Text {
                    width: parent.width
                    text: card.title
                    color: "white"
                    font.pixelSize: 16
                    font.weight: 700
                    elide: Text.ElideRight
                }
                Text {
                    width: parent.width
                    text: card.meta
                    color: Qt.rgba(1, 1, 1, 0.6)
                    font.pixelSize: 13
                    elide: Text.ElideRight
                }
                Text {
                    width: parent.width
                    visible: text.length > 0
                    text: card.details
                    color: Qt.rgba(1, 1, 1, 0.6)
                    font.pixelSize: 13
                    elide: Text.ElideRight
                }
            }
            Rectangle {
                id: chip
                objectName: "statusChip"
                anchors.right: parent.right
                anchors.rightMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                width: chipText.implicitWidth + 20
                height: 28
                radius: 14
                color: Qt.rgba(card.statusColor.r, card.statusColor.g, card.statusColor.b, 0.15)
                border.width: 1
                border.color: card.statusColor
                Text {
                    id: chipText
                    anchors.centerIn: parent
                    text: card.statusLabel
                    color: card.statusColor
                    font.pixelSize: 13
                    font.weight: 600
                }
            }
        }

        Text {
            objectName: "emptyText"
            y: 160
            width: list.width
            visible: root.showList && list.count === 0
            horizontalAlignment: Text.AlignHCenter
            text: "Você ainda não fez pedidos."
            color: Qt.rgba(1, 1, 1, 0.6)
            font.pixelSize: 16
        }
    }

    BusyIndicator {
        objectName: "spinner"
        anchors.centerIn: parent
        visible: root.c.loading
        running: visible
        Material.accent: theme.accent
    }

    Text {
        objectName: "errorText"
        anchors.centerIn: parent
        width: parent.width - 64
        visible: !root.c.loading && text.length > 0
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        text: root.c.errorText
        color: "#BDBDBD"
        font.pixelSize: 16
    }
}
