import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palomir.Widgets
import Palomir.Screens

// One section of the home page: a poster row (trending, category, +18), the continue-watching
// row, the channel folders or the favourites grid.
FocusScope {
    id: root

    required property var controller
    required property int index
    required property int kind
    required property string heading
    // The row's tiles, a list model with the roles of PosterTile (and a folder's subtitle).
    required property var tiles
    required property bool loading
    required property bool showAll
    required property bool poster
    // A row with nothing in it draws nothing, not even its heading.
    required property bool drawn
    required property bool focusable

    signal up()
    signal down()
    signal ensure(Item item)

    objectName: "homeRow" + index
    height: drawn ? content.implicitHeight + 16 : 0
    visible: drawn

    // Asks for the row's titles when the view first creates it.
    Component.onCompleted: root.controller.sections.request(index)

    Keys.onUpPressed: root.up()
    Keys.onDownPressed: root.down()

    Column {
        id: content
        x: 16
        y: 8
        width: parent.width - 32
        spacing: 8

        // Heading, with "Ver tudo" where the row has more than it shows.
        Item {
            id: heading
            visible: root.kind !== HomeSections.Channels && root.kind !== HomeSections.Favorites
            width: parent.width
            height: 32
            Text {
                anchors.left: parent.left
                anchors.right: showAllButton.visible ? showAllButton.left : parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: root.heading
                color: "white"
                font.pixelSize: 18
                font.weight: 700
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Button {
                id: showAllButton
                objectName: "showAll"
                visible: root.showAll && root.poster
                anchors.right: carousel.arrows.left
                anchors.rightMargin: carousel.arrows.width > 0 ? 8 : 0
                anchors.verticalCenter: parent.verticalCenter
                flat: true
                text: "Ver tudo"
                font.capitalization: Font.MixedCase
                Material.foreground: theme.accent
                focusPolicy: Qt.StrongFocus
                onClicked: root.controller.showAll(root.index)
                Keys.onDownPressed: carousel.list.forceActiveFocus()
                Keys.onUpPressed: root.up()
            }
        }

        // Poster rows: a spinner box while loading, then the carousel.
        Item {
            visible: root.poster && root.loading
            width: parent.width
            height: 190
            BusyIndicator {
                anchors.centerIn: parent
                running: parent.visible
                Material.accent: theme.accent
            }
        }
        CarouselRow {
            id: carousel
            visible: root.poster && !root.loading
            width: parent.width
            model: root.poster ? root.tiles : null
            arrowsHost: heading
            openAction: (index) => root.controller.openTile(root.index, index)
            focus: root.poster
            Keys.onUpPressed: (event) => {
                if (showAllButton.visible)
                    showAllButton.forceActiveFocus()
                else
                    root.up()
            }
        }

        // Continue watching: the poster with its progress bar, and the title under it.
        ListView {
            id: continueList
            objectName: "continueList"
            readonly property bool shown: root.kind === HomeSections.Continue
            visible: shown
            focus: shown
            width: parent.width
            height: 208
            orientation: ListView.Horizontal
            spacing: 8
            clip: false
            model: shown ? root.tiles : null
            keyNavigationEnabled: true
            boundsBehavior: Flickable.StopAtBounds
            // The title the viewer resumed may have moved: the row says where it is now.
            Connections {
                target: continueList.shown ? root.tiles : null
                function onCurrentRequested(row) {
                    continueList.currentIndex = row
                    continueList.positionViewAtIndex(row, ListView.Contain)
                }
            }

            delegate: PosterTile {
                width: 118
                height: continueList.height
                posterName: "continueTile" + index
                current: ListView.isCurrentItem
                onActivated: root.controller.resume(index)
                onFocused: continueList.currentIndex = index
            }
        }

        // The guide over every channel, above the folders.
        Button {
            id: guideButton
            objectName: "guideButton"
            visible: root.kind === HomeSections.Channels
            focus: root.kind === HomeSections.Channels
            text: "Guia"
            font.capitalization: Font.MixedCase
            highlighted: activeFocus
            Material.accent: theme.accent
            focusPolicy: Qt.StrongFocus
            onClicked: root.controller.openGuide()
            onActiveFocusChanged: if (activeFocus) root.ensure(guideButton)
            Keys.onDownPressed: folders.forceActiveFocus()
            FocusRing { targetRadius: 6 }
        }

        // Channel folders: one tile per category.
        ListView {
            id: folders
            objectName: "folders"
            visible: root.kind === HomeSections.Channels
            width: parent.width
            height: contentHeight
            interactive: false
            keyNavigationEnabled: true
            model: root.kind === HomeSections.Channels ? root.tiles : null
            onCurrentItemChanged: if (activeFocus && currentItem) root.ensure(currentItem)
            Keys.onUpPressed: (event) => {
                if (currentIndex > 0)
                    decrementCurrentIndex()
                else
                    guideButton.forceActiveFocus()
            }

            delegate: ItemDelegate {
                id: folder
                required property string title
                required property string subtitle
                required property int index
                objectName: "folder" + index
                width: folders.width
                height: 64
                focus: ListView.isCurrentItem
                focusPolicy: Qt.StrongFocus
                onClicked: root.controller.openFolder(index)
                onActiveFocusChanged: if (activeFocus) folders.currentIndex = index
                background: Rectangle {
                    radius: 10
                    color: folder.activeFocus ? theme.tint(0.18)
                         : folder.hovered ? "#202020" : "transparent"
                    border.width: folder.activeFocus ? 2 : 0
                    border.color: theme.focusRing
                }
                contentItem: Row {
                    spacing: 16
                    Icon {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "folder"
                        size: 28
                        color: theme.accent
                    }
                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        width: folder.width - 120
                        Text {
                            width: parent.width
                            text: folder.title
                            color: "white"
                            font.pixelSize: 16
                            elide: Text.ElideRight
                        }
                        Text {
                            text: folder.subtitle
                            color: Qt.rgba(1, 1, 1, 0.6)
                            font.pixelSize: 13
                        }
                    }
                    Icon {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "chevron_right"
                        size: 24
                        color: Qt.rgba(1, 1, 1, 0.6)
                    }
                }
            }
        }

        // Favourites: the grid, or a line when there are none.
        Text {
            visible: root.kind === HomeSections.Favorites && root.tiles.count === 0
            width: parent.width
            topPadding: 48
            horizontalAlignment: Text.AlignHCenter
            text: "Você ainda não favoritou nada."
            color: Qt.rgba(1, 1, 1, 0.7)
            font.pixelSize: 16
        }
        GrowingGrid {
            id: favourites
            visible: root.kind === HomeSections.Favorites && root.tiles.count > 0
            focus: root.kind === HomeSections.Favorites
            width: parent.width
            model: root.kind === HomeSections.Favorites ? root.tiles : null
            openAction: (index) => root.controller.openTile(root.index, index)
            onUpFromTop: root.up()
            onEnsure: (item) => root.ensure(item)
        }
    }
}
