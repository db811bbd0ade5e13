// Time from asking the player screen to open a stream to its first video frame drawn, several
// times; the same stream is then timed in the mpv command-line player. Run under a display.
// Usage: palomir-bench-player-first-frame STREAM_URL [RUNS]
#include "media/media_engine.h"
#include "media/mpv_player.h"
#include "media/video_view.h"
#include "player_screen.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <cstdio>

using namespace palomir;

namespace {

double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n == 0 ? 0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

long residentKb() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// mpv's own log stamps the moment its first frame is on screen, counted from its start.
double mpvFirstFrameMs(const QString& url) {
    QProcess mpv;
    mpv.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    mpv.start("mpv", {"--no-config", "--ao=null", "--vo=gpu", "--gpu-context=x11egl",
                      "--msg-level=all=v", "--msg-time", "--frames=3", "--hwdec=auto-safe",
                      "--cache=yes", "--geometry=960x540", url});
    if (!mpv.waitForFinished(60000))
        return -1;
    const QString log = QString::fromUtf8(mpv.readAll());
    static const QRegularExpression shown(QStringLiteral(
        R"re(\[\s*([0-9.]+)\]\s*\[cplayer\] first video frame after restart shown)re"));
    auto match = shown.match(log);
    return match.hasMatch() ? match.captured(1).toDouble() * 1000.0 : -1;
}

} // namespace

int main(int argc, char** argv) {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QGuiApplication app(argc, argv);
    MediaEngine::initialize();
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s STREAM_URL [RUNS]\n", argv[0]);
        return 2;
    }
    const QString url = QString::fromUtf8(argv[1]);
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;

    QQuickView view;
    view.engine()->addImportPath("qrc:/");
    view.resize(960, 540);
    view.show();
    if (!QTest::qWaitForWindowExposed(&view))
        return 1;

    QList<double> ours;
    long rssKb = 0;
    for (int i = 0; i < runs; ++i) {
        auto state = std::make_unique<screens::PlayerScreenState>(
            screens::PlayerInput{url, "bench", std::nullopt, std::nullopt, 0},
            [] { return std::make_unique<MpvPlayer>(QStringList{"ao=null"}); });
        QQmlComponent component(view.engine());
        component.setData("import Palomir.Screens\nPlayerScreen {}", QUrl("qrc:/bench.qml"));
        QElapsedTimer clock;
        clock.start();
        auto* page = qobject_cast<QQuickItem*>(component.createWithInitialProperties(
            {{"controller", QVariant::fromValue<QObject*>(state.get())}}));
        page->setParentItem(view.contentItem());
        page->setSize(view.size());
        state->open();
        auto* video = page->findChild<VideoView*>("video");
        bool drawn = QTest::qWaitFor([&] { return video->framesDrawn() > 0; }, 30000);
        const double ms = clock.nsecsElapsed() / 1e6;
        if (drawn)
            ours << ms;
        QTest::qWait(1500);
        rssKb = std::max(rssKb, residentKb());
        delete page;
        state.reset();
        if (!QTest::qWaitFor([] { return MpvShared::alive() == 0; }, 5000))
            std::printf("the engine of run %d was not freed\n", i + 1);
        std::printf("palomir run %d: %.1f ms%s\n", i + 1, ms, drawn ? "" : " (no frame)");
    }

    QList<double> theirs;
    for (int i = 0; i < runs; ++i) {
        const double ms = mpvFirstFrameMs(url);
        if (ms >= 0)
            theirs << ms;
        std::printf("mpv run %d: %.1f ms\n", i + 1, ms);
    }
    const double a = median(ours), b = median(theirs);
    std::printf("palomir median: %.1f ms\n", a);
    std::printf("mpv median: %.1f ms\n", b);
    std::printf("resident memory while playing: %.1f MiB\n", rssKb / 1024.0);
    std::printf("ratio: %.2f\n", b > 0 ? a / b : 0.0);
    return 0;
}
