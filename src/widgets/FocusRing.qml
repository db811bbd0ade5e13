import QtQuick

// The focus ring: a light ring around a dark one, just outside the item, so that it shows on any
// colour, the accent red included. Put it in the item that takes the focus.
Rectangle {
    id: ring

    property Item target: parent
    // The item's own corner radius; the ring follows it.
    property real targetRadius: 0

    visible: target !== null && target.activeFocus
    anchors.fill: parent
    anchors.margins: -5
    radius: targetRadius > 0 ? targetRadius + 5 : 0
    color: "transparent"
    border.width: 3
    border.color: "white"
    z: 10

    Rectangle {
        anchors.fill: parent
        anchors.margins: ring.border.width
        radius: ring.radius > 0 ? ring.radius - ring.border.width : 0
        color: "transparent"
        border.width: 2
        border.color: "#101010"
    }
}
