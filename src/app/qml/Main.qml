import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The root application: dark theme, the navigation stack and the snack bar.
Item {
    id: root

    Material.theme: Material.Dark
    Material.primary: theme.accent
    Material.accent: theme.accent
    Material.background: theme.background

    Rectangle {
        anchors.fill: parent
        color: theme.background
    }

    StackView {
        id: stack
        anchors.fill: parent
        initialItem: gateView
        focus: true
    }

    Component {
        id: gateView

        // The session gate: its content follows gate.screen without being pushed.
        Loader {
            sourceComponent: gate.screen === 0 ? loginPage
                           : gate.screen === 1 ? profilePage
                           : homePage
        }
    }

    // Placeholders until the screens of their own issues arrive.
    Component { id: loginPage; PlaceholderScreen { title: "Entrar" } }
    Component { id: profilePage; PlaceholderScreen { title: "Quem está assistindo?" } }
    Component { id: homePage; PlaceholderScreen { title: "PALOMIR" } }

    Connections {
        target: navigator
        function onPoppedTo(depth) { while (stack.depth > depth) stack.pop(null, StackView.Immediate) }
        function onReplaced(page, state) { stack.clear(); stack.push(gateView) }
    }

    Rectangle {
        id: snackBar
        visible: messenger.visible
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: Math.min(parent.width - 48, snackText.implicitWidth + 48)
        height: snackText.implicitHeight + 28
        radius: 8
        color: theme.surface

        Text {
            id: snackText
            anchors.centerIn: parent
            text: messenger.text
            color: "white"
            font.pixelSize: 15
        }
    }
}
