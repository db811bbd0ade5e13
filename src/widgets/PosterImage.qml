import QtQuick
import Palomir.Widgets
import QtQuick.Shapes

// A cover or backdrop from the network through the disk cache, with a drawn placeholder.
Item {
    id: root

    property string source
    property string title
    property int fillMode: Image.PreserveAspectCrop
    property int decodeWidth: 300
    readonly property bool loaded: image.status === Image.Ready

    clip: true

    // The placeholder: a plain tile without title, a gradient with the title otherwise.
    Item {
        id: placeholder
        objectName: "placeholder"
        anchors.fill: parent
        visible: !root.loaded || image.opacity < 1
        readonly property bool plain: root.title.trim().length === 0

        Rectangle {
            anchors.fill: parent
            visible: placeholder.plain
            color: "#1A1A1A"
            Icon {
                anchors.centerIn: parent
                name: "movie"
                size: 36
                color: Qt.rgba(1, 1, 1, 0.24)
            }
        }
        Shape {
            anchors.fill: parent
            visible: !placeholder.plain
            ShapePath {
                strokeWidth: -1
                fillGradient: LinearGradient {
                    x1: 0; y1: 0
                    x2: placeholder.width; y2: placeholder.height
                    GradientStop { position: 0; color: "#2A2A2A" }
                    GradientStop { position: 1; color: "#141414" }
                }
                startX: 0; startY: 0
                PathLine { x: placeholder.width; y: 0 }
                PathLine { x: placeholder.width; y: placeholder.height }
                PathLine { x: 0; y: placeholder.height }
                PathLine { x: 0; y: 0 }
            }
        }
        Icon {
            visible: !placeholder.plain
            anchors.horizontalCenter: parent.horizontalCenter
            y: 14
            name: "local_movies"
            size: 30
            color: Qt.rgba(1, 1, 1, 0.24)
        }
        Text {
            objectName: "placeholderTitle"
            visible: !placeholder.plain
            anchors.centerIn: parent
            width: parent.width - 16
            text: root.title
            color: "white"
            font.pixelSize: 13
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            maximumLineCount: 4
            elide: Text.ElideRight
        }
    }

    Image {
        id: image
        anchors.fill: parent
        source: root.source
        fillMode: root.fillMode
        // The window draws the interface larger on big screens: decode for that, in half steps so
        // that resizing the window does not decode every poster again at each step.
        sourceSize.width: Math.round(root.decodeWidth * Math.ceil(theme.scale * 2) / 2)
        asynchronous: true
        opacity: status === Image.Ready ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 150 } }
    }
}
