import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl

// Material's tool button (back arrows, bar actions) with a ring while it has the focus, whatever
// gave it: Material shows only a faint ripple, and only for some keys.
T.ToolButton {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    padding: 6
    spacing: 6

    icon.width: 24
    icon.height: 24
    icon.color: !enabled ? Material.hintTextColor : checked || highlighted ? Material.accent
                                                                           : Material.foreground

    contentItem: IconLabel {
        spacing: control.spacing
        mirrored: control.mirrored
        display: control.display
        icon: control.icon
        text: control.text
        font: control.font
        color: control.icon.color
    }

    background: Item {
        implicitWidth: control.Material.touchTarget
        implicitHeight: control.Material.touchTarget

        // An icon alone gets a round ring, a label a rounded one.
        readonly property bool round: control.contentItem.width <= control.contentItem.height

        Ripple {
            anchors.centerIn: parent
            width: parent.round ? parent.height * 0.8 : parent.width
            height: parent.round ? width : parent.height
            clip: !parent.round
            pressed: control.pressed
            anchor: control
            active: control.enabled && (control.down || control.hovered)
            color: control.Material.rippleColor
        }
        Rectangle {
            anchors.centerIn: parent
            visible: control.activeFocus
            width: parent.round ? parent.height * 0.8 : parent.width - 4
            height: parent.round ? width : parent.height - 8
            radius: parent.round ? width / 2 : theme.buttonRadius
            color: "transparent"
            border.width: 2
            border.color: theme.focusRing
        }
    }
}
