import QtQuick
import QtQuick.Controls
import Palomir.Widgets
import Qt5Compat.GraphicalEffects

// A tile that grows and glows red while it holds the focus or the mouse.
FocusScope {
    id: root

    default property alias content: clipped.data
    property var action
    property real focusedScale: 1.05
    property real radius: 12
    property bool highlighted: false

    // Focus and hover write the same flag: the latest notification wins.
    function _set(value) {
        if (value !== highlighted)
            highlighted = value
    }

    onActiveFocusChanged: _set(activeFocus)

    scale: highlighted ? focusedScale : 1.0
    Behavior on scale { NumberAnimation { duration: 170; easing.type: Easing.OutQuad } }

    // The focus stop: a click, Space, and through the window's filter Enter and Select, run the
    // action. Under the content, so controls inside the tile get their own clicks.
    AbstractButton {
        id: button
        anchors.fill: parent
        focus: true
        hoverEnabled: true
        onHoveredChanged: root._set(hovered)
        onClicked: if (root.action) root.action()
        HoverHandler { cursorShape: Qt.PointingHandCursor }
    }

    RectangularGlow {
        anchors.fill: frame
        glowRadius: root.highlighted ? 18 : 8
        spread: root.highlighted ? 0.06 : 0
        cornerRadius: root.radius + glowRadius
        color: root.highlighted ? theme.tint(0.55) : Qt.rgba(0, 0, 0, 0.45)
        Behavior on glowRadius { NumberAnimation { duration: 170 } }
        Behavior on color { ColorAnimation { duration: 170 } }
    }
    Item {
        id: frame
        anchors.fill: parent
        Item {
            id: clipped
            anchors.fill: parent
            layer.enabled: true
            layer.effect: OpacityMask {
                maskSource: Rectangle {
                    width: clipped.width
                    height: clipped.height
                    radius: root.radius
                }
            }
        }
        Rectangle {
            anchors.fill: parent
            radius: root.radius
            color: "transparent"
            border.width: 2
            border.color: root.highlighted ? theme.accent : "transparent"
            Behavior on border.color { ColorAnimation { duration: 170 } }
        }
    }
}
