#include "media/video_view.h"

#include "media/mpv_player.h"
#include "screen_awake.h"

#include <mpv/client.h>
#include <mpv/render_gl.h>

#include <QMutexLocker>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QQuickOpenGLUtils>
#include <QQuickWindow>

namespace palomir {

namespace {

void* procAddress(void*, const char* name) {
    QOpenGLContext* context = QOpenGLContext::currentContext();
    return context ? reinterpret_cast<void*>(context->getProcAddress(name)) : nullptr;
}

// Lives on the render thread; owns the render context and keeps the engine until it is freed.
class MpvRenderer : public QQuickFramebufferObject::Renderer {
public:
    MpvRenderer() = default;

    ~MpvRenderer() override {
        if (m_context) {
            // The engine must not call back into a view that is going away.
            mpv_render_context_set_update_callback(m_context, nullptr, nullptr);
            mpv_render_context_free(m_context);
        }
    }

    QOpenGLFramebufferObject* createFramebufferObject(const QSize& size) override {
        QOpenGLFramebufferObjectFormat format;
        format.setAttachment(QOpenGLFramebufferObject::CombinedDepthStencil);
        return new QOpenGLFramebufferObject(size, format);
    }

    void synchronize(QQuickFramebufferObject* item) override {
        auto* view = static_cast<VideoView*>(item);
        auto engine = view->engine();
        if (engine != m_engine) {
            if (m_context) {
                mpv_render_context_set_update_callback(m_context, nullptr, nullptr);
                mpv_render_context_free(m_context);
                m_context = nullptr;
            }
            m_engine = std::move(engine);
        }
    }

    void render() override {
        auto* fbo = framebufferObject();
        if (!m_engine) {
            clear(fbo);
            return;
        }
        if (!m_context && !createContext()) {
            clear(fbo);
            return;
        }
        const uint64_t flags = mpv_render_context_update(m_context);
        mpv_opengl_fbo target{static_cast<int>(fbo->handle()), fbo->width(), fbo->height(), 0};
        int flipY = 0;
        mpv_render_param params[] = {{MPV_RENDER_PARAM_OPENGL_FBO, &target},
                                     {MPV_RENDER_PARAM_FLIP_Y, &flipY},
                                     {MPV_RENDER_PARAM_INVALID, nullptr}};
        mpv_render_context_render(m_context, params);
        QQuickOpenGLUtils::resetOpenGLState();
        if (flags & MPV_RENDER_UPDATE_FRAME)
            m_engine->tellView(MpvShared::ViewEvent::FrameDrawn);
    }

private:
    bool createContext() {
        mpv_opengl_init_params gl{procAddress, nullptr};
        const char* api = MPV_RENDER_API_TYPE_OPENGL;
        mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(api)},
                                     {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl},
                                     {MPV_RENDER_PARAM_INVALID, nullptr}};
        if (mpv_render_context_create(&m_context, m_engine->handle, params) < 0) {
            m_context = nullptr;
            return false;
        }
        mpv_render_context_set_update_callback(
            m_context,
            [](void* data) {
                static_cast<MpvShared*>(data)->tellView(MpvShared::ViewEvent::Redraw);
            },
            m_engine.get());
        m_engine->renderReady = true;
        m_engine->tellView(MpvShared::ViewEvent::Ready);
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
    mpv_render_context* m_context = nullptr;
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
        m_engine->setView(nullptr);
    m_player = mpv;
    m_engine = mpv ? mpv->shared() : nullptr;
    if (m_engine) {
        // Called from engine and render threads while this view exists; acts on ours.
        m_engine->setView([this](MpvShared::ViewEvent event) {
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
    ++m_framesDrawn;
    emit frameDrawn();
}

} // namespace palomir
