import QtQuick
import Palomir.Widgets
import QtQuick.Controls
import QtQuick.Controls.Material
import Qt5Compat.GraphicalEffects

// The large primary button: a red fill grows from the centre while it is highlighted.
FocusScope {
    id: root

    property string label
    property var action: null
    property bool loading: false
    property string iconName: "arrow_forward"
    property bool highlighted: false

    function _set(value) {
        if (value !== highlighted)
            highlighted = value
    }

    implicitWidth: 240
    implicitHeight: 52
    onActiveFocusChanged: _set(activeFocus)

    // The focus stop: a click, Space, and through the window's filter Enter and Select, run the
    // action when there is one.
    AbstractButton {
        anchors.fill: parent
        focus: true
        hoverEnabled: true
        onHoveredChanged: root._set(hovered)
        onClicked: if (root.action) root.action()
        HoverHandler { cursorShape: Qt.PointingHandCursor }
    }

    RectangularGlow {
        anchors.fill: pill
        anchors.topMargin: 8
        anchors.bottomMargin: -8
        visible: root.highlighted
        glowRadius: 20
        cornerRadius: 30 + glowRadius
        color: theme.tint(0.5)
    }
    Rectangle {
        id: pill
        anchors.fill: parent
        radius: 30
        color: Qt.rgba(1, 1, 1, 0.04)
        layer.enabled: true
        layer.smooth: true
        layer.effect: OpacityMask {
            maskSource: Rectangle {
                width: pill.width
                height: pill.height
                radius: 30
            }
        }

        Rectangle {
            id: disc
            width: 36
            height: 36
            radius: 18
            anchors.centerIn: parent
            color: theme.accent
            scale: root.highlighted ? 12 : 0
            Behavior on scale { NumberAnimation { duration: 450; easing.type: Easing.OutCubic } }
        }
        BusyIndicator {
            objectName: "spinner"
            anchors.centerIn: parent
            width: 22
            height: 22
            running: root.loading
            visible: root.loading
            Material.accent: "white"
        }
        Row {
            id: plain
            objectName: "plainLabel"
            anchors.centerIn: parent
            visible: !root.loading
            opacity: root.highlighted ? 0 : 1
            transform: Translate { x: root.highlighted ? plain.width * 0.35 : 0
                Behavior on x { NumberAnimation { duration: 300; easing.type: Easing.OutQuad } } }
            Behavior on opacity { NumberAnimation { duration: 250 } }
            Text {
                text: root.label
                color: "white"
                font.pixelSize: 16
                font.weight: 700
                font.letterSpacing: 0.5
            }
        }
        Row {
            id: withIcon
            objectName: "iconLabel"
            anchors.centerIn: parent
            spacing: 8
            visible: !root.loading
            opacity: root.highlighted ? 1 : 0
            transform: Translate { x: root.highlighted ? 0 : withIcon.width * 0.35
                Behavior on x { NumberAnimation { duration: 300; easing.type: Easing.OutQuad } } }
            Behavior on opacity { NumberAnimation { duration: 250 } }
            Text {
                text: root.label
                color: "white"
                font.pixelSize: 16
                font.weight: 700
                font.letterSpacing: 0.5
                anchors.verticalCenter: parent.verticalCenter
            }
            Icon {
                name: root.iconName
                size: 20
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
    Rectangle {
        anchors.fill: parent
        radius: 30
        color: "transparent"
        border.width: 1
        border.color: root.highlighted ? theme.accent : Qt.rgba(1, 1, 1, 0.24)
    }
}
