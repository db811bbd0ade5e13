#include "platform/media/video_view.h"

#include "platform/media/mpv_player.h"
#include "platform/screen_awake.h"

#include <mpv/client.h>
#include <mpv/render_gl.h>

#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QQuickOpenGLUtils>
#include <QQuickWindow>

namespace palomir {

namespace {

// Lives on the render thread; draws through the engine's render context, which outlives it.
class MpvRenderer : public QQuickFramebufferObject::Renderer {
public:
    QOpenGLFramebufferObject* createFramebufferObject(const QSize& size) override {
        QOpenGLFramebufferObjectFormat format;
        format.setAttachment(QOpenGLFramebufferObject::CombinedDepthStencil);
        return new QOpenGLFramebufferObject(size, format);
    }

    void synchronize(QQuickFramebufferObject* item) override {
        m_engine = static_cast<VideoView*>(item)->engine();
        m_window = item->window();
    }

    void render() override {
        auto* fbo = framebufferObject();
        mpv_render_context* context = m_engine ? m_engine->renderContext(m_window) : nullptr;
        if (!context) {
            clear(fbo);
            return;
        }
        const bool newFrame = mpv_render_context_update(context) & MPV_RENDER_UPDATE_FRAME;
        const bool draw = drawable(context, m_engine->gate(), newFrame);
        mpv_opengl_fbo target{static_cast<int>(fbo->handle()), fbo->width(), fbo->height(), 0};
        int flipY = 0;
        // What may not be drawn is still taken: the engine waits for each frame to be taken.
        int skip = draw ? 0 : 1;
        // The scene graph paces itself; the engine's own timing must not hold this thread.
        int block = 0;
        mpv_render_param params[] = {{MPV_RENDER_PARAM_OPENGL_FBO, &target},
                                     {MPV_RENDER_PARAM_FLIP_Y, &flipY},
                                     {MPV_RENDER_PARAM_SKIP_RENDERING, &skip},
                                     {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
                                     {MPV_RENDER_PARAM_INVALID, nullptr}};
        mpv_render_context_render(context, params);
        if (!draw) {
            m_drawing = false;
            clear(fbo);
            return;
        }
        QQuickOpenGLUtils::resetOpenGLState();
        // The first picture after a black spell counts even when it was taken earlier.
        if (!m_drawing || newFrame)
            m_engine->tellView(MpvShared::ViewEvent::FrameDrawn);
        m_drawing = true;
    }

private:
    // Whether what the engine holds now may be drawn (see MpvShared::Gate).
    bool drawable(mpv_render_context* context, MpvShared::GateState state, bool newFrame) {
        if (state.gate != MpvShared::Gate::Started)
            return state.gate == MpvShared::Gate::Playing;
        if (m_looked != state.load) {
            // The first look since the start: a frame waiting now may be from before it.
            m_looked = state.load;
            return false;
        }
        if (m_drawn == state.load)
            return true;
        if (!newFrame)
            return false;
        mpv_render_frame_info info{};
        mpv_render_param param{MPV_RENDER_PARAM_NEXT_FRAME_INFO, &info};
        if (mpv_render_context_get_info(context, param) < 0 ||
            !(info.flags & MPV_RENDER_FRAME_INFO_PRESENT) ||
            (info.flags & MPV_RENDER_FRAME_INFO_REDRAW))
            return false;
        m_drawn = state.load;
        return true;
    }

    static void clear(QOpenGLFramebufferObject* fbo) {
        auto* f = QOpenGLContext::currentContext()->functions();
        fbo->bind();
        f->glClearColor(0, 0, 0, 1);
        f->glClear(GL_COLOR_BUFFER_BIT);
        fbo->bindDefault();
    }

    std::shared_ptr<MpvShared> m_engine;
    QQuickWindow* m_window = nullptr;
    bool m_drawing = false;
    // The load last looked at since its start, and the load whose new frames are being drawn.
    unsigned m_looked = ~0u;
    unsigned m_drawn = ~0u;
};

} // namespace

VideoView::VideoView(QQuickItem* parent) : QQuickFramebufferObject(parent) {
    connect(this, &QQuickItem::visibleChanged, this, &VideoView::updateAwake);
}

VideoView::~VideoView() {
    if (m_holding)
        ScreenAwake::release();
    setPlayer(nullptr);
}

void VideoView::setPlaying(bool playing) {
    if (playing == m_playing)
        return;
    m_playing = playing;
    emit playingChanged();
    updateAwake();
}

void VideoView::updateAwake() {
    const bool want = m_playing && isVisible();
    if (want == m_holding)
        return;
    m_holding = want;
    if (want)
        ScreenAwake::hold();
    else
        ScreenAwake::release();
}

QObject* VideoView::player() const {
    return m_player;
}

void VideoView::setPlayer(QObject* player) {
    auto* mpv = qobject_cast<MpvPlayer*>(player);
    if (mpv == m_player && (!mpv || mpv->shared() == m_engine))
        return;
    if (m_engine)
        m_engine->clearView(this);
    m_player = mpv;
    m_engine = mpv ? mpv->shared() : nullptr;
    if (m_engine) {
        // Called from engine and render threads while this view exists; acts on ours.
        m_engine->setView(this, [this, engine = m_engine.get()](MpvShared::ViewEvent event) {
            const unsigned load = engine->gate().load;
            QMetaObject::invokeMethod(
                this,
                [this, event, load] {
                    if (event == MpvShared::ViewEvent::Ready)
                        notifyReady();
                    else if (event == MpvShared::ViewEvent::FrameDrawn)
                        notifyFrame(load);
                    else
                        update();
                },
                Qt::QueuedConnection);
        });
    }
    emit playerChanged();
    update();
}

QQuickFramebufferObject::Renderer* VideoView::createRenderer() const {
    return new MpvRenderer;
}

void VideoView::notifyReady() {
    if (m_player)
        m_player->renderContextReady();
}

void VideoView::notifyFrame(unsigned load) {
    // Drawn before an open, told after it: not the new file's.
    if (!m_engine || m_engine->gate().load != load)
        return;
    ++m_framesDrawn;
    emit frameDrawn();
}

} // namespace palomir
