import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palomir.Widgets

// Links the viewer's list account: username and password only, the server finds the rest.
FocusScope {
    id: root

    required property var controller
    readonly property var c: controller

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
            KeyNavigation.down: userField
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            x: 64
            text: "Ligar minha conta"
            color: "white"
            font.pixelSize: 20
            font.weight: 600
        }
    }

    Flickable {
        anchors.fill: parent
        anchors.topMargin: topBar.height
        contentWidth: width
        contentHeight: column.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: column
            x: 24
            y: 24
            width: parent.width - 48
            spacing: 16

            Text {
                width: parent.width
                text: "Digite o usuário e a senha da sua lista:"
                color: "white"
                font.pixelSize: 16
                wrapMode: Text.WordWrap
            }
            TvField {
                id: userField
                objectName: "userField"
                width: parent.width
                focus: true
                label: "Usuário"
                iconName: "person_outline"
                text: root.c.username
                onEdited: (text) => root.c.username = text
                onAccepted: passwordField.edit()
                KeyNavigation.up: backButton
                KeyNavigation.down: passwordField
            }
            TvField {
                id: passwordField
                objectName: "passwordField"
                width: parent.width
                label: "Senha"
                iconName: "lock_outline"
                obscure: true
                text: root.c.password
                onEdited: (text) => root.c.password = text
                onAccepted: if (!root.c.busy) root.c.submit()
                KeyNavigation.up: userField
                KeyNavigation.down: connectButton
            }
            // Disabled while the link is checked; the focus it had comes back to it afterwards.
            Button {
                id: connectButton
                objectName: "connectButton"
                property bool hadFocus: false
                enabled: !root.c.busy
                onActiveFocusChanged: if (enabled) hadFocus = activeFocus
                onEnabledChanged: if (enabled && hadFocus) forceActiveFocus()
                width: parent.width
                height: 52
                highlighted: true
                font.capitalization: Font.MixedCase
                Material.accent: root.c.busy ? Qt.darker(theme.accent, 1.8) : theme.accent
                onClicked: root.c.submit()
                KeyNavigation.up: passwordField
                contentItem: Item {
                    implicitHeight: 24
                    Text {
                        anchors.centerIn: parent
                        visible: !root.c.busy
                        text: "Ligar conta"
                        color: "white"
                        font.pixelSize: 16
                        font.weight: 600
                    }
                    BusyIndicator {
                        objectName: "spinner"
                        anchors.centerIn: parent
                        width: 24
                        height: 24
                        visible: root.c.busy
                        running: visible
                        Material.accent: "white"
                    }
                }
                background: Rectangle {
                    radius: 8
                    color: connectButton.Material.accent
                    border.width: connectButton.activeFocus ? 2 : 0
                    border.color: theme.focusRing
                }
            }
            Text {
                objectName: "statusText"
                width: parent.width
                visible: root.c.status.length > 0
                text: root.c.status
                color: "white"
                font.pixelSize: 15
                wrapMode: Text.WordWrap
            }
            Text {
                width: parent.width
                text: "Não precisa mais colar o link inteiro — só usuário e senha. O servidor é configurado automaticamente."
                color: Qt.rgba(1, 1, 1, 0.54)
                font.pixelSize: 12
                wrapMode: Text.WordWrap
            }
            Text {
                width: parent.width
                text: "Aviso: este app é apenas um reprodutor. Ele não fornece nem vende listas/canais — o conteúdo é de responsabilidade do seu provedor."
                color: Qt.rgba(1, 1, 1, 0.54)
                font.pixelSize: 12
                wrapMode: Text.WordWrap
            }
        }
    }
}
