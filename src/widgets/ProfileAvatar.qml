import QtQuick
import Palomir.Widgets

// A profile drawn as a coloured rounded square with its icon or its first letter.
Rectangle {
    id: root

    property string name
    property string colorText: "#E50914"
    property var avatar
    property real size: 96
    readonly property var key: Ui.avatarKey(avatar)

    width: size
    height: size
    color: Ui.color(colorText)

    Text {
        anchors.centerIn: parent
        visible: root.key === undefined
        text: Ui.letter(root.name)
        color: "white"
        font.pixelSize: root.size * 0.42
        font.weight: 700
    }
    Icon {
        anchors.centerIn: parent
        visible: root.key !== undefined
        name: root.key === undefined ? "" : Ui.avatarIconName(root.key)
        size: root.size * 0.5
    }
}
