import QtQuick
import Palomir.Screens

// The +18 section of one content type: channels as rows, the rest as posters.
BrowsePage {
    id: page
    Loader {
        anchors.fill: parent
        focus: true
        sourceComponent: page.controller.isChannel ? rowsView : gridView
    }
    Component {
        id: gridView
        PosterGrid {
            objectName: "grid"
            list: page.list
            openAction: row => page.controller.open(row)
        }
    }
    Component {
        id: rowsView
        ChannelRows {
            objectName: "rows"
            list: page.list
            openAction: row => page.controller.open(row)
        }
    }
}
