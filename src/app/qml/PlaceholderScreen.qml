import QtQuick

// Stands in for a screen whose issue has not arrived yet.
Item {
    property alias title: label.text
    property var controller

    Text {
        id: label
        anchors.centerIn: parent
        color: theme.accent
        font.pixelSize: 40
        font.bold: true
    }
}
