import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A modal dialog that C++ awaits: it answers only once it has closed and the focus is back on
// the control that was focused before, so the remote keeps its place.
Dialog {
    id: dialog

    property int requestId: 0
    property bool answered: false
    property var answer
    property Item returnFocus: null

    // Opens for the request `id`; the focus returns to `from` afterwards.
    function show(id, from) {
        requestId = id
        returnFocus = from
        open()
    }
    function finish(value) {
        answered = true
        answer = value
        close()
    }

    anchors.centerIn: parent
    modal: true
    focus: true
    Material.theme: Material.Dark
    Material.background: theme.dialog
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.6) }
    onAboutToShow: answered = false
    onClosed: {
        if (returnFocus)
            returnFocus.forceActiveFocus()
        if (answered)
            dialogs.answer(requestId, answer)
        else
            dialogs.dismiss(requestId)
    }
}
