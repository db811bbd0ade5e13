import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palomir.Widgets

// Which part of a series is asked for: the whole series, one season, or some of its episodes.
AwaitedDialog {
    id: dialog

    property var controller: null
    readonly property var c: controller
    readonly property bool oneSeason: c !== null && c.scope === "temporada"

    objectName: "seriesDialog"
    title: c ? c.title : ""
    width: Math.min(parent.width - 96, 480)
    // A keyboard reason, so the first choice shows its focus mark at once.
    onOpened: wholeChoice.forceActiveFocus(Qt.TabFocusReason)

    contentItem: Flickable {
        id: flick
        implicitHeight: Math.min(column.implicitHeight, 360)
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        // Keeps the control that takes the focus in view.
        function reveal(item) {
            const y = item.mapToItem(column, 0, 0).y
            if (y < contentY)
                contentY = y
            else if (y + item.height > contentY + height)
                contentY = y + item.height - height
        }

        Column {
            id: column
            width: flick.width
            spacing: 4

            Text {
                objectName: "seriesSummary"
                width: parent.width
                visible: text.length > 0
                text: dialog.c ? dialog.c.summary : ""
                color: Qt.rgba(1, 1, 1, 0.6)
                font.pixelSize: 14
                bottomPadding: 8
            }
            RadioButton {
                id: wholeChoice
                objectName: "wholeChoice"
                text: "Série completa"
                checked: !dialog.oneSeason
                Material.accent: theme.accent
                onClicked: dialog.c.scope = "completa"
                onActiveFocusChanged: if (activeFocus) flick.reveal(this)
                KeyNavigation.down: seasonChoice
            }
            RadioButton {
                id: seasonChoice
                objectName: "seasonChoice"
                text: "Temporada específica"
                checked: dialog.oneSeason
                Material.accent: theme.accent
                onClicked: dialog.c.scope = "temporada"
                onActiveFocusChanged: if (activeFocus) flick.reveal(this)
                KeyNavigation.up: wholeChoice
                KeyNavigation.down: !dialog.oneSeason ? confirmButton
                                  : seasonList.visible ? seasonList : seasonField
            }
            ComboBox {
                id: seasonList
                objectName: "seasonList"
                width: parent.width
                visible: dialog.oneSeason && dialog.c.hasSeasonList
                model: dialog.c ? dialog.c.seasonLabels : []
                currentIndex: dialog.c ? dialog.c.seasonIndex : -1
                Material.accent: theme.accent
                onActivated: (index) => dialog.c.seasonIndex = index
                onActiveFocusChanged: if (activeFocus) flick.reveal(this)
                // Arrows move between the controls and Enter opens the list of seasons (on its
                // release: the box would close the list again on that release); while the list is
                // open, the box's own keys choose.
                Keys.priority: Keys.BeforeItem
                Keys.onUpPressed: (event) => {
                    if (popup.opened)
                        event.accepted = false
                    else
                        seasonChoice.forceActiveFocus()
                }
                Keys.onDownPressed: (event) => {
                    if (popup.opened)
                        event.accepted = false
                    else
                        allEpisodes.forceActiveFocus()
                }
                Keys.onPressed: (event) => {
                    if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                        event.accepted = !popup.visible
                }
                Keys.onReleased: (event) => {
                    if (popup.visible || (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter))
                        return
                    event.accepted = true
                    popup.open()
                }
            }
            TvField {
                id: seasonField
                objectName: "seasonField"
                width: parent.width
                visible: dialog.oneSeason && !dialog.c.hasSeasonList
                label: "Nº da temporada"
                iconName: "tv"
                inputHints: Qt.ImhDigitsOnly
                text: dialog.c ? dialog.c.seasonText : ""
                onEdited: (text) => dialog.c.seasonText = text
                onActiveFocusChanged: if (activeFocus) flick.reveal(this)
                KeyNavigation.up: seasonChoice
                KeyNavigation.down: allEpisodes
            }
            CheckBox {
                id: allEpisodes
                objectName: "allEpisodes"
                visible: dialog.oneSeason
                text: "Todos os episódios da temporada"
                checked: dialog.c ? dialog.c.allEpisodes : true
                Material.accent: theme.accent
                onToggled: dialog.c.allEpisodes = checked
                onActiveFocusChanged: if (activeFocus) flick.reveal(this)
                KeyNavigation.up: seasonList.visible ? seasonList : seasonField
                KeyNavigation.down: episodesField.visible ? episodesField : confirmButton
            }
            TvField {
                id: episodesField
                objectName: "episodesField"
                width: parent.width
                visible: dialog.oneSeason && !dialog.c.allEpisodes
                label: "Episódios (ex.: 1,2,5)"
                iconName: "edit"
                text: dialog.c ? dialog.c.episodes : ""
                onEdited: (text) => dialog.c.episodes = text
                onActiveFocusChanged: if (activeFocus) flick.reveal(this)
                KeyNavigation.up: allEpisodes
                KeyNavigation.down: confirmButton
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            id: cancelButton
            objectName: "seriesCancel"
            text: "Cancelar"
            flat: true
            font.capitalization: Font.MixedCase
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            KeyNavigation.right: confirmButton
            KeyNavigation.up: confirmButton.KeyNavigation.up
        }
        Button {
            id: confirmButton
            objectName: "seriesConfirm"
            text: "Confirmar"
            highlighted: true
            enabled: dialog.c ? dialog.c.canConfirm : false
            font.capitalization: Font.MixedCase
            Material.accent: theme.accent
            KeyNavigation.left: cancelButton
            KeyNavigation.up: !dialog.oneSeason ? seasonChoice
                            : episodesField.visible ? episodesField : allEpisodes
            onClicked: dialog.finish(true)
        }
        onRejected: dialog.close()
    }
}
