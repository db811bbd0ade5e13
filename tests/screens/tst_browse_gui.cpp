// The category grid and the detail page in a real window, driven with keys as from a remote;
// the states behind them read a real palomir-server.
#include "client_fixture.h"
#include "gui_helpers.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"
#include "platform/media/media_engine.h"
#include "run_task.h"
#include "screens/browse/browse_screens.h"
#include "screens/detail/detail_screen.h"
#include "screens/player/player_screen.h"
#include "services/user_service.h"
#include "ui/messenger.h"
#include "ui/navigator.h"
#include "ui/ui_context.h"
#include "widgets/activate_keys.h"

#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

using namespace palomir;
using palomir::test::json;
using palomir::test::runTask;

// Runs the pages against one server, one client and one window that all cases share; Qt Test calls
// initTestCase() once, then init() and cleanup() around each case. A case builds a page state,
// hands it to show(), which pushes it on the navigator and creates the matching QML page over it,
// then sends keys to the window and checks focus, properties and the navigator's top route. Pages
// opened by those keys exist only as routes: no QML is built for them, so the page from show()
// stays on screen beneath.
class TestBrowseGui : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void tallWindowFillsItself();
    void gridKeys();
    void detailKeys();
    void backFromZappingFocusesTheChannel();
    void guideFromThePlayer();
    void detailShowsProgress();

private:
    // Pushes the state and shows its page, which takes the focus as the stack gives it.
    QQuickItem* show(ui::Route::Page page, std::unique_ptr<QObject> state);
    QQuickItem* find(const char* name) const;
    // Borrowed pointer: the navigator owns the state, so it is good only until that route is
    // popped.
    QObject* top() const { return m_navigator.route(m_navigator.depth() - 1).state.get(); }
    ui::Route::Page topPage() const { return m_navigator.route(m_navigator.depth() - 1).page; }

    std::unique_ptr<test::ServerProcess> m_server;
    std::unique_ptr<backend::BackendClient> m_client;
    std::unique_ptr<QQuickView> m_view;
    ui::Navigator m_navigator;
    ui::Messenger m_messenger;
    QTemporaryDir m_dir;
    // Clears itself when the item is destroyed, so cleanup() can delete it whether the page is
    // still there, already went with its route, or was never created.
    QPointer<QQuickItem> m_page;
    int m_pageDepth = 0; // the navigator's depth with the page's route on top
};

void TestBrowseGui::init() {
    test::failOnQmlErrors();
}

void TestBrowseGui::initTestCase() {
    MediaEngine::initialize();
    // The settings file lies in the temporary directory, which is removed along with this object.
    ProfileStore::usePreferences(
        std::make_unique<QSettings>(m_dir.filePath("prefs.ini"), QSettings::IniFormat));
    m_server = std::make_unique<test::ServerProcess>();
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    m_client = test::clientFor(*m_server);
    // Only a raw pointer is handed over; m_client keeps the ownership, and cleanupTestCase()
    // withdraws the pointer before freeing the client.
    backend::setShared(m_client.get());
    runTask(m_client->signUp("gui@palomir.test", "segredo123"));
    json rows = json::array();
    // Titles run from "Filme 100" to "Filme 194", all three digits, so sorting them as text gives
    // the same order as by number. There are enough for several pages of 30.
    for (int i = 0; i < 95; ++i)
        rows.push_back({{"external_id", "movie:" + std::to_string(i)},
                        {"title", "Filme " + std::to_string(100 + i)},
                        {"content_type", "filme"},
                        {"category", "Grande"}});
    // backFromZappingFocusesTheChannel() needs more than 50 channels: a first page of 50, then at
    // least one row beyond it.
    for (int i = 1; i <= 60; ++i)
        rows.push_back({{"external_id", "live:" + std::to_string(i)},
                        {"title", "Canal " + std::to_string(i)},
                        {"content_type", "canal"},
                        {"category", "Ao vivo"}});
    rows.push_back({{"external_id", "series:s"},
                    {"title", "Série"},
                    {"content_type", "serie"},
                    {"category", "Séries"},
                    {"series_key", "s"}});
    // Season and episode make up the id: season 1, episode 2 gives 1 * 10 + 2, so "series:12:s".
    // detailShowsProgress() looks episodes up by these ids, and the shared series_key ties them to
    // the series row above.
    for (int season : {1, 2})
        for (int episode : {1, 2})
            rows.push_back(
                {{"external_id", "series:" + std::to_string(season * 10 + episode) + ":s"},
                 {"title", "T" + std::to_string(season) + "E" + std::to_string(episode)},
                 {"content_type", "episodio"},
                 {"series_key", "s"},
                 {"season_number", season},
                 {"episode_number", episode}});
    QVERIFY(test::loadCatalog(*m_server, "gui@palomir.test", rows,
                              {"--host", "http://127.0.0.1:9", "--username", "ana"}));
    ProfileStore::set(
        runTask(ProfilesService::create("Ana", "#E50914", false, std::nullopt, std::nullopt)));
    // The same host and user name as the arguments given to loadCatalog() above.
    AccountInfo::host = "http://127.0.0.1:9";
    AccountInfo::username = "ana";
    AccountInfo::password = "senha";
    ui::context() = {&m_navigator, &m_messenger, nullptr};
    // A bottom route with no state and no page. cleanup() pops down to it and leaves it, so a page
    // from show() normally sits at depth 2.
    m_navigator.push(ui::Route::Home, nullptr);
    // As the root view's stack does: a page goes with its route, before the route's state.
    connect(&m_navigator, &ui::Navigator::poppedTo, this, [this](int depth) {
        // With the page at depth 2, popping a player from 3 to 2 keeps it, since 2 < 2 is false;
        // popping on to 1 removes it.
        if (m_page && depth < m_pageDepth)
            m_page->deleteLater();
    });

    m_view = std::make_unique<QQuickView>();
    // Lets the "import Palomir.Screens" in show() resolve from the compiled-in resources, so it
    // has to come before the first page is created.
    m_view->engine()->addImportPath("qrc:/");
    test::exposeTheme(*m_view->engine());
    widgets::installActivateKeys(*m_view);
    m_view->setColor(Qt::black); // the root page's background in the program
    m_view->resize(1280, 720);
    m_view->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
}

void TestBrowseGui::cleanup() {
    // The page goes before the routes, so that its bindings never see their controller destroyed.
    // This also covers a case that stopped at a failed check with routes still pushed.
    delete m_page;
    while (m_navigator.depth() > 1)
        m_navigator.pop();
    // Carries out pending deleteLater() calls now, so no page of this case lives on into the next.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void TestBrowseGui::cleanupTestCase() {
    // Teardown runs from user to used: the window and its engine first, then the pointers in the
    // context and the shared client, then the client, and the server last.
    m_view.reset();
    ui::context() = {};
    AccountInfo::clear();
    backend::setShared(nullptr);
    m_client.reset();
    QCOMPARE(m_server->stop(), 0);
}

QQuickItem* TestBrowseGui::show(ui::Route::Page page, std::unique_ptr<QObject> state) {
    // Taken before the move below empties the unique_ptr; the page needs it as its controller.
    QObject* raw = state.get();
    m_navigator.push(page, std::move(state));
    m_pageDepth = m_navigator.depth();
    QQmlComponent component(m_view->engine());
    // The enum key names the QML type: Route::Detail gives "Detail", hence "DetailScreen {}". A
    // page shown here must therefore have a screen type named after its route.
    const QByteArray view = QMetaEnum::fromType<ui::Route::Page>().valueToKey(page);
    component.setData("import Palomir.Screens\n" + view + "Screen {}", QUrl("qrc:/browse.qml"));
    // The controller is set during creation, so the page's bindings already find it on their first
    // evaluation. On failure the errors are printed and the null result fails the caller's
    // QVERIFY.
    auto* object =
        component.createWithInitialProperties({{"controller", QVariant::fromValue<QObject*>(raw)}});
    if (!object)
        qWarning() << component.errors();
    m_page = qobject_cast<QQuickItem*>(object);
    if (!m_page)
        return nullptr;
    // This sets only the visual parent, which does not own the item; the page is deleted by
    // cleanup() or by the poppedTo handler.
    m_page->setParentItem(m_view->contentItem());
    // Copied once, not bound: resizing the window later does not resize the page, so a case that
    // wants another size sets it before calling show().
    m_page->setSize(m_view->size());
    m_page->forceActiveFocus();
    return m_page;
}

// Searched through the visual tree: a view's delegates are not QObject children of the page.
QQuickItem* TestBrowseGui::find(const char* name) const {
    // Breadth first: items are taken from the front and their children added at the back, so the
    // match nearest the page wins. It starts from m_page, so a page must be showing.
    QList<QQuickItem*> pending{m_page};
    while (!pending.isEmpty()) {
        QQuickItem* item = pending.takeFirst();
        if (item->objectName() == QLatin1String(name))
            return item;
        pending += item->childItems();
    }
    return nullptr;
}

void TestBrowseGui::tallWindowFillsItself() {
    // A window taller than 30 posters: further pages come without any scrolling, until the
    // grid can scroll.
    m_view->resize(1900, 1400);
    // The pattern of these cases: keep a plain pointer, then give the ownership to the navigator.
    // The pointer holds until the route is popped.
    auto owned = std::make_unique<screens::CategoryScreenState>("pl", "Grande", std::nullopt);
    auto* state = owned.get();
    QVERIFY(show(ui::Route::Category, std::move(owned)));
    auto* grid = find("grid");
    QVERIFY(grid);
    // Three conditions together: no request is running, more than the first 30 items have arrived,
    // and the content is taller than the grid.
    QVERIFY(QTest::qWaitFor([&] {
        return !state->list()->loading() && state->list()->count() > 30 &&
               grid->property("contentHeight").toDouble() > grid->height();
    }));
    // Still at the top, so the further pages did not come from scrolling.
    QVERIFY(grid->property("atYBeginning").toBool());
    // The window is shared, so it goes back to the size set in initTestCase().
    m_view->resize(1280, 720);
}

void TestBrowseGui::gridKeys() {
    auto owned = std::make_unique<screens::CategoryScreenState>("pl", "Grande", std::nullopt);
    auto* state = owned.get();
    QVERIFY(show(ui::Route::Category, std::move(owned)));
    QVERIFY(
        QTest::qWaitFor([&] { return state->list()->count() >= 30 && !state->list()->loading(); }));
    auto* grid = find("grid");
    // Delegates may appear later than the data, so the tile is checked for existence before its
    // focus.
    QVERIFY(QTest::qWaitFor([&] { return find("tile0") && find("tile0")->hasActiveFocus(); }));
    const int columns = grid->property("columns").toInt();
    // With a single column, Right could not lead from tile0 to tile1.
    QVERIFY(columns > 1);

    QTest::keyClick(m_view.get(), Qt::Key_Right);
    QVERIFY(find("tile1")->hasActiveFocus());
    QTest::keyClick(m_view.get(), Qt::Key_Down);
    // Indexes run row by row: with 5 columns, Down from tile 1 lands on 1 + 5 = 6.
    QCOMPARE(grid->property("currentIndex").toInt(), 1 + columns);
    QVERIFY(find(qPrintable(QString("tile%1").arg(1 + columns)))->hasActiveFocus());

    // Down row by row past what was loaded: the pages follow the focus, and the focused tile
    // stays in view.
    const int loaded = state->list()->count();
    // Ends once the focus is on an item that was not loaded at the start. The limit of 20 presses
    // keeps a grid that never gets there from looping forever; the check after the loop then
    // fails.
    for (int i = 0; i < 20 && grid->property("currentIndex").toInt() < loaded; ++i) {
        const int before = grid->property("currentIndex").toInt();
        const int count = state->list()->count();
        // Both values are read before the key. If 30 items are loaded in 5 columns, Down at 26 may
        // only bring the next page, and the following Down then reaches 31.
        QTest::keyClick(m_view.get(), Qt::Key_Down);
        // The focus moves down a row, or it sits on the last one and the next page comes.
        QVERIFY(QTest::qWaitFor([&] {
            return grid->property("currentIndex").toInt() != before ||
                   state->list()->count() > count;
        }));
    }
    const int current = grid->property("currentIndex").toInt();
    QVERIFY(current >= loaded);
    auto* tile = find(qPrintable(QString("tile%1").arg(current)));
    QVERIFY(tile && tile->hasActiveFocus());
    // The grid may still be scrolling after the key, so the position is polled. The tile's
    // rectangle is mapped into the grid's own coordinates, with one pixel allowed for rounding.
    QVERIFY(QTest::qWaitFor([&] {
        const QRectF inGrid = tile->mapRectToItem(grid, tile->boundingRect());
        return inGrid.top() >= -1 && inGrid.bottom() <= grid->height() + 1;
    }));

    // Enter opens the focused title.
    const QString title = state->list()->items().at(current).title;
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    QCOMPARE(topPage(), ui::Route::Detail);
    QCOMPARE(qobject_cast<screens::DetailScreenState*>(top())->title(), title);
    // Back to the depth of the category page, which therefore survives for the checks below.
    m_navigator.pop();

    // Up from the first row reaches the back button; Escape closes the page.
    m_page->forceActiveFocus();
    // Set directly rather than walked to, so that the next Up has no row above to move to.
    grid->setProperty("currentIndex", 0);
    QTest::keyClick(m_view.get(), Qt::Key_Up);
    QVERIFY(find("backButton")->hasActiveFocus());
    const int depth = m_navigator.depth();
    QTest::keyClick(m_view.get(), Qt::Key_Escape);
    QCOMPARE(m_navigator.depth(), depth - 1);
}

void TestBrowseGui::detailKeys() {
    // Reads the series as the server stored it, with the columns the catalog service selects.
    const CatalogItem series = CatalogItem::fromRow(runTask(m_client->single(
        backend::Query("catalog").select(CatalogService::kColumns).eq("external_id", "series:s"))));
    auto owned = std::make_unique<screens::DetailScreenState>("pl", series);
    auto* state = owned.get();
    QVERIFY(show(ui::Route::Detail, std::move(owned)));
    QVERIFY(find("watchButton")->hasActiveFocus());
    // The keys below step onto the season button and the episode rows, so the episodes must be
    // there first.
    QVERIFY(QTest::qWaitFor([&] { return !state->episodesLoading(); }));

    QTest::keyClick(m_view.get(), Qt::Key_Down);
    QVERIFY(find("seasonButton")->hasActiveFocus());
    QTest::keyClick(m_view.get(), Qt::Key_Down);
    QVERIFY(find("episode0")->hasActiveFocus());
    QTest::keyClick(m_view.get(), Qt::Key_Down);
    QVERIFY(find("episode1")->hasActiveFocus());
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    QCOMPARE(topPage(), ui::Route::Player);
    // Focus is expected to be still on episode1, so the two Up presses below go to episode0 and
    // then to the season button.
    m_navigator.pop();

    // Back up the page to "Assistir", and Escape closes it.
    QTest::keyClick(m_view.get(), Qt::Key_Up);
    QTest::keyClick(m_view.get(), Qt::Key_Up);
    QVERIFY(find("seasonButton")->hasActiveFocus());
    // The season menu opens on the season shown: Down, Enter picks the next season, and the
    // focus comes back to the button.
    QCOMPARE(state->property("seasonIndex").toInt(), 0);
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    // A fixed pause instead of a polled condition: the next two keys are meant for the opened
    // menu, not for the button behind it.
    QTest::qWait(300);
    QTest::keyClick(m_view.get(), Qt::Key_Down);
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    QTRY_COMPARE(state->property("seasonIndex").toInt(), 1);
    QTRY_VERIFY(find("seasonButton")->hasActiveFocus());
    QTest::keyClick(m_view.get(), Qt::Key_Up);
    QVERIFY(find("watchButton")->hasActiveFocus());
    const int depth = m_navigator.depth();
    QTest::keyClick(m_view.get(), Qt::Key_Escape);
    QCOMPARE(m_navigator.depth(), depth - 1);
}

void TestBrowseGui::backFromZappingFocusesTheChannel() {
    auto owned = std::make_unique<screens::ChannelListScreenState>("pl", "Ao vivo");
    auto* state = owned.get();
    QVERIFY(show(ui::Route::ChannelList, std::move(owned)));
    // Exactly 50 of the 60 channels: the first page and no more.
    QVERIFY(QTest::qWaitFor([&] { return state->list()->count() == 50 && find("row0"); }));
    auto* rows = find("rows");
    // Two places before index 50, the first one outside the loaded rows 0 to 49.
    rows->setProperty("currentIndex", 48);
    QVERIFY(QTest::qWaitFor([&] { return find("row48") && find("row48")->hasActiveFocus(); }));
    QTest::keyClick(m_view.get(), Qt::Key_Return);
    QCOMPARE(topPage(), ui::Route::Player);
    auto* player = qobject_cast<screens::PlayerScreenState*>(top());
    // Two channels on: past the page the list has loaded.
    runTask(player->_switchChannel(1));
    // Each switch runs to its end before the next starts: 48 to 49, then 49 to 50.
    runTask(player->_switchChannel(1));
    QCOMPARE(player->index(), 50);
    // Copied now, because the pop below takes the player's state away.
    const QString last = player->curTitle();
    m_navigator.pop();
    // The list fetches up to that channel, and its row takes the focus.
    QVERIFY(QTest::qWaitFor([&] { return find("row50") && find("row50")->hasActiveFocus(); }));
    QCOMPARE(rows->property("currentIndex").toInt(), 50);
    // The player and the list must agree on which channel stands at 50, not just on the number.
    QCOMPARE(state->list()->items().at(50).title, last);
}

void TestBrowseGui::detailShowsProgress() {
    auto record = [&](const char* external) {
        return CatalogItem::fromRow(runTask(m_client->single(backend::Query("catalog")
                                                                 .select(CatalogService::kColumns)
                                                                 .eq("external_id", external))));
    };
    // Other cases open players under the same profile, so the history starts empty here.
    runTask(HistoryService::clear());
    // Position first, then duration, in seconds. 1200 of 1200 counts as watched, 600 of 1200 is
    // half, and 2700 of 5400 is half with 2700 seconds, or 45 minutes, left.
    runTask(HistoryService::save(record("series:11:s").id, 1200, 1200));
    runTask(HistoryService::save(record("series:12:s").id, 600, 1200));
    runTask(HistoryService::save(record("movie:0").id, 2700, 5400));

    // A series: the button names the episode, the first row carries the mark, the second its bar.
    auto series = std::make_unique<screens::DetailScreenState>("pl", record("series:s"));
    auto* state = series.get();
    QVERIFY(show(ui::Route::Detail, std::move(series)));
    // Episode 1 is finished, so the button goes on to episode 2, which is half seen.
    QTRY_COMPARE(find("watchLabel")->property("text").toString(), "Continuar T1:E2");
    QVERIFY(!state->episodesLoading());
    QTRY_VERIFY(find("watched0") && find("watched0")->isVisible());
    // A finished episode shows the mark without a bar, a begun one the bar without a mark.
    QVERIFY(!find("episodeProgress0")->isVisible());
    QVERIFY(!find("watched1")->isVisible());
    QVERIFY(find("episodeProgress1")->isVisible());
    QCOMPARE(find("episodeProgress1")->property("value").toDouble(), 0.5);
    // For a series the progress belongs to its episodes, so the bar of the title itself stays
    // hidden.
    QVERIFY(!find("titleProgress")->isVisible());
    // The series page is removed with its route; show() then points m_page at the movie's page,
    // and find() searches only that one.
    m_navigator.pop();

    // A movie begun: its bar and what is left, under "Continuar".
    QVERIFY(show(ui::Route::Detail,
                 std::make_unique<screens::DetailScreenState>("pl", record("movie:0"))));
    QTRY_COMPARE(find("watchLabel")->property("text").toString(), "Continuar");
    QVERIFY(find("titleProgress")->isVisible());
    QCOMPARE(find("titleProgress")->property("value").toDouble(), 0.5);
    QVERIFY(find("titleProgressText")->isVisible());
    QCOMPARE(find("titleProgressText")->property("text").toString(), "Faltam 45 min");
    // The server keeps running for the cases that follow, so the saved positions are removed
    // again.
    runTask(HistoryService::clear());
}

void TestBrowseGui::guideFromThePlayer() {
    auto owned = std::make_unique<screens::ChannelListScreenState>("pl", "Ao vivo");
    auto* state = owned.get();
    QVERIFY(show(ui::Route::ChannelList, std::move(owned)));
    // play(2) below needs a third channel in the list.
    QVERIFY(QTest::qWaitFor([&] { return state->list()->count() > 2; }));
    const int depth = m_navigator.depth();
    state->play(2);
    QCOMPARE(topPage(), ui::Route::Player);
    // The guide takes the player's place, over the list the channel came from.
    qobject_cast<screens::PlayerScreenState*>(top())->openGuide();
    QCOMPARE(topPage(), ui::Route::Guide);
    // One route above the list, not two: the guide replaced the player instead of being stacked on
    // it.
    QCOMPARE(m_navigator.depth(), depth + 1);
    m_navigator.pop();
}

// The class uses Q_OBJECT inside a .cpp file, so its generated meta-object code is included here,
// after the definition.
QTEST_MAIN(TestBrowseGui)
#include "tst_browse_gui.moc"
