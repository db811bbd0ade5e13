import QtQuick
import Palomir.Widgets
import QtQuick.Controls
import QtQuick.Controls.Material
import Qt5Compat.GraphicalEffects

// A text field that is an ordinary focus stop until activated, so the remote's arrows pass it by.
FocusScope {
    id: root

    // The text lives with the screen: bind `text` and write back from `edited`.
    property string text
    property string label
    property string iconName
    property bool obscure: false
    property int inputHints: Qt.ImhNone
    property bool highlighted: false
    property bool editing: false
    signal edited(string text)
    // Enter in the edit box: the text is done.
    signal accepted()

    // Takes the focus and starts editing, as Select on the field does.
    function edit() {
        display.forceActiveFocus()
        _startEditing()
    }
    function _startEditing() {
        editing = true
        // At once, so that the next key typed lands in the box, and again once it has been
        // drawn; typing goes on after the text.
        const focusInput = () => {
            if (!input || !editing)
                return
            input.forceActiveFocus()
            input.cursorPosition = input.length
        }
        focusInput()
        Qt.callLater(focusInput)
    }
    function _stopEditing() {
        if (!editing)
            return
        const hadFocus = input.activeFocus
        editing = false
        if (hadFocus)
            display.forceActiveFocus()
    }

    implicitWidth: 320
    implicitHeight: 56

    // Display mode is a button: a click, Space, and through the window's filter Enter and Select
    // start editing.
    AbstractButton {
        id: display
        anchors.fill: parent
        visible: !root.editing
        focus: !root.editing
        hoverEnabled: true
        onActiveFocusChanged: root.highlighted = activeFocus
        onHoveredChanged: root.highlighted = hovered
        onClicked: root._startEditing()
        // A keyboard user types straight away: a printable key starts editing with it.
        Keys.onPressed: (event) => {
            if (event.text.length !== 1 || event.text <= " " || event.text === "\u007f"
                    || (event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier)))
                return
            root.edited(root.text + event.text)
            root._startEditing()
            event.accepted = true
        }

        HoverHandler { cursorShape: Qt.PointingHandCursor }
        RectangularGlow {
            anchors.fill: box
            visible: root.highlighted
            glowRadius: 12
            cornerRadius: 14 + glowRadius
            color: theme.tint(0.35)
        }
        Rectangle {
            id: box
            anchors.fill: parent
            radius: 14
            color: Qt.rgba(1, 1, 1, 0.05)
            border.width: root.highlighted ? 2 : 1
            border.color: root.highlighted ? theme.accent : Qt.rgba(1, 1, 1, 0.12)
        }
        Row {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            spacing: 10
            Icon {
                name: root.iconName
                size: 20
                color: root.highlighted ? theme.accent : Qt.rgba(1, 1, 1, 0.38)
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                objectName: "shownText"
                width: parent.width - 30 - (pencil.visible ? 26 : 0)
                anchors.verticalCenter: parent.verticalCenter
                text: root.text.length === 0 ? root.label : Ui.shown(root.text, root.obscure)
                color: root.text.length === 0 ? Qt.rgba(1, 1, 1, 0.54) : "white"
                font.pixelSize: 15
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Icon {
                id: pencil
                name: "edit"
                size: 16
                visible: root.highlighted
                color: Qt.rgba(1, 1, 1, 0.38)
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }

    TextField {
        id: input
        objectName: "input"
        anchors.fill: parent
        visible: root.editing
        enabled: root.editing
        text: root.text
        onTextEdited: root.edited(text)
        placeholderText: root.label
        placeholderTextColor: Qt.rgba(1, 1, 1, 0.54)
        color: "white"
        echoMode: root.obscure ? TextInput.Password : TextInput.Normal
        passwordCharacter: "\u2022"
        inputMethodHints: root.inputHints
        selectByMouse: true
        leftPadding: 46
        verticalAlignment: TextInput.AlignVCenter
        font.pixelSize: 15
        background: Rectangle {
            radius: 14
            color: Qt.rgba(1, 1, 1, 0.06)
            border.width: 1.6
            border.color: theme.accent
        }
        onAccepted: {
            root._stopEditing()
            root.accepted()
        }
        onEditingFinished: root._stopEditing()
        // Tab or a click elsewhere takes the focus: the field shows its text again.
        onActiveFocusChanged: if (!activeFocus && root.editing) root.editing = false
        Keys.onEscapePressed: root._stopEditing()

        Icon {
            name: root.iconName
            size: 20
            color: theme.accent
            x: 16
            anchors.verticalCenter: parent.verticalCenter
        }
    }

    OutsidePress {
        target: input
        enabled: root.editing
        onPressed: root._stopEditing()
    }
}
