#pragma once

#include "platform/media/media_player.h"

#include <QMetaObject>
#include <QMutex>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

struct mpv_handle;
struct mpv_render_context;
struct mpv_event;
class QQuickWindow;

namespace palomir {

class MpvPlayer;

// The one libmpv engine of the run: its handle, the render context that video views draw
// through, and its event queue, drained on the GUI thread for the player attached to it. Players
// and views attach to it and detach from it; it is freed by its last owner, never before the
// window that holds its render context has let that go.
class MpvShared : public std::enable_shared_from_this<MpvShared> {
    struct Made {}; // only engine() makes one

public:
    explicit MpvShared(Made);
    ~MpvShared();
    MpvShared(const MpvShared&) = delete;
    MpvShared& operator=(const MpvShared&) = delete;

    // The engine, made on first use with `options` (name=value pairs; later ones are ignored).
    // Throws std::runtime_error when libmpv cannot start.
    static std::shared_ptr<MpvShared> engine(const QStringList& options = {});
    // The engine if one exists, without making it.
    static std::shared_ptr<MpvShared> existing();
    // The run ends: what plays stops and the run lets the engine go (also on aboutToQuit).
    static void releaseEngine();
    // Engines not yet freed in this process.
    static int alive();

    // Nothing is loaded or loading (GUI thread).
    bool idle() const;

    mpv_handle* handle = nullptr;
    // What the engine sends when a list names no User-Agent.
    QByteArray engineUserAgent;
    // A render context exists, so files can be loaded.
    std::atomic<bool> renderReady = false;

    // What the view may draw, so that no frame of an earlier file shows after an open: nothing
    // until the opened file starts; then its first new frame (not a redraw, not one waiting from
    // before); everything once it plays.
    enum class Gate { Closed, Started, Playing };
    struct GateState {
        Gate gate;
        unsigned load; // counts opens: what was drawn under an earlier one is not this file's
    };
    GateState gate() const;
    // GUI thread; closing starts a new load.
    void setGate(Gate gate);

    enum class ViewEvent { Redraw, Ready, FrameDrawn };
    // From any thread; nothing happens while no view listens.
    void tellView(ViewEvent event);
    // The newest view listens; an older view that goes leaves the newer one listening.
    void setView(const void* owner, std::function<void(ViewEvent)> receiver);
    void clearView(const void* owner);

    // On the render thread of `window`, its GL context current: the render context, made on first
    // use and freed when that window's scene graph goes. Null while another window holds it.
    mpv_render_context* renderContext(QQuickWindow* window);

    // GUI thread: the player that receives the events and may command the engine. A newer player
    // takes over from an older one.
    void attach(MpvPlayer* player);
    void detach(MpvPlayer* player);
    bool isAttached(const MpvPlayer* player) const { return m_player == player; }

private:
    void scheduleDrain();
    void drain();
    void freeRenderContext();

    QMutex m_viewLock;
    const void* m_viewOwner = nullptr;     // guarded by m_viewLock
    std::function<void(ViewEvent)> m_view; // guarded by m_viewLock
    QMutex m_renderLock;
    mpv_render_context* m_render = nullptr;       // guarded by m_renderLock
    const QQuickWindow* m_renderWindow = nullptr; // guarded by m_renderLock
    QMetaObject::Connection m_renderRelease;      // guarded by m_renderLock
    MpvPlayer* m_player = nullptr;                // GUI thread
    std::atomic<bool> m_drainQueued = false;
    std::atomic<unsigned> m_gate = 0; // load << 2 | gate
};

// MediaPlayer on the run's engine. Opens wait until a video view has made the render context.
// Closing stops playback (the stream's connection goes) and leaves the engine for the next player.
class MpvPlayer : public MediaPlayer {
    Q_OBJECT

public:
    // `options` are name=value pairs for the engine, used when this player makes it (tests pass
    // ao=null).
    explicit MpvPlayer(const QStringList& options = {}, QObject* parent = nullptr);
    ~MpvPlayer() override;

    QCoro::Task<> setOption(QString name, QString value) override;
    QCoro::Task<> open(QString url) override;
    void setStreamHeaders(StreamHeaders headers) override { m_headers = std::move(headers); }
    void seek(qint64 positionMs) override;
    void playOrPause() override;
    void selectAudio(int id) override;
    void selectSubtitle(int id) override;
    void dispose() override;

    std::shared_ptr<MpvShared> shared() const { return m_shared; }
    // Called by the video view (GUI thread) once frames can be drawn.
    void renderContextReady();
    // One of the engine's events, while this player is attached (GUI thread).
    void handle(const mpv_event& event);

    // Replaces addresses in an engine message so that no stream credentials reach a log.
    static QString redact(const QString& message);

private:
    bool commands() const;
    void load(const QString& url);
    void applyHeaders(const StreamHeaders& headers);
    void command(const QList<QByteArray>& args);
    void reportDuration();

    std::shared_ptr<MpvShared> m_shared;
    QString m_pendingUrl;
    StreamHeaders m_headers;
    bool m_disposed = false;
    // The playlist entry of this player's last load, and whether it is the file now playing:
    // events of any other file are not this player's.
    qint64 m_entry = -1;
    bool m_fileActive = false;
    bool m_playing = true;
    bool m_completed = false;
    qint64 m_position = -1;
    qint64 m_duration = -1;
    qint64 m_engineDuration = 0;
    bool m_seekable = false;
};

} // namespace palomir
