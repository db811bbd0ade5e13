import QtQuick
import Palomir.Screens

// The live channels of one category.
BrowsePage {
    id: page
    hasGuide: true
    ChannelRows {
        objectName: "rows"
        anchors.fill: parent
        list: page.list
        roundLogos: true
        openAction: row => page.controller.play(row)
    }
}
