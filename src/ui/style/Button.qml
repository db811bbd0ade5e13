import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl

// Material's button with the theme's corner radius; a filled button draws white text and icons.
T.Button {
    id: control

    readonly property bool filled: !flat && enabled
    readonly property color textColor: !enabled ? Material.hintTextColor
        : filled ? "white" : highlighted ? Material.accentColor : Material.foreground

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    topInset: 6
    bottomInset: 6
    padding: 12
    horizontalPadding: padding - 4
    spacing: 6

    icon.width: 24
    icon.height: 24
    icon.color: textColor

    Material.elevation: flat ? 0 : control.down ? 8 : 2
    Material.background: flat ? "transparent" : undefined

    contentItem: IconLabel {
        spacing: control.spacing
        mirrored: control.mirrored
        display: control.display
        icon: control.icon
        text: control.text
        font: control.font
        color: control.textColor
    }

    background: Rectangle {
        implicitWidth: 64
        implicitHeight: control.Material.buttonHeight
        radius: theme.buttonRadius
        // A remote has no pointer: whatever focus a button has shows, not only a key's.
        border.width: control.activeFocus ? 2 : 0
        border.color: theme.focusRing
        color: !control.enabled ? control.Material.buttonDisabledColor
            : control.highlighted ? control.Material.highlightedButtonColor
            : control.Material.buttonColor

        layer.enabled: control.enabled && control.Material.buttonColor.a > 0
        layer.effect: ElevationEffect {
            elevation: control.Material.elevation
        }

        Ripple {
            clipRadius: theme.buttonRadius
            width: parent.width
            height: parent.height
            pressed: control.pressed
            anchor: control
            active: enabled && (control.down || control.visualFocus || control.hovered)
            color: control.flat && control.highlighted ? control.Material.highlightedRippleColor
                                                       : control.Material.rippleColor
        }
    }
}
