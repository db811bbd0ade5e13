import QtQuick
import Palomir.Screens

// A whole category of movies and series.
BrowsePage {
    id: page
    PosterGrid {
        objectName: "grid"
        anchors.fill: parent
        list: page.list
        openAction: row => page.controller.open(row)
    }
}
