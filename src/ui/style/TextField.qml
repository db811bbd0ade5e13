import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl

// A filled, rounded field without an outline; its label floats to the top once there is text or
// the focus.
T.TextField {
    id: control

    readonly property bool floating: control.length > 0 || control.activeFocus
                                     || control.preeditText.length > 0

    implicitWidth: implicitBackgroundWidth + leftInset + rightInset
                   || Math.max(contentWidth, placeholder.implicitWidth) + leftPadding + rightPadding
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)

    leftPadding: 16
    rightPadding: 16
    topPadding: placeholderText.length > 0 ? 22 : 14
    bottomPadding: placeholderText.length > 0 ? 6 : 14

    color: enabled ? Material.foreground : Material.hintTextColor
    selectionColor: Material.accentColor
    selectedTextColor: Material.primaryHighlightedTextColor
    placeholderTextColor: Material.hintTextColor
    verticalAlignment: TextInput.AlignVCenter

    cursorDelegate: CursorDelegate {}

    PlaceholderText {
        id: placeholder
        x: control.leftPadding
        y: control.floating ? 6 : 0
        width: control.width - (control.leftPadding + control.rightPadding)
        height: control.floating ? implicitHeight : control.height
        text: control.placeholderText
        font.family: control.font.family
        font.pixelSize: control.floating ? 12 : control.font.pixelSize
        color: control.floating && control.activeFocus ? control.Material.accentColor
                                                       : control.placeholderTextColor
        horizontalAlignment: control.horizontalAlignment
        verticalAlignment: control.floating ? Text.AlignTop : Text.AlignVCenter
        elide: Text.ElideRight
        renderType: control.renderType
    }

    background: Rectangle {
        implicitWidth: 120
        implicitHeight: 56
        radius: theme.fieldRadius
        color: theme.fieldFill
        // The focus shows on the field itself, not only in its label.
        border.width: control.activeFocus ? 2 : 0
        border.color: theme.focusRing
    }
}
