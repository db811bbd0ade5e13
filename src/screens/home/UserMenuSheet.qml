import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palomir.Widgets
import Palomir.Ui

// The user menu: a sheet from the bottom of the window; it answers the chosen entry.
AwaitedDialog {
    id: sheet

    // The avatar's name and the header's title: "?" and "Perfil" when no profile is active.
    property string name
    property string heading
    property string colorText
    property var avatar

    anchors.centerIn: undefined
    x: (parent.width - width) / 2
    // From the implicit height: the popup shrinks to fit where it stands, so its own height would
    // settle on a cut sheet.
    y: parent.height - implicitHeight
    width: Math.min(parent.width, 560)
    padding: 0
    topPadding: 8
    bottomPadding: 16
    Material.background: theme.surface
    onOpened: entries.itemAt(0).forceActiveFocus()

    contentItem: Column {
        // Header: who is watching; not an entry.
        Row {
            height: 72
            leftPadding: 24
            spacing: 16
            ProfileAvatar {
                anchors.verticalCenter: parent.verticalCenter
                size: 36
                radius: 0.55 * 18
                name: sheet.name
                colorText: sheet.colorText
                avatar: sheet.avatar
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                Text { text: sheet.heading; color: "white"; font.pixelSize: 17; font.weight: 600 }
                Text { text: "Perfil ativo"; color: Qt.rgba(1, 1, 1, 0.6); font.pixelSize: 13 }
            }
        }
        Rectangle { width: sheet.width; height: 1; color: "#333333" }
        Repeater {
            id: entries
            model: [
                {key: "connect", entry: MenuEntry.Connect, text: "Ligar minha conta", icon: "link", subtitle: ""},
                {key: "switch", entry: MenuEntry.Switch, text: "Trocar perfil", icon: "switch_account", subtitle: ""},
                {key: "requests", entry: MenuEntry.Requests, text: "Pedidos", icon: "playlist_add", subtitle: "Solicitar filme/série"},
                {key: "settings", entry: MenuEntry.Settings, text: "Configurações", icon: "settings", subtitle: ""},
                {key: "logout", entry: MenuEntry.Logout, text: "Sair", icon: "logout", subtitle: ""},
            ]
            ItemDelegate {
                id: entry
                required property var modelData
                required property int index
                objectName: "menu_" + modelData.key
                width: sheet.width
                height: modelData.subtitle ? 64 : 56
                focusPolicy: Qt.StrongFocus
                onClicked: sheet.finish(modelData.entry)
                KeyNavigation.down: index + 1 < entries.count ? entries.itemAt(index + 1) : null
                KeyNavigation.up: index > 0 ? entries.itemAt(index - 1) : null
                background: Rectangle {
                    color: entry.activeFocus ? theme.tint(0.18)
                         : entry.hovered ? "#262626" : "transparent"
                    border.width: entry.activeFocus ? 2 : 0
                    border.color: theme.focusRing
                }
                contentItem: Row {
                    spacing: 20
                    leftPadding: 8
                    Icon {
                        anchors.verticalCenter: parent.verticalCenter
                        name: entry.modelData.icon
                        size: 24
                    }
                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        Text { text: entry.modelData.text; color: "white"; font.pixelSize: 16 }
                        Text {
                            visible: text.length > 0
                            text: entry.modelData.subtitle
                            color: Qt.rgba(1, 1, 1, 0.6)
                            font.pixelSize: 13
                        }
                    }
                }
            }
        }
    }
}
