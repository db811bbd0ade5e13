// Times the home screen on a big imported list in the program's own root view: creation to the
// first category row drawn with its titles, the "Filmes" chip and back, and the resident memory
// after scrolling through 40 rows and back. Run under a display with the backend settings of an
// account whose list is ready (bench/home-first-rows does).
// Usage: palomir-bench-home EMAIL PASSWORD [RUNS]
#include "app/startup.h"
#include "figures.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"
#include "run_task.h"
#include "screens/home/home_screen.h"
#include "services/user_service.h"
#include "signed_in_view.h"
#include "ui/navigator.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>

using namespace palomir;
using palomir::bench::median;
using palomir::bench::residentKb;
using screens::HomeScreenState;
using screens::HomeSections;

namespace {

QQuickView* view = nullptr;

// The first category row has its titles.
bool firstRowDrawn(HomeScreenState& home) {
    if (home.loading())
        return false;
    auto& s = home.sections();
    for (int i = 0; i < s.count(); ++i) {
        if (s.at(i).kind != HomeSections::Kind::Category)
            continue;
        return s.at(i).tiles->count() > 0;
    }
    return false;
}

// Milliseconds from `start` until the first category row is on screen; -1 on time-out.
double untilFirstRow(HomeScreenState& home, const QElapsedTimer& clock) {
    if (!QTest::qWaitFor([&] { return firstRowDrawn(home); }, 30000))
        return -1;
    // The titles are drawn by the next frame.
    bool swapped = false;
    auto c = QObject::connect(view, &QQuickWindow::frameSwapped, [&] { swapped = true; });
    view->contentItem()->update();
    const bool drawn = QTest::qWaitFor([&] { return swapped; }, 5000);
    QObject::disconnect(c);
    if (!drawn)
        return -1;
    return clock.nsecsElapsed() / 1e6;
}

HomeScreenState* freshHome(app::AppObjects& objects) {
    auto state = std::make_unique<HomeScreenState>(backend::shared());
    auto* home = state.get();
    objects.navigator->replaceAll(ui::Route::Home, std::move(state));
    return home;
}

} // namespace

int main(int argc, char** argv) {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QGuiApplication app(argc, argv);
    setlocale(LC_NUMERIC, "C");
    int runs = 7;
    QTemporaryDir prefs;
    app::AppObjects objects;
    QQuickView window;
    view = &window;
    if (!bench::startSignedIn(argc, argv, window, objects, prefs, runs))
        return 1;

    QList<double> first, toMovies, back;
    HomeScreenState* home = nullptr;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer clock;
        clock.start();
        home = freshHome(objects);
        first << untilFirstRow(*home, clock);

        clock.restart();
        home->choose(QStringLiteral("filme"));
        toMovies << untilFirstRow(*home, clock);
        clock.restart();
        home->choose(QString());
        back << untilFirstRow(*home, clock);
        std::printf("run %d: first row %.1f ms, Filmes %.1f ms, Tudo %.1f ms\n", run + 1,
                    first.last(), toMovies.last(), back.last());
        std::fflush(stdout);
    }

    // Down through 40 rows by keys, the way a remote scrolls, then back up.
    auto* page = window.rootObject()->findChild<QQuickItem*>("homePage");
    int rows = 0;
    if (page) {
        QMetaObject::invokeMethod(page, "forceActiveFocus");
        for (int i = 0; i < 42; ++i) {
            QTest::keyClick(&window, Qt::Key_Down);
            QTest::qWait(120);
        }
        rows = page->property("currentIndex").toInt();
        for (int i = 0; i < 42; ++i) {
            QTest::keyClick(&window, Qt::Key_Up);
            QTest::qWait(60);
        }
    }
    const long rss = residentKb();
    const double m1 = median(first), m2 = median(toMovies), m3 = median(back);
    std::printf("home creation to first category row: median %.1f ms (target < 1000)\n", m1);
    std::printf("chip to Filmes: median %.1f ms, back to Tudo: median %.1f ms (target < 500)\n", m2,
                m3);
    std::printf("resident memory after scrolling %d rows and back: %.1f MB (target < 300)\n", rows,
                rss / 1024.0);
    std::printf("summary: first=%.0fms filmes=%.0fms tudo=%.0fms rss=%.0fMB rows=%d\n", m1, m2, m3,
                rss / 1024.0, rows);
    return 0;
}
