import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palomir.Widgets
import Qt5Compat.GraphicalEffects

// One title: backdrop, poster, chips, synopsis, the way to play it and, for a series, its
// episodes season by season.
FocusScope {
    id: root

    required property var controller
    readonly property var c: controller
    readonly property int headerHeight: 300
    readonly property int barHeight: 56

    Keys.onEscapePressed: c.back()
    Keys.onBackPressed: c.back()

    // Keeps a focused control of the scrolled column inside the view, under the pinned bar.
    function reveal(item) {
        const top = item.mapToItem(flick.contentItem, 0, 0).y
        const bottom = top + item.height
        if (top - barHeight - 8 < flick.contentY)
            flick.contentY = Math.max(0, top - barHeight - 8)
        else if (bottom + 8 > flick.contentY + flick.height)
            flick.contentY = Math.min(flick.contentHeight - flick.height, bottom + 8 - flick.height)
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        // Always a little to scroll, so the header can collapse even over a short page.
        contentHeight: Math.max(height + 1, column.y + column.height + 32)
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        // The header's picture: the backdrop, or the cover without one, darkening to black.
        Item {
            width: parent.width
            height: root.headerHeight
            PosterImage {
                anchors.fill: parent
                source: root.c.headerUrl
                title: ""
                decodeWidth: 1000
            }
            Rectangle {
                anchors.fill: parent
                gradient: Gradient {
                    GradientStop { position: 0.0; color: Qt.rgba(0, 0, 0, 0.1) }
                    GradientStop { position: 0.6; color: Qt.rgba(0, 0, 0, 0.55) }
                    GradientStop { position: 1.0; color: "black" }
                }
            }
        }

        Column {
            id: column
            x: 24
            y: root.headerHeight - 80
            width: parent.width - 48
            spacing: 18

            Row {
                spacing: 18
                width: parent.width
                PosterImage {
                    id: poster
                    width: 104
                    height: 156
                    source: root.c.coverUrl
                    title: root.c.title
                    decodeWidth: 300
                    layer.enabled: true
                    layer.effect: OpacityMask {
                        maskSource: Rectangle { width: poster.width; height: poster.height; radius: 10 }
                    }
                }
                Text {
                    anchors.bottom: parent.bottom
                    width: parent.width - 104 - 18
                    text: root.c.title
                    color: "white"
                    font.pixelSize: 28
                    font.weight: 700
                    wrapMode: Text.WordWrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                }
            }

            Flow {
                width: parent.width
                spacing: 8
                Repeater {
                    model: root.c.chips
                    Rectangle {
                        required property string modelData
                        width: chipText.implicitWidth + 20
                        height: chipText.implicitHeight + 8
                        radius: height / 2
                        color: Qt.rgba(1, 1, 1, 0.12)
                        Text {
                            id: chipText
                            anchors.centerIn: parent
                            text: parent.modelData
                            color: "white"
                            font.pixelSize: 12
                        }
                    }
                }
            }

            Row {
                width: parent.width
                spacing: 12
                Button {
                    id: watchButton
                    objectName: "watchButton"
                    width: parent.width - heartButton.width - parent.spacing
                    height: 48
                    focus: true
                    highlighted: true
                    font.capitalization: Font.MixedCase
                    font.pixelSize: 16
                    Material.accent: theme.accent
                    contentItem: Item {
                        Row {
                            spacing: 8
                            anchors.centerIn: parent
                            Icon { name: "play_arrow"; size: 24; anchors.verticalCenter: parent.verticalCenter }
                            Text {
                                objectName: "watchLabel"
                                text: root.c.watchLabel
                                color: "white"
                                font: watchButton.font
                                anchors.verticalCenter: parent.verticalCenter
                            }
                        }
                    }
                    onClicked: root.c.watch()
                    onActiveFocusChanged: if (activeFocus) root.reveal(this)
                    KeyNavigation.right: heartButton
                    KeyNavigation.up: backButton
                    KeyNavigation.down: root.c.showSeasonSelector ? seasonButton : episodeList
                }
                Button {
                    id: heartButton
                    objectName: "heartButton"
                    width: 48
                    height: 48
                    enabled: !root.c.favoriteBusy
                    flat: true
                    background: Rectangle {
                        radius: 10
                        color: heartButton.activeFocus ? Qt.rgba(1, 1, 1, 0.12) : "transparent"
                        border.width: 2
                        border.color: root.c.favorite ? theme.accent : "#757575"
                    }
                    contentItem: Icon {
                        name: root.c.favorite ? "favorite" : "favorite_border"
                        size: 24
                        color: root.c.favorite ? theme.accent : "white"
                    }
                    onClicked: root.c.toggleFavorite()
                    KeyNavigation.left: watchButton
                    KeyNavigation.up: backButton
                    KeyNavigation.down: watchButton.KeyNavigation.down
                }
            }

            // How far a title begun has come.
            Column {
                visible: root.c.progressText.length > 0
                width: parent.width
                spacing: 6
                ProgressBar {
                    objectName: "titleProgress"
                    visible: root.c.progress > 0
                    width: parent.width
                    height: 4
                    from: 0
                    to: 1
                    value: root.c.progress
                    Material.accent: theme.accent
                }
                Text {
                    objectName: "titleProgressText"
                    text: root.c.progressText
                    color: "#BDBDBD"
                    font.pixelSize: 13
                }
            }

            Text {
                text: "Sinopse"
                color: "white"
                font.pixelSize: 18
                font.weight: 600
            }
            Text {
                width: parent.width
                text: root.c.synopsis
                color: "#CCCCCC"
                font.pixelSize: 15
                wrapMode: Text.WordWrap
            }

            // The episodes of a series, season by season.
            Column {
                width: parent.width
                spacing: 12
                visible: root.c.isSeries

                Row {
                    spacing: 12
                    Text {
                        text: "Episódios"
                        color: "white"
                        font.pixelSize: 18
                        font.weight: 600
                    }
                    BusyIndicator {
                        width: 24
                        height: 24
                        visible: root.c.episodesLoading
                        running: visible
                        Material.accent: theme.accent
                    }
                }
                Text {
                    visible: root.c.noEpisodes
                    text: "Nenhum episódio disponível ainda."
                    color: "#BDBDBD"
                    font.pixelSize: 15
                }
                Button {
                    id: seasonButton
                    objectName: "seasonButton"
                    visible: root.c.showSeasonSelector
                    flat: true
                    font.capitalization: Font.MixedCase
                    text: (root.c.seasonLabels[root.c.seasonIndex] || "") + "  ▾"
                    onClicked: seasonMenu.open()
                    onActiveFocusChanged: if (activeFocus) root.reveal(this)
                    KeyNavigation.up: watchButton
                    KeyNavigation.down: episodeList

                    Menu {
                        id: seasonMenu
                        y: seasonButton.height
                        // Opens on the season shown, so the first Down moves to the next one; once
                        // closed, the focus is back on the button.
                        onAboutToShow: currentIndex = root.c.seasonIndex
                        onClosed: seasonButton.forceActiveFocus()
                        Instantiator {
                            model: root.c.seasonLabels
                            delegate: MenuItem {
                                required property string modelData
                                required property int index
                                text: modelData
                                onTriggered: root.c.selectSeason(index)
                            }
                            onObjectAdded: (index, object) => seasonMenu.insertItem(index, object)
                            onObjectRemoved: (index, object) => seasonMenu.removeItem(object)
                        }
                    }
                }
                ListView {
                    id: episodeList
                    objectName: "episodeList"
                    width: parent.width
                    height: contentHeight
                    interactive: false
                    keyNavigationEnabled: true
                    model: root.c.episodes
                    // A new season's list starts without a current row: the focus takes the first.
                    onActiveFocusChanged: if (activeFocus && currentIndex < 0 && count > 0) currentIndex = 0
                    Keys.onUpPressed: event => {
                        if (currentIndex > 0)
                            event.accepted = false
                        else
                            (root.c.showSeasonSelector ? seasonButton : watchButton).forceActiveFocus()
                    }

                    delegate: ItemDelegate {
                        id: episode
                        required property string label
                        required property string title
                        required property string coverUrl
                        required property bool watched
                        required property real progress
                        required property int index
                        objectName: "episode" + index
                        width: episodeList.width
                        height: 70
                        focus: ListView.isCurrentItem
                        highlighted: activeFocus
                        onActiveFocusChanged: if (activeFocus) {
                            episodeList.currentIndex = index
                            root.reveal(this)
                        }
                        onClicked: root.c.playEpisode(index)

                        contentItem: Row {
                            spacing: 14
                            PosterImage {
                                anchors.verticalCenter: parent.verticalCenter
                                width: 92
                                height: 54
                                source: episode.coverUrl
                                title: episode.title
                                decodeWidth: 200

                                // Watched to the end: a check in the corner.
                                Rectangle {
                                    objectName: "watched" + episode.index
                                    visible: episode.watched
                                    anchors.top: parent.top
                                    anchors.right: parent.right
                                    anchors.margins: 3
                                    width: 20
                                    height: 20
                                    radius: 10
                                    color: Qt.rgba(0, 0, 0, 0.65)
                                    Icon {
                                        anchors.centerIn: parent
                                        name: "check_circle"
                                        size: 18
                                        color: theme.accent
                                    }
                                }
                                // Begun and not finished: how far, along the bottom edge.
                                ProgressBar {
                                    objectName: "episodeProgress" + episode.index
                                    visible: episode.progress > 0
                                    anchors.left: parent.left
                                    anchors.right: parent.right
                                    anchors.bottom: parent.bottom
                                    height: 3
                                    from: 0
                                    to: 1
                                    value: episode.progress
                                    Material.accent: theme.accent
                                }
                            }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                width: episode.width - 92 - 32 - 2 * 14 - episode.leftPadding - episode.rightPadding
                                text: episode.label
                                color: "white"
                                font.pixelSize: 15
                                wrapMode: Text.WordWrap
                                maximumLineCount: 2
                                elide: Text.ElideRight
                            }
                            Icon {
                                anchors.verticalCenter: parent.verticalCenter
                                name: "play_circle"
                                size: 28
                                color: theme.accent
                            }
                        }
                    }
                }
            }
        }
    }

    // The pinned bar: the way back and the title; opaque once the header has collapsed.
    Rectangle {
        width: parent.width
        height: root.barHeight
        color: Qt.rgba(0.055, 0.055, 0.055,
                       Math.min(1, flick.contentY / (root.headerHeight - root.barHeight)))
        ToolButton {
            id: backButton
            objectName: "backButton"
            anchors.verticalCenter: parent.verticalCenter
            x: 8
            contentItem: Icon { name: "arrow_back"; size: 24 }
            onClicked: root.c.back()
            KeyNavigation.down: watchButton
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            x: 64
            width: parent.width - 80
            text: root.c.title
            color: "white"
            font.pixelSize: 20
            font.weight: 600
            elide: Text.ElideRight
            maximumLineCount: 1
        }
    }
}
