import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palomir.Widgets

// Settings: the active profile, the list account with its live count, the headers its provider
// gets and its programme guide, clearing history, the weekly list refresh, automatic updates, the
// version and the disclaimer.
FocusScope {
    id: root

    required property var controller
    readonly property var c: controller
    readonly property var live: controller.live
    readonly property var autoUpdate: controller.autoUpdate
    readonly property var guide: controller.guide
    readonly property var headers: controller.listHeaders

    Keys.onEscapePressed: c.back()
    Keys.onBackPressed: c.back()

    // One row of the list: icon, title (with what follows it) and subtitle.
    component Entry: ItemDelegate {
        id: entry
        property string iconName
        property color iconColor: "white"
        property string subtitle
        property alias trailing: trailingHost.data
        property alias titleExtra: titleExtraHost.data
        height: Math.max(72, texts.implicitHeight + 24)
        focusPolicy: Qt.StrongFocus
        onActiveFocusChanged: if (activeFocus) flick.reveal(entry)
        background: Rectangle {
            color: entry.activeFocus ? theme.tint(0.18)
                 : entry.hovered && entry.enabled ? "#262626" : "transparent"
            border.width: entry.activeFocus ? 2 : 0
            border.color: theme.focusRing
        }
        contentItem: Item {
            Icon {
                id: leading
                anchors.verticalCenter: parent.verticalCenter
                x: 8
                name: entry.iconName
                color: entry.iconColor
                size: 24
            }
            Column {
                id: texts
                anchors.left: leading.right
                anchors.leftMargin: 24
                anchors.right: trailingHost.left
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Row {
                    spacing: 10
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: entry.text
                        color: "white"
                        font.pixelSize: 16
                    }
                    Item {
                        id: titleExtraHost
                        anchors.verticalCenter: parent.verticalCenter
                        width: childrenRect.width
                        height: childrenRect.height
                    }
                }
                Text {
                    width: parent.width
                    visible: text.length > 0
                    text: entry.subtitle
                    color: Qt.rgba(1, 1, 1, 0.6)
                    font.pixelSize: 13
                    wrapMode: Text.WordWrap
                }
            }
            Item {
                id: trailingHost
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: childrenRect.width
                height: childrenRect.height
            }
        }
    }
    component Divider: Rectangle { width: column.width; height: 1; color: "#2A2A2A" }
    // A row whose control is a text field; the field is the focus stop.
    component FieldEntry: Item {
        id: fieldEntry
        property string iconName
        property string text
        property string subtitle
        property alias field: input
        property alias fieldName: input.objectName
        property alias fieldIcon: input.iconName
        property alias label: input.label
        property alias value: input.text
        property alias fieldEnabled: input.enabled
        property Item upItem: null
        property Item downItem: null
        signal edited(string text)
        signal accepted()
        width: column.width
        height: Math.max(80, fieldTexts.implicitHeight + 24)
        Icon {
            id: fieldIcon
            anchors.verticalCenter: parent.verticalCenter
            x: 24 // where the rows' icons are, past their padding
            name: fieldEntry.iconName
            color: input.enabled ? theme.accent : Qt.rgba(1, 1, 1, 0.38)
            size: 24
        }
        Column {
            id: fieldTexts
            anchors.left: fieldIcon.right
            anchors.leftMargin: 24
            anchors.right: input.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Text {
                text: fieldEntry.text
                color: "white"
                font.pixelSize: 16
            }
            Text {
                width: parent.width
                visible: text.length > 0
                text: fieldEntry.subtitle
                color: Qt.rgba(1, 1, 1, 0.6)
                font.pixelSize: 13
                wrapMode: Text.WordWrap
            }
        }
        TvField {
            id: input
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(420, fieldEntry.width * 0.5)
            opacity: enabled ? 1 : 0.5
            onActiveFocusChanged: if (activeFocus) flick.reveal(fieldEntry)
            onEdited: (text) => fieldEntry.edited(text)
            onAccepted: fieldEntry.accepted()
            KeyNavigation.up: fieldEntry.upItem
            KeyNavigation.down: fieldEntry.downItem
        }
    }

    Rectangle {
        id: topBar
        width: parent.width
        height: 56
        color: "#0E0E0E"
        z: 1
        ToolButton {
            id: backButton
            objectName: "backButton"
            anchors.verticalCenter: parent.verticalCenter
            x: 8
            contentItem: Icon { name: "arrow_back"; size: 24 }
            onClicked: root.c.back()
            KeyNavigation.down: liveEntry
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            x: 64
            text: "Configurações"
            color: "white"
            font.pixelSize: 20
            font.weight: 600
        }
    }

    Flickable {
        id: flick
        anchors.fill: parent
        anchors.topMargin: topBar.height
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        // Keeps the row that takes the focus in view.
        function reveal(item) {
            const y = item.mapToItem(column, 0, 0).y
            if (y < contentY)
                contentY = y
            else if (y + item.height > contentY + height)
                contentY = Math.min(y + item.height - height, contentHeight - height)
        }

        Column {
            id: column
            x: (parent.width - width) / 2
            y: 8
            width: Math.min(parent.width - 32, 900)

            Entry {
                objectName: "profileEntry"
                width: column.width
                enabled: false
                focusPolicy: Qt.NoFocus
                text: "Perfil ativo"
                iconName: "person"
                subtitle: root.c.profileName
            }
            Divider {}
            Entry {
                id: liveEntry
                objectName: "liveEntry"
                width: column.width
                focus: true
                text: "Minha conta"
                iconName: "verified_user"
                iconColor: theme.accent
                subtitle: root.live.status
                // The row is the remote's refresh button; the icon button is the mouse's.
                onClicked: root.live.refresh()
                KeyNavigation.up: backButton
                KeyNavigation.down: userAgentEntry.field
                titleExtra: [
                    BusyIndicator {
                        objectName: "liveSpinner"
                        visible: root.live.busy
                        running: visible
                        width: 22
                        height: 22
                        padding: 0
                        Material.accent: theme.accent
                    },
                    Rectangle {
                        objectName: "liveBadge"
                        visible: !root.live.busy && root.live.badge.length > 0
                        width: badgeText.implicitWidth + 16
                        height: 22
                        radius: 11
                        color: theme.accent
                        Text {
                            id: badgeText
                            anchors.centerIn: parent
                            text: root.live.badge
                            color: "white"
                            font.pixelSize: 12
                            font.weight: 700
                        }
                    }
                ]
                trailing: ToolButton {
                    objectName: "liveRefresh"
                    enabled: !root.live.busy
                    focusPolicy: Qt.NoFocus
                    contentItem: Icon {
                        name: "refresh"
                        size: 24
                        opacity: parent.enabled ? 1 : 0.38
                    }
                    ToolTip.visible: hovered
                    ToolTip.text: "Atualizar"
                    onClicked: root.live.refresh()
                }
            }
            Divider {}
            FieldEntry {
                id: userAgentEntry
                objectName: "userAgentEntry"
                text: "User-Agent da lista"
                iconName: "tv"
                subtitle: root.headers.userAgentStatus
                fieldName: "userAgentField"
                fieldIcon: "tv"
                fieldEnabled: root.headers.loaded
                label: root.headers.userAgentHint
                value: root.headers.userAgent
                onEdited: (text) => root.headers.userAgent = text
                onAccepted: root.headers.save()
                upItem: liveEntry
                downItem: refererEntry.field
            }
            Divider {}
            FieldEntry {
                id: refererEntry
                objectName: "refererEntry"
                text: "Referer da lista"
                iconName: "link"
                subtitle: root.headers.refererStatus
                fieldName: "refererField"
                fieldIcon: "link"
                fieldEnabled: root.headers.loaded
                label: "Nenhum"
                value: root.headers.referer
                onEdited: (text) => root.headers.referer = text
                onAccepted: root.headers.save()
                upItem: userAgentEntry.field
                downItem: headersSave
            }
            Item {
                width: column.width
                height: root.headers.loaded ? headersSave.implicitHeight + 8 : 0
                visible: root.headers.loaded
                // Disabled while saving; the focus it had comes back to it afterwards.
                Button {
                    id: headersSave
                    objectName: "headersSave"
                    property bool hadFocus: false
                    anchors.right: parent.right
                    anchors.rightMargin: 16
                    font.capitalization: Font.MixedCase
                    text: root.headers.saving ? "Salvando…" : "Salvar"
                    highlighted: root.headers.canSave
                    enabled: root.headers.loaded && !root.headers.saving
                    onEnabledChanged: if (enabled && hadFocus) forceActiveFocus()
                    Material.accent: theme.accent
                    onActiveFocusChanged: {
                        if (enabled)
                            hadFocus = activeFocus
                        if (activeFocus)
                            flick.reveal(parent)
                    }
                    onClicked: root.headers.save()
                    KeyNavigation.up: refererEntry.field
                    KeyNavigation.down: guideEntry
                }
            }
            Divider {}
            Entry {
                id: guideEntry
                objectName: "guideEntry"
                width: column.width
                text: "Guia de programação"
                iconName: "event_note"
                iconColor: theme.accent
                subtitle: root.guide.status
                onClicked: root.guide.reload()
                KeyNavigation.up: headersSave
                KeyNavigation.down: correctionEntry
            }
            Divider {}
            Entry {
                id: correctionEntry
                objectName: "correctionEntry"
                width: column.width
                enabled: root.guide.loaded
                text: "Ajuste de horário"
                iconName: "schedule"
                iconColor: theme.accent
                subtitle: "Adianta ou atrasa os horários do guia (◀ ▶)"
                Keys.onLeftPressed: root.guide.step(-1)
                Keys.onRightPressed: root.guide.step(1)
                KeyNavigation.up: guideEntry
                KeyNavigation.down: clearEntry
                trailing: Row {
                    spacing: 4
                    ToolButton {
                        objectName: "correctionLess"
                        focusPolicy: Qt.NoFocus
                        enabled: root.guide.loaded && root.guide.correction > -720
                        contentItem: Icon {
                            name: "remove"
                            size: 24
                            opacity: parent.enabled ? 1 : 0.38
                        }
                        onClicked: root.guide.step(-1)
                    }
                    Text {
                        objectName: "correctionText"
                        anchors.verticalCenter: parent.verticalCenter
                        width: 72
                        horizontalAlignment: Text.AlignHCenter
                        text: root.guide.correctionText
                        color: "white"
                        font.pixelSize: 16
                        font.weight: 600
                    }
                    ToolButton {
                        objectName: "correctionMore"
                        focusPolicy: Qt.NoFocus
                        enabled: root.guide.loaded && root.guide.correction < 720
                        contentItem: Icon {
                            name: "add"
                            size: 24
                            opacity: parent.enabled ? 1 : 0.38
                        }
                        onClicked: root.guide.step(1)
                    }
                }
            }
            Divider {}
            Entry {
                id: clearEntry
                objectName: "clearEntry"
                width: column.width
                text: "Apagar histórico"
                iconName: "delete_sweep"
                iconColor: theme.accent
                subtitle: "Remove \"Continuar assistindo\" deste perfil"
                onClicked: root.c.clearHistory()
                KeyNavigation.up: correctionEntry
                KeyNavigation.down: autoUpdateEntry
            }
            Divider {}
            Entry {
                objectName: "listUpdateEntry"
                width: column.width
                enabled: false
                focusPolicy: Qt.NoFocus
                text: "Atualização da lista"
                iconName: "update"
                subtitle: "A lista é atualizada automaticamente 1x por semana"
            }
            Divider {}
            Entry {
                id: autoUpdateEntry
                objectName: "autoUpdateEntry"
                width: column.width
                enabled: root.autoUpdate.loaded
                text: "Atualizar automaticamente"
                iconName: "system_update"
                iconColor: theme.accent
                subtitle: "Baixa a nova versão sozinho ao abrir. Só pede 1 toque em \"Instalar\"."
                onClicked: root.autoUpdate.set(!root.autoUpdate.value)
                KeyNavigation.up: clearEntry
                trailing: Switch {
                    objectName: "autoUpdateSwitch"
                    checked: root.autoUpdate.value
                    enabled: root.autoUpdate.loaded
                    focusPolicy: Qt.NoFocus
                    Material.accent: theme.accent
                    onToggled: root.autoUpdate.set(checked)
                }
            }
            Divider {}
            Entry {
                objectName: "versionEntry"
                width: column.width
                enabled: false
                focusPolicy: Qt.NoFocus
                text: "Versão"
                iconName: "info"
                subtitle: root.controller.version
            }
            Divider {}
            Text {
                objectName: "disclaimer"
                width: column.width
                topPadding: 20
                leftPadding: 8
                rightPadding: 8
                text: "PALOMIR é apenas um reprodutor de listas. Não fornecemos, vendemos nem hospedamos conteúdo IPTV — o conteúdo é de responsabilidade do seu provedor."
                color: Qt.rgba(1, 1, 1, 0.45)
                font.pixelSize: 12
                wrapMode: Text.WordWrap
            }
        }
    }
}
