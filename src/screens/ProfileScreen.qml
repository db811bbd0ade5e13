import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palomir.Widgets

// Who is watching: one tile per profile and a tile to add one.
FocusScope {
    id: root

    required property var controller
    readonly property int count: controller.profiles.length
    readonly property int tileCount: count + (controller.canAdd ? 1 : 0)

    function tileAt(i) { return i < count ? tiles.itemAt(i).avatarItem : addTile }
    function editAt(i) { return tiles.itemAt(i).editItem }
    function topControl() { return root.controller.switchUse ? backButton : logoutButton }

    // The control that last held the focus, so that a reload (which hides the list) gives it
    // back: "tile", "edit" or "add", and the profile's index.
    property string lastKind: "tile"
    property int lastIndex: 0
    function remember(kind, index) {
        lastKind = kind
        lastIndex = index
    }
    function restoreFocus() {
        if (root.tileCount === 0)
            return
        if (lastKind === "add" && root.controller.canAdd)
            return addTile.forceActiveFocus()
        const i = Math.min(lastKind === "add" ? root.count - 1 : lastIndex, root.count - 1)
        if (i < 0)
            return addTile.forceActiveFocus()
        if (lastKind === "edit")
            return root.editAt(i).forceActiveFocus()
        root.tileAt(i).forceActiveFocus()
    }

    Component.onCompleted: focusTimer.start()
    // Once the list has arrived the focus goes back where it was (the first tile at first),
    // unless a control still holds it.
    Timer {
        id: focusTimer
        interval: 0
        onTriggered: if (!root.controller.loading && !Ui.holdsFocus(root)) root.restoreFocus()
    }
    Connections {
        target: root.controller
        function onChanged() { if (!root.controller.loading) focusTimer.start() }
    }

    BusyIndicator {
        anchors.centerIn: parent
        visible: root.controller.loading
        running: visible
        Material.accent: Ui.accent
    }

    // Switch use: a bar with the title and the way back.
    Rectangle {
        id: topBar
        visible: root.controller.switchUse
        width: parent.width
        height: visible ? 56 : 0
        color: "#0E0E0E"
        ToolButton {
            id: backButton
            anchors.verticalCenter: parent.verticalCenter
            x: 8
            contentItem: Icon { name: "arrow_back"; size: 24 }
            onClicked: root.controller.back()
            Keys.onDownPressed: if (root.tileCount > 0) root.tileAt(0).forceActiveFocus()
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            x: 64
            text: "Perfis"
            color: "white"
            font.pixelSize: 20
            font.weight: 600
        }
    }

    Flickable {
        anchors.fill: parent
        anchors.topMargin: topBar.height
        visible: !root.controller.loading
        contentWidth: width
        contentHeight: Math.max(height, content.implicitHeight + 80)
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: content
            width: parent.width
            y: Math.max(40, (parent.height - implicitHeight) / 2)
            spacing: 24

            Image {
                anchors.horizontalCenter: parent.horizontalCenter
                source: "assets/logo.png"
                width: 72
                height: 72
                sourceSize.width: 144
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Quem está assistindo?"
                color: "white"
                font.pixelSize: 30
                font.weight: 700
            }
            Flow {
                id: flow
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(parent.width - 64, root.tileCount * 152)
                spacing: 32

                Repeater {
                    id: tiles
                    model: root.controller.profiles

                    Column {
                        id: tile
                        required property var modelData
                        required property int index
                        property alias avatarItem: avatarTile
                        property alias editItem: editButton
                        width: 120
                        spacing: 8

                        Item {
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: 96
                            height: 96
                            FocusScale {
                                id: avatarTile
                                objectName: "profileTile" + tile.index
                                anchors.fill: parent
                                radius: 16
                                focusedScale: 1.06
                                action: () => root.controller.select(tile.index)
                                onActiveFocusChanged: if (activeFocus) root.remember("tile", tile.index)
                                Keys.onLeftPressed: if (tile.index > 0) root.tileAt(tile.index - 1).forceActiveFocus()
                                Keys.onRightPressed: if (tile.index + 1 < root.tileCount) root.tileAt(tile.index + 1).forceActiveFocus()
                                Keys.onDownPressed: editButton.forceActiveFocus()
                                Keys.onUpPressed: root.topControl().forceActiveFocus()

                                ProfileAvatar {
                                    anchors.fill: parent
                                    size: 96
                                    radius: 16
                                    name: tile.modelData.name
                                    colorText: tile.modelData.colorTheme
                                    avatar: tile.modelData.avatar
                                }
                            }
                            // Kids badge over the avatar's corner.
                            Rectangle {
                                visible: tile.modelData.isKids
                                anchors.right: parent.right
                                anchors.bottom: parent.bottom
                                anchors.margins: -6
                                width: 30
                                height: 30
                                radius: 15
                                color: "#222222"
                                Icon { anchors.centerIn: parent; name: "child_care"; size: 18 }
                            }
                        }
                        Text {
                            objectName: "profileName" + tile.index
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: Math.min(implicitWidth, 96)
                            text: tile.modelData.name
                            color: "white"
                            font.pixelSize: 15
                            elide: Text.ElideRight
                            horizontalAlignment: Text.AlignHCenter
                            // The name under the avatar opens the profile too.
                            MouseArea {
                                anchors.fill: parent
                                cursorShape: Qt.PointingHandCursor
                                onClicked: root.controller.select(tile.index)
                            }
                        }
                        Button {
                            id: editButton
                            objectName: "editButton" + tile.index
                            anchors.horizontalCenter: parent.horizontalCenter
                            flat: true
                            font.capitalization: Font.MixedCase
                            font.pixelSize: 13
                            icon.width: 0
                            Material.foreground: activeFocus ? Ui.accent : Qt.rgba(1, 1, 1, 0.7)
                            contentItem: Row {
                                spacing: 4
                                Icon { name: "edit"; size: 14; color: editButton.Material.foreground }
                                Text { text: "Editar"; color: editButton.Material.foreground; font.pixelSize: 13 }
                            }
                            onClicked: root.controller.edit(tile.index)
                            onActiveFocusChanged: if (activeFocus) root.remember("edit", tile.index)
                            Keys.onUpPressed: avatarTile.forceActiveFocus()
                            Keys.onLeftPressed: if (tile.index > 0) root.editAt(tile.index - 1).forceActiveFocus()
                            Keys.onRightPressed: if (tile.index + 1 < root.count) root.editAt(tile.index + 1).forceActiveFocus()
                                                 else if (root.controller.canAdd) addTile.forceActiveFocus()
                        }
                    }
                }

                Column {
                    visible: root.controller.canAdd
                    width: 120
                    spacing: 8
                    FocusScale {
                        id: addTile
                        objectName: "addTile"
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 96
                        height: 96
                        radius: 16
                        focusedScale: 1.06
                        action: () => root.controller.create()
                        onActiveFocusChanged: if (activeFocus) root.remember("add", 0)
                        Keys.onLeftPressed: if (root.count > 0) root.tileAt(root.count - 1).forceActiveFocus()
                        Keys.onUpPressed: root.topControl().forceActiveFocus()
                        Rectangle {
                            anchors.fill: parent
                            radius: 16
                            color: "transparent"
                            border.width: 1
                            border.color: Qt.rgba(1, 1, 1, 0.3)
                            Icon { anchors.centerIn: parent; name: "add"; size: 40; color: Qt.rgba(1, 1, 1, 0.7) }
                        }
                    }
                    Text {
                        objectName: "addLabel"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "Novo perfil"
                        color: "white"
                        font.pixelSize: 15
                        // The label under the box adds a profile too.
                        MouseArea {
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: root.controller.create()
                        }
                    }
                }
            }
        }
    }

    // Gate use: sign out from the top-left corner.
    Button {
        id: logoutButton
        objectName: "logoutButton"
        visible: !root.controller.switchUse
        x: 16
        y: 16
        flat: true
        font.capitalization: Font.MixedCase
        Material.foreground: activeFocus ? Ui.accent : "white"
        contentItem: Row {
            spacing: 6
            Icon { name: "logout"; size: 20; color: logoutButton.Material.foreground }
            Text { text: "Sair"; color: logoutButton.Material.foreground; font.pixelSize: 15 }
        }
        onClicked: root.controller.logout()
        Keys.onDownPressed: if (root.tileCount > 0) root.tileAt(0).forceActiveFocus()
    }
}
