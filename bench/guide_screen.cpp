// Times the guide screen over every channel of a big list in the program's own root view: opening
// to the first cells drawn, focus steps whose window was not asked yet (a page of channels down, a
// day ahead), and the resident memory after paging through every channel. Run under a display with
// the backend settings of an account whose list and guide are ready (bench/guide-screen does).
// Usage: palomir-bench-guide EMAIL PASSWORD [RUNS]
#include "screens/guide/guide_screen.h"
#include "app/startup.h"
#include "figures.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"
#include "run_task.h"
#include "screens/routes.h"
#include "services/user_service.h"
#include "signed_in_view.h"
#include "ui/navigator.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <functional>

using namespace palomir;
using palomir::bench::median;
using palomir::bench::residentKb;
using screens::GuideScreenState;

namespace {

QQuickView* view = nullptr;

// Milliseconds from `clock`'s start until nothing is asked any more, the focused row has its cells
// and a frame has drawn them; -1 on time-out.
double untilDrawn(GuideScreenState& guide, const QElapsedTimer& clock) {
    if (!QTest::qWaitFor([&] { return !guide.busy() && !guide.cells(guide.focusRow()).isEmpty(); },
                         30000))
        return -1;
    bool swapped = false;
    auto c = QObject::connect(view, &QQuickWindow::frameSwapped, [&] { swapped = true; });
    view->update();
    const bool drawn = QTest::qWaitFor([&] { return swapped; }, 5000);
    QObject::disconnect(c);
    return drawn ? clock.nsecsElapsed() / 1e6 : -1;
}

GuideScreenState* openGuide(app::AppObjects& objects) {
    while (objects.navigator->depth() > 1)
        objects.navigator->pop();
    screens::openListGuide();
    const auto& nav = *objects.navigator;
    return qobject_cast<GuideScreenState*>(nav.route(nav.depth() - 1).state.get());
}

// Times `step` when it needs a window not asked yet (it leaves asks on their way).
void timeStep(GuideScreenState& guide, QList<double>& out, const std::function<void()>& step) {
    QElapsedTimer clock;
    clock.start();
    step();
    if (guide.busy())
        out << untilDrawn(guide, clock);
    else
        QTest::qWait(10);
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
    QList<double> open, pageSteps, daySteps;
    GuideScreenState* guide = nullptr;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer clock;
        clock.start();
        guide = openGuide(objects);
        if (!guide)
            return 1;
        open << untilDrawn(*guide, clock);
        for (int i = 0; i < 6; ++i)
            timeStep(*guide, pageSteps, [guide] { guide->pageDown(); });
        for (int day = 1; day <= 3; ++day)
            timeStep(*guide, daySteps, [guide, day] { guide->chooseDay(day); });
        std::printf("run %d: open %.1f ms\n", run + 1, open.last());
        std::fflush(stdout);
    }

    // Every channel, a page at a time, on today's window.
    guide = openGuide(objects);
    QElapsedTimer started;
    started.start();
    if (untilDrawn(*guide, started) < 0)
        return 1;
    int pages = 0;
    while (guide->focusRow() + 1 < guide->channels().size() || guide->busy()) {
        const int before = guide->focusRow();
        guide->pageDown();
        if (!QTest::qWaitFor([&] { return !guide->busy(); }, 30000))
            break;
        QTest::qWait(5);
        ++pages;
        if (guide->focusRow() == before && !guide->busy())
            break;
    }
    const long rss = residentKb();
    const double m1 = median(open), m2 = median(pageSteps), m3 = median(daySteps);
    std::printf("open to first cells: median %.1f ms (target < 500)\n", m1);
    std::printf("focus step needing a new window: page of channels median %.1f ms over %lld, "
                "another day median %.1f ms over %lld (target < 100)\n",
                m2, static_cast<long long>(pageSteps.size()), m3,
                static_cast<long long>(daySteps.size()));
    std::printf("resident memory after paging %lld channels (%d pages): %.1f MB (target < 300)\n",
                static_cast<long long>(guide->channels().size()), pages, rss / 1024.0);
    std::printf("summary: open=%.0fms page=%.0fms day=%.0fms rss=%.0fMB channels=%lld\n", m1, m2,
                m3, rss / 1024.0, static_cast<long long>(guide->channels().size()));
    return 0;
}
