import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palomir.Widgets

// Offers a new release; a mandatory one cannot be put off or clicked away.
AwaitedDialog {
    id: dialog

    property bool mandatory: false
    property alias text: body.text

    width: Math.min(parent.width - 96, 460)
    closePolicy: mandatory ? Popup.NoAutoClose : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)
    onOpened: updateButton.forceActiveFocus()

    contentItem: Label {
        id: body
        wrapMode: Text.WordWrap
        font.pixelSize: 15
    }

    footer: DialogButtonBox {
        Button {
            id: laterButton
            objectName: "updateLater"
            visible: !dialog.mandatory
            text: "Depois"
            flat: true
            font.capitalization: Font.MixedCase
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            KeyNavigation.right: updateButton
        }
        Button {
            id: updateButton
            objectName: "updateNow"
            text: "Atualizar"
            highlighted: true
            font.capitalization: Font.MixedCase
            KeyNavigation.left: laterButton.visible ? laterButton : null
            onClicked: dialog.finish(true)
        }
        onRejected: dialog.close()
    }
}
