import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palomir.Widgets
import Palomir.Screens

// Links the viewer's list: by username and password (the server finds the panel) or by the
// address of its playlist.
FocusScope {
    id: root

    required property var controller
    readonly property var c: controller

    readonly property bool byAddress: c.mode === ConnectScreenState.Address

    // One of the two ways to link; choosing it shows its form.
    component ModeButton: Button {
        id: modeButton
        required property string label
        required property int mode
        readonly property bool chosen: root.c.mode === mode
        height: 44
        enabled: !root.c.busy
        font.capitalization: Font.MixedCase
        onClicked: root.c.mode = mode
        contentItem: Text {
            text: modeButton.label
            color: modeButton.chosen ? "black" : "white"
            font.pixelSize: 15
            font.weight: 600
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            implicitWidth: 180
            radius: 22
            color: modeButton.chosen ? "white" : Qt.rgba(1, 1, 1, 0.08)
            border.width: modeButton.activeFocus ? 2 : 0
            border.color: theme.focusRing
        }
    }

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
            KeyNavigation.down: accountMode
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

            Row {
                id: modes
                spacing: 12
                ModeButton {
                    id: accountMode
                    objectName: "accountMode"
                    label: "Usuário e senha"
                    mode: ConnectScreenState.Account
                    KeyNavigation.right: addressMode
                    KeyNavigation.up: backButton
                    KeyNavigation.down: root.byAddress ? addressField : userField
                }
                ModeButton {
                    id: addressMode
                    objectName: "addressMode"
                    label: "Endereço M3U"
                    mode: ConnectScreenState.Address
                    KeyNavigation.left: accountMode
                    KeyNavigation.up: backButton
                    KeyNavigation.down: root.byAddress ? addressField : userField
                }
            }
            Text {
                width: parent.width
                text: root.byAddress ? "Cole o endereço da sua lista (M3U ou M3U8):"
                                     : "Digite o usuário e a senha da sua lista:"
                color: "white"
                font.pixelSize: 16
                wrapMode: Text.WordWrap
            }
            TvField {
                id: userField
                objectName: "userField"
                visible: !root.byAddress
                width: parent.width
                focus: true
                label: "Usuário"
                iconName: "person_outline"
                text: root.c.username
                onEdited: (text) => root.c.username = text
                onAccepted: passwordField.edit()
                KeyNavigation.up: accountMode
                KeyNavigation.down: passwordField
            }
            TvField {
                id: passwordField
                objectName: "passwordField"
                visible: !root.byAddress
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
            TvField {
                id: addressField
                objectName: "addressField"
                visible: root.byAddress
                width: parent.width
                label: "Endereço M3U"
                iconName: "link"
                text: root.c.address
                onEdited: (text) => root.c.address = text
                onAccepted: if (!root.c.busy) root.c.submit()
                KeyNavigation.up: addressMode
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
                KeyNavigation.up: root.byAddress ? addressField : passwordField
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
                visible: !root.byAddress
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
