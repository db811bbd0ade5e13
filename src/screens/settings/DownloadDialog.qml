import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palomir.Widgets

// The installer download: its progress and no buttons; only the download closes it.
AwaitedDialog {
    id: dialog

    property var controller: null

    objectName: "downloadDialog"
    title: controller ? controller.title : ""
    width: 400
    closePolicy: Popup.NoAutoClose
    // The download may have ended before the dialog finished opening.
    onOpened: if (controller && !controller.open) close()

    Connections {
        target: dialog.controller
        function onOpenChanged() {
            if (!dialog.controller.open)
                dialog.close()
        }
    }

    contentItem: Column {
        spacing: 12
        ProgressBar {
            objectName: "downloadBar"
            width: parent.width
            Material.accent: theme.accent
            // Moving while nothing is counted: before the first bytes, and while installing.
            indeterminate: !dialog.controller || dialog.controller.progress <= 0
                           || dialog.controller.installing
            value: dialog.controller ? dialog.controller.progress : 0
        }
        Label {
            objectName: "downloadPercent"
            text: dialog.controller ? dialog.controller.progressText : ""
            font.pixelSize: 15
        }
        Label {
            objectName: "downloadHint"
            text: "Ao terminar, confirme a instalação."
            opacity: 0.6
            font.pixelSize: 13
        }
    }
}
