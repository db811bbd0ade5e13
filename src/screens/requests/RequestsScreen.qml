import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palomir.Widgets

// Search the title database, then ask for a title or report one that does not play.
FocusScope {
    id: root

    required property var controller
    readonly property var c: controller

    Keys.onEscapePressed: c.back()
    Keys.onBackPressed: c.back()

    // One choice of a two-way selector: filled red when chosen.
    component Segment: Button {
        id: segment
        property string iconName
        property bool chosen
        height: 44
        flat: !chosen
        highlighted: chosen
        font.capitalization: Font.MixedCase
        font.pixelSize: 15
        Material.accent: theme.accent
        leftPadding: 44
        rightPadding: 20
        background: Rectangle {
            radius: 10
            color: segment.chosen ? theme.accent : Qt.rgba(1, 1, 1, 0.06)
            border.width: segment.activeFocus ? 2 : 1
            border.color: segment.activeFocus ? theme.focusRing : Qt.rgba(1, 1, 1, 0.12)
        }
        Icon {
            visible: segment.iconName.length > 0
            anchors.left: parent.left
            anchors.leftMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            name: segment.iconName
            size: 20
        }
    }

    Rectangle {
        id: topBar
        width: parent.width
        height: 56
        color: "#0E0E0E"
        ToolButton {
            id: backButton
            objectName: "backButton"
            anchors.verticalCenter: parent.verticalCenter
            x: 8
            contentItem: Icon { name: "arrow_back"; size: 24 }
            onClicked: root.c.back()
            KeyNavigation.right: myRequestsButton
            KeyNavigation.down: movieSegment
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            x: 64
            text: "Pedidos"
            color: "white"
            font.pixelSize: 20
            font.weight: 600
        }
        ToolButton {
            id: myRequestsButton
            objectName: "myRequestsButton"
            anchors.verticalCenter: parent.verticalCenter
            anchors.right: parent.right
            anchors.rightMargin: 8
            contentItem: Icon { name: "receipt"; size: 24 }
            ToolTip.visible: hovered || activeFocus
            ToolTip.text: "Meus pedidos"
            onClicked: root.c.openMyRequests()
            KeyNavigation.left: backButton
            KeyNavigation.down: movieSegment
        }
    }

    Column {
        id: controls
        anchors.top: topBar.bottom
        anchors.topMargin: 16
        x: 24
        width: parent.width - 48
        spacing: 12

        Row {
            spacing: 8
            Segment {
                id: movieSegment
                objectName: "movieSegment"
                focus: true
                text: "Filme"
                iconName: "movie"
                chosen: !root.c.series
                onClicked: root.c.series = false
                KeyNavigation.right: seriesSegment
                KeyNavigation.up: backButton
                KeyNavigation.down: addSegment
            }
            Segment {
                id: seriesSegment
                objectName: "seriesSegment"
                text: "Série"
                iconName: "tv"
                chosen: root.c.series
                onClicked: root.c.series = true
                KeyNavigation.left: movieSegment
                KeyNavigation.up: backButton
                KeyNavigation.down: reportSegment
            }
        }
        Row {
            spacing: 8
            Segment {
                id: addSegment
                objectName: "addSegment"
                text: "Solicitar"
                leftPadding: 20
                chosen: root.c.action === "adicionar"
                onClicked: root.c.action = "adicionar"
                KeyNavigation.right: reportSegment
                KeyNavigation.up: movieSegment
                KeyNavigation.down: searchField
            }
            Segment {
                id: reportSegment
                objectName: "reportSegment"
                text: "Erro de reprodução"
                leftPadding: 20
                chosen: root.c.action === "error"
                onClicked: root.c.action = "error"
                KeyNavigation.left: addSegment
                KeyNavigation.up: seriesSegment
                KeyNavigation.down: searchField
            }
        }
        Row {
            width: parent.width
            spacing: 12
            TvField {
                id: searchField
                objectName: "searchField"
                width: parent.width - searchButton.width - 12
                label: "Digite o nome do filme/série"
                iconName: "search"
                text: root.c.searchText
                onEdited: (text) => root.c.searchText = text
                // The edit box lets Enter through once it has closed: that is the search key.
                Keys.onReturnPressed: root.c.search()
                Keys.onEnterPressed: root.c.search()
                KeyNavigation.right: searchButton
                KeyNavigation.up: addSegment
                KeyNavigation.down: results.count > 0 ? results : null
            }
            Button {
                id: searchButton
                objectName: "searchButton"
                height: 56
                // As tall as the field beside it: no room kept for the style's shadow.
                topInset: 0
                bottomInset: 0
                text: "Buscar"
                highlighted: true
                font.capitalization: Font.MixedCase
                font.pixelSize: 16
                Material.accent: theme.accent
                onClicked: root.c.search()
                KeyNavigation.left: searchField
                KeyNavigation.up: reportSegment
                KeyNavigation.down: results.count > 0 ? results : null
                background: Rectangle {
                    radius: 10
                    color: theme.accent
                    border.width: searchButton.activeFocus ? 2 : 0
                    border.color: theme.focusRing
                }
            }
        }
        ProgressBar {
            objectName: "searchProgress"
            width: parent.width
            visible: root.c.loading
            indeterminate: true
            Material.accent: theme.accent
        }
        Text {
            objectName: "errorText"
            width: parent.width
            visible: text.length > 0
            text: root.c.errorText
            color: "#EF5350"
            font.pixelSize: 15
            wrapMode: Text.WordWrap
        }
    }

    ListView {
        id: results
        objectName: "results"
        anchors.top: controls.bottom
        anchors.topMargin: 12
        anchors.bottom: parent.bottom
        x: 24
        width: parent.width - 48
        visible: root.c.showList
        clip: true
        spacing: 10
        bottomMargin: 16
        model: root.c.results
        boundsBehavior: Flickable.StopAtBounds
        highlightMoveDuration: 150
        // Arrows walk the cards; Up from the first goes back to the search row.
        // A list filled after it was made has no current card until told.
        onCountChanged: if (currentIndex < 0 && count > 0) currentIndex = 0
        Keys.onDownPressed: if (currentIndex < count - 1) incrementCurrentIndex()
        Keys.onUpPressed: {
            if (currentIndex > 0)
                decrementCurrentIndex()
            else
                searchField.forceActiveFocus()
        }
        ScrollBar.vertical: ScrollBar {}

        delegate: Rectangle {
            id: card
            required property int index
            required property string title
            required property string meta
            required property string synopsis
            required property string cover
            width: ListView.view.width
            height: 129
            radius: 12
            color: "#1C1C1C"
            border.width: requestButton.activeFocus ? 2 : 0
            border.color: theme.focusRing

            PosterImage {
                id: poster
                x: 12
                y: 12
                width: 70
                height: 105
                source: card.cover
                title: card.title
                decodeWidth: 300
            }
            Column {
                anchors.left: poster.right
                anchors.leftMargin: 14
                anchors.right: requestButton.left
                anchors.rightMargin: 14
                y: 12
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
                    visible: text.length > 0
                    text: card.meta
                    color: Qt.rgba(1, 1, 1, 0.6)
                    font.pixelSize: 13
                }
                Text {
                    width: parent.width
                    text: card.synopsis
                    color: Qt.rgba(1, 1, 1, 0.8)
                    font.pixelSize: 13
                    wrapMode: Text.WordWrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                }
            }
            Button {
                id: requestButton
                objectName: "requestButton"
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                focus: card.ListView.isCurrentItem
                highlighted: true
                text: root.c.requestLabel
                font.capitalization: Font.MixedCase
                font.pixelSize: 14
                Material.accent: theme.accent
                leftPadding: 40
                rightPadding: 16
                onClicked: root.c.request(card.index)
                Icon {
                    anchors.left: parent.left
                    anchors.leftMargin: 14
                    anchors.verticalCenter: parent.verticalCenter
                    name: root.c.requestIcon
                    size: 18
                }
            }
        }
    }

    Text {
        objectName: "hint"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: controls.bottom
        anchors.bottom: parent.bottom
        visible: !root.c.showList
        verticalAlignment: Text.AlignVCenter
        text: "Busque um título para solicitar."
        color: Qt.rgba(1, 1, 1, 0.54)
        font.pixelSize: 16
    }
}
