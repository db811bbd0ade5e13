#include "platform/media/mpv_player.h"

#include "platform/media/stream_address.h"

#include <mpv/client.h>
#include <mpv/render_gl.h>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QOpenGLContext>
#include <QQuickWindow>
#include <QRegularExpression>

#include <cmath>
#include <stdexcept>

// Quiet unless asked for (QT_LOGGING_RULES="palomir.mpv.debug=true").
Q_LOGGING_CATEGORY(lcMpv, "palomir.mpv", QtWarningMsg)

namespace palomir {

namespace {
// Property reply ids.
enum : uint64_t { kPause = 1, kTimePos, kDuration, kEof, kSeekable, kTracks };

qint64 toMs(double seconds) {
    return std::isfinite(seconds) && seconds > 0 ? static_cast<qint64>(seconds * 1000.0) : 0;
}

void* procAddress(void*, const char* name) {
    QOpenGLContext* context = QOpenGLContext::currentContext();
    return context ? reinterpret_cast<void*>(context->getProcAddress(name)) : nullptr;
}

void setOptions(mpv_handle* h, const QStringList& options) {
    for (const QString& option : options) {
        QByteArray pair = option.toUtf8();
        int eq = pair.indexOf('=');
        if (eq > 0)
            mpv_set_option_string(h, pair.left(eq).constData(), pair.mid(eq + 1).constData());
    }
}

QVariant fromNode(const mpv_node& node) {
    switch (node.format) {
    case MPV_FORMAT_STRING:
        return QString::fromUtf8(node.u.string);
    case MPV_FORMAT_FLAG:
        return node.u.flag != 0;
    case MPV_FORMAT_INT64:
        return static_cast<qint64>(node.u.int64);
    case MPV_FORMAT_DOUBLE:
        return node.u.double_;
    case MPV_FORMAT_NODE_ARRAY: {
        QVariantList list;
        for (int i = 0; i < node.u.list->num; ++i)
            list << fromNode(node.u.list->values[i]);
        return list;
    }
    case MPV_FORMAT_NODE_MAP: {
        QVariantMap map;
        for (int i = 0; i < node.u.list->num; ++i)
            map.insert(QString::fromUtf8(node.u.list->keys[i]), fromNode(node.u.list->values[i]));
        return map;
    }
    default:
        return {};
    }
}

std::atomic<int> g_alive = 0;
// The run's hold on the engine, and the engine itself while anyone else still holds it.
std::shared_ptr<MpvShared> g_hold;
std::weak_ptr<MpvShared> g_engine;
} // namespace

MpvShared::MpvShared(Made) {
    ++g_alive;
}

MpvShared::~MpvShared() {
    // The render context went with its window (it held this engine until then).
    if (handle) {
        mpv_set_wakeup_callback(handle, nullptr, nullptr);
        mpv_terminate_destroy(handle);
    }
    --g_alive;
}

std::shared_ptr<MpvShared> MpvShared::engine(const QStringList& options) {
    if (auto engine = g_engine.lock()) {
        g_hold = engine;
        return engine;
    }
    auto engine = std::make_shared<MpvShared>(Made{});
    mpv_handle* h = mpv_create();
    if (!h)
        throw std::runtime_error("libmpv could not create a player");
    engine->handle = h;
    // Frames go to our view only; no terminal, no downloader for failed addresses, and the last
    // frame stays so that the end of a file is reported.
    // Subtitles: white text on a translucent black box, centred near the bottom.
    setOptions(h, {"vo=libmpv", "terminal=no", "idle=yes", "ytdl=no", "keep-open=yes", "osc=no",
                   "sub-color=#FFFFFFFF", "sub-back-color=#99000000", "sub-border-size=0",
                   "sub-align-x=center", "sub-align-y=bottom", "sub-margin-y=36"});
    setOptions(h, options);
    if (mpv_initialize(h) < 0)
        throw std::runtime_error("libmpv could not start a player");
    if (char* agent = mpv_get_property_string(h, "user-agent")) {
        engine->engineUserAgent = agent;
        mpv_free(agent);
    }
    // The engine formats its messages only when someone reads them.
    if (lcMpv().isDebugEnabled())
        mpv_request_log_messages(h, "info");
    mpv_observe_property(h, kPause, "pause", MPV_FORMAT_FLAG);
    mpv_observe_property(h, kTimePos, "time-pos", MPV_FORMAT_DOUBLE);
    mpv_observe_property(h, kDuration, "duration", MPV_FORMAT_DOUBLE);
    mpv_observe_property(h, kEof, "eof-reached", MPV_FORMAT_FLAG);
    mpv_observe_property(h, kSeekable, "seekable", MPV_FORMAT_FLAG);
    mpv_observe_property(h, kTracks, "track-list", MPV_FORMAT_NODE);
    // Runs on an engine thread: only queue one drain onto ours.
    mpv_set_wakeup_callback(
        h, [](void* self) { static_cast<MpvShared*>(self)->scheduleDrain(); }, engine.get());
    if (auto* app = QCoreApplication::instance())
        QObject::connect(app, &QCoreApplication::aboutToQuit, app, &MpvShared::releaseEngine);
    g_hold = engine;
    g_engine = engine;
    return engine;
}

std::shared_ptr<MpvShared> MpvShared::existing() {
    return g_engine.lock();
}

void MpvShared::releaseEngine() {
    if (!g_hold)
        return;
    const char* stop[] = {"stop", nullptr};
    mpv_command(g_hold->handle, stop);
    g_hold.reset();
}

int MpvShared::alive() {
    return g_alive;
}

bool MpvShared::idle() const {
    int flag = 0;
    return mpv_get_property(handle, "idle-active", MPV_FORMAT_FLAG, &flag) >= 0 && flag;
}

MpvShared::GateState MpvShared::gate() const {
    const unsigned value = m_gate;
    return {static_cast<Gate>(value & 3), value >> 2};
}

void MpvShared::setGate(Gate gate) {
    const unsigned load = (m_gate >> 2) + (gate == Gate::Closed ? 1 : 0);
    m_gate = load << 2 | static_cast<unsigned>(gate);
    tellView(ViewEvent::Redraw);
}

void MpvShared::tellView(ViewEvent event) {
    QMutexLocker lock(&m_viewLock);
    if (m_view)
        m_view(event);
}

void MpvShared::setView(const void* owner, std::function<void(ViewEvent)> receiver) {
    QMutexLocker lock(&m_viewLock);
    m_viewOwner = owner;
    m_view = std::move(receiver);
}

void MpvShared::clearView(const void* owner) {
    QMutexLocker lock(&m_viewLock);
    if (m_viewOwner != owner)
        return;
    m_viewOwner = nullptr;
    m_view = nullptr;
}

mpv_render_context* MpvShared::renderContext(QQuickWindow* window) {
    QMutexLocker lock(&m_renderLock);
    if (m_render)
        return m_renderWindow == window ? m_render : nullptr;
    if (!window)
        return nullptr;
    mpv_opengl_init_params gl{procAddress, nullptr};
    const char* api = MPV_RENDER_API_TYPE_OPENGL;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(api)},
                                 {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    if (mpv_render_context_create(&m_render, handle, params) < 0) {
        m_render = nullptr;
        return nullptr;
    }
    mpv_render_context_set_update_callback(
        m_render, [](void* self) { static_cast<MpvShared*>(self)->tellView(ViewEvent::Redraw); },
        this);
    m_renderWindow = window;
    // The render context lives as long as the window's scene graph, and keeps the engine until
    // it is freed: the handle must outlive it. Emitted on the render thread, context current.
    m_renderRelease = QObject::connect(
        window, &QQuickWindow::sceneGraphInvalidated, window,
        [self = shared_from_this()] { self->freeRenderContext(); }, Qt::DirectConnection);
    renderReady = true;
    lock.unlock();
    tellView(ViewEvent::Ready);
    return m_render;
}

void MpvShared::freeRenderContext() {
    QMutexLocker lock(&m_renderLock);
    if (!m_render)
        return;
    renderReady = false;
    mpv_render_context_set_update_callback(m_render, nullptr, nullptr);
    mpv_render_context_free(m_render);
    m_render = nullptr;
    m_renderWindow = nullptr;
    // Lets go of this engine once the running call returns.
    QObject::disconnect(m_renderRelease);
}

void MpvShared::attach(MpvPlayer* player) {
    m_player = player;
}

void MpvShared::detach(MpvPlayer* player) {
    if (m_player == player)
        m_player = nullptr;
}

void MpvShared::scheduleDrain() {
    if (m_drainQueued.exchange(true))
        return;
    auto* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [engine = weak_from_this()] {
            if (auto self = engine.lock())
                self->drain();
        },
        Qt::QueuedConnection);
}

void MpvShared::drain() {
    m_drainQueued = false;
    for (;;) {
        mpv_event* event = mpv_wait_event(handle, 0);
        if (event->event_id == MPV_EVENT_NONE)
            break;
        if (event->event_id == MPV_EVENT_LOG_MESSAGE) {
            auto* log = static_cast<mpv_event_log_message*>(event->data);
            qCDebug(lcMpv).noquote()
                << log->prefix << MpvPlayer::redact(QString::fromUtf8(log->text).trimmed());
            continue;
        }
        // A handler may close the player: read the attached one for every event.
        if (m_player)
            m_player->handle(*event);
    }
}

MpvPlayer::MpvPlayer(const QStringList& options, QObject* parent)
    : MediaPlayer(parent), m_shared(MpvShared::engine(options)) {
    m_shared->attach(this);
}

MpvPlayer::~MpvPlayer() {
    dispose();
}

QString MpvPlayer::redact(const QString& message) {
    static const QRegularExpression address(QStringLiteral(R"([A-Za-z][A-Za-z0-9+.-]*://\S+)"));
    static const QRegularExpression streamPath(
        QStringLiteral(R"(/(movie|series|live)/[^/\s]+/[^/\s]+/)"));
    QString text = message;
    text.replace(address, QStringLiteral("<address>"));
    text.replace(streamPath, QStringLiteral("/\\1/<account>/"));
    return text;
}

bool MpvPlayer::commands() const {
    return !m_disposed && m_shared->isAttached(this);
}

void MpvPlayer::handle(const mpv_event& event) {
    switch (event.event_id) {
    case MPV_EVENT_START_FILE:
        // Every earlier file has ended: what the engine hands the view from now on is this one's,
        // or a redraw of an old picture, which the view tells apart.
        if (static_cast<mpv_event_start_file*>(event.data)->playlist_entry_id == m_entry) {
            m_fileActive = true;
            m_shared->setGate(MpvShared::Gate::Started);
        }
        return;
    case MPV_EVENT_END_FILE: {
        auto* end = static_cast<mpv_event_end_file*>(event.data);
        if (end->playlist_entry_id != m_entry)
            return;
        m_fileActive = false;
        if (end->reason == MPV_END_FILE_REASON_ERROR) {
            qCDebug(lcMpv) << "stream failed:" << mpv_error_string(end->error);
            emit failed();
        }
        return;
    }
    case MPV_EVENT_PLAYBACK_RESTART:
        if (!m_fileActive)
            return;
        // The file's first frame has reached the view: whatever it holds now is this file's.
        if (m_shared->gate().gate != MpvShared::Gate::Playing)
            m_shared->setGate(MpvShared::Gate::Playing);
        emit frameShown();
        return;
    case MPV_EVENT_PROPERTY_CHANGE:
        break;
    default:
        return;
    }
    auto* property = static_cast<mpv_event_property*>(event.data);
    auto flag = [property] {
        return property->format == MPV_FORMAT_FLAG && *static_cast<int*>(property->data);
    };
    auto seconds = [property] {
        return property->format == MPV_FORMAT_DOUBLE ? *static_cast<double*>(property->data) : 0.0;
    };
    if (event.reply_userdata == kPause) {
        const bool playing = !flag();
        if (m_playing != playing) {
            m_playing = playing;
            emit playingChanged(playing);
        }
        return;
    }
    // What an earlier file reports, or a file on its way out, is not this player's.
    if (!m_fileActive)
        return;
    switch (event.reply_userdata) {
    case kEof: {
        const bool eof = flag();
        if (m_completed != eof) {
            m_completed = eof;
            emit completedChanged(eof);
        }
        break;
    }
    case kTimePos: {
        const qint64 ms = toMs(seconds());
        if (m_position != ms) {
            m_position = ms;
            emit positionChanged(ms);
        }
        break;
    }
    case kDuration:
        m_engineDuration = toMs(seconds());
        reportDuration();
        break;
    case kSeekable:
        m_seekable = flag();
        reportDuration();
        break;
    case kTracks:
        if (property->format == MPV_FORMAT_NODE)
            emit tracksChanged(fromNode(*static_cast<mpv_node*>(property->data)).toList());
        break;
    default:
        break;
    }
}

void MpvPlayer::reportDuration() {
    // The engine estimates a length for live streams from their window; a stream that cannot be
    // sought has no length the viewer can use.
    const qint64 ms = m_seekable ? m_engineDuration : 0;
    if (ms == m_duration)
        return;
    m_duration = ms;
    emit durationChanged(ms);
}

void MpvPlayer::command(const QList<QByteArray>& args) {
    if (!commands())
        return;
    std::vector<const char*> argv;
    for (const auto& a : args)
        argv.push_back(a.constData());
    argv.push_back(nullptr);
    mpv_command_async(m_shared->handle, 0, argv.data());
}

QCoro::Task<> MpvPlayer::setOption(QString name, QString value) {
    if (!commands())
        co_return;
    int status = mpv_set_property_string(m_shared->handle, name.toUtf8().constData(),
                                         value.toUtf8().constData());
    if (status < 0)
        throw std::runtime_error(std::string("libmpv refused ") + name.toStdString() + ": " +
                                 mpv_error_string(status));
    co_return;
}

QCoro::Task<> MpvPlayer::open(QString url) {
    if (!commands())
        co_return;
    // Until the new file plays, nothing of what played before is drawn or reported.
    m_entry = -1;
    m_fileActive = false;
    m_completed = false;
    m_position = -1;
    m_duration = -1;
    m_engineDuration = 0;
    m_seekable = false;
    m_shared->setGate(MpvShared::Gate::Closed);
    // The engine cannot open anything before a render context exists.
    if (!m_shared->renderReady) {
        m_pendingUrl = url;
        co_return;
    }
    load(url);
    co_return;
}

void MpvPlayer::renderContextReady() {
    if (!commands() || m_pendingUrl.isEmpty())
        return;
    load(std::exchange(m_pendingUrl, QString()));
}

void MpvPlayer::applyHeaders(const StreamHeaders& headers) {
    // On the engine, which opens one stream at a time: options of one file are put back when the
    // file ends, which on a replace can come after the next file's were set.
    mpv_handle* h = m_shared->handle;
    const QByteArray agent =
        headers.userAgent.isEmpty() ? m_shared->engineUserAgent : headers.userAgent.toUtf8();
    mpv_set_property_string(h, "user-agent", agent.constData());
    mpv_set_property_string(h, "referrer", headers.referer.toUtf8().constData());
    QList<QByteArray> fields;
    for (const QString& field : headers.fields)
        fields << field.toUtf8();
    std::vector<mpv_node> items(fields.size());
    for (qsizetype i = 0; i < fields.size(); ++i) {
        items[i].format = MPV_FORMAT_STRING;
        items[i].u.string = fields[i].data();
    }
    mpv_node_list list{static_cast<int>(items.size()), items.data(), nullptr};
    mpv_node node;
    node.format = MPV_FORMAT_NODE_ARRAY;
    node.u.list = &list;
    mpv_set_property(h, "http-header-fields", MPV_FORMAT_NODE, &node);
}

void MpvPlayer::load(const QString& url) {
    mpv_handle* h = m_shared->handle;
    // Replacing closes the playing stream before the new one opens. Both calls only touch the
    // playlist, so they answer at once; the entry id tells this file's events from others.
    const StreamAddress parsed = parseStreamAddress(url);
    const QByteArray address = parsed.url.toUtf8();
    applyHeaders(mergeHeaders(m_headers, parsed.headers));
    const char* load[] = {"loadfile", address.constData(), "replace", nullptr};
    if (mpv_command(h, load) < 0)
        return;
    // A pause left by the previous title, or by its end, does not carry over; set after the load,
    // as the end of the file it replaces may pause the engine until then.
    mpv_set_property_string(h, "pause", "no");
    int64_t entry = -1;
    if (mpv_get_property(h, "playlist/0/id", MPV_FORMAT_INT64, &entry) >= 0)
        m_entry = entry;
}

void MpvPlayer::seek(qint64 positionMs) {
    command({"seek", QByteArray::number(positionMs / 1000.0, 'f', 3), "absolute"});
}

void MpvPlayer::playOrPause() {
    command({"cycle", "pause"});
}

void MpvPlayer::selectAudio(int id) {
    command({"set", "aid", QByteArray::number(id)});
}

void MpvPlayer::selectSubtitle(int id) {
    command({"set", "sid", id > 0 ? QByteArray::number(id) : QByteArray("no")});
}

void MpvPlayer::dispose() {
    if (m_disposed)
        return;
    const bool attached = commands();
    m_disposed = true;
    if (attached) {
        // The stream's connection closes now (list providers count them per account); the
        // engine stays for the next player.
        const char* stop[] = {"stop", nullptr};
        mpv_command(m_shared->handle, stop);
        m_shared->setGate(MpvShared::Gate::Closed);
        m_shared->detach(this);
    }
    m_shared.reset();
}

} // namespace palomir
