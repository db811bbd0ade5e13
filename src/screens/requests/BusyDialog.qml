import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palomir.Widgets

// A spinner over everything while a request is sent; only the request closes it.
AwaitedDialog {
    id: dialog

    property var controller: null

    objectName: "busyDialog"
    closePolicy: Popup.NoAutoClose
    // Opens and closes at once: one request's spinner is gone before the next one's can open.
    enter: Transition {}
    exit: Transition {}
    padding: 28
    // The request may have ended before the dialog finished opening.
    onOpened: if (!controller || !controller.open) close()

    Connections {
        target: dialog.controller
        function onOpenChanged() {
            if (!dialog.controller.open)
                dialog.close()
        }
    }

    contentItem: BusyIndicator {
        objectName: "busySpinner"
        implicitWidth: 56
        implicitHeight: 56
        running: dialog.visible
        Material.accent: theme.accent
    }
}
