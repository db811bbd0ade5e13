import QtQuick

Rectangle {
    color: "#0E0E0E"

    Text {
        anchors.centerIn: parent
        text: "PALOMIR"
        color: "#E50914"
        font.pixelSize: 48
        font.bold: true
    }
}
