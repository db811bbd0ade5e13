import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palomir.Widgets

// The programme guide: day chips, the focused programme's details, the hours across and the
// channels down the side.
FocusScope {
    id: root

    required property var controller
    readonly property var c: controller
    readonly property int channelWidth: 320
    readonly property int rowHeight: 64

    Keys.onEscapePressed: c.back()
    Keys.onBackPressed: c.back()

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
            Keys.onDownPressed: chips.children[0].forceActiveFocus()
            FocusRing { targetRadius: 20 }
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            x: 64
            width: parent.width - 80
            text: "Guia de programação · " + root.c.title
            color: "white"
            font.pixelSize: 20
            font.weight: 600
            elide: Text.ElideRight
        }
    }

    Row {
        id: chips
        objectName: "dayChips"
        y: topBar.height + 8
        x: 16
        spacing: 8
        Repeater {
            model: root.c.days
            delegate: Button {
                id: chip
                required property var modelData
                required property int index
                objectName: "day" + modelData.offset
                text: modelData.label
                flat: root.c.dayOffset !== modelData.offset
                highlighted: root.c.dayOffset === modelData.offset
                font.capitalization: Font.MixedCase
                Material.accent: theme.accent
                focusPolicy: Qt.StrongFocus
                onClicked: root.c.chooseDay(modelData.offset)
                Keys.onLeftPressed: if (index > 0) chips.children[index - 1].forceActiveFocus()
                Keys.onRightPressed: if (index + 1 < root.c.days.length)
                                         chips.children[index + 1].forceActiveFocus()
                Keys.onUpPressed: backButton.forceActiveFocus()
                Keys.onDownPressed: grid.forceActiveFocus()
                FocusRing { targetRadius: 6 }
            }
        }
    }

    // The focused programme.
    Column {
        id: details
        objectName: "details"
        x: 24
        y: chips.y + 56
        width: parent.width - 48
        height: 130
        spacing: 4
        Text {
            objectName: "detailTitle"
            width: parent.width
            text: root.c.detailTitle
            color: "white"
            font.pixelSize: 22
            font.weight: 700
            elide: Text.ElideRight
        }
        Text {
            width: parent.width
            text: [root.c.detailChannel, root.c.detailDay, root.c.detailTime]
                      .filter(t => t.length > 0).join("  ·  ")
            color: theme.accent
            font.pixelSize: 15
        }
        Text {
            objectName: "detailAction"
            text: root.c.detailAction
            color: "white"
            font.pixelSize: 13
            opacity: 0.8
        }
        Text {
            width: parent.width
            text: root.c.detailDescription
            color: "#BDBDBD"
            font.pixelSize: 14
            wrapMode: Text.WordWrap
            maximumLineCount: 3
            elide: Text.ElideRight
        }
    }

    // Hours across, with the line at now.
    Item {
        id: timeBar
        x: root.channelWidth
        y: details.y + details.height + 4
        width: parent.width - root.channelWidth
        height: 32
        Repeater {
            model: root.c.columns
            delegate: Text {
                required property string modelData
                required property int index
                x: index * timeBar.width / root.c.columns.length + 8
                anchors.verticalCenter: parent.verticalCenter
                text: modelData
                color: "#BDBDBD"
                font.pixelSize: 14
            }
        }
    }

    Text {
        anchors.centerIn: gridArea
        visible: root.c.message.length > 0
        text: root.c.message
        color: "#BDBDBD"
        font.pixelSize: 16
        z: 2
    }

    Item {
        id: gridArea
        y: timeBar.y + timeBar.height
        width: parent.width
        height: parent.height - y

        // The one control of the grid: it takes the keys and plays the focused programme.
        AbstractButton {
            id: grid
            objectName: "guideGrid"
            anchors.fill: parent
            focus: true
            focusPolicy: Qt.StrongFocus
            onClicked: root.c.enter()
            Keys.onLeftPressed: root.c.left()
            Keys.onRightPressed: root.c.right()
            Keys.onUpPressed: {
                if (root.c.focusRow > 0)
                    root.c.up()
                else
                    chips.children[0].forceActiveFocus()
            }
            Keys.onDownPressed: root.c.down()
            Keys.onPressed: (event) => {
                if (event.key === Qt.Key_PageUp) {
                    root.c.pageUp()
                    event.accepted = true
                } else if (event.key === Qt.Key_PageDown) {
                    root.c.pageDown()
                    event.accepted = true
                }
            }

            ListView {
                id: list
                objectName: "guideRows"
                anchors.fill: parent
                clip: true
                model: root.c.rows
                cacheBuffer: root.rowHeight * 10
                boundsBehavior: Flickable.StopAtBounds
                function report() {
                    const first = Math.floor(contentY / root.rowHeight)
                    root.c.setVisibleRows(first, first + Math.ceil(height / root.rowHeight))
                }
                onContentYChanged: report()
                onHeightChanged: report()
                Connections {
                    target: root.c
                    function onRowRequested(row) { list.positionViewAtIndex(row, ListView.Contain) }
                }

                delegate: Item {
                    id: channelRow
                    required property int index
                    required property string number
                    required property string name
                    required property string logo
                    required property var cells
                    required property string note
                    width: list.width
                    height: root.rowHeight

                    Rectangle {
                        width: root.channelWidth - 4
                        height: parent.height - 4
                        color: root.c.focusRow === channelRow.index ? "#262626" : "#181818"
                        MouseArea {
                            anchors.fill: parent
                            onClicked: {
                                grid.forceActiveFocus()
                                root.c.focusRowAt(channelRow.index)
                            }
                        }
                        Row {
                            x: 12
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 10
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                width: 36
                                text: channelRow.number
                                color: "#BDBDBD"
                                font.pixelSize: 14
                                horizontalAlignment: Text.AlignRight
                            }
                            Image {
                                anchors.verticalCenter: parent.verticalCenter
                                width: 40
                                height: 40
                                source: channelRow.logo
                                sourceSize.width: 80
                                fillMode: Image.PreserveAspectFit
                                asynchronous: true
                            }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                width: root.channelWidth - 130
                                text: channelRow.name
                                color: "white"
                                font.pixelSize: 15
                                elide: Text.ElideRight
                            }
                        }
                    }

                    Item {
                        id: cellsArea
                        x: root.channelWidth
                        width: parent.width - root.channelWidth
                        height: parent.height - 4
                        clip: true
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            x: 12
                            visible: channelRow.note.length > 0
                            text: channelRow.note
                            color: "#757575"
                            font.pixelSize: 14
                        }
                        Repeater {
                            model: channelRow.cells
                            delegate: Rectangle {
                                id: cell
                                required property var modelData
                                required property int index
                                readonly property bool current: modelData.focused && grid.activeFocus
                                x: modelData.x * cellsArea.width
                                width: Math.max(2, modelData.w * cellsArea.width - 3)
                                height: cellsArea.height
                                radius: 4
                                color: current ? theme.tint(0.35)
                                     : modelData.live ? "#3A2A2A"
                                     : modelData.archive ? "#262a33" : "#222222"
                                border.width: current ? 3 : 0
                                border.color: theme.focusRing
                                Column {
                                    x: 10
                                    width: cell.width - 16
                                    anchors.verticalCenter: parent.verticalCenter
                                    Text {
                                        width: parent.width
                                        text: (cell.modelData.clippedLeft ? "‹ " : "")
                                              + cell.modelData.title
                                        color: "white"
                                        font.pixelSize: 15
                                        elide: Text.ElideRight
                                    }
                                    Row {
                                        spacing: 6
                                        Text {
                                            text: cell.modelData.time
                                            color: "#9E9E9E"
                                            font.pixelSize: 12
                                        }
                                        // Playable from its start: in the channel's archive.
                                        Icon {
                                            visible: cell.modelData.archive
                                            name: "replay"
                                            size: 14
                                            color: "#9E9E9E"
                                        }
                                    }
                                }
                                MouseArea {
                                    anchors.fill: parent
                                    onClicked: {
                                        grid.forceActiveFocus()
                                        root.c.focusCell(channelRow.index, cell.index)
                                        root.c.enter()
                                    }
                                }
                            }
                        }
                        // The wheel across moves the hours; up and down it scrolls the channels.
                        WheelHandler {
                            orientation: Qt.Horizontal
                            onWheel: (event) => root.c.scroll(event.angleDelta.x > 0 ? -1 : 1)
                        }
                    }
                }
            }

            Rectangle {
                objectName: "nowLine"
                visible: root.c.nowAt >= 0
                x: root.channelWidth + root.c.nowAt * (parent.width - root.channelWidth)
                y: -timeBar.height
                width: 2
                height: parent.height + timeBar.height
                color: theme.accent
                z: 3
            }
        }
    }
}
