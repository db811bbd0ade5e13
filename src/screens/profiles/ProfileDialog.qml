import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palomir.Widgets

// Creates, edits or deletes a profile; closes with true after a save or a delete.
AwaitedDialog {
    id: dialog

    property var controller: null
    readonly property var c: controller

    title: c && c.isEdit ? "Editar perfil" : "Criar perfil"
    width: Math.min(parent.width - 64, 520)
    height: Math.min(parent.height - 48, implicitHeight)
    onOpened: nameField.forceActiveFocus()

    Connections {
        target: dialog.controller
        function onDone() { dialog.finish(true) }
    }

    component SectionLabel: Text {
        color: Qt.rgba(1, 1, 1, 0.7)
        font.pixelSize: 14
        font.weight: 600
    }
    // One avatar or colour to pick: a button, so a click, Space, Enter and Select all choose it.
    component Choice: AbstractButton {
        id: choice
        property bool selected: false
        property color fill
        property real radius
        background: Rectangle {
            radius: choice.radius
            color: choice.fill
            border.width: choice.selected ? 3 : 0
            border.color: "white"
        }
        FocusRing { targetRadius: choice.radius }
        Keys.onRightPressed: nextItemInFocusChain(true).forceActiveFocus()
        Keys.onLeftPressed: nextItemInFocusChain(false).forceActiveFocus()
        HoverHandler { cursorShape: Qt.PointingHandCursor }
    }
    contentItem: Flickable {
        id: flick
        implicitHeight: form.implicitHeight
        contentHeight: form.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: form
            width: flick.width
            spacing: 12

            SectionLabel { text: "Nome" }
            TextField {
                id: nameField
                objectName: "nameField"
                width: parent.width
                placeholderText: "Ex: Maria"
                maximumLength: 24
                text: dialog.c ? dialog.c.name : ""
                onTextEdited: dialog.c.name = text
                rightPadding: counter.width + 12
                Keys.onDownPressed: firstAvatar.forceActiveFocus()
                Text {
                    id: counter
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: nameField.length + "/24"
                    color: Qt.rgba(1, 1, 1, 0.54)
                    font.pixelSize: 12
                }
            }

            SectionLabel { text: "Avatar" }
            Flow {
                width: parent.width
                spacing: 8
                padding: 5 // room for the focus ring
                Choice {
                    id: firstAvatar
                    objectName: "avatarLetter"
                    width: 48
                    height: 48
                    radius: 10
                    fill: Ui.color(dialog.c ? dialog.c.color : "#E50914")
                    selected: dialog.c && dialog.c.avatarKey === undefined
                    onClicked: dialog.c.avatarKey = undefined
                    Keys.onUpPressed: nameField.forceActiveFocus()
                    Keys.onDownPressed: firstColor.forceActiveFocus()
                    Icon { anchors.centerIn: parent; name: "text_fields"; size: 24 }
                }
                Repeater {
                    model: Ui.avatarCatalogue
                    Choice {
                        required property string modelData
                        objectName: "avatar_" + modelData
                        width: 48
                        height: 48
                        radius: 10
                        fill: Ui.color(dialog.c ? dialog.c.color : "#E50914")
                        selected: dialog.c && dialog.c.avatarKey === modelData
                        onClicked: dialog.c.avatarKey = modelData
                        Keys.onUpPressed: nameField.forceActiveFocus()
                        Keys.onDownPressed: firstColor.forceActiveFocus()
                        Icon { anchors.centerIn: parent; name: Ui.avatarIconName(parent.modelData); size: 24 }
                    }
                }
            }

            SectionLabel { text: "Cor" }
            Flow {
                width: parent.width
                spacing: 10
                padding: 5
                Repeater {
                    model: Ui.palette
                    Choice {
                        id: colorChoice
                        required property string modelData
                        required property int index
                        objectName: "color_" + modelData
                        width: 36
                        height: 36
                        radius: 18
                        fill: Ui.color(modelData)
                        selected: dialog.c && dialog.c.color === modelData
                        onClicked: dialog.c.color = modelData
                        Keys.onUpPressed: firstAvatar.forceActiveFocus()
                        Keys.onDownPressed: audioField.forceActiveFocus()
                        Component.onCompleted: if (index === 0) dialog.firstColor = colorChoice
                    }
                }
            }

            SectionLabel { text: "Idiomas de áudio" }
            TextField {
                id: audioField
                objectName: "audioLanguagesField"
                width: parent.width
                placeholderText: "Ex: por, eng"
                maximumLength: 80
                text: dialog.c ? dialog.c.audioLanguages : ""
                onTextEdited: dialog.c.audioLanguages = text
                KeyNavigation.up: dialog.firstColor
                KeyNavigation.down: subtitleField
            }
            SectionLabel { text: "Legendas" }
            TextField {
                id: subtitleField
                objectName: "subtitleLanguagesField"
                width: parent.width
                placeholderText: "Ex: por, eng (off = sem legendas)"
                maximumLength: 80
                text: dialog.c ? dialog.c.subtitleLanguages : ""
                onTextEdited: dialog.c.subtitleLanguages = text
                KeyNavigation.up: audioField
                KeyNavigation.down: kidsSwitch
            }
            Text {
                width: parent.width
                leftPadding: 8
                wrapMode: Text.WordWrap
                text: "Códigos de idioma em ordem de preferência, separados por vírgula (por = português, eng = inglês, spa = espanhol). Vazio = o padrão do vídeo."
                color: Qt.rgba(1, 1, 1, 0.54)
                font.pixelSize: 12
            }

            Switch {
                id: kidsSwitch
                objectName: "kidsSwitch"
                text: "Perfil infantil"
                checked: dialog.c ? dialog.c.kids : false
                onToggled: dialog.c.kids = checked
                KeyNavigation.up: subtitleField
                KeyNavigation.down: lockSwitch.visible ? lockSwitch
                                  : pinField.visible ? pinField : saveButton
            }
            Switch {
                id: lockSwitch
                objectName: "lockSwitch"
                visible: dialog.c && !dialog.c.kids
                text: "Proteger com senha"
                checked: dialog.c ? dialog.c.lock : false
                onToggled: dialog.c.lock = checked
                KeyNavigation.up: kidsSwitch
                KeyNavigation.down: pinField.visible ? pinField : saveButton
            }
            Text {
                visible: lockSwitch.visible
                leftPadding: 8
                text: "Pede senha para acessar e editar este perfil"
                color: Qt.rgba(1, 1, 1, 0.54)
                font.pixelSize: 12
            }

            Column {
                visible: dialog.c && (dialog.c.kids || dialog.c.lock)
                width: parent.width
                spacing: 6
                SectionLabel {
                    text: dialog.c && dialog.c.kids ? "PIN dos pais (4 dígitos)" : "Senha do perfil (4 dígitos)"
                }
                Text {
                    width: parent.width
                    wrapMode: Text.WordWrap
                    text: dialog.c && dialog.c.kids
                          ? "Será pedido para sair do modo infantil (trocar de perfil)."
                          : "Será pedido para acessar e para editar este perfil."
                    color: Qt.rgba(1, 1, 1, 0.54)
                    font.pixelSize: 12
                }
                TextField {
                    id: pinField
                    objectName: "profilePinField"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 200
                    horizontalAlignment: TextInput.AlignHCenter
                    echoMode: TextInput.Password
                    passwordCharacter: "\u2022"
                    maximumLength: 4
                    inputMethodHints: Qt.ImhDigitsOnly
                    placeholderText: dialog.c ? dialog.c.pinHint : ""
                    text: dialog.c ? dialog.c.pin : ""
                    onTextEdited: dialog.c.pin = text
                    KeyNavigation.up: lockSwitch.visible ? lockSwitch : kidsSwitch
                    KeyNavigation.down: saveButton
                }
            }
        }
    }

    property Item firstColor: null
    readonly property Item lastFormItem: pinField.visible ? pinField
                                       : lockSwitch.visible ? lockSwitch : kidsSwitch

    footer: DialogButtonBox {
        Button {
            id: deleteButton
            KeyNavigation.up: dialog.lastFormItem
            font.capitalization: Font.MixedCase
            objectName: "deleteButton"
            visible: dialog.c && dialog.c.isEdit
            enabled: dialog.c && !dialog.c.saving
            text: "Apagar"
            flat: true
            Material.foreground: "#FF5252"
            onClicked: dialog.c.remove()
            KeyNavigation.right: cancelButton
        }
        Button {
            id: cancelButton
            KeyNavigation.up: dialog.lastFormItem
            font.capitalization: Font.MixedCase
            text: "Cancelar"
            flat: true
            onClicked: dialog.close()
            KeyNavigation.left: deleteButton
            KeyNavigation.right: saveButton
        }
        Button {
            id: saveButton
            KeyNavigation.up: dialog.lastFormItem
            font.capitalization: Font.MixedCase
            objectName: "saveButton"
            text: dialog.c && dialog.c.isEdit ? "Guardar" : "Criar"
            highlighted: true
            enabled: dialog.c && dialog.c.canSave
            onClicked: dialog.c.save()
            KeyNavigation.left: cancelButton
        }
    }
}
