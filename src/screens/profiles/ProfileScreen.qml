import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palomir.Widgets

// Who is watching: one tile per profile and a tile to add one.
FocusScope {
    id: root

    required property var controller

    // Opened by "Trocar perfil", Escape and the remote's Back leave it as its back arrow does.
    Keys.onEscapePressed: root.controller.back()
    Keys.onBackPressed: root.controller.back()

    function topControl() { return root.controller.switchUse ? backButton : logoutButton }
    // Makes the tile at `index` the current one and focuses it: its "Editar" when `edit` is set
    // and the tile has one.
    function moveTo(index, edit) {
        if (index < 0 || index >= tiles.count)
            return
        tiles.currentIndex = index
        const tile = tiles.currentItem
        if (edit && tile.editItem)
            tile.editItem.forceActiveFocus()
        else
            tile.avatarItem.forceActiveFocus()
    }
    // Once the list has arrived the current tile takes the focus, unless a control holds it.
    function focusTiles() {
        if (!root.controller.loading && tiles.count > 0 && !Ui.holdsFocus(root))
            tiles.forceActiveFocus()
    }
    Connections {
        target: root.controller
        function onLoadingChanged() { Qt.callLater(root.focusTiles) }
    }

    BusyIndicator {
        anchors.centerIn: parent
        visible: root.controller.loading
        running: visible
        Material.accent: theme.accent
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
            Keys.onDownPressed: root.moveTo(0, false)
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
                source: "../assets/logo.png"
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
            GridView {
                id: tiles
                objectName: "profileTiles"
                anchors.horizontalCenter: parent.horizontalCenter
                readonly property int columns: Math.max(1, Math.floor((parent.width - 32) / cellWidth))
                width: Math.max(1, Math.min(count, columns)) * cellWidth
                height: contentHeight
                cellWidth: 152
                cellHeight: 212
                interactive: false
                keyNavigationEnabled: false
                model: root.controller.tiles

                delegate: FocusScope {
                    id: tile
                    required property int index
                    required property string name
                    required property string colorTheme
                    required property var avatar
                    required property bool isKids
                    required property bool isAdd
                    readonly property Item avatarItem: isAdd ? addTile : avatarTile
                    readonly property Item editItem: isAdd ? null : editButton
                    width: tiles.cellWidth
                    height: tiles.cellHeight
                    onActiveFocusChanged: if (activeFocus) tiles.currentIndex = index

                    // A profile: avatar, name and "Editar".
                    Column {
                        visible: !tile.isAdd
                        anchors.horizontalCenter: parent.horizontalCenter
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
                                focus: !tile.isAdd
                                radius: 16
                                focusedScale: 1.06
                                action: () => root.controller.select(tile.index)
                                Keys.onLeftPressed: root.moveTo(tile.index - 1, false)
                                Keys.onRightPressed: root.moveTo(tile.index + 1, false)
                                Keys.onDownPressed: editButton.forceActiveFocus()
                                Keys.onUpPressed: root.topControl().forceActiveFocus()

                                ProfileAvatar {
                                    anchors.fill: parent
                                    size: 96
                                    radius: 16
                                    name: tile.name
                                    colorText: tile.colorTheme
                                    avatar: tile.avatar
                                }
                            }
                            // Kids badge over the avatar's corner.
                            Rectangle {
                                visible: tile.isKids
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
                            text: tile.name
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
                            Material.foreground: activeFocus ? theme.accent : Qt.rgba(1, 1, 1, 0.7)
                            contentItem: Row {
                                spacing: 4
                                Icon { name: "edit"; size: 14; color: editButton.Material.foreground }
                                Text { text: "Editar"; color: editButton.Material.foreground; font.pixelSize: 13 }
                            }
                            onClicked: root.controller.edit(tile.index)
                            Keys.onUpPressed: avatarTile.forceActiveFocus()
                            // Past the last profile, Right reaches the add tile.
                            Keys.onLeftPressed: root.moveTo(tile.index - 1, true)
                            Keys.onRightPressed: root.moveTo(tile.index + 1, true)
                        }
                    }

                    // The last tile while more profiles fit: "Novo perfil".
                    Column {
                        visible: tile.isAdd
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 120
                        spacing: 8
                        FocusScale {
                            id: addTile
                            objectName: "addTile"
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: 96
                            height: 96
                            focus: tile.isAdd
                            radius: 16
                            focusedScale: 1.06
                            action: () => root.controller.create()
                            Keys.onLeftPressed: root.moveTo(tile.index - 1, false)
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
        Material.foreground: activeFocus ? theme.accent : "white"
        contentItem: Row {
            spacing: 6
            Icon { name: "logout"; size: 20; color: logoutButton.Material.foreground }
            Text { text: "Sair"; color: logoutButton.Material.foreground; font.pixelSize: 15 }
        }
        onClicked: root.controller.logout()
        Keys.onDownPressed: root.moveTo(0, false)
    }
}
