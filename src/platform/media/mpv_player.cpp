#include "media/mpv_player.h"

#include <mpv/client.h>

#include <QLoggingCategory>
#include <QRegularExpression>

#include <cmath>
#include <stdexcept>

// Quiet unless asked for (QT_LOGGING_RULES="palomir.mpv.debug=true").
Q_LOGGING_CATEGORY(lcMpv, "palomir.mpv", QtWarningMsg)

namespace palomir {

namespace {
// Property reply ids.
enum : uint64_t { kPause = 1, kTimePos, kDuration, kEof, kSeekable };

qint64 toMs(double seconds) {
    return std::isfinite(seconds) && seconds > 0 ? static_cast<qint64>(seconds * 1000.0) : 0;
}
} // namespace

namespace {
std::atomic<int> g_alive = 0;
}

MpvShared::MpvShared() {
    ++g_alive;
}

MpvShared::~MpvShared() {
    if (handle)
        mpv_terminate_destroy(handle);
    --g_alive;
}

int MpvShared::alive() {
    return g_alive;
}

void MpvShared::tellView(ViewEvent event) {
    QMutexLocker lock(&m_viewLock);
    if (m_view)
        m_view(event);
}

void MpvShared::setView(std::function<void(ViewEvent)> receiver) {
    QMutexLocker lock(&m_viewLock);
    m_view = std::move(receiver);
}

MpvPlayer::MpvPlayer(const QStringList& options, QObject* parent)
    : MediaPlayer(parent), m_shared(std::make_shared<MpvShared>()) {
    mpv_handle* h = mpv_create();
    if (!h)
        throw std::runtime_error("libmpv could not create a player");
    m_shared->handle = h;
    // Frames go to our view only; no terminal, no downloader for failed addresses, and the last
    // frame stays so that the end of a file is reported.
    // Subtitles: white text on a translucent black box, centred near the bottom.
    for (const char* option :
         {"vo=libmpv", "terminal=no", "idle=yes", "ytdl=no", "keep-open=yes", "osc=no",
          "sub-color=#FFFFFFFF", "sub-back-color=#99000000", "sub-border-size=0",
          "sub-align-x=center", "sub-align-y=bottom", "sub-margin-y=36"}) {
        QByteArray pair(option);
        int eq = pair.indexOf('=');
        mpv_set_option_string(h, pair.left(eq).constData(), pair.mid(eq + 1).constData());
    }
    for (const QString& option : options) {
        QByteArray pair = option.toUtf8();
        int eq = pair.indexOf('=');
        if (eq > 0)
            mpv_set_option_string(h, pair.left(eq).constData(), pair.mid(eq + 1).constData());
    }
    if (mpv_initialize(h) < 0)
        throw std::runtime_error("libmpv could not start a player");
    // The engine formats its messages only when someone reads them.
    if (lcMpv().isDebugEnabled())
        mpv_request_log_messages(h, "info");
    mpv_observe_property(h, kPause, "pause", MPV_FORMAT_FLAG);
    mpv_observe_property(h, kTimePos, "time-pos", MPV_FORMAT_DOUBLE);
    mpv_observe_property(h, kDuration, "duration", MPV_FORMAT_DOUBLE);
    mpv_observe_property(h, kEof, "eof-reached", MPV_FORMAT_FLAG);
    mpv_observe_property(h, kSeekable, "seekable", MPV_FORMAT_FLAG);
    // Runs on an engine thread: only queue one drain onto ours.
    mpv_set_wakeup_callback(
        h, [](void* self) { static_cast<MpvPlayer*>(self)->scheduleDrain(); }, this);
}

MpvPlayer::~MpvPlayer() {
    dispose();
}

void MpvPlayer::scheduleDrain() {
    if (m_drainQueued.exchange(true))
        return;
    QMetaObject::invokeMethod(this, &MpvPlayer::drain, Qt::QueuedConnection);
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

void MpvPlayer::drain() {
    m_drainQueued = false;
    if (m_disposed || !m_shared)
        return;
    mpv_handle* h = m_shared->handle;
    for (;;) {
        mpv_event* event = mpv_wait_event(h, 0);
        if (event->event_id == MPV_EVENT_NONE)
            break;
        if (event->event_id == MPV_EVENT_LOG_MESSAGE) {
            auto* log = static_cast<mpv_event_log_message*>(event->data);
            qCDebug(lcMpv).noquote()
                << log->prefix << redact(QString::fromUtf8(log->text).trimmed());
            continue;
        }
        if (event->event_id != MPV_EVENT_PROPERTY_CHANGE)
            continue;
        auto* property = static_cast<mpv_event_property*>(event->data);
        switch (event->reply_userdata) {
        case kPause: {
            bool paused = property->format == MPV_FORMAT_FLAG && *static_cast<int*>(property->data);
            if (m_playing != !paused) {
                m_playing = !paused;
                emit playingChanged(m_playing);
            }
            break;
        }
        case kEof: {
            bool eof = property->format == MPV_FORMAT_FLAG && *static_cast<int*>(property->data);
            if (m_completed != eof) {
                m_completed = eof;
                emit completedChanged(eof);
            }
            break;
        }
        case kTimePos: {
            qint64 ms = property->format == MPV_FORMAT_DOUBLE
                            ? toMs(*static_cast<double*>(property->data))
                            : 0;
            if (m_position != ms) {
                m_position = ms;
                emit positionChanged(ms);
            }
            break;
        }
        case kDuration:
            m_engineDuration = property->format == MPV_FORMAT_DOUBLE
                                   ? toMs(*static_cast<double*>(property->data))
                                   : 0;
            reportDuration();
            break;
        case kSeekable:
            m_seekable = property->format == MPV_FORMAT_FLAG && *static_cast<int*>(property->data);
            reportDuration();
            break;
        default:
            break;
        }
        if (m_disposed)
            return; // a handler closed the player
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
    if (m_disposed)
        return;
    std::vector<const char*> argv;
    for (const auto& a : args)
        argv.push_back(a.constData());
    argv.push_back(nullptr);
    mpv_command_async(m_shared->handle, 0, argv.data());
}

QCoro::Task<> MpvPlayer::setOption(QString name, QString value) {
    if (m_disposed)
        co_return;
    int status = mpv_set_property_string(m_shared->handle, name.toUtf8().constData(),
                                         value.toUtf8().constData());
    if (status < 0)
        throw std::runtime_error(std::string("libmpv refused ") + name.toStdString() + ": " +
                                 mpv_error_string(status));
    co_return;
}

QCoro::Task<> MpvPlayer::open(QString url) {
    if (m_disposed)
        co_return;
    // The engine cannot open anything before a render context exists.
    if (!m_shared->renderReady) {
        m_pendingUrl = url;
        co_return;
    }
    command({"loadfile", url.toUtf8(), "replace"});
    co_return;
}

void MpvPlayer::renderContextReady() {
    if (m_disposed || m_pendingUrl.isEmpty())
        return;
    QString url = std::exchange(m_pendingUrl, QString());
    command({"loadfile", url.toUtf8(), "replace"});
}

void MpvPlayer::seek(qint64 positionMs) {
    command({"seek", QByteArray::number(positionMs / 1000.0, 'f', 3), "absolute"});
}

void MpvPlayer::playOrPause() {
    command({"cycle", "pause"});
}

void MpvPlayer::dispose() {
    if (m_disposed)
        return;
    m_disposed = true;
    mpv_handle* h = m_shared->handle;
    mpv_set_wakeup_callback(h, nullptr, nullptr);
    const char* stop[] = {"stop", nullptr};
    mpv_command(h, stop);
    // The view may still hold the engine for its render context; the last owner frees it.
    m_shared.reset();
}

} // namespace palomir
