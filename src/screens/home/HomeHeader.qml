import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palomir.Widgets
import Palomir.Screens

// Top of the home page: the search field, then the filter chips or, while searching, the results.
Column {
    id: root

    required property var controller
    property Item avatarTarget
    readonly property bool searchMode: controller.search.query !== ""

    signal downFromChips()
    // A chip was pressed: its rows load, and the focus belongs on the chips afterwards.
    signal chipChosen()
    signal ensure(Item item)

    function focusChips() {
        if (root.searchMode)
            return focusSearch()
        chips.currentIndex = Math.max(0, chips.currentIndex)
        chips.forceActiveFocus()
    }
    function focusSearch() { searchField.forceActiveFocus() }

    // Back or Escape in the search field or its results ends the search and returns to the chips
    // and rows; outside a search the key goes on.
    Keys.onEscapePressed: (event) => root.leaveSearch(event)
    Keys.onBackPressed: (event) => root.leaveSearch(event)
    function leaveSearch(event) {
        if (!root.searchMode && root.controller.search.text === "") {
            event.accepted = false
            return
        }
        root.controller.search.clear()
        root.focusChips()
    }

    topPadding: 12
    spacing: 12

    // Search field: icon at the start, the clear cross only while a query is applied.
    TextField {
        id: searchField
        objectName: "searchField"
        x: 16
        width: parent.width - 32
        placeholderText: "Buscar filmes, séries, canais..."
        text: root.controller.search.text
        onTextEdited: root.controller.search.text = text
        leftPadding: 44
        rightPadding: clearButton.visible ? 44 : 16
        inputMethodHints: Qt.ImhNoPredictiveText
        EnterKey.type: Qt.EnterKeySearch
        Keys.onDownPressed: root.searchMode ? results.focusFirst() : root.focusChips()
        // At the end of the text, Right reaches the clear button.
        Keys.onRightPressed: (event) => {
            if (clearButton.visible && cursorPosition === length)
                clearButton.forceActiveFocus()
            else
                event.accepted = false
        }
        Keys.onUpPressed: if (root.avatarTarget) root.avatarTarget.forceActiveFocus()

        Icon {
            anchors.left: parent.left
            anchors.leftMargin: 14
            anchors.verticalCenter: parent.verticalCenter
            name: "search"
            size: 22
            color: Qt.rgba(1, 1, 1, 0.7)
        }
        ToolButton {
            id: clearButton
            objectName: "clearSearch"
            visible: root.searchMode
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            contentItem: Icon { name: "close"; size: 20 }
            focusPolicy: Qt.StrongFocus
            Keys.onLeftPressed: searchField.forceActiveFocus()
            onClicked: {
                root.controller.search.clear()
                searchField.forceActiveFocus()
            }
        }
    }

    // Filter chips; pressing one, selected or not, loads its filter.
    ListView {
        id: chips
        objectName: "chips"
        visible: !root.searchMode
        x: 16
        width: parent.width - 32
        height: 44
        orientation: ListView.Horizontal
        spacing: 10
        clip: false
        model: root.controller.filters
        keyNavigationEnabled: true
        boundsBehavior: Flickable.StopAtBounds
        Keys.onDownPressed: root.downFromChips()
        Keys.onUpPressed: root.focusSearch()

        delegate: AbstractButton {
            id: chip
            required property var modelData
            required property int index
            readonly property bool selected: modelData.key === root.controller.filter
            objectName: "chip_" + (modelData.key || "all")
            height: 40
            width: label.implicitWidth + 36
            focus: ListView.isCurrentItem
            focusPolicy: Qt.StrongFocus
            onClicked: {
                chips.currentIndex = index
                root.chipChosen()
                root.controller.choose(modelData.key)
            }
            onActiveFocusChanged: if (activeFocus) chips.currentIndex = index
            scale: activeFocus ? 1.08 : 1.0
            Behavior on scale { NumberAnimation { duration: 180 } }

            background: Rectangle {
                radius: 20
                color: chip.selected ? theme.accent : "#262626"
                border.width: chip.activeFocus ? 2 : 1
                border.color: chip.activeFocus ? theme.focusRing : chip.selected ? theme.accent : "#333333"
                Behavior on color { ColorAnimation { duration: 180 } }
                // The selected chip glows red.
                Rectangle {
                    z: -1
                    anchors.fill: parent
                    anchors.margins: -4
                    radius: 24
                    color: theme.tint(0.35)
                    opacity: chip.selected ? 1 : 0
                    Behavior on opacity { NumberAnimation { duration: 180 } }
                }
            }
            contentItem: Text {
                id: label
                text: chip.modelData.label
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                font.pixelSize: 15
                font.weight: 600
                color: chip.selected ? "white"
                     : chip.modelData.adult ? "#FF7A85" : Qt.rgba(1, 1, 1, 0.7)
                Behavior on color { ColorAnimation { duration: 180 } }
            }
        }
    }

    // Search results in place of the chips and rows.
    Item {
        visible: root.searchMode
        width: parent.width
        height: root.controller.search.searching || root.controller.search.results.count === 0 ? 160
                                                                                : results.height
        BusyIndicator {
            anchors.centerIn: parent
            visible: root.controller.search.searching
            running: visible
            Material.accent: theme.accent
        }
        Text {
            anchors.centerIn: parent
            visible: !root.controller.search.searching && root.controller.search.results.count === 0
            text: "Nenhum título encontrado."
            color: Qt.rgba(1, 1, 1, 0.7)
            font.pixelSize: 16
        }
        GrowingGrid {
            id: results
            objectName: "searchResults"
            visible: !root.controller.search.searching && root.controller.search.results.count > 0
            x: 16
            width: parent.width - 32
            model: root.controller.search.results
            openAction: (index) => root.controller.openResult(index)
            onUpFromTop: root.focusSearch()
            onEnsure: (item) => root.ensure(item)
        }
    }
}
