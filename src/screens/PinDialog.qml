import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// Asks a profile's PIN; only "Entrar" checks it, and a wrong one keeps the dialog open.
Dialog {
    id: dialog

    property var controller: null
    property int requestId: 0
    property bool answered: false
    // Where the focus goes back to when the dialog closes, so the remote keeps its place.
    property Item returnFocus: null

    property var answer
    // The answer goes out once the dialog has closed and the focus is back in place.
    function finish(value) {
        answered = true
        answer = value
        close()
    }

    title: controller ? controller.title : ""
    anchors.centerIn: parent
    width: 360
    modal: true
    focus: true
    Material.theme: Material.Dark
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.6) }
    onAboutToShow: {
        answered = false
        pinField.text = ""
    }
    onOpened: pinField.forceActiveFocus()
    onClosed: {
        if (returnFocus)
            returnFocus.forceActiveFocus()
        if (answered)
            dialogs.answer(requestId, answer)
        else
            dialogs.dismiss(requestId)
    }

    contentItem: Column {
        spacing: 8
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
            // Enter does not confirm here: only "Entrar" does.
            Keys.onReturnPressed: (event) => event.accepted = true
            Keys.onEnterPressed: (event) => event.accepted = true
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
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
        }
        Button {
            id: enterButton
            font.capitalization: Font.MixedCase
            objectName: "pinEnter"
            text: "Entrar"
            highlighted: true
            KeyNavigation.left: cancelButton
            KeyNavigation.up: pinField
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: if (dialog.controller && dialog.controller.submit(pinField.text)) dialog.finish(true)
        }
        onRejected: dialog.finish(false)
    }
}
