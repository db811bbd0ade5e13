import QtQuick

// The live channels of one category.
BrowsePage {
    id: page
    ChannelRows {
        objectName: "rows"
        anchors.fill: parent
        list: page.list
        roundLogos: true
        openAction: row => page.controller.play(row)
    }
}
