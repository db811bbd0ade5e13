import QtQml
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palomir.Media
import Palomir.Widgets
import Qt5Compat.GraphicalEffects

// The stream in the whole window with an overlay of controls that hides while it plays.
FocusScope {
    id: root

    required property var controller
    readonly property var c: controller

    // Nothing holds the focus at first (the next-episode button may take it); the first arrow
    // or Tab lands on play/pause.
    // Escape and the remote's Back leave the player, as its back button does.
    Keys.onEscapePressed: root.c.back()
    Keys.onBackPressed: root.c.back()
    Keys.onPressed: (event) => {
        // Digits of a channel's place and the way back to the last channel, overlay or not.
        if (root.c.numberKey(event.key)) {
            event.accepted = true
            return
        }
        // With the overlay hidden the page holds the focus: a key shows the overlay and gives
        // the focus back to the control that had it, and never acts on an invisible button.
        if (root.c.keyWhileHidden(event.key)) {
            (root.hiddenFocus || playButton).forceActiveFocus()
            root.hiddenFocus = null
            event.accepted = true
            return
        }
        const keys = [Qt.Key_Left, Qt.Key_Right, Qt.Key_Up, Qt.Key_Down, Qt.Key_Tab]
        if (root.Window.activeFocusItem === root && keys.includes(event.key)) {
            playButton.forceActiveFocus()
            event.accepted = true
        }
    }
    // The control that had the focus when the overlay hid.
    property Item hiddenFocus: null
    Connections {
        target: root.c
        function onChanged() {
            if (root.c.controlsVisible || !Ui.holdsFocus(overlay))
                return
            // The page is a focus scope: its focused child gives the focus up first.
            root.hiddenFocus = root.Window.activeFocusItem
            root.hiddenFocus.focus = false
            root.forceActiveFocus()
        }
    }

    // Opened from a channel list: the channel keys and Page Up/Down switch along it, and so do
    // Up/Down while the overlay is hidden. Shortcuts, so they win wherever the focus is.
    Shortcut {
        sequences: ["PgUp", "Channel Up"]
        enabled: root.visible && root.c.hasChannels
        onActivated: root.c.previousChannel()
    }
    Shortcut {
        sequences: ["PgDown", "Channel Down"]
        enabled: root.visible && root.c.hasChannels
        onActivated: root.c.nextChannel()
    }
    // Enter tunes the place typed at once.
    Shortcut {
        sequences: ["Return", "Enter", "Select"]
        enabled: root.visible && root.c.numberEntry !== ""
        onActivated: root.c.confirmNumber()
    }
    // The programme guide: the remote's Guide key, G on a keyboard.
    Shortcut {
        sequences: ["G", "Guide"]
        enabled: root.visible && root.c.hasChannels
        onActivated: root.c.openGuide()
    }
    Shortcut {
        sequence: "Up"
        enabled: root.visible && root.c.arrowsSwitchChannels
        onActivated: root.c.previousChannel()
    }
    Shortcut {
        sequence: "Down"
        enabled: root.visible && root.c.arrowsSwitchChannels
        onActivated: root.c.nextChannel()
    }

    Rectangle {
        anchors.fill: parent
        color: "black"
    }
    VideoView {
        id: video
        objectName: "video"
        anchors.fill: parent
        player: root.c.player
        playing: root.c.playing
    }
    Connections {
        target: root.Window.window
        function onVisibilityChanged(visibility) {
            if (visibility === Window.Minimized)
                root.c.toBackground()
        }
    }

    // A click on the picture shows or hides the overlay.
    MouseArea {
        anchors.fill: parent
        onClicked: root.c._toggleControls()
    }
    // Moving the pointer anywhere, over the overlay's buttons too, shows it and restarts the hide
    // timer: a handler here sees the movement even where a button takes the hover.
    HoverHandler {
        onPointChanged: root.c.pointerMoved()
    }

    // One track menu: a heading and the tracks, the one playing checked; the focus starts there.
    component TrackMenu: Menu {
        id: menu
        width: Math.min(460, root.width - 32)
        property string heading
        property var tracks: []
        signal chosen(int id)
        // The focus starts on the track playing, under the heading.
        onOpened: {
            for (let i = 0; i < tracks.length; ++i)
                if (tracks[i].selected)
                    return menu.currentIndex = i + 1
            menu.currentIndex = 1
        }
        MenuItem {
            text: menu.heading
            enabled: false
        }
        Instantiator {
            model: menu.tracks
            delegate: MenuItem {
                id: entry
                required property var modelData
                objectName: "track_" + modelData.id
                text: modelData.label
                onTriggered: menu.chosen(modelData.id)
                // The track playing has a check before it; the others line up after its place.
                contentItem: Row {
                    spacing: 12
                    Icon {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "check"
                        size: 20
                        opacity: entry.modelData.selected ? 1 : 0
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        width: entry.availableWidth - 32
                        text: entry.text
                        color: "white"
                        font: entry.font
                        elide: Text.ElideRight
                    }
                }
            }
            onObjectAdded: (index, object) => menu.insertItem(index + 1, object)
            onObjectRemoved: (index, object) => menu.removeItem(object)
        }
    }

    component RoundControl: AbstractButton {
        id: control
        property string iconName
        property bool big: false
        width: big ? 84 : 60
        height: width
        activeFocusOnTab: true
        background: Rectangle {
            radius: width / 2
            color: control.big ? theme.accent : Qt.rgba(0, 0, 0, 0.55)
            RectangularGlow {
                z: -1
                anchors.fill: parent
                visible: control.big
                glowRadius: 18
                cornerRadius: parent.radius + glowRadius
                color: theme.tint(0.5)
            }
            border.width: control.activeFocus ? 3 : 0
            border.color: theme.focusRing
        }
        contentItem: Icon {
            name: control.iconName
            size: control.big ? 44 : 30
        }
    }

    Item {
        id: overlay
        objectName: "overlay"
        anchors.fill: parent
        opacity: root.c.controlsVisible ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 200 } }

        Rectangle {
            anchors.fill: parent
            gradient: Gradient {
                GradientStop { position: 0.0; color: Qt.rgba(0, 0, 0, 0.7) }
                GradientStop { position: 0.25; color: "transparent" }
                GradientStop { position: 0.75; color: "transparent" }
                GradientStop { position: 1.0; color: Qt.rgba(0, 0, 0, 0.75) }
            }
        }

        Row {
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 12
            RoundControl {
                id: backButton
                objectName: "backButton"
                iconName: "arrow_back"
                width: 48
                onClicked: root.c.back()
                KeyNavigation.down: playButton
            }
            // A programme of the archive says so beside its title.
            Rectangle {
                objectName: "catchUpTag"
                visible: root.c.catchUp
                anchors.verticalCenter: parent.verticalCenter
                width: catchUpText.implicitWidth + 16
                height: 26
                radius: 6
                color: theme.accent
                Text {
                    id: catchUpText
                    anchors.centerIn: parent
                    text: "Reprise"
                    color: "white"
                    font.pixelSize: 13
                    font.weight: 700
                }
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - backButton.width - 12
                       - (root.c.catchUp ? catchUpText.implicitWidth + 28 : 0)
                text: root.c.title
                color: "white"
                font.pixelSize: 20
                font.weight: 600
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }

        Row {
            anchors.centerIn: parent
            visible: !root.c.failed
            spacing: 28
            RoundControl {
                id: replayButton
                objectName: "replayButton"
                anchors.verticalCenter: parent.verticalCenter
                iconName: "replay_10"
                visible: !root.c.live
                onClicked: root.c._seekBy(-10)
                KeyNavigation.right: playButton
                KeyNavigation.up: backButton
                KeyNavigation.down: liveAction.visible ? liveAction : fullscreenButton
            }
            RoundControl {
                id: playButton
                objectName: "playButton"
                anchors.verticalCenter: parent.verticalCenter
                big: true
                iconName: root.c.ended ? "replay" : root.c.playing ? "pause" : "play_arrow"
                onClicked: root.c.togglePlay()
                KeyNavigation.left: replayButton
                KeyNavigation.right: forwardButton
                KeyNavigation.up: backButton
                KeyNavigation.down: liveAction.visible ? liveAction : fullscreenButton
            }
            RoundControl {
                id: forwardButton
                objectName: "forwardButton"
                anchors.verticalCenter: parent.verticalCenter
                iconName: "forward_10"
                visible: !root.c.live
                onClicked: root.c._seekBy(10)
                KeyNavigation.left: playButton
                KeyNavigation.right: root.c.hasNext ? skipButton : null
                KeyNavigation.up: backButton
                KeyNavigation.down: liveAction.visible ? liveAction : fullscreenButton
            }
            RoundControl {
                id: skipButton
                objectName: "skipButton"
                anchors.verticalCenter: parent.verticalCenter
                visible: root.c.hasNext
                iconName: "skip_next"
                onClicked: root.c.goNext()
                KeyNavigation.left: forwardButton
                KeyNavigation.up: backButton
                KeyNavigation.down: liveAction.visible ? liveAction : fullscreenButton
            }
        }

        // What is on the live channel: the programme now, its time and progress, then the next.
        Column {
            objectName: "programmeInfo"
            visible: root.c.programmeTitle !== ""
            anchors.left: parent.left
            anchors.bottom: liveAction.visible ? liveAction.top : bottomRow.top
            anchors.leftMargin: 24
            anchors.bottomMargin: 12
            width: Math.min(parent.width * 0.55, 720)
            spacing: 6
            Text {
                width: parent.width
                text: root.c.programmeTitle
                color: "white"
                font.pixelSize: 22
                font.weight: 700
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Row {
                spacing: 12
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.c.programmeTime
                    color: Qt.rgba(1, 1, 1, 0.8)
                    font.pixelSize: 14
                }
                Rectangle {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 160
                    height: 4
                    radius: 2
                    color: Qt.rgba(1, 1, 1, 0.25)
                    Rectangle {
                        width: parent.width * root.c.programmeProgress
                        height: parent.height
                        radius: 2
                        color: theme.accent
                    }
                }
            }
            Text {
                width: parent.width
                visible: text !== ""
                text: root.c.programmeDescription
                color: Qt.rgba(1, 1, 1, 0.8)
                font.pixelSize: 14
                wrapMode: Text.WordWrap
                elide: Text.ElideRight
                maximumLineCount: 2
            }
            Text {
                width: parent.width
                visible: text !== ""
                text: root.c.nextProgramme
                color: Qt.rgba(1, 1, 1, 0.6)
                font.pixelSize: 14
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }

        // From the live picture to the programme's start, or from the archive back to live.
        Button {
            id: liveAction
            objectName: "liveAction"
            visible: root.c.canStartOver || root.c.catchUp
            anchors.left: parent.left
            anchors.bottom: bottomRow.top
            anchors.leftMargin: 20
            text: root.c.catchUp ? "Ao vivo" : "Assistir do início"
            icon.name: ""
            font.capitalization: Font.MixedCase
            onClicked: root.c.catchUp ? root.c.goLive() : root.c.startOver()
            KeyNavigation.up: playButton
            KeyNavigation.down: fullscreenButton
        }

        Item {
            id: bottomRow
            objectName: "bottomRow"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: 16
            height: 48

            Text {
                id: positionLabel
                objectName: "positionLabel"
                visible: seekBar.visible
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                text: seekBar.pressed ? root.c.fmt(seekBar.value) : root.c.positionText
                color: "white"
                font.pixelSize: 14
            }
            Slider {
                id: seekBar
                objectName: "seekBar"
                visible: root.c.hasDuration && !root.c.live
                anchors.left: positionLabel.right
                anchors.right: durationLabel.left
                anchors.margins: 12
                anchors.verticalCenter: parent.verticalCenter
                from: 0
                to: Math.max(1, root.c.durationMs)
                Material.accent: theme.accent
                // Dragging moves only the shown position; the release seeks.
                Binding on value {
                    when: !seekBar.pressed
                    value: Math.min(Math.max(root.c.positionMs, 0), root.c.durationMs)
                }
                onPressedChanged: if (!pressed) root.c.seekTo(Math.round(value))
                // The arrows step as the ±10 s buttons do; the slider's own step would seek to
                // wherever its keyboard step lands.
                Keys.onLeftPressed: root.c._seekBy(-10)
                Keys.onRightPressed: root.c._seekBy(10)
                KeyNavigation.down: fullscreenButton
                KeyNavigation.up: liveAction.visible ? liveAction : playButton
            }
            Text {
                id: durationLabel
                objectName: "durationLabel"
                visible: seekBar.visible
                anchors.right: trackButtons.left
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                text: root.c.durationText
                color: "white"
                font.pixelSize: 14
            }
            // The stream's audio languages and subtitles, each in a menu the arrows walk.
            Row {
                id: trackButtons
                anchors.right: fullscreenButton.left
                anchors.rightMargin: visibleChildren.length > 0 ? 12 : 0
                anchors.verticalCenter: parent.verticalCenter
                spacing: 12
                RoundControl {
                    id: audioButton
                    objectName: "audioButton"
                    width: 48
                    iconName: "audiotrack"
                    visible: root.c.audioTracks.length > 1
                    onClicked: audioMenu.popup(audioButton, audioButton.width - audioMenu.width,
                                               -audioMenu.implicitHeight - 8)
                    KeyNavigation.left: seekBar.visible ? seekBar : null
                    KeyNavigation.right: subtitleButton.visible ? subtitleButton : fullscreenButton
                    KeyNavigation.up: liveAction.visible ? liveAction : playButton
                    ToolTip.visible: hovered
                    ToolTip.text: "Áudio"
                }
                RoundControl {
                    id: subtitleButton
                    objectName: "subtitleButton"
                    width: 48
                    iconName: "subtitles"
                    visible: root.c.subtitleTracks.length > 1
                    onClicked: subtitleMenu.popup(subtitleButton,
                                                  subtitleButton.width - subtitleMenu.width,
                                                  -subtitleMenu.implicitHeight - 8)
                    KeyNavigation.left: audioButton.visible ? audioButton
                                                            : seekBar.visible ? seekBar : null
                    KeyNavigation.right: fullscreenButton
                    KeyNavigation.up: liveAction.visible ? liveAction : playButton
                    ToolTip.visible: hovered
                    ToolTip.text: "Legendas"
                }
            }
            TrackMenu {
                id: audioMenu
                objectName: "audioMenu"
                heading: "Áudio"
                tracks: root.c.audioTracks
                onChosen: (id) => root.c.chooseAudio(id)
            }
            TrackMenu {
                id: subtitleMenu
                objectName: "subtitleMenu"
                heading: "Legendas"
                tracks: root.c.subtitleTracks
                onChosen: (id) => root.c.chooseSubtitle(id)
            }
            RoundControl {
                id: fullscreenButton
                objectName: "fullscreenButton"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: 48
                iconName: root.c.windowFullScreen ? "fullscreen_exit" : "fullscreen"
                onClicked: root.c.toggleWindowFullscreen()
                KeyNavigation.left: subtitleButton.visible ? subtitleButton
                                    : audioButton.visible ? audioButton
                                    : seekBar.visible ? seekBar : null
                KeyNavigation.up: liveAction.visible ? liveAction : playButton
                ToolTip.visible: hovered
                ToolTip.text: "Tela cheia"
            }
        }

        // While hidden, a click reaches the picture's toggle, not the buttons.
        MouseArea {
            anchors.fill: parent
            visible: !root.c.controlsVisible
            onClicked: root.c._toggleControls()
        }
    }

    // The channel tuned: its number and name for a while, whether the overlay shows or not.
    Rectangle {
        objectName: "channelBanner"
        visible: opacity > 0
        opacity: root.c.bannerVisible || root.c.numberEntry !== "" ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 200 } }
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 24
        width: Math.min(bannerText.implicitWidth + 48, parent.width / 2)
        height: 64
        radius: 12
        color: Qt.rgba(0, 0, 0, 0.7)
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.15)
        Text {
            id: bannerText
            anchors.centerIn: parent
            width: Math.min(implicitWidth, parent.width - 48)
            text: root.c.numberEntry !== "" ? root.c.numberEntry + "_" : root.c.banner
            color: "white"
            font.pixelSize: 24
            font.weight: 700
            elide: Text.ElideRight
            maximumLineCount: 1
        }
    }

    // The stream broke off and is being opened again; over the picture, overlay or not.
    Rectangle {
        objectName: "reconnecting"
        visible: root.c.reconnecting
        anchors.centerIn: parent
        width: reconnectRow.implicitWidth + 48
        height: 64
        radius: 12
        color: Qt.rgba(0, 0, 0, 0.7)
        Row {
            id: reconnectRow
            anchors.centerIn: parent
            spacing: 14
            BusyIndicator {
                anchors.verticalCenter: parent.verticalCenter
                width: 36
                height: 36
                running: parent.visible
                Material.accent: theme.accent
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: root.c.reconnectText
                color: "white"
                font.pixelSize: 20
                font.weight: 600
            }
        }
    }

    // Recovery gave up: what happened, and a way to try again; the channel keys still tune.
    Rectangle {
        id: failurePanel
        objectName: "failurePanel"
        visible: root.c.failed
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, failureText.implicitWidth + 64)
        height: failureColumn.implicitHeight + 48
        radius: 12
        color: theme.surface
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.15)
        onVisibleChanged: if (visible) retryButton.forceActiveFocus()
        Column {
            id: failureColumn
            anchors.centerIn: parent
            spacing: 20
            Icon {
                anchors.horizontalCenter: parent.horizontalCenter
                name: "error_outline"
                size: 48
                color: theme.accent
            }
            Text {
                id: failureText
                anchors.horizontalCenter: parent.horizontalCenter
                text: root.c.failureText
                color: "white"
                font.pixelSize: 20
                font.weight: 600
            }
            Button {
                id: retryButton
                objectName: "retryButton"
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Tentar de novo"
                highlighted: true
                font.capitalization: Font.MixedCase
                onClicked: root.c.retry()
            }
        }
    }

    // Next episode: above the overlay, so it stays usable while the overlay is hidden.
    AbstractButton {
        id: nextButton
        objectName: "nextButton"
        visible: root.c.showNextButton
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: 24
        anchors.bottomMargin: root.c.hasDuration ? 80 : 24
        width: nextRow.implicitWidth + 40
        height: 48
        activeFocusOnTab: true
        onClicked: root.c.goNext()
        onVisibleChanged: {
            if (visible && root.c.nextButtonShown() && !Ui.holdsFocus(root))
                forceActiveFocus()
        }
        background: Rectangle {
            radius: height / 2
            color: theme.accent
            border.width: nextButton.activeFocus ? 3 : 0
            border.color: theme.focusRing
            RectangularGlow {
                z: -1
                anchors.fill: parent
                glowRadius: 18
                cornerRadius: parent.radius + glowRadius
                color: theme.tint(0.5)
            }
        }
        contentItem: Row {
            id: nextRow
            spacing: 8
            leftPadding: 20
            Icon { name: "skip_next"; size: 22; anchors.verticalCenter: parent.verticalCenter }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "Próximo episódio"
                color: "white"
                font.pixelSize: 15
                font.weight: 700
            }
        }
    }
}
