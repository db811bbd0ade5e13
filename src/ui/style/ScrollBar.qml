import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.Material

// A thin red thumb over a faint track, shown while scrolling and draggable.
T.ScrollBar {
    id: control

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    padding: 2
    visible: control.policy !== T.ScrollBar.AlwaysOff
    minimumSize: orientation === Qt.Horizontal ? height / width : width / height

    contentItem: Rectangle {
        implicitWidth: theme.scrollThickness
        implicitHeight: theme.scrollThickness
        radius: Math.min(theme.scrollRadius, theme.scrollThickness / 2)
        color: theme.scrollThumb
        opacity: 0.0
    }

    background: Rectangle {
        implicitWidth: theme.scrollThickness + 4
        implicitHeight: theme.scrollThickness + 4
        radius: Math.min(theme.scrollRadius, implicitWidth / 2)
        color: theme.scrollTrack
        opacity: 0.0
    }

    states: State {
        name: "active"
        when: control.policy === T.ScrollBar.AlwaysOn || (control.active && control.size < 1.0)
    }

    transitions: [
        Transition {
            to: "active"
            NumberAnimation { targets: [control.contentItem, control.background]; property: "opacity"; to: 1.0 }
        },
        Transition {
            from: "active"
            SequentialAnimation {
                PropertyAction { targets: [control.contentItem, control.background]; property: "opacity"; value: 1.0 }
                PauseAnimation { duration: 2450 }
                NumberAnimation { targets: [control.contentItem, control.background]; property: "opacity"; to: 0.0 }
            }
        }
    ]
}
