import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palomir.Widgets

// The frame of the category, channel and +18 lists: the bar with the way back, the list, and
// the failure text with its retry in place of the list.
FocusScope {
    id: root

    required property var controller
    readonly property var list: controller.list
    default property alias body: bodyHost.data
    readonly property alias backButton: backButton
    // A "Guia" button in the bar, opening the guide over the list (controller.openGuide()).
    property bool hasGuide: false

    Keys.onEscapePressed: controller.back()
    Keys.onBackPressed: controller.back()
    Keys.onUpPressed: backButton.forceActiveFocus()

    Rectangle {
        id: topBar
        width: parent.width
        height: 56
        color: "#0E0E0E"
        z: 1
        ToolButton {
            id: backButton
            objectName: "backButton"
            anchors.verticalCenter: parent.verticalCenter
            x: 8
            contentItem: Icon { name: "arrow_back"; size: 24 }
            onClicked: root.controller.back()
            Keys.onDownPressed: bodyHost.forceActiveFocus()
            Keys.onRightPressed: if (root.hasGuide) guideButton.forceActiveFocus()
        }
        Button {
            id: guideButton
            objectName: "guideButton"
            visible: root.hasGuide
            anchors.verticalCenter: parent.verticalCenter
            anchors.right: parent.right
            anchors.rightMargin: 16
            text: "Guia"
            flat: !activeFocus
            highlighted: activeFocus
            font.capitalization: Font.MixedCase
            Material.accent: theme.accent
            focusPolicy: Qt.StrongFocus
            onClicked: root.controller.openGuide()
            Keys.onLeftPressed: backButton.forceActiveFocus()
            Keys.onDownPressed: bodyHost.forceActiveFocus()
            FocusRing { targetRadius: 6 }
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            x: 64
            width: parent.width - 80 - (root.hasGuide ? guideButton.width + 16 : 0)
            text: root.controller.title
            color: "white"
            font.pixelSize: 20
            font.weight: 600
            elide: Text.ElideRight
        }
    }

    FocusScope {
        id: bodyHost
        anchors.fill: parent
        anchors.topMargin: topBar.height
        visible: root.controller.message.length === 0
        focus: true
    }

    Column {
        anchors.centerIn: parent
        width: parent.width - 64
        spacing: 16
        visible: !bodyHost.visible

        Text {
            width: parent.width
            text: root.controller.message
            color: "#BDBDBD"
            font.pixelSize: 16
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }
        Button {
            id: retryButton
            objectName: "retryButton"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: root.list.failed
            text: "Tentar de novo"
            highlighted: true
            font.capitalization: Font.MixedCase
            Material.accent: theme.accent
            onClicked: root.list.retry()
            onVisibleChanged: if (visible) forceActiveFocus()
            Keys.onUpPressed: backButton.forceActiveFocus()
        }
    }
}
