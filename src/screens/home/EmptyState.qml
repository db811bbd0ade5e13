import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palomir.Widgets

// What the home screen shows without a ready list: none linked, its import running, or failed.
FocusScope {
    id: root

    required property var controller
    property Item upTarget
    readonly property string listState: controller.listImport.state

    function focusAction() {
        if (linkButton.visible)
            linkButton.forceActiveFocus()
        else if (upTarget)
            upTarget.forceActiveFocus()
    }

    Column {
        anchors.centerIn: parent
        width: Math.min(parent.width - 64, 520)
        spacing: 16

        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            source: "../assets/logo.png"
            width: 88
            height: 88
            sourceSize.width: 176
        }
        Text {
            objectName: "emptyHeading"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: root.listState === "importando" ? "Importando a sua lista..."
                : root.listState === "erro" ? "Não foi possível importar a sua lista"
                : "Nenhuma lista ligada"
            color: "white"
            font.pixelSize: 24
            font.weight: 700
        }
        Text {
            objectName: "emptyText"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: root.listState === "importando"
                  ? (root.controller.listImport.importedTitles > 0
                     ? root.controller.listImport.importedTitles.toLocaleString(Qt.locale("pt_BR"), "f", 0)
                       + " títulos recebidos até agora. O catálogo aparece aqui assim que estiver pronto."
                     : "Recebendo os títulos do seu provedor. O catálogo aparece aqui assim que estiver pronto.")
                  : root.listState === "erro"
                  ? (root.controller.listImport.error || "O provedor não respondeu.") + " Ligue a lista de novo."
                  : "Ligue o seu código M3U para carregar o catálogo."
            color: Qt.rgba(1, 1, 1, 0.75)
            font.pixelSize: 16
        }
        ProgressBar {
            visible: root.listState === "importando"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(parent.width, 320)
            indeterminate: true
            Material.accent: theme.accent
        }
        Button {
            id: linkButton
            objectName: "linkButton"
            visible: root.listState !== "importando"
            anchors.horizontalCenter: parent.horizontalCenter
            highlighted: true
            font.capitalization: Font.MixedCase
            font.pixelSize: 16
            icon.source: ""
            text: "Ligar lista M3U"
            leftPadding: 48
            rightPadding: 24
            onClicked: root.controller.linkList()
            Keys.onUpPressed: if (root.upTarget) root.upTarget.forceActiveFocus()
            Icon {
                anchors.left: parent.left
                anchors.leftMargin: 18
                anchors.verticalCenter: parent.verticalCenter
                name: "link"
                size: 22
            }
        }
    }
}
