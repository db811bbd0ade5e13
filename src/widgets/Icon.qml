import QtQuick
import Palomir.Widgets

// A glyph of the icon font by its name.
Text {
    property string name
    property real size: 24

    text: Ui.icon(name)
    color: "white"
    font.family: "Material Icons"
    font.pixelSize: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
