#pragma once

#include <QPointer>
#include <QQuickFramebufferObject>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace palomir {

class MpvPlayer;
struct MpvShared;

// Draws an MpvPlayer's frames, fitted inside the item with black around them.
class VideoView : public QQuickFramebufferObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* player READ player WRITE setPlayer NOTIFY playerChanged)
    Q_PROPERTY(int framesDrawn READ framesDrawn NOTIFY frameDrawn)
    // While the stream plays and the view is shown, the screen stays awake.
    Q_PROPERTY(bool playing READ playing WRITE setPlaying NOTIFY playingChanged)

public:
    explicit VideoView(QQuickItem* parent = nullptr);
    ~VideoView() override;

    QObject* player() const;
    void setPlayer(QObject* player);
    int framesDrawn() const { return m_framesDrawn; }
    bool playing() const { return m_playing; }
    void setPlaying(bool playing);
    bool keepsAwake() const { return m_holding; }
    std::shared_ptr<MpvShared> engine() const { return m_engine; }

    Renderer* createRenderer() const override;

signals:
    void playerChanged();
    void playingChanged();
    // A video frame of the stream has been drawn.
    void frameDrawn();

private:
    void notifyReady();
    void notifyFrame(unsigned load);
    void updateAwake();

    QPointer<MpvPlayer> m_player;
    std::shared_ptr<MpvShared> m_engine;
    int m_framesDrawn = 0;
    bool m_playing = false;
    bool m_holding = false;
};

} // namespace palomir
