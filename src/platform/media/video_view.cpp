#include "media/video_view.h"

#include "media/mpv_player.h"
#include "screen_awake.h"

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
        const uint64_t flags = mpv_render_context_update(context);
        mpv_opengl_fbo target{static_cast<int>(fbo->handle()), fbo->width(), fbo->height(), 0};
        int flipY = 0;
        // Until the current file plays, its frames and any left from an earlier one are taken
        // (the engine waits for each to be taken) but not drawn.
        int skip = m_engine->framesShown ? 0 : 1;
        mpv_render_param params[] = {{MPV_RENDER_PARAM_OPENGL_FBO, &target},
                                     {MPV_RENDER_PARAM_FLIP_Y, &flipY},
                                     {MPV_RENDER_PARAM_SKIP_RENDERING, &skip},
                                     {MPV_RENDER_PARAM_INVALID, nullptr}};
        mpv_render_context_render(context, params);
        if (skip) {
            m_drawing = false;
            clear(fbo);
            return;
        }
        QQuickOpenGLUtils::resetOpenGLState();
        // The first picture after a black spell is the file's first frame, taken earlier.
        if (!m_drawing || (flags & MPV_RENDER_UPDATE_FRAME))
            m_engine->tellView(MpvShared::ViewEvent::FrameDrawn);
        m_drawing = true;
    }

private:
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
        m_engine->setView(this, [this](MpvShared::ViewEvent event) {
            QMetaObject::invokeMethod(
                this,
                [this, event] {
                    if (event == MpvShared::ViewEvent::Ready)
                        notifyReady();
                    else if (event == MpvShared::ViewEvent::FrameDrawn)
                        notifyFrame();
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

void VideoView::notifyFrame() {
    // A frame drawn before an open may arrive after it: it is not the new file's.
    if (!m_engine || !m_engine->framesShown)
        return;
    ++m_framesDrawn;
    emit frameDrawn();
}

} // namespace palomir
