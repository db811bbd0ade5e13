import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palomir.Widgets

// Asks a PIN (a profile's own, or the parents'); the confirm button or Enter in the field checks
// it, and a wrong one keeps the dialog open.
AwaitedDialog {
    id: dialog

    property var controller: null

    function confirm() {
        if (dialog.controller && dialog.controller.submit(pinField.text))
            dialog.finish(true)
    }
    function fieldEnter(event) {
        event.accepted = true
        dialog.confirm()
    }

    title: controller ? controller.title : ""
    width: 360
    onAboutToShow: pinField.text = ""
    onOpened: pinField.forceActiveFocus()

    contentItem: Column {
        spacing: 8
        Text {
            width: parent.width
            visible: text.length > 0
            text: dialog.controller ? dialog.controller.message : ""
            color: "white"
            font.pixelSize: 15
            wrapMode: Text.WordWrap
        }
        TextField {
            id: pinField
            objectName: "pinField"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 160
            horizontalAlignment: TextInput.AlignHCenter
            echoMode: TextInput.Password
            passwordCharacter: "\u2022"
            maximumLength: 4
            inputMethodHints: Qt.ImhDigitsOnly
            font.pixelSize: 22
            Keys.onReturnPressed: (event) => dialog.fieldEnter(event)
            Keys.onEnterPressed: (event) => dialog.fieldEnter(event)
            KeyNavigation.down: enterButton
        }
        Text {
            objectName: "pinError"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: text.length > 0
            text: dialog.controller ? dialog.controller.error : ""
            color: "#FF8A80"
            font.pixelSize: 14
        }
    }

    footer: DialogButtonBox {
        Button {
            id: cancelButton
            font.capitalization: Font.MixedCase
            text: "Cancelar"
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            KeyNavigation.right: enterButton
            KeyNavigation.up: pinField
        }
        Button {
            id: enterButton
            font.capitalization: Font.MixedCase
            objectName: "pinEnter"
            text: dialog.controller ? dialog.controller.confirmLabel : ""
            highlighted: true
            KeyNavigation.left: cancelButton
            KeyNavigation.up: pinField
            onClicked: dialog.confirm()
        }
        onRejected: dialog.finish(false)
    }
}
