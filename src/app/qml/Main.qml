import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palomir.Screens
import Palomir.Ui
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
        objectName: "stack"
        anchors.fill: parent
        focus: true
        // Made once: a binding would make a page again each time the gate's state changes.
        Component.onCompleted: push(root.createPage(Route.Gate, gate.state), StackView.Immediate)
    }

    // The pages are made here rather than by the stack, so that a closed page can be destroyed
    // before the navigator releases the state it reads: the stack may keep a popped page alive
    // while a transition runs, and its bindings would then read a deleted state.
    function createPage(page, state) {
        return pageFor(page).createObject(stack, {controller: state})
    }
    function pagesAbove(depth) {
        const closed = []
        for (let i = depth; i < stack.depth; ++i)
            closed.push(stack.get(i))
        return closed
    }

    // The view of each route; every page receives its state object as `controller`.
    function pageFor(page) {
        switch (page) {
        case Route.Gate: return gateView
        case Route.Home: return homePage
        case Route.Detail: return detailPage
        case Route.Category: return categoryPage
        case Route.ChannelList: return channelListPage
        case Route.AdultList: return adultListPage
        case Route.Player: return playerPage
        case Route.Profiles: return profilePage
        case Route.Connect: return connectPage
        case Route.Requests: return requestsPage
        case Route.MyRequests: return myRequestsPage
        case Route.Settings: return settingsPage
        case Route.Guide: return guidePage
        }
        console.warn("no view for route", page)
        return null
    }

    Component {
        id: gateView

        // The session gate's page: the screen the gate chose, driven by the state the gate made
        // for it. Another screen of the gate comes as a new page.
        FocusScope {
            id: gateHost
            property var controller

            Component.onCompleted: {
                // Between the end of a session and the gate's next screen there is nothing to show.
                if (!controller)
                    return
                const page = gate.screen === GateScreen.Login ? loginPage
                           : gate.screen === GateScreen.ProfileSelection ? profilePage : homePage
                const shown = page.createObject(gateHost, {controller: gateHost.controller})
                shown.anchors.fill = gateHost
                shown.forceActiveFocus()
            }
        }
    }

    Component { id: loginPage; LoginScreen {} }
    Component { id: profilePage; ProfileScreen {} }
    Component { id: playerPage; PlayerScreen {} }
    Component { id: connectPage; ConnectScreen {} }
    Component { id: detailPage; DetailScreen {} }
    Component { id: categoryPage; CategoryScreen {} }
    Component { id: channelListPage; ChannelListScreen {} }
    Component { id: adultListPage; AdultListScreen {} }
    Component { id: homePage; HomeScreen {} }
    Component { id: requestsPage; RequestsScreen {} }
    Component { id: myRequestsPage; MyRequestsScreen {} }
    Component { id: settingsPage; SettingsScreen {} }
    Component { id: guidePage; GuideScreen {} }

    Connections {
        target: navigator
        function onPushed(page, state) {
            stack.push(root.createPage(page, state))
            stack.currentItem.forceActiveFocus()
        }
        // The page below gets the focus back on the control that held it.
        function onPoppedTo(depth) {
            // pop(null) would take everything down to the first page: name the page that stays.
            const closed = root.pagesAbove(depth)
            if (stack.depth > depth)
                stack.pop(stack.get(depth - 1), StackView.Immediate)
            closed.forEach(page => page.destroy())
            stack.currentItem.forceActiveFocus()
        }
        function onReplaced(page, state) {
            const closed = root.pagesAbove(0)
            stack.replace(null, root.createPage(page, state), StackView.Immediate)
            closed.forEach(page => page.destroy())
            stack.currentItem.forceActiveFocus()
        }
    }

    // Confirmation dialogs asked for from C++ (Dialogs::confirm).
    AwaitedDialog {
        id: confirmDialog
        objectName: "confirmDialog"
        width: Math.min(root.width - 96, 460)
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
                objectName: "confirmCancel"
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
    DownloadDialog { id: downloadDialog }
    SeriesDialog { id: seriesDialog }
    BusyDialog { id: busyDialog }
    UserMenuSheet { id: menuSheet }
    UpdateDialog { id: updateDialog; objectName: "updateDialog" }

    Connections {
        target: dialogs
        function onRequested(id, kind, args) {
            const previous = root.Window.activeFocusItem
            if (kind === DialogKind.Pin || kind === DialogKind.Profile) {
                const dialog = kind === DialogKind.Pin ? pinDialog : profileDialog
                dialog.controller = args.state
                dialog.show(id, previous)
                return
            }
            if (kind === DialogKind.Menu) {
                menuSheet.name = args.name
                menuSheet.heading = args.title
                menuSheet.colorText = args.color
                menuSheet.avatar = args.avatar
                menuSheet.show(id, previous)
                return
            }
            if (kind === DialogKind.Update) {
                updateDialog.title = args.title
                updateDialog.text = args.text
                updateDialog.mandatory = args.mandatory
                updateDialog.show(id, previous)
                return
            }
            if (kind === DialogKind.Series || kind === DialogKind.Busy) {
                const dialog = kind === DialogKind.Series ? seriesDialog : busyDialog
                dialog.controller = args.state
                dialog.show(id, previous)
                return
            }
            if (kind === DialogKind.Download) {
                downloadDialog.controller = args.state
                downloadDialog.show(id, previous)
                return
            }
            if (kind !== DialogKind.Confirm)
                return
            confirmDialog.title = args.title || ""
            confirmText.text = args.text || ""
            acceptButton.text = args.confirm || "OK"
            cancelButton.text = args.cancel || "Cancelar"
            confirmDialog.show(id, previous)
            // Every confirmation here is of something destructive: it is never the default.
            cancelButton.forceActiveFocus()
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
        color: messenger.tint.a > 0 ? messenger.tint : theme.surface

        Text {
            id: snackText
            anchors.centerIn: parent
            text: messenger.text
            color: "white"
            font.pixelSize: 15
        }
    }
}
