import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palomir.Screens
import Palomir.Widgets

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

    // The page of each route name; every page receives its state object as `controller`.
    function pageFor(page) {
        return page === "Gate" ? gateView
             : page === "Player" ? playerPage
             : page === "Profiles" ? profilePage
             : homePage
    }

    Component {
        id: gateView

        // The session gate: its content follows gate.screen without being pushed.
        FocusScope {
            id: gateHost
            property Item current: null

            function show() {
                if (current)
                    current.destroy()
                const page = gate.screen === 0 ? loginPage : gate.screen === 1 ? profilePage : homePage
                current = page.createObject(gateHost, {controller: gate.state})
                current.anchors.fill = gateHost
                current.forceActiveFocus()
            }
            Component.onCompleted: show()
            Connections {
                target: gate
                function onScreenChanged() { gateHost.show() }
            }
        }
    }

    Component { id: loginPage; LoginScreen {} }
    Component { id: profilePage; ProfileScreen {} }
    Component { id: playerPage; PlayerScreen {} }
    // Placeholder until the home screen's own issue arrives.
    Component { id: homePage; PlaceholderScreen { title: "PALOMIR" } }

    Connections {
        target: navigator
        function onPushed(page, state) {
            stack.push(root.pageFor(page), {controller: state})
            stack.currentItem.forceActiveFocus()
        }
        function onPoppedTo(depth) { while (stack.depth > depth) stack.pop(null, StackView.Immediate) }
        function onReplaced(page, state) { stack.replace(null, root.pageFor(page), {}, StackView.Immediate) }
    }

    // Confirmation dialogs asked for from C++ (dialogs.open("confirm", {title, text, confirm, cancel})).
    AwaitedDialog {
        id: confirmDialog
        width: Math.min(root.width - 96, 460)
        Material.background: theme.surface
        standardButtons: Dialog.NoButton

        contentItem: Label {
            id: confirmText
            wrapMode: Text.WordWrap
            font.pixelSize: 15
        }

        footer: DialogButtonBox {
            // Remote-friendly: arrows move between the buttons, Enter activates.
            Button {
                id: cancelButton
                font.capitalization: Font.MixedCase
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                KeyNavigation.right: acceptButton
            }
            Button {
                id: acceptButton
                font.capitalization: Font.MixedCase
                highlighted: true
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
                KeyNavigation.left: cancelButton
            }
            onAccepted: confirmDialog.finish(true)
            onRejected: confirmDialog.close()
        }
    }

    PinDialog { id: pinDialog }
    ProfileDialog { id: profileDialog }

    Connections {
        target: dialogs
        function onRequested(id, kind, args) {
            const previous = root.Window.activeFocusItem
            if (kind === "pin" || kind === "profile") {
                const dialog = kind === "pin" ? pinDialog : profileDialog
                dialog.controller = args.state
                dialog.show(id, previous)
                return
            }
            if (kind !== "confirm")
                return
            confirmDialog.title = args.title || ""
            confirmText.text = args.text || ""
            acceptButton.text = args.confirm || "OK"
            cancelButton.text = args.cancel || "Cancelar"
            confirmDialog.show(id, previous)
            acceptButton.forceActiveFocus()
        }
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
