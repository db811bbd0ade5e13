import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Qt5Compat.GraphicalEffects
import Palomir.Widgets

// Sign in or create an account over the moving red backdrop.
FocusScope {
    id: root

    required property var controller

    WavesBackground {
        id: waves
        anchors.fill: parent
        NumberAnimation on t {
            from: 0
            to: 1
            duration: 18000
            loops: Animation.Infinite
        }
    }

    Flickable {
        id: scroller
        objectName: "loginScroller"
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, card.height + 64)
        boundsBehavior: Flickable.StopAtBounds

        Item {
            id: cardSlot
            width: Math.min(400, scroller.width - 32)
            height: card.height
            x: (scroller.width - width) / 2
            y: Math.max(32, (scroller.contentHeight - height) / 2)

            // The frosted glass: the backdrop blurred behind the card.
            ShaderEffectSource {
                id: behind
                visible: false
                sourceItem: waves
                readonly property point at: card.mapToItem(waves, 0, 0)
                sourceRect: Qt.rect(at.x, at.y, card.width, card.height)
            }
            FastBlur {
                x: card.x
                y: card.y
                width: card.width
                height: card.height
                source: behind
                radius: 48
                opacity: card.opacity
                layer.enabled: true
                layer.effect: OpacityMask {
                    maskSource: Rectangle { width: card.width; height: card.height; radius: 24 }
                }
            }

            Rectangle {
                id: card
                objectName: "loginCard"
                width: parent.width
                height: column.implicitHeight + 48
                radius: 24
                color: Qt.rgba(1, 1, 1, 0.06)
                border.color: Qt.rgba(1, 1, 1, 0.12)
                border.width: 1
                property real entrance: 0
                opacity: entrance
                y: (1 - entrance) * 24
                NumberAnimation on entrance {
                    from: 0
                    to: 1
                    duration: 650
                    easing.type: Easing.OutCubic
                }

                Column {
                    id: column
                    anchors.fill: parent
                    anchors.margins: 24
                    spacing: 10

                    Item {
                        width: parent.width
                        height: 84
                        property real v: 0
                        id: logoBox
                        SequentialAnimation on v {
                            loops: Animation.Infinite
                            NumberAnimation { from: 0; to: 1; duration: 8000 }
                            NumberAnimation { from: 1; to: 0; duration: 8000 }
                        }
                        RectangularGlow {
                            anchors.centerIn: parent
                            width: 72
                            height: 72
                            cornerRadius: 36 + glowRadius
                            glowRadius: 30 + 20 * logoBox.v
                            color: theme.accent
                            opacity: 0.30 + 0.25 * logoBox.v
                        }
                        Image {
                            id: logo
                            anchors.centerIn: parent
                            width: 76
                            height: 76
                            source: "../assets/logo.png"
                            sourceSize.width: 176
                            smooth: true
                        }
                        Icon {
                            anchors.centerIn: parent
                            visible: logo.status === Image.Error
                            name: "play_circle"
                            size: 88
                            color: theme.accent
                        }
                    }
                    Text {
                        width: parent.width
                        text: "PALOMIR"
                        color: "white"
                        font.pixelSize: 34
                        font.weight: 800
                        font.letterSpacing: 8
                        horizontalAlignment: Text.AlignHCenter
                    }
                    Text {
                        objectName: "subtitle"
                        width: parent.width
                        text: root.controller.signUpMode ? "Crie a sua conta em segundos"
                                                    : "Bem-vindo de volta 👋"
                        color: Qt.rgba(1, 1, 1, 0.7)
                        font.pixelSize: 15
                        horizontalAlignment: Text.AlignHCenter
                    }
                    TvField {
                        id: emailField
                        objectName: "emailField"
                        width: parent.width
                        focus: true
                        label: "Email"
                        iconName: "mail_outline"
                        inputHints: Qt.ImhEmailCharactersOnly
                        text: root.controller.email
                        onEdited: (text) => root.controller.email = text
                        onAccepted: passwordField.edit()
                        KeyNavigation.down: passwordField
                    }
                    TvField {
                        id: passwordField
                        objectName: "passwordField"
                        width: parent.width
                        label: "Senha"
                        iconName: "lock_outline"
                        obscure: true
                        text: root.controller.password
                        onEdited: (text) => root.controller.password = text
                        onAccepted: if (!root.controller.busy) root.controller.submit()
                        KeyNavigation.up: emailField
                        KeyNavigation.down: submitButton
                    }
                    Row {
                        width: parent.width
                        spacing: 8
                        visible: root.controller.error.length > 0
                        Icon {
                            name: "error_outline"
                            size: 20
                            color: "#FF8A80"
                        }
                        Text {
                            objectName: "errorText"
                            width: parent.width - 28
                            text: root.controller.error
                            color: "#FF8A80"
                            font.pixelSize: 14
                            wrapMode: Text.Wrap
                        }
                    }
                    InteractiveButton {
                        id: submitButton
                        objectName: "submitButton"
                        width: parent.width
                        label: root.controller.signUpMode ? "Criar conta" : "Entrar"
                        loading: root.controller.busy
                        action: root.controller.busy ? null : () => root.controller.submit()
                        KeyNavigation.up: passwordField
                        KeyNavigation.down: forgotButton.visible ? forgotButton : modeButton
                    }
                    LinkButton {
                        id: forgotButton
                        objectName: "forgotButton"
                        visible: !root.controller.signUpMode
                        enabled: !root.controller.busy
                        text: "Esqueci minha senha"
                        onClicked: root.controller.forgotPassword()
                        KeyNavigation.up: submitButton
                        KeyNavigation.down: modeButton
                    }
                    LinkButton {
                        id: modeButton
                        objectName: "modeButton"
                        enabled: !root.controller.busy
                        text: root.controller.signUpMode ? "Já tenho conta — Entrar"
                                                    : "Não tenho conta — Criar"
                        onClicked: root.controller.switchMode()
                        KeyNavigation.up: forgotButton.visible ? forgotButton : submitButton
                        KeyNavigation.down: trialButton
                    }
                    Item {
                        width: parent.width
                        height: 20
                        Rectangle {
                            anchors.verticalCenter: parent.verticalCenter
                            width: parent.width
                            height: 1
                            color: Qt.rgba(1, 1, 1, 0.12)
                        }
                        Rectangle {
                            anchors.centerIn: parent
                            width: dividerLabel.implicitWidth + 16
                            height: parent.height
                            color: "#1B0B0E"
                            radius: 4
                            Text {
                                id: dividerLabel
                                anchors.centerIn: parent
                                text: "teste grátis"
                                color: Qt.rgba(1, 1, 1, 0.54)
                                font.pixelSize: 12
                            }
                        }
                    }
                    ContactButton {
                        id: trialButton
                        objectName: "trialButton"
                        width: parent.width
                        label: "Teste grátis no WhatsApp"
                        iconName: "chat"
                        tint: "#25D366"
                        filled: true
                        onClicked: root.controller.open(root.controller.trialLink)
                        KeyNavigation.up: modeButton
                        KeyNavigation.down: socialButton
                    }
                    ContactButton {
                        id: socialButton
                        objectName: "socialButton"
                        width: parent.width
                        label: "Fale com a gente no Instagram"
                        iconName: "camera_alt"
                        tint: "#E1306C"
                        onClicked: root.controller.open(root.controller.socialLink)
                        KeyNavigation.up: trialButton
                    }
                    Text {
                        width: parent.width
                        text: "O PALOMIR é apenas um REPRODUTOR de listas. Não fornecemos, vendemos nem hospedamos conteúdo — você conecta a sua própria lista."
                        color: Qt.rgba(1, 1, 1, 0.45)
                        font.pixelSize: 11
                        wrapMode: Text.WordWrap
                        horizontalAlignment: Text.AlignHCenter
                    }
                }
            }
        }
    }

    component LinkButton: Button {
        flat: true
        implicitHeight: 36
        topInset: 0
        bottomInset: 0
        anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
        font.capitalization: Font.MixedCase
        Material.foreground: activeFocus ? theme.accent : "white"
    }

    // A sales-contact button: outlined in its colour, or filled with it.
    component ContactButton: AbstractButton {
        id: cta
        property string label
        property string iconName
        property color tint
        property bool filled: false
        height: 46
        hoverEnabled: true
        background: Rectangle {
            radius: 12
            color: cta.filled ? cta.tint : "transparent"
            border.color: cta.activeFocus ? theme.focusRing : cta.tint
            border.width: cta.activeFocus ? 2 : 1
        }
        contentItem: Item {
            Row {
                anchors.centerIn: parent
                spacing: 8
                Icon {
                    name: cta.iconName
                    size: 20
                    color: cta.filled ? "white" : cta.tint
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    text: cta.label
                    color: cta.filled ? "white" : cta.tint
                    font.pixelSize: 15
                    font.weight: 600
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
        HoverHandler { cursorShape: Qt.PointingHandCursor }
    }
}
