import QtQuick

Item {
    property alias title: label.text

    Text {
        id: label
        anchors.centerIn: parent
        color: theme.accent
        font.pixelSize: 40
        font.bold: true
    }
}
