#pragma once

#include "media/media_player.h"

#include <QMutex>
#include <QPointer>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

struct mpv_handle;
struct mpv_render_context;

namespace palomir {

// What the player and its video view share: the engine handle, freed by the last owner, and
// the view to wake when the engine has a new frame.
struct MpvShared {
    MpvShared();
    ~MpvShared();
    // Engines not yet freed in this process.
    static int alive();
    mpv_handle* handle = nullptr;
    std::atomic<bool> renderReady = false;

    enum class ViewEvent { Redraw, Ready, FrameDrawn };
    // From any thread; nothing happens once the view has gone.
    void tellView(ViewEvent event);
    void setView(std::function<void(ViewEvent)> receiver);

private:
    QMutex m_viewLock;
    std::function<void(ViewEvent)> m_view; // guarded by m_viewLock
};

// MediaPlayer on libmpv. Opens wait until a video view has created its render context.
class MpvPlayer : public MediaPlayer {
    Q_OBJECT

public:
    // `options` are name=value pairs set before the engine starts (tests pass ao=null).
    explicit MpvPlayer(const QStringList& options = {}, QObject* parent = nullptr);
    ~MpvPlayer() override;

    QCoro::Task<> setOption(QString name, QString value) override;
    QCoro::Task<> open(QString url) override;
    void seek(qint64 positionMs) override;
    void playOrPause() override;
    void dispose() override;

    std::shared_ptr<MpvShared> shared() const { return m_shared; }
    // Called by the video view (GUI thread) once frames can be drawn.
    void renderContextReady();

    // Replaces addresses in an engine message so that no stream credentials reach a log.
    static QString redact(const QString& message);

private:
    void scheduleDrain();
    void drain();
    void command(const QList<QByteArray>& args);
    void reportDuration();

    std::shared_ptr<MpvShared> m_shared;
    std::atomic<bool> m_drainQueued = false;
    QString m_pendingUrl;
    bool m_disposed = false;
    bool m_playing = false;
    bool m_completed = false;
    qint64 m_position = -1;
    qint64 m_duration = -1;
    qint64 m_engineDuration = 0;
    bool m_seekable = false;
};

} // namespace palomir
