import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palomir.Widgets
import Palomir.Screens

// The main browsing page: search, filter chips and the rows of the chosen filter.
FocusScope {
    id: root

    required property var controller
    readonly property bool searchMode: controller.search.query !== ""

    // Keeps a control inside the page list in view (rows taller than the window, grids).
    function ensureVisible(item) {
        if (!item || !page.visible)
            return
        const top = item.mapToItem(page.contentItem, 0, 0).y
        const bottom = top + item.height
        if (top - 16 < page.contentY)
            page.contentY = Math.max(page.originY, top - 16)
        else if (bottom + 16 > page.contentY + page.height)
            page.contentY = bottom + 16 - page.height
    }
    // Whatever takes the focus inside the rows comes into view, by arrows, Tab or Shift+Tab.
    Connections {
        target: root.Window.window
        function onActiveFocusItemChanged() {
            if (Ui.holdsFocus(page.contentItem))
                root.ensureVisible(root.Window.activeFocusItem)
        }
    }
    // Focuses the first row from `row` on, in the direction `step`, that has something to focus.
    function focusRow(row, step) {
        for (; row >= 0 && row < page.count; row += step) {
            page.positionViewAtIndex(row, ListView.Contain)
            const item = page.itemAtIndex(row)
            if (item && item.focusable) {
                page.currentIndex = row
                item.forceActiveFocus()
                return true
            }
        }
        return false
    }
    function focusChips() {
        page.positionViewAtBeginning()
        if (page.headerItem)
            page.headerItem.focusChips()
    }
    function focusSearch() {
        page.positionViewAtBeginning()
        if (page.headerItem)
            page.headerItem.focusSearch()
    }
    function focusFirst() {
        if (root.controller.loading)
            return
        if (!root.controller.hasList)
            return emptyState.focusAction()
        root.focusChips()
    }

    // The first focus lands on the first chip once the catalog has arrived, and back on the
    // chips after a chip's rows have loaded; a reload leaves it where it is (rows change in
    // place, so the focused tile is still there).
    property bool refocusChips: false
    Connections {
        target: root.controller
        function onLoadingChanged() {
            if (root.controller.loading)
                return
            const chips = root.refocusChips
            root.refocusChips = false
            // Read once the page shows again: a tile that kept the focus through a reload has
            // it back by then.
            Qt.callLater(() => {
                // A page opened meanwhile keeps the focus it took.
                if (Ui.focusElsewhere(root))
                    return
                if (chips || !Ui.holdsFocus(root))
                    root.focusFirst()
            })
        }
    }
    Component.onCompleted: Qt.callLater(root.focusFirst)
    onActiveFocusChanged: if (activeFocus && !Ui.holdsFocus(root)) Qt.callLater(root.focusFirst)

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_F5) {
            root.controller.reload()
            event.accepted = true
        }
    }

    Rectangle { anchors.fill: parent; color: theme.background }

    // Top bar: logo and title, the active profile's avatar that opens the menu.
    Rectangle {
        id: topBar
        width: parent.width
        height: 60
        color: theme.topBar
        z: 2

        Row {
            anchors.left: parent.left
            anchors.leftMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10
            Image {
                source: "../assets/logo.png"
                width: 32
                height: 32
                sourceSize.width: 64
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: "PALOMIR"
                color: "white"
                font.pixelSize: 22
                font.weight: 800
                font.letterSpacing: 1.5
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        AbstractButton {
            id: avatarButton
            objectName: "avatarButton"
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            width: 40
            height: 40
            focusPolicy: Qt.StrongFocus
            onClicked: root.controller.userMenu()
            Keys.onDownPressed: root.controller.hasList ? root.focusSearch() : emptyState.focusAction()
            Keys.onLeftPressed: root.controller.hasList ? root.focusChips() : emptyState.focusAction()
            background: Rectangle {
                radius: 12
                color: "transparent"
                border.width: avatarButton.hovered ? 2 : 0
                border.color: Qt.rgba(1, 1, 1, 0.3)
                // The avatar is the profile's colour, the accent by default: the ring is light.
                FocusRing { target: avatarButton; targetRadius: 12; anchors.margins: -3 }
            }
            contentItem: Item {
                ProfileAvatar {
                    anchors.centerIn: parent
                    // The top bar's avatar: radius 17, a 34-pixel square.
                    size: 34
                    radius: 0.55 * 17
                    name: root.controller.profileName || "?"
                    colorText: root.controller.profileColor
                    avatar: root.controller.profileAvatar
                }
            }
        }
    }

    BusyIndicator {
        anchors.centerIn: parent
        visible: root.controller.loading
        running: visible
        Material.accent: theme.accent
    }

    EmptyState {
        id: emptyState
        anchors.fill: parent
        anchors.topMargin: topBar.height
        visible: !root.controller.loading && !root.controller.hasList
        controller: root.controller
        upTarget: avatarButton
    }

    ListView {
        id: page
        objectName: "homePage"
        anchors.fill: parent
        anchors.topMargin: topBar.height
        visible: !root.controller.loading && root.controller.hasList
        model: root.searchMode ? null : root.controller.sections
        keyNavigationEnabled: false
        boundsBehavior: Flickable.DragOverBounds
        cacheBuffer: 400
        clip: true
        ScrollBar.vertical: ScrollBar {}

        // Pulling the page down past its top loads it again.
        onDragEnded: if (contentY < originY - 90) root.controller.reload()

        header: HomeHeader {
            width: page.width
            controller: root.controller
            avatarTarget: avatarButton
            onDownFromChips: root.focusRow(0, 1)
            onChipChosen: root.refocusChips = true
            onEnsure: (item) => root.ensureVisible(item)
        }
        footer: Item { height: 24 }

        delegate: HomeRow {
            width: page.width
            controller: root.controller
            onUp: if (!root.focusRow(index - 1, -1)) root.focusChips()
            onDown: root.focusRow(index + 1, 1)
            onEnsure: (item) => root.ensureVisible(item)
        }
    }
}
