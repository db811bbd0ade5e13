// Walks the program through its screens against a fresh palomir-server and saves one picture per
// state into a folder it prints. Run it under a display (tools/screenshot-tour does).
#include "app/auth_gate.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"
#include "platform/detach.h"
#include "platform/secure_store.h"
#include "request_steps.h"
#include "root_view.h"
#include "run_task.h"
#include "screens/browse/browse_screens.h"
#include "screens/connect/connect_screen.h"
#include "screens/detail/detail_screen.h"
#include "screens/guide/guide_screen.h"
#include "screens/home/home_screen.h"
#include "screens/login/login_screen.h"
#include "screens/player/player_screen.h"
#include "screens/profiles/profile_screen.h"
#include "screens/requests/my_requests_screen.h"
#include "screens/requests/requests_screen.h"
#include "screens/routes.h"
#include "screens/settings/settings_screen.h"
#include "server_fixture.h"
#include "services/catalog_service.h"
#include "services/pin.h"
#include "services/update_service.h"
#include "services/user_service.h"
#include "ui/dialogs.h"
#include "ui/messenger.h"
#include "ui/navigator.h"

#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace palomir;
using palomir::test::runTask;

namespace {

QQuickView* view = nullptr;
QString folder;
int failures = 0;

void grab(const QString& name) {
    QTest::qWait(900); // let entrance animations settle
    const QString path = QDir(folder).filePath(name + ".png");
    if (!view->grabWindow().save(path)) {
        std::fprintf(stderr, "cannot save %s\n", qPrintable(path));
        ++failures;
    }
}

// The window at another size for one picture; the interface scales with its height.
void grabAtSize(const QString& name, QSize size) {
    const QSize before = view->size();
    auto drawnAt = [](QSize wanted) {
        const qreal scale = view->contentItem()->scale();
        return qRound(view->rootObject()->width() * scale) == wanted.width() &&
               qRound(view->rootObject()->height() * scale) == wanted.height();
    };
    view->resize(size);
    if (!QTest::qWaitFor([&] { return drawnAt(size); }, 5000))
        ++failures;
    grab(name);
    view->resize(before);
    if (!QTest::qWaitFor([&] { return drawnAt(before); }, 5000))
        ++failures;
}

bool waitFor(const std::function<bool()>& done, const char* what) {
    if (QTest::qWaitFor(done, 15000))
        return true;
    std::fprintf(stderr, "timed out waiting for %s\n", what);
    ++failures;
    return false;
}

QQuickItem* findItem(QQuickItem* in, const QString& name) {
    for (auto* child : in->childItems()) {
        if (child->objectName() == name)
            return child;
        if (auto* found = findItem(child, name))
            return found;
    }
    return nullptr;
}

QQuickItem* item(const char* name) {
    if (auto* found = view->rootObject()->findChild<QQuickItem*>(name))
        return found;
    // What a Repeater makes is no QObject child of the root (the menu's entries): walk the scene.
    return findItem(view->contentItem(), QString::fromLatin1(name));
}

template <typename T> T* gateState(app::AppObjects& objects) {
    return qobject_cast<T*>(objects.gate->state());
}

void press(const char* button) {
    if (auto* b = item(button))
        QMetaObject::invokeMethod(b, "clicked");
    else
        ++failures, std::fprintf(stderr, "no %s\n", button);
}

template <typename T> QCoro::Task<> discard(QCoro::Task<T> task) {
    co_await std::move(task);
}

template <typename T> T* topState(app::AppObjects& objects) {
    const auto& nav = *objects.navigator;
    return qobject_cast<T*>(nav.route(nav.depth() - 1).state.get());
}

// Runs SQL on the server's database with the sqlite3 command, for states a test list cannot
// reach on cue (an import running or failed).
void sql(const test::ServerProcess& server, const QString& statement) {
    QProcess p;
    p.start("sqlite3", {server.dataDir() + "/palomir.db", statement});
    if (!p.waitForFinished(10000) || p.exitCode() != 0)
        ++failures, std::fprintf(stderr, "sqlite3 failed: %s\n", p.readAllStandardError().data());
}

void waitForRows(screens::HomeScreenState* home) {
    waitFor([&] { return !home->loading(); }, "the home load");
    QTest::qWait(300);
    auto& s = home->sections();
    waitFor(
        [&] {
            for (int i = 0; i < std::min(4, s.count()); ++i)
                if (s.at(i).requested && !s.at(i).shown)
                    return false;
            return true;
        },
        "the first rows");
    QTest::qWait(1200); // posters
}

void homeTour(app::AppObjects& objects, test::ServerProcess& server) {
    // Choosing a profile puts the home screen alone on the stack; no list is linked yet.
    auto* profiles = gateState<screens::ProfileScreenState>(objects);
    profiles->select(0);
    waitFor([&] { return topState<screens::HomeScreenState>(objects) != nullptr; }, "home");
    auto* home = topState<screens::HomeScreenState>(objects);
    waitFor([&] { return !home->loading(); }, "the home load");
    grab("12-home-empty");

    // The link screen: idle, validating, failed.
    home->linkList();
    auto* link = topState<screens::ConnectScreenState>(objects);
    if (!link)
        return void(++failures);
    grab("13-connect-idle");
    link->setProperty("username", "demo");
    link->setProperty("password", "errada");
    link->submit();
    QTest::qWait(30);
    grab("14-connect-validating");
    waitFor([&] { return !link->busy(); }, "the refused link");
    grab("15-connect-failed");
    // The other way to link: a playlist's address, here one the server will not fetch.
    link->setMode(screens::ConnectScreenState::Mode::Address);
    link->setProperty("address", "http://10.0.0.8/lista.m3u");
    link->submit();
    waitFor([&] { return !link->busy(); }, "the refused address");
    grab("15a-connect-address-refused");
    link->setMode(screens::ConnectScreenState::Mode::Account);
    link->setProperty("password", "demo");
    link->submit();
    waitFor([&] { return objects.navigator->depth() == 1; }, "the link screen to close");
    waitFor([&] { return !home->loading(); }, "the home load");
    if (home->listImport().state() == "importando") {
        waitFor([&] { return home->listImport().importedTitles() > 0 || home->hasList(); },
                "a count");
        grab("16-home-importing");
    }
    if (!QTest::qWaitFor([&] { return home->hasList(); }, 120000))
        return void(++failures);
    // Something half watched, for "Continuar assistindo".
    const auto some = runTask(CatalogService::search(QStringLiteral("a")));
    for (int i = 0; i < std::min<qsizetype>(3, some.size()); ++i)
        runTask(HistoryService::save(some.at(i).id, 600 + 300 * i, 5400));
    // And an episode, named under its series' title.
    const auto seriesRows = runTask(CatalogService::categories(QString("serie")));
    const auto shows = seriesRows.isEmpty()
                           ? QList<CatalogItem>()
                           : runTask(CatalogService::categoryItems(seriesRows.first().category,
                                                                   QString("serie"), 1));
    const auto begun =
        shows.isEmpty() ? QList<CatalogItem>() : runTask(CatalogService::episodes(shows.first()));
    if (begun.size() > 1)
        runTask(HistoryService::save(begun.at(1).id, 900, 2700));
    home->reload();
    waitForRows(home);
    grab("17-home-all");
    grabAtSize("60-home-1080p", {1920, 1080});
    grabAtSize("61-home-1024x600", {1024, 600});

    home->choose("filme");
    waitForRows(home);
    grab("18-home-movies");
    home->choose("canal");
    waitForRows(home);
    grab("19-home-channels");
    home->choose("adult");
    waitForRows(home);
    grab("20-home-adult");
    home->choose("fav");
    waitForRows(home);
    grab("21-home-favourites-empty");
    for (int i = 3; i < std::min<qsizetype>(12, some.size()); ++i)
        runTask(FavoritesService::toggle(some.at(i).id, false));
    home->choose("fav");
    waitForRows(home);
    grab("22-home-favourites");

    home->search().setText("ouro");
    QMetaObject::invokeMethod(&home->search().timer(), "timeout");
    home->search().timer().stop();
    waitFor([&] { return !home->search().searching(); }, "the search");
    QTest::qWait(1200);
    grab("23-home-search");
    // Channels found: what is on now under each tile.
    home->search().setText("canal globo");
    QMetaObject::invokeMethod(&home->search().timer(), "timeout");
    home->search().timer().stop();
    waitFor([&] { return !home->search().searching(); }, "the channel search");
    QTest::qWait(1500);
    grab("71-home-search-channels-now");
    home->search().clear();
    QMetaObject::invokeMethod(&home->search().timer(), "timeout");
    home->search().timer().stop();
    home->choose("");
    waitForRows(home);

    // The menu sheet.
    home->userMenu();
    waitFor([] { return item("menu_logout") && item("menu_logout")->isVisible(); }, "the menu");
    grab("24-menu");
    QTest::keyClick(view, Qt::Key_Escape);
    QTest::qWait(400);

    // "Sair" asks first, with the focus on "Cancelar".
    home->userMenu();
    waitFor([] { return item("menu_logout") && item("menu_logout")->isVisible(); }, "the menu");
    press("menu_logout");
    waitFor([] { return item("confirmCancel") && item("confirmCancel")->hasActiveFocus(); },
            "the logout question");
    QTest::qWait(300);
    grab("52-logout-confirm");
    QTest::keyClick(view, Qt::Key_Return);
    QTest::qWait(400);

    // Leaving a kids profile: the parents' PIN, after a wrong one.
    ProfileStore::activeKids = true;
    ProfileStore::activePinHash = hashPin("1234");
    detach(discard(screens::HomeScreenState::_askParentPin()), "parents' PIN");
    waitFor([] { return item("pinField") && item("pinField")->hasActiveFocus(); }, "the PIN");
    item("pinField")->setProperty("text", "9999");
    press("pinEnter");
    waitFor([] { return item("pinError") && item("pinError")->isVisible(); }, "PIN incorreto");
    grab("25-parents-pin-wrong");
    QTest::keyClick(view, Qt::Key_Escape);
    QTest::qWait(400);
    ProfileStore::activeKids = false;
    ProfileStore::activePinHash.reset();

    // Update offers: optional, then mandatory.
    auto offer = [&](const char* minVersion, const char* name) {
        server.admin({"release", "set", "--platform", UpdateService::platform(), "--latest",
                      "1.4.0", "--min-version", minVersion, "--url",
                      "http://127.0.0.1:9/palomir-1.4.0", "--notes",
                      "Busca mais rápida e correções na reprodução de canais."});
        UpdateService::resetCheckedForTests();
        detach(screens::promptUpdate(home), "update offer");
        waitFor([] { return item("updateNow") && item("updateNow")->isVisible(); }, "the offer");
        grab(name);
    };
    offer("1.0.0", "26-update-optional");
    QTest::keyClick(view, Qt::Key_Escape);
    QTest::qWait(400);
    offer("1.3.0", "27-update-mandatory");
    // A mandatory offer closes only by its button; the tour closes it from outside.
    if (auto* dialog = view->rootObject()->findChild<QObject*>("updateDialog"))
        QMetaObject::invokeMethod(dialog, "close");
    QTest::qWait(400);

    // The download dialog half way.
    UpdateDownload download(QStringLiteral("1.4.0"));
    detach(objects.dialogs->download(&download), "download dialog");
    download.setProgress(0.5);
    grab("28-update-download-50");
    download.close();
    QTest::qWait(400);

    // An import running, then one that failed.
    sql(server, "UPDATE user_playlists SET status = 'importando', imported_titles = 18432");
    home->reload();
    waitFor([&] { return home->listImport().state() == "importando"; }, "the import state");
    grab("29-home-importing-count");
    sql(server, "UPDATE user_playlists SET status = 'erro', error = 'A conta da lista está "
                "expirada.'");
    home->reload();
    waitFor([&] { return home->listImport().state() == "erro"; }, "the failed import");
    grab("30-home-import-failed");
    sql(server, "UPDATE user_playlists SET status = 'pronto', error = NULL");
    home->reload();
    waitForRows(home);
}

// Opens an entry of the home screen's user menu, as the viewer does, and answers the page's state.
template <typename T> T* fromMenu(app::AppObjects& objects, const char* entry) {
    topState<screens::HomeScreenState>(objects)->userMenu();
    waitFor([entry] { return item(entry) && item(entry)->isVisible(); }, "the menu");
    press(entry);
    waitFor([&] { return topState<T>(objects) != nullptr; }, entry);
    return topState<T>(objects);
}

void back(app::AppObjects& objects, int depth) {
    QTest::keyClick(view, Qt::Key_Escape);
    waitFor([&] { return objects.navigator->depth() == depth; }, "the page to close");
    QTest::qWait(300);
}

// A title's page, the lists of a whole category and a channel playing, opened as the home screen
// opens them.
void browseTour(app::AppObjects& objects) {
    auto* home = topState<screens::HomeScreenState>(objects);
    if (!home || !home->playlistId())
        return void(++failures);
    const QString list = *home->playlistId();
    auto first = [](const QString& type, bool adult = false) {
        const auto categories = runTask(CatalogService::categories(type));
        for (const auto& c : categories)
            if (c.isAdult() == adult && c.total > 20)
                return c.category;
        return categories.isEmpty() ? QString() : categories.first().category;
    };
    auto detail = [&](const CatalogItem& record) {
        objects.navigator->push(ui::Route::Detail,
                                std::make_unique<screens::DetailScreenState>(list, record));
        return topState<screens::DetailScreenState>(objects);
    };

    const auto movies = runTask(CatalogService::categoryItems(first("filme"), QString("filme"), 1));
    const auto series = runTask(CatalogService::categoryItems(first("serie"), QString("serie"), 1));
    if (movies.isEmpty() || series.isEmpty())
        return void(++failures);
    detail(movies.first());
    grab("43-detail-movie");
    back(objects, 1);

    // A series: its episodes on their way, then listed under the season selector.
    auto* show = detail(series.first());
    QTest::qWait(1);
    if (show->episodesLoading())
        view->grabWindow().save(QDir(folder).filePath("44-detail-episodes-loading.png"));
    waitFor([&] { return !show->episodesLoading(); }, "the episodes");
    grab("45-detail-series");
    back(objects, 1);

    // A record without backdrop: the cover fills the header.
    CatalogItem bare = movies.first();
    bare.backdrop_url.reset();
    bare.release_year.reset();
    bare.rating.reset();
    bare.duration_min.reset();
    detail(bare);
    grab("46-detail-no-backdrop");
    back(objects, 1);

    // The series again, watched in part: the first episode to the end, the second begun.
    const auto episodes = runTask(CatalogService::episodes(series.first()));
    if (episodes.size() >= 2) {
        runTask(HistoryService::save(episodes.at(0).id, 1500, 1500));
        runTask(HistoryService::save(episodes.at(1).id, 600, 1500));
        auto* watched = detail(series.first());
        waitFor([&] { return watched->watchLabel().startsWith("Continuar"); }, "the progress");
        // Down to the episode begun, so that the list with its marks comes into view.
        for (int i = 0; i < 4 && !(item("episode1") && item("episode1")->hasActiveFocus()); ++i) {
            QTest::keyClick(view, Qt::Key_Down);
            QTest::qWait(200);
        }
        grab("53-detail-series-progress");
        back(objects, 1);
        runTask(HistoryService::clear());
    } else {
        ++failures, std::fprintf(stderr, "no two episodes to watch\n");
    }

    auto listScreen = [&](ui::Route::Page page, std::unique_ptr<screens::ListScreenState> state) {
        auto* raw = state.get();
        objects.navigator->push(page, std::move(state));
        waitFor([&] { return raw->list()->count() > 0 || raw->list()->failed(); }, "a list");
        QTest::qWait(1200); // posters
        return raw;
    };
    listScreen(ui::Route::Category, std::make_unique<screens::CategoryScreenState>(
                                        list, first("filme"), QString("filme")));
    grab("47-category-grid");
    back(objects, 1);
    auto* channels =
        listScreen(ui::Route::ChannelList,
                   std::make_unique<screens::ChannelListScreenState>(list, first("canal")));
    grab("48-channel-list");
    // Now and next under the channels, from the guide the server read after the import.
    waitFor(
        [&] {
            auto* rows = channels->list();
            for (int i = 0; i < rows->count(); ++i)
                if (!rows->data(rows->index(i), screens::PagedList::NowTitleRole)
                         .toString()
                         .isEmpty())
                    return true;
            return false;
        },
        "now and next");
    grab("70-channel-list-now-next");
    // The list's first channel, playing with its overlay.
    qobject_cast<screens::ChannelListScreenState*>(channels)->play(0);
    auto* playing = topState<screens::PlayerScreenState>(objects);
    if (playing) {
        waitFor([&] { return playing->playing() && playing->positionMs() > 0; }, "the channel");
        // What is on, from the guide the server read after the list's import.
        waitFor([&] { return !playing->programmeTitle().isEmpty(); }, "the programme on now");
        playing->pointerMoved();
        grab("49-player-channel");
        // A channel that keeps an archive: the programme on now from its start.
        for (int i = 0; i < 8 && !playing->canStartOver(); ++i) {
            runTask(playing->_switchChannel(1));
            QTest::qWait(400);
        }
        if (playing->canStartOver()) {
            runTask(playing->_startOver());
            waitFor([&] { return playing->catchUp() && playing->positionMs() > 0; },
                    "the programme from its start");
            playing->pointerMoved();
            grab("55-player-catch-up");
        } else {
            ++failures, std::fprintf(stderr, "no channel with an archive\n");
        }
    }
    back(objects, 2);
    back(objects, 1);
    listScreen(ui::Route::AdultList,
               std::make_unique<screens::AdultListScreenState>(list, "filme", "Filmes"));
    grab("50-adult-grid");
    back(objects, 1);

    // A page that fails: the backend does not answer.
    const QString category = first("filme");
    backend::BackendClient dead({QUrl("http://127.0.0.1:9"), QString::fromLatin1(test::kTestKey)},
                                std::make_shared<MemoryStore>());
    backend::BackendClient& live = backend::shared();
    backend::setShared(&dead);
    listScreen(ui::Route::Category,
               std::make_unique<screens::CategoryScreenState>(list, category, QString("filme")));
    backend::setShared(&live);
    grab("51-category-failed");
    back(objects, 1);
}

// "Pedidos" and "Meus pedidos": no requests yet, then a title asked for, an error reported and a
// series asked for through each choice of its dialog, then those requests answered.
void requestsTour(app::AppObjects& objects, test::ServerProcess& server, const QString& email) {
    auto* requests = fromMenu<screens::RequestsScreenState>(objects, "menu_requests");
    if (!requests)
        return void(++failures);
    grab("31-requests-empty");
    press("myRequestsButton");
    waitFor(
        [&] {
            auto* mine = topState<screens::MyRequestsScreenState>(objects);
            return mine && mine->empty();
        },
        "no requests");
    grab("32-my-requests-empty");
    back(objects, 2);

    auto search = [&](const char* text) {
        requests->setSearchText(QString::fromUtf8(text));
        requests->search();
        waitFor([&] { return !requests->loading() && !requests->results().isEmpty(); },
                "the title search");
        item("results")->forceActiveFocus(); // Down from the field
        QTest::qWait(1200);                  // covers
    };
    auto send = [&](int row, const char* answer) {
        objects.messenger->hide();
        requests->request(row);
        waitFor([&] { return objects.messenger->isVisible(); }, "the answer");
        if (objects.messenger->text() != QString::fromUtf8(answer))
            ++failures, std::fprintf(stderr, "answer: %s\n", qPrintable(objects.messenger->text()));
    };
    search("ouro preto");
    grab("33-requests-results");
    send(0, "Pedido enviado! Avisaremos quando o título chegar.");
    grab("34-request-sent");
    send(1, "Pedido enviado! Avisaremos quando o título chegar.");
    requests->setAction("error");
    send(0, "Problema relatado. Obrigado por avisar!");
    grab("35-error-report-sent");

    // A series: the whole of it, one season, some episodes of that season.
    requests->setAction("adicionar");
    requests->setSeries(true);
    search("serra azul"); // "Crônicas de Serra Azul" first, with three seasons
    objects.messenger->hide();
    requests->request(0);
    waitFor([] { return item("wholeChoice") && item("wholeChoice")->hasActiveFocus(); },
            "the series dialog");
    grab("36-series-dialog-whole");
    QTest::keyClick(view, Qt::Key_Down);
    QTest::keyClick(view, Qt::Key_Return);
    grab("37-series-dialog-season");
    QTest::keyClick(view, Qt::Key_Down);   // the season list
    QTest::keyClick(view, Qt::Key_Down);   // "Todos os episódios da temporada"
    QTest::keyClick(view, Qt::Key_Return); // off: the episode field shows
    auto* dialog = view->rootObject()->findChild<QObject*>("seriesDialog");
    dialog->property("controller").value<QObject*>()->setProperty("episodes", "1,2,5");
    QTest::keyClick(view, Qt::Key_Down);
    grab("38-series-dialog-episodes");
    QTest::keyClick(view, Qt::Key_Down);
    QTest::keyClick(view, Qt::Key_Return);
    waitFor([&] { return objects.messenger->isVisible(); }, "the series request");

    // The staff answer three of the four; the oldest stays pending.
    if (!test::answerRequests(server, email, {"erro", "duplicado", "enviado"}))
        ++failures, std::fprintf(stderr, "the requests were not answered\n");
    objects.messenger->hide();
    press("myRequestsButton");
    waitFor(
        [] {
            return item("requestList") && item("requestList")->property("count").toInt() == 4 &&
                   !item("spinner")->isVisible();
        },
        "the four requests");
    QTest::qWait(1200); // covers
    grab("39-my-requests-statuses");
    back(objects, 2);
    back(objects, 1);
}

// Settings: the live count from the list provider, a provider that does not answer, no list.
// The guide over every channel: today, a later day, and yesterday's programmes of the archive.
void guideTour(app::AppObjects& objects) {
    screens::openListGuide();
    auto* guide = topState<screens::GuideScreenState>(objects);
    if (!guide)
        return void(++failures);
    auto settled = [guide] { return !guide->busy() && guide->focused(); };
    waitFor(settled, "the guide");
    guide->down();
    waitFor(settled, "the guide's second channel");
    grab("80-guide-today");
    guide->chooseDay(2);
    waitFor(settled, "a later day");
    grab("81-guide-later-day");
    guide->chooseDay(-1);
    guide->up();
    waitFor(settled, "yesterday");
    guide->right();
    waitFor(settled, "yesterday's next programme");
    grab("82-guide-yesterday-archive");
    back(objects, 1);
}

void settingsTour(app::AppObjects& objects) {
    if (!fromMenu<screens::SettingsScreenState>(objects, "menu_settings"))
        return void(++failures);
    waitFor([] { return item("liveBadge") && item("liveBadge")->isVisible(); }, "the live count");
    grab("40-settings-live");
    // The guide's state and its correction, moved an hour and a half later with the keys.
    if (auto* settings = topState<screens::SettingsScreenState>(objects)) {
        auto& guide = settings->guide();
        waitFor([&] { return guide.loaded(); }, "the guide's state");
        if (auto* entry = item("correctionEntry")) {
            entry->forceActiveFocus();
            for (int i = 0; i < 3; ++i)
                QTest::keyClick(view, Qt::Key_Right);
        }
        waitFor([&] { return guide.correction() == 90; }, "the correction");
        grab("72-settings-guide");
        for (int i = 0; i < 3; ++i)
            QTest::keyClick(view, Qt::Key_Left);
        waitFor([&] { return guide.correction() == 0; }, "the correction back");
        // The list's User-Agent as typed, before it is saved.
        auto& headers = settings->listHeaders();
        waitFor([&] { return headers.loaded(); }, "the list's headers");
        headers.setUserAgent("MeuPlayer/2.0 (Linux)");
        if (auto* field = item("userAgentField"))
            field->forceActiveFocus();
        grab("73-settings-list-headers");
        headers.setUserAgent({});
    }
    back(objects, 1);

    test::SilentProvider silent;
    AccountInfo::host = silent.address();
    fromMenu<screens::SettingsScreenState>(objects, "menu_settings");
    waitFor([] { return item("liveSpinner") && item("liveSpinner")->isVisible(); }, "busy");
    grab("41-settings-busy");
    back(objects, 1);

    AccountInfo::clear();
    fromMenu<screens::SettingsScreenState>(objects, "menu_settings");
    waitFor([] { return item("liveRefresh") && item("liveRefresh")->isEnabled(); }, "no list");
    grab("42-settings-no-list");
    back(objects, 1);
}

} // namespace

// The player's menus of tracks, a channel being typed, a channel reconnecting and a title given
// up on, from the demo provider's multi-track film and its failing modes.
void playerStatesTour(app::AppObjects& objects, const QString& base) {
    auto push = [&](screens::PlayerInput input) {
        auto player = std::make_unique<screens::PlayerScreenState>(std::move(input));
        auto* playing = player.get();
        objects.navigator->push(ui::Route::Player, std::move(player));
        playing->open();
        return playing;
    };
    auto* film = push({base + "/movie/demo/demo/5000.mkv", "Filme Multi Áudio (2024)", std::nullopt,
                       std::nullopt, 0});
    waitFor([&] { return film->audioTracks().size() == 2 && film->positionMs() >= 1000; },
            "the film's tracks");
    film->pointerMoved();
    press("audioButton");
    QTest::qWait(500);
    grab("56-player-audio-menu");
    QTest::keyClick(view, Qt::Key_Escape);
    QTest::qWait(300);
    film->pointerMoved();
    press("subtitleButton");
    QTest::qWait(500);
    grab("57-player-subtitle-menu");
    QTest::keyClick(view, Qt::Key_Escape);
    objects.navigator->pop();

    // A live channel whose provider turns the program away: tried again and again.
    const CatalogItem channel = CatalogItem::fromRow(
        QJsonObject{{"id", "tour-canal"}, {"title", "Canal Recusado"}, {"content_type", "canal"}});
    auto* refused =
        push({base + "/live/demo/demo/5000.ts?refuse_agent=palomir", channel.title, std::nullopt,
              std::nullopt, -1, screens::ChannelSource{{channel}, {}, 50, {}}});
    waitFor([&] { return refused->reconnecting() && refused->recovery().attempt() >= 2; },
            "the reconnection");
    refused->_hideNow();
    grab("58-player-reconnecting");
    // Digits of a channel's place, shown as they are typed.
    refused->numberKey(Qt::Key_1);
    refused->numberKey(Qt::Key_2);
    QTest::qWait(300);
    grab("54-player-channel-number");
    objects.navigator->pop();

    // A title that cannot be played: reopened a few times, then the viewer is told.
    auto* failed = push({base + "/movie/demo/demo/1000.mp4?refuse_agent=palomir", "Filme Recusado",
                         std::nullopt, std::nullopt, 0});
    waitFor([&] { return failed->failed(); }, "the title to be given up on");
    QTest::qWait(300);
    grab("59-player-failed");
    objects.navigator->pop();
}

int main(int argc, char** argv) {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QGuiApplication app(argc, argv);
    setlocale(LC_NUMERIC, "C");

    QTemporaryDir shots(QDir::temp().filePath("palomir-tour-XXXXXX"));
    shots.setAutoRemove(false);
    folder = shots.path();
    QTemporaryDir prefs;
    ProfileStore::usePreferences(
        std::make_unique<QSettings>(prefs.filePath("prefs.ini"), QSettings::IniFormat));

    // A list big enough that its import is seen running.
    test::ProviderProcess provider({"--movies", "4000", "--series", "60", "--channels", "120",
                                    "--adult", "--episodes-per-season", "4", "--multi-track"});
    if (!provider.running()) {
        std::fprintf(stderr, "%s\n", qPrintable(provider.startError()));
        return 1;
    }
    // The demo's title file for "Pedidos", its covers served by the provider.
    const QString titles = prefs.filePath("titles.json");
    QProcess make;
    make.start(PALOMIR_SOURCE_DIR "/scripts/make-title-db",
               {titles, QString::fromStdString(provider.baseUrl())});
    if (!make.waitForFinished(30000) || make.exitCode() != 0) {
        std::fprintf(stderr, "make-title-db failed: %s\n", make.readAllStandardError().data());
        return 1;
    }
    test::ServerProcess server(
        {"--provider-host", QString::fromStdString(provider.baseUrl()), "--title-db", titles});
    if (!server.running()) {
        std::fprintf(stderr, "%s\n", qPrintable(server.startError()));
        return 1;
    }
    test::Api api(server.port());
    const std::string email = "tour@palomir.local";
    api.signUp(email, "tour1234");

    // The preferences stay where the program keeps them.
    test::RootView root;
    QString error;
    if (!root.start(server, &error, {.ownPreferences = false})) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    view = root.view();
    app::AppObjects& objects = root.objects();
    if (!root.show())
        ++failures;

    // Login: sign-in mode, sign-up mode, a backend error.
    grab("01-login-sign-in");
    grabAtSize("62-login-1080p", {1920, 1080});
    grabAtSize("63-login-1024x600", {1024, 600});
    auto* login = gateState<screens::LoginState>(objects);
    login->switchMode();
    grab("02-login-sign-up");
    login->switchMode();
    login->setProperty("email", "tour@palomir.local");
    login->setProperty("password", "errada");
    login->submit();
    waitFor([&] { return !login->busy() && !login->error().isEmpty(); }, "the sign-in error");
    grab("03-login-error");

    // Profile selection without profiles.
    login->setProperty("password", "tour1234");
    login->submit();
    waitFor([&] { return objects.gate->screen() == app::AuthGate::Screen::ProfileSelection; },
            "profile selection");
    auto* profiles = gateState<screens::ProfileScreenState>(objects);
    waitFor([&] { return !profiles->loading(); }, "the profile list");
    grab("04-profiles-none");

    // Five profiles, one kids and one locked.
    const auto session = api.signIn(email, "tour1234");
    const std::string token = session.value("access_token", "");
    const std::string pin = hashPin("1234").toStdString();
    const test::json rows = test::json::array({
        {{"name", "Ana"}, {"color_theme", "#E50914"}, {"avatar_url", "icon:star"}},
        {{"name", "Bruno"}, {"color_theme", "#4A9DFF"}},
        {{"name", "Crianças"},
         {"color_theme", "#3DDC97"},
         {"is_kids", true},
         {"maturity_level", 12},
         {"avatar_url", "icon:child_care"},
         {"pin_hash", pin}},
        {{"name", "Diego"},
         {"color_theme", "#B96BFF"},
         {"avatar_url", "icon:sports_esports"},
         {"pin_hash", pin}},
        {{"name", "Eva"}, {"color_theme", "#FF6B9D"}, {"avatar_url", "icon:music_note"}},
    });
    const auto userId = api.get("/auth/v1/user", token).body.value("id", "");
    for (auto row : rows) {
        row["user_id"] = userId;
        api.post("/rest/v1/profiles", row, token);
    }
    QMetaObject::invokeMethod(profiles, [profiles] { profiles->_load(); });
    waitFor([&] { return profiles->profiles().size() == 5 && !profiles->loading(); },
            "five profiles");
    grab("05-profiles-five");

    // The profile dialog: creating.
    profiles->create();
    waitFor([] { return item("saveButton") && item("saveButton")->isVisible(); }, "the dialog");
    grab("06-dialog-create");
    // Its track languages, in order of preference.
    if (auto* audio = item("audioLanguagesField"); audio && item("subtitleLanguagesField")) {
        audio->setProperty("text", "por, eng");
        item("subtitleLanguagesField")->setProperty("text", "por, off");
        audio->forceActiveFocus();
        grab("06-dialog-create-languages");
    }
    QTest::keyClick(view, Qt::Key_Escape);
    QTest::qWait(400);

    // Editing the kids profile: its PIN first.
    profiles->edit(2);
    waitFor([] { return item("pinField") && item("pinField")->hasActiveFocus(); },
            "the PIN dialog");
    item("pinField")->setProperty("text", "1234");
    press("pinEnter");
    waitFor([] { return item("kidsSwitch") && item("kidsSwitch")->isVisible(); },
            "the kids profile dialog");
    grab("07-dialog-edit-kids");
    QTest::keyClick(view, Qt::Key_Escape);
    QTest::qWait(400);

    // Editing the locked profile.
    profiles->edit(3);
    waitFor([] { return item("pinField") && item("pinField")->hasActiveFocus(); },
            "the PIN dialog");
    item("pinField")->setProperty("text", "1234");
    press("pinEnter");
    waitFor([] { return item("lockSwitch") && item("lockSwitch")->isVisible(); },
            "the locked profile dialog");
    grab("08-dialog-edit-locked");
    QTest::keyClick(view, Qt::Key_Escape);
    QTest::qWait(400);

    // A wrong PIN.
    profiles->select(3);
    waitFor([] { return item("pinField") && item("pinField")->hasActiveFocus(); },
            "the PIN dialog");
    item("pinField")->setProperty("text", "9999");
    press("pinEnter");
    waitFor([] { return item("pinError") && item("pinError")->isVisible(); }, "PIN incorreto");
    grab("09-pin-wrong");

    QTest::keyClick(view, Qt::Key_Escape);
    QTest::qWait(400);

    // The player with its overlay, on the demo provider's movie.
    const QString movie = QString::fromStdString(provider.baseUrl()) + "/movie/demo/demo/1000.mp4";
    auto player = std::make_unique<screens::PlayerScreenState>(
        screens::PlayerInput{movie, "Filme de demonstração", std::nullopt, std::nullopt, 0});
    auto* playing = player.get();
    objects.navigator->push(ui::Route::Player, std::move(player));
    playing->open();
    waitFor([&] { return playing->positionMs() >= 1500; }, "the movie to play");
    grab("10-player-overlay");
    objects.navigator->pop();
    playerStatesTour(objects, QString::fromStdString(provider.baseUrl()));

    // Switching profile from the home screen: a top bar with the way back, no "Sair".
    auto switching = std::make_unique<screens::ProfileScreenState>(backend::shared(), true);
    auto* switchScreen = switching.get();
    objects.navigator->push(ui::Route::Profiles, std::move(switching));
    waitFor([&] { return !switchScreen->loading(); }, "the profile list");
    grab("11-profiles-switch");
    objects.navigator->pop();

    homeTour(objects, server);
    browseTour(objects);
    guideTour(objects);
    requestsTour(objects, server, QString::fromStdString(email));
    settingsTour(objects);

    std::printf("%s\n", qPrintable(folder));
    view->close();
    server.stop();
    return failures == 0 ? 0 : 1;
}
