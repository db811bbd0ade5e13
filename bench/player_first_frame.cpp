// Time to the first video frame, the player screen against the mpv command-line player with its
// window already open: opening a movie, opening a live channel, and switching between two
// channels by the remote's channel keys (mpv by its command socket); then how long a live channel
// whose connection drops stays without a picture. Ours is timed from the open request (or the
// key) to the first frame drawn; mpv's from its
// `loadfile` command to its "first video frame" log line (both stamps from its own log). Opens
// start from an idle engine on both sides and alternate between the two, so that both see the
// same load on the machine; switches go from a channel that plays, ours first, then mpv's. The
// first open of each side is left out of the medians: it also makes the engine, the window's
// video output and the render context. Run under a display.
// Usage: palomir-bench-player-first-frame PROVIDER_URL [RUNS]  (the demo provider, account demo)
#include "figures.h"
#include "platform/media/media_engine.h"
#include "platform/media/mpv_player.h"
#include "platform/media/video_view.h"
#include "screens/player/player_screen.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>

using namespace palomir;
using palomir::bench::median;
using palomir::bench::percentile;
using palomir::bench::residentKb;

namespace {

constexpr int kTimeoutMs = 30000;
// How long each title plays before the next step: long enough to be past its start.
constexpr int kPlayMs = 1500;
// How long both sides stay idle before an open.
constexpr int kIdleMs = 300;
// Channel switches timed on each side, for a 95th percentile worth the name.
constexpr int kZaps = 40;

// The same engine settings as the player screen's, and the engine's own.
const QStringList kMpvSettings{"--hwdec=auto-safe",
                               "--cache=yes",
                               "--demuxer-max-bytes=128MiB",
                               "--demuxer-max-back-bytes=32MiB",
                               "--demuxer-readahead-secs=60",
                               "--network-timeout=10",
                               "--demuxer-termination-timeout=0",
                               "--ytdl=no",
                               "--keep-open=yes",
                               "--ao=null"};

// The player screen in a window, as the program opens it.
class Ours {
public:
    explicit Ours(QQuickView& view) : m_view(view) {}

    // From the open request to the first frame drawn; -1 when none came.
    double open(screens::PlayerInput input) {
        QElapsedTimer clock;
        clock.start();
        // In the program's order: the screen starts, then its page is built.
        m_state = std::make_unique<screens::PlayerScreenState>(
            std::move(input), [] { return std::make_unique<MpvPlayer>(QStringList{"ao=null"}); });
        m_state->open();
        QQmlComponent component(m_view.engine());
        component.setData("import Palomir.Screens\nPlayerScreen {}", QUrl("qrc:/bench.qml"));
        m_page = qobject_cast<QQuickItem*>(component.createWithInitialProperties(
            {{"controller", QVariant::fromValue<QObject*>(m_state.get())}}));
        m_page->setParentItem(m_view.contentItem());
        m_page->setSize(m_view.size());
        return firstFrame(clock);
    }

    // From the remote's channel key to the new channel's first frame drawn.
    double switchChannel(int step) {
        m_page->forceActiveFocus();
        QElapsedTimer clock;
        clock.start();
        QTest::sendKeyEvent(QTest::Click, &m_view,
                            step > 0 ? Qt::Key_ChannelDown : Qt::Key_ChannelUp, QString(),
                            Qt::NoModifier);
        return firstFrame(clock);
    }

    // From the player noticing that the live stream broke off to its next frame drawn; -1 when
    // none came.
    double recovery() {
        QEventLoop loop;
        auto connection =
            QObject::connect(m_state.get(), &screens::PlayerScreenState::changed, &loop, [&] {
                if (m_state->reconnecting())
                    loop.quit();
            });
        QTimer::singleShot(kTimeoutMs, &loop, &QEventLoop::quit);
        if (!m_state->reconnecting())
            loop.exec();
        QObject::disconnect(connection);
        if (!m_state->reconnecting())
            return -1;
        QElapsedTimer clock;
        clock.start();
        return firstFrame(clock);
    }

    // Closes the player and waits until the engine is idle, as when the viewer opens another.
    void close() {
        delete m_page;
        m_page = nullptr;
        m_state.reset();
        const auto engine = MpvShared::existing();
        if (engine && !QTest::qWaitFor([&] { return engine->idle(); }, 5000))
            std::printf("playback still running after the player closed\n");
        QTest::qWait(kIdleMs);
    }

private:
    double firstFrame(const QElapsedTimer& clock) {
        auto* video = m_page->findChild<VideoView*>("video");
        double ms = -1;
        QEventLoop loop;
        QObject::connect(video, &VideoView::frameDrawn, &loop, [&] {
            ms = clock.nsecsElapsed() / 1e6;
            loop.quit();
        });
        QTimer::singleShot(kTimeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
        return ms;
    }

    QQuickView& m_view;
    std::unique_ptr<screens::PlayerScreenState> m_state;
    QQuickItem* m_page = nullptr;
};

// mpv with its window open and idle, driven through its command socket.
class Theirs {
public:
    bool start(const QString& socketPath) {
        m_mpv.setProcessChannelMode(QProcess::MergedChannels);
        m_mpv.start("mpv", QStringList{"--no-config", "--idle", "--force-window",
                                       "--input-ipc-server=" + socketPath, "--vo=gpu",
                                       "--gpu-context=x11egl", "--geometry=960x540", "--msg-time",
                                       "--msg-level=all=v,cplayer=debug"} +
                               kMpvSettings);
        if (!m_mpv.waitForStarted(10000))
            return false;
        for (int i = 0; i < 100 && m_socket.state() != QLocalSocket::ConnectedState; ++i) {
            QTest::qWait(100);
            m_socket.connectToServer(socketPath);
            m_socket.waitForConnected(1000);
        }
        return m_socket.state() == QLocalSocket::ConnectedState;
    }

    ~Theirs() {
        command(R"(["quit"])");
        if (!m_mpv.waitForFinished(5000))
            m_mpv.kill();
        m_mpv.waitForFinished(5000);
    }

    // From `loadfile` to the first frame shown, by mpv's own clock; -1 when none came.
    double load(const QString& url) {
        m_log.clear();
        command(QString(R"(["loadfile", "%1", "replace"])").arg(url).toUtf8());
        static const QRegularExpression ran(
            QStringLiteral(R"(\[\s*([0-9.]+)\]\s*\[cplayer\] Run command: loadfile)"));
        static const QRegularExpression shown(QStringLiteral(
            R"(\[\s*([0-9.]+)\]\s*\[cplayer\] first video frame after restart shown)"));
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < kTimeoutMs) {
            m_mpv.waitForReadyRead(100);
            m_log += QString::fromUtf8(m_mpv.readAll());
            const auto start = ran.match(m_log);
            if (!start.hasMatch())
                continue;
            const auto frame = shown.match(m_log, start.capturedEnd());
            if (frame.hasMatch())
                return (frame.captured(1).toDouble() - start.captured(1).toDouble()) * 1000.0;
        }
        return -1;
    }

    void stop() {
        command(R"(["stop"])");
        play(kIdleMs);
    }

    // Lets what is loaded play on without reading mpv's log meanwhile.
    void play(int ms) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            m_mpv.waitForReadyRead(50);
            m_mpv.readAll();
        }
    }

private:
    void command(const QByteArray& args) {
        m_socket.write(R"({"command": )" + args + "}\n");
        m_socket.flush();
    }

    QProcess m_mpv;
    QLocalSocket m_socket;
    QString m_log;
};

// A record of the demo catalog; its address is built as the program builds it.
CatalogItem record(const QString& externalId, const QString& type) {
    return CatalogItem::fromRow(QJsonObject{{"id", externalId},
                                            {"title", externalId},
                                            {"content_type", type},
                                            {"external_id", externalId}});
}

screens::PlayerInput title(const CatalogItem& item) {
    return {*item.streamUrl(), item.title, std::nullopt, std::nullopt, 0};
}

// Milliseconds to wait, at least kPlayMs, for switch `i` of `n`. A live window moves on every
// segment, and a switch takes longer at some points of that cycle than at others (the closing
// stream may be waiting on the network): both sides switch at the same points, spread over it.
int untilPhase(int i, int n) {
    const qint64 cycle = 2000; // the demo provider's segment
    const qint64 target = i * cycle / n;
    const qint64 at = (QDateTime::currentMSecsSinceEpoch() + kPlayMs) % cycle;
    return kPlayMs + static_cast<int>((target - at + cycle) % cycle);
}

struct Figure {
    const char* name;
    QList<double> ours;
    QList<double> theirs;
};

void report(const char* side, const char* name, int run, double ms) {
    std::printf("%s %s run %d: %.1f ms%s\n", side, name, run, ms, ms < 0 ? " (no frame)" : "");
    std::fflush(stdout);
}

void keep(QList<double>& into, double ms) {
    if (ms >= 0)
        into << ms;
}

} // namespace

int main(int argc, char** argv) {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QGuiApplication app(argc, argv);
    MediaEngine::initialize();
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROVIDER_URL [RUNS]\n", argv[0]);
        return 2;
    }
    AccountInfo::host = QString::fromUtf8(argv[1]);
    AccountInfo::username = "demo";
    AccountInfo::password = "demo";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    const CatalogItem movieItem = record("movie:1000", "filme");
    const QList<CatalogItem> channels{record("live:5000", "canal"), record("live:5001", "canal")};
    const QString movie = *movieItem.streamUrl();
    const QString channel = *channels[0].streamUrl();
    const QString other = *channels[1].streamUrl();
    Figure open{"movie open", {}, {}}, live{"channel open", {}, {}}, zap{"channel switch", {}, {}};

    QQuickView view;
    view.engine()->addImportPath("qrc:/");
    view.resize(960, 540);
    view.show();
    if (!QTest::qWaitForWindowExposed(&view))
        return 1;
    QTemporaryDir dir;
    Theirs theirs;
    if (!theirs.start(dir.filePath("mpv.sock"))) {
        std::printf("mpv did not start\n");
        return 1;
    }
    Ours ours(view);
    std::printf("palomir first open of the run (engine made): %.1f ms\n",
                ours.open(title(movieItem)));
    QTest::qWait(kPlayMs);
    ours.close();
    std::printf("mpv first load in its open window: %.1f ms\n", theirs.load(movie));
    theirs.play(kPlayMs);
    theirs.stop();

    long rssKb = 0;
    for (Figure* figure : {&open, &live}) {
        const CatalogItem& item = figure == &open ? movieItem : channels[0];
        for (int i = 0; i < runs; ++i) {
            double ms = ours.open(title(item));
            report("palomir", figure->name, i + 1, ms);
            keep(figure->ours, ms);
            QTest::qWait(kPlayMs);
            rssKb = std::max(rssKb, residentKb());
            ours.close();
            ms = theirs.load(*item.streamUrl());
            report("mpv", figure->name, i + 1, ms);
            keep(figure->theirs, ms);
            theirs.play(kPlayMs);
            theirs.stop();
        }
    }

    // Switching by the channel keys, from a channel that plays to the other one: ours, then mpv.
    view.requestActivate();
    if (!QTest::qWaitForWindowActive(&view))
        std::printf("the window is not active: the channel keys may not reach it\n");
    screens::PlayerInput list = title(channels[0]);
    list.channels = screens::ChannelSource{channels, {}, 50, {}};
    ours.open(list);
    QTest::qWait(kPlayMs);
    const int zaps = std::max(runs, kZaps);
    for (int i = 0; i < zaps; ++i) {
        QTest::qWait(untilPhase(i, zaps));
        const double ms = ours.switchChannel(i % 2 ? -1 : 1);
        report("palomir", zap.name, i + 1, ms);
        keep(zap.ours, ms);
    }
    ours.close();
    theirs.load(channel);
    theirs.play(kPlayMs);
    for (int i = 0; i < zaps; ++i) {
        theirs.play(untilPhase(i, zaps));
        const double ms = theirs.load(i % 2 ? channel : other);
        report("mpv", zap.name, i + 1, ms);
        keep(zap.theirs, ms);
    }
    theirs.stop();

    // A live channel whose provider drops every connection a few seconds after it opens.
    QList<double> recoveries;
    screens::PlayerInput dropping = title(channels[0]);
    dropping.url = QString(*channels[0].streamUrl()).replace(".m3u8", ".ts") + "?drop=3";
    dropping.startIndex = -1;
    dropping.channels = screens::ChannelSource{channels, {}, 50, {}};
    ours.open(dropping);
    for (int i = 0; i < runs; ++i) {
        const double ms = ours.recovery();
        report("palomir", "drop to frame", i + 1, ms);
        keep(recoveries, ms);
    }
    ours.close();
    MpvShared::releaseEngine();

    double worst = 0;
    for (const Figure* figure : {&open, &live, &zap}) {
        const double a = median(figure->ours), b = median(figure->theirs);
        const double ratio = b > 0 ? a / b : 0.0;
        worst = std::max(worst, ratio);
        std::printf("%s median: palomir %.1f ms, mpv %.1f ms, ratio %.2f\n", figure->name, a, b,
                    ratio);
    }
    std::printf("channel switch p95: palomir %.1f ms, mpv %.1f ms\n", percentile(zap.ours, 0.95),
                percentile(zap.theirs, 0.95));
    std::printf("dropped live connection to the next frame: median %.1f ms, worst %.1f ms\n",
                median(recoveries), percentile(recoveries, 1.0));
    std::printf("resident memory while playing: %.1f MiB\n", rssKb / 1024.0);
    std::printf("ratio: %.2f  switch p95: %.0f ms  drop to frame: %.0f ms\n", worst,
                percentile(zap.ours, 0.95), median(recoveries));
    return 0;
}
