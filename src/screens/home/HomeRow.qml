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
    required property string kind
    required property string heading
    required property var items
    required property bool loading
    required property bool showAll
    // The tile that keeps the focus when the items change (-1: none in particular).
    required property int current
    readonly property bool posterRow: kind === "trending" || kind === "category" || kind === "adult"
    // A row with nothing in it draws nothing, not even its heading.
    readonly property bool drawn: kind === "favorites" || loading || items.length > 0
    readonly property bool focusable: drawn && !loading
                                      && (kind !== "favorites" || items.length > 0)

    signal up()
    signal down()
    signal ensure(Item item)

    objectName: "row_" + kind + "_" + index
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
            visible: root.kind !== "channels" && root.kind !== "favorites"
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
                visible: root.showAll && root.posterRow
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                flat: true
                text: "Ver tudo"
                font.capitalization: Font.MixedCase
                Material.foreground: Ui.accent
                focusPolicy: Qt.StrongFocus
                onClicked: root.controller.showAll(root.index)
                Keys.onDownPressed: carousel.list.forceActiveFocus()
                Keys.onUpPressed: root.up()
            }
        }

        // Poster rows: a spinner box while loading, then the carousel.
        Item {
            visible: root.posterRow && root.loading
            width: parent.width
            height: 190
            BusyIndicator {
                anchors.centerIn: parent
                running: parent.visible
                Material.accent: Ui.accent
            }
        }
        CarouselRow {
            id: carousel
            visible: root.posterRow && !root.loading
            width: parent.width
            items: root.posterRow ? root.items : []
            openAction: (item) => root.controller.openItem(item, root.index)
            focus: root.posterRow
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
            visible: root.kind === "continue"
            focus: root.kind === "continue"
            width: parent.width
            height: 208
            orientation: ListView.Horizontal
            spacing: 8
            clip: false
            model: root.kind === "continue" ? root.items : []
            keyNavigationEnabled: true
            boundsBehavior: Flickable.StopAtBounds
            // New items reset the list to its first tile; the row says which tile to keep. Read
            // once the model's other roles have arrived too.
            onModelChanged: Qt.callLater(() => {
                if (root.current >= 0 && root.current < count) {
                    currentIndex = root.current
                    positionViewAtIndex(currentIndex, ListView.Contain)
                }
            })

            delegate: Column {
                id: tile
                required property var modelData
                required property int index
                width: 118
                height: continueList.height
                spacing: 6

                FocusScale {
                    objectName: "continueTile" + tile.index
                    width: parent.width
                    height: parent.height - caption.height - parent.spacing
                    focusedScale: 1.06
                    radius: 12
                    focus: tile.ListView.isCurrentItem
                    action: () => root.controller.resume(tile.index)
                    onActiveFocusChanged: if (activeFocus) continueList.currentIndex = tile.index

                    PosterImage {
                        anchors.fill: parent
                        source: tile.modelData.coverUrl
                        title: tile.modelData.title
                        decodeWidth: 300
                    }
                    ProgressBar {
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        height: 4
                        from: 0
                        to: 1
                        value: tile.modelData.ratio
                        indeterminate: tile.modelData.ratio <= 0
                        Material.accent: Ui.accent
                    }
                }
                Text {
                    id: caption
                    width: parent.width
                    height: 32
                    text: tile.modelData.title
                    color: "white"
                    font.pixelSize: 12
                    wrapMode: Text.WordWrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                }
            }
        }

        // Channel folders: one tile per category.
        ListView {
            id: folders
            objectName: "folders"
            visible: root.kind === "channels"
            focus: root.kind === "channels"
            width: parent.width
            height: contentHeight
            interactive: false
            keyNavigationEnabled: true
            model: root.kind === "channels" ? root.items : []
            onCurrentItemChanged: if (activeFocus && currentItem) root.ensure(currentItem)
            Keys.onUpPressed: (event) => {
                if (currentIndex > 0)
                    decrementCurrentIndex()
                else
                    root.up()
            }

            delegate: ItemDelegate {
                id: folder
                required property var modelData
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
                    color: folder.activeFocus ? Qt.rgba(0.898, 0.035, 0.078, 0.18)
                         : folder.hovered ? "#202020" : "transparent"
                    border.width: folder.activeFocus ? 2 : 0
                    border.color: Ui.accent
                }
                contentItem: Row {
                    spacing: 16
                    Icon {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "folder"
                        size: 28
                        color: Ui.accent
                    }
                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        width: folder.width - 120
                        Text {
                            width: parent.width
                            text: folder.modelData.name
                            color: "white"
                            font.pixelSize: 16
                            elide: Text.ElideRight
                        }
                        Text {
                            text: folder.modelData.subtitle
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
            visible: root.kind === "favorites" && root.items.length === 0
            width: parent.width
            topPadding: 48
            horizontalAlignment: Text.AlignHCenter
            text: "Você ainda não favoritou nada."
            color: Qt.rgba(1, 1, 1, 0.7)
            font.pixelSize: 16
        }
        GrowingGrid {
            id: favourites
            visible: root.kind === "favorites" && root.items.length > 0
            focus: root.kind === "favorites"
            width: parent.width
            items: root.kind === "favorites" ? root.items : []
            openAction: (item) => root.controller.openItem(item)
            onUpFromTop: root.up()
            onEnsure: (item) => root.ensure(item)
        }
    }
}
