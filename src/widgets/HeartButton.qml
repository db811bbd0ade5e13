import QtQuick
import Palomir.Widgets

// The favourite toggle over a poster; a press while the last one runs is ignored.
Rectangle {
    id: root

    property alias itemId: heart.itemId

    width: 30
    height: 30
    radius: 15
    color: Qt.rgba(0, 0, 0, 0.55)

    HeartState { id: heart }

    Icon {
        anchors.centerIn: parent
        name: heart.favorite ? "favorite" : "favorite_border"
        size: 18
        color: heart.favorite ? theme.accent : "white"
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: heart.toggle()
    }
}
