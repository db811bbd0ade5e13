import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palomir.Widgets
import Qt5Compat.GraphicalEffects

// Channel rows of a paged list: logo, name with what is on now and next, play icon; the focused
// row scrolls into view and the view reports its scroll range so the list can fetch on time.
ListView {
    id: rows

    required property var list
    property var openAction
    // Rounded logos, and a live-TV icon where a channel has none.
    property bool roundLogos: false

    // The scroll offset from the top and the greatest one, margins included.
    function report() {
        list.viewportChanged(contentY - originY + topMargin,
                             contentHeight + topMargin + bottomMargin - height)
    }

    model: list
    focus: true
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    keyNavigationEnabled: true
    ScrollBar.vertical: ScrollBar {}

    // Back from the player, the channel it played last becomes current.
    Connections {
        target: rows.list
        function onCurrentRequested(row) {
            rows.currentIndex = row
            rows.positionViewAtIndex(row, ListView.Contain)
        }
    }

    onContentYChanged: Qt.callLater(report)
    onContentHeightChanged: Qt.callLater(report)
    onHeightChanged: Qt.callLater(report)

    delegate: ItemDelegate {
        id: row
        required property string title
        required property string coverUrl
        required property int index
        required property string nowTitle
        required property string nowTime
        required property real nowProgress
        required property string nextText
        objectName: "row" + index
        width: rows.width
        height: 84
        focus: ListView.isCurrentItem
        highlighted: activeFocus
        onActiveFocusChanged: if (activeFocus) rows.currentIndex = index
        onClicked: rows.openAction(index)

        contentItem: Row {
            spacing: 16
            Item {
                width: 54
                height: 40
                anchors.verticalCenter: parent.verticalCenter
                PosterImage {
                    id: logo
                    anchors.fill: parent
                    visible: !rows.roundLogos || row.coverUrl.length > 0
                    source: row.coverUrl
                    title: row.title
                    fillMode: Image.PreserveAspectFit
                    decodeWidth: 120
                    layer.enabled: rows.roundLogos
                    layer.effect: OpacityMask {
                        maskSource: Rectangle { width: logo.width; height: logo.height; radius: 6 }
                    }
                }
                Icon {
                    anchors.centerIn: parent
                    visible: !logo.visible
                    name: "live_tv"
                    size: 28
                    color: Qt.rgba(1, 1, 1, 0.6)
                }
            }
            Column {
                id: texts
                anchors.verticalCenter: parent.verticalCenter
                width: row.width - 54 - 40 - 2 * 16 - row.leftPadding - row.rightPadding
                spacing: 3
                Text {
                    width: parent.width
                    text: row.title
                    color: "white"
                    font.pixelSize: 15
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Row {
                    visible: row.nowTitle.length > 0
                    width: parent.width
                    spacing: 8
                    Text {
                        id: nowLine
                        objectName: "nowTitle"
                        width: Math.min(implicitWidth, parent.width - nowTimeText.width - 8)
                        text: row.nowTitle
                        color: Qt.rgba(1, 1, 1, 0.75)
                        font.pixelSize: 12
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    Text {
                        id: nowTimeText
                        objectName: "nowTime"
                        text: row.nowTime
                        color: Qt.rgba(1, 1, 1, 0.5)
                        font.pixelSize: 12
                    }
                }
                Rectangle {
                    objectName: "nowProgress"
                    visible: row.nowProgress >= 0
                    width: Math.min(parent.width, 220)
                    height: 3
                    radius: 1.5
                    color: Qt.rgba(1, 1, 1, 0.15)
                    Rectangle {
                        width: parent.width * Math.max(0, row.nowProgress)
                        height: parent.height
                        radius: parent.radius
                        color: theme.accent
                    }
                }
                Text {
                    objectName: "nextText"
                    visible: text.length > 0
                    width: parent.width
                    text: row.nextText
                    color: Qt.rgba(1, 1, 1, 0.5)
                    font.pixelSize: 12
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
            Icon {
                anchors.verticalCenter: parent.verticalCenter
                name: "play_circle"
                size: 28
                color: theme.accent
            }
        }
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: Qt.rgba(1, 1, 1, 0.08)
        }
    }

    // The row after the last while more may come.
    footer: Item {
        width: rows.width
        height: rows.list.done ? 0 : 84
        BusyIndicator {
            anchors.centerIn: parent
            visible: !rows.list.done
            running: visible
            Material.accent: theme.accent
        }
    }
}
