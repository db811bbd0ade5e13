// The home screen's state against a real palomir-server with a loaded catalog: sections of every
// filter, the chips, rows that load when shown, stale loads, continue watching, search, the menu
// and the list's import state.
#include "account_fixture.h"
#include "app/auth_gate.h"
#include "client_fixture.h"
#include "dialog_answers.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"
#include "platform/link_opener.h"
#include "run_task.h"
#include "screens/common/pin_dialog.h"
#include "screens/home/home_screen.h"
#include "screens/login/login_screen.h"
#include "screens/player/player_screen.h"
#include "screens/profiles/profile_screen.h"
#include "scripted_player.h"
#include "services/pin.h"
#include "services/update_service.h"
#include "services/user_service.h"
#include "ui/dialogs.h"
#include "ui/messenger.h"
#include "ui/navigator.h"
#include "ui/ui_context.h"

#include <QtTest>
#include <sqlite3.h>

using namespace palomir;
using palomir::test::json;
using palomir::test::runTask;
using palomir::test::ScriptedPlayer;
using screens::HomeScreenState;
using screens::HomeSections;

namespace {

// Runs one shared palomir-server, account and client through a chain of tests that each build a
// fresh home screen. A test prepares server data or the profile first, creates the screen through
// loadedHome(), plays the view by requesting rows or choosing chips, then reads back the section
// model, the navigator's pushes and the dialogs asked. Many answers arrive asynchronously, so
// checks on them retry, while checks that nothing happens wait a fixed time first. Server data,
// history and the session outlive a test, so a test that changes them puts them back; the profile,
// dialogs and page stack are reset before each one.
constexpr const char* kEmail = "home@palomir.test";

// The exact numbers here are part of the assertions: 21 action titles, 20 dramas, one series with
// three episodes and two channels in "Notícias". Adding or removing a row changes expected counts
// in several tests. The same rows fill the main server and the separate one in
// loadFailureKeepsWhatWasShown().
json catalogRows() {
    json rows = json::array();
    // The number goes into both the external id and the title, so movie(101, "Ação") gives
    // "movie:101" and "Ação 101". Search tests count on titles that begin with their category.
    auto movie = [&](int n, const std::string& category, bool adult = false) {
        rows.push_back({{"external_id", "movie:" + std::to_string(n)},
                        {"title", category + " " + std::to_string(n)},
                        {"content_type", "filme"},
                        {"category", category},
                        {"is_adult", adult},
                        {"stream_ext", "mp4"}});
    };
    // Gives 101 to 121, one title more than the twenty a row shows, while the dramas below stop at
    // exactly twenty. The pair pins down both sides of the "Ver tudo" limit.
    for (int i = 1; i <= 21; ++i)
        movie(100 + i, "Ação");
    // These are "Drama 201" to "Drama 220", so every one of them starts with "Drama 2", the narrow
    // search used in laterSearchWins().
    for (int i = 1; i <= 20; ++i)
        movie(200 + i, "Drama");
    // Counted as a category, but every title is +18: its row answers nothing.
    movie(301, "Misto", true);
    // Unlike "Misto", this category is recognisably +18 by its name, so it gets no row at all
    // under "Tudo" or "Filmes". Both cases are needed to tell the two rules apart.
    movie(302, "XXX Filmes", true);
    // The series and its episodes are tied together by series_key "10". Tests fetch the episodes
    // with that key alone, and the series' title, not the episode's, is what the continue row
    // shows.
    rows.push_back({{"external_id", "series:10"},
                    {"title", "Série X"},
                    {"content_type", "serie"},
                    {"category", "Séries"},
                    {"series_key", "10"}});
    // The id and the extension end up in the stream address: "series:1002:10" with "mkv" is later
    // expected as "/series/ana/senha/1002.mkv".
    auto episode = [&](int id, int season, std::optional<int> number) {
        json e = {{"external_id", "series:" + std::to_string(id) + ":10"},
                  {"title", "X " + std::to_string(id)},
                  {"content_type", "episodio"},
                  {"category", "Séries"},
                  {"series_key", "10"},
                  {"season_number", season},
                  {"stream_ext", "mkv"}};
        // Without a number the key is left out of the row altogether, which is how the third
        // episode comes to be labelled "T2E" in the player and "T2" on its tile.
        if (number)
            e["episode_number"] = *number;
        rows.push_back(e);
    };
    // The order of these three calls is also the play order the tests index into: 0 is T1E1, 1 is
    // T1E2 and 2 is the unnumbered episode of season 2.
    episode(1001, 1, 1);
    episode(1002, 1, 2);
    episode(1003, 2, std::nullopt);
    // One of two ordinary channels in this category, which the folder tile must count as "2
    // canais".
    rows.push_back({{"external_id", "live:1"},
                    {"title", "Canal Um"},
                    {"content_type", "canal"},
                    {"category", "Notícias"}});
    rows.push_back({{"external_id", "live:3"},
                    {"title", "Canal Três"},
                    {"content_type", "canal"},
                    {"category", "Notícias"}});
    // Its category has a +18 name, so its folder must be missing from "Canais", leaving "Notícias"
    // as the only tile there.
    rows.push_back({{"external_id", "live:2"},
                    {"title", "Canal Adulto"},
                    {"content_type", "canal"},
                    {"category", "Adultos"},
                    {"is_adult", true}});
    return rows;
}

} // namespace

// Screens built by loadedHome() belong to the test, not to the navigator, whose bottom page stays
// the gate. The screen still hears pages being pushed and popped above it, so a test can imitate
// leaving and returning without putting the home screen on the stack. Only signOutFromAnyPage()
// hands a home screen to the navigator.
class TestHome : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void sectionsOfEachFilter_data();
    void sectionsOfEachFilter();
    void adultChipOffered_data();
    void adultChipOffered();
    void rowsLoadWhenShown();
    void rowsHoldOnlyTheirOwnType();
    void folderOfOneChannel();
    void reloadKeepsTheRows();
    void onlyTheLastAskIsShown_data();
    void onlyTheLastAskIsShown();
    void lastChosenFilterWins();
    void lateRowAnswerAfterAChipSwitchIsDropped();
    void continueReloadedOnReturn();
    void continueSeesThePlayersLastSave_data();
    void continueSeesThePlayersLastSave();
    void resumeAnEpisode();
    void continueTileNamesTheEpisode_data();
    void continueTileNamesTheEpisode();
    void resumeAMovieOrARecordWithoutAddress();
    void lateResumeOpensNothing_data();
    void lateResumeOpensNothing();
    void menuWithoutProfile();
    void menuEntriesOpenTheirPages_data();
    void menuEntriesOpenTheirPages();
    void channelWithoutAddressDoesNothing();
    void loadFailureKeepsWhatWasShown();
    void searchDebounce();
    void aPauseInTypingSendsASearch();
    void updateOffer_data();
    void updateOffer();
    void laterSearchWins();
    void parentsPin_data();
    void parentsPin();
    void logoutAsksFirst_data();
    void logoutAsksFirst();
    void importStateTurnsIntoCatalog();
    void signOutFromAnyPage_data();
    void signOutFromAnyPage();

private:
    std::unique_ptr<HomeScreenState> loadedHome(const QString& filter = {});
    QStringList headings(HomeScreenState& home);
    void requestAll(HomeScreenState& home);
    void setListStatus(const QString& status, int imported, const QString& error = {});
    void sql(const QString& statement);
    void useProfile(bool kids, std::optional<QString> pinHash = std::nullopt);

    // Members are destroyed in reverse order, so the server outlives the client, and both outlive
    // the navigator with the pages it may still own.
    std::unique_ptr<test::ServerProcess> m_server;
    std::unique_ptr<backend::BackendClient> m_client;
    ui::Navigator m_navigator;
    ui::Messenger m_messenger;
    ui::Dialogs m_dialogs;
    // Must stay below m_dialogs, because its initializer takes that object and members are built
    // in declaration order.
    test::DialogAnswers m_answers{m_dialogs};
    QTemporaryDir m_dir;
};

// Each step needs the one before: preferences are redirected before a service reads them, the
// client is made shared before any service call, and the account exists before a catalog is loaded
// for it. If a check fails here, Qt Test runs none of the test functions.
void TestHome::initTestCase() {
    // Both stores get their own QSettings over one ini file in the temporary directory, so the
    // tests neither read nor change the preferences of the person running them.
    ProfileStore::usePreferences(
        std::make_unique<QSettings>(m_dir.filePath("prefs.ini"), QSettings::IniFormat));
    UpdateService::usePreferences(
        std::make_unique<QSettings>(m_dir.filePath("prefs.ini"), QSettings::IniFormat));
    m_server = std::make_unique<test::ServerProcess>();
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    m_client = test::clientFor(*m_server);
    backend::setShared(m_client.get());
    ui::context() = {&m_navigator, &m_messenger, &m_dialogs};
    runTask(m_client->signUp(kEmail, "segredo123"));
    // "ana" and "senha" are the list's login and reappear in every stream address the tests check,
    // such as "/live/ana/senha/".
    QVERIFY(test::loadCatalogOfList(*m_server, kEmail, catalogRows(), m_dir, "ana", "senha"));
}

// Brings the state held in this process back to a known start: no scripted dialog answers, no
// message on show, an adult profile without a PIN and a stack of depth 1. Tests count pages from
// that depth and may change the profile or clear it without restoring it. Data on the server is
// not reset here.
void TestHome::init() {
    m_answers.setViewer(nullptr);
    m_answers.forget();
    m_messenger.hide();
    useProfile(false);
    m_navigator.replaceAll(ui::Route::Gate, nullptr);
}

// Dropping the pages can leave objects waiting on deleteLater(). Their deletion is delivered at
// once, so that no page of this test is still alive and reacting during the next one.
void TestHome::cleanup() {
    m_navigator.replaceAll(ui::Route::Gate, nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void TestHome::cleanupTestCase() {
    // Loads of closed screens may still be on their way: let them end while the server
    // answers, or their waiting coroutines outlive the client.
    QTRY_COMPARE_WITH_TIMEOUT(m_client->requestsInFlight(), 0, 10000);
    // The global pointers are cleared before the client they refer to is destroyed, and the server
    // is stopped last. Its exit code is checked as well, so a server that ends badly fails the
    // run.
    ui::context() = {};
    backend::setShared(nullptr);
    m_client.reset();
    QCOMPARE(m_server->stop(), 0);
}

// Sets the profile the screen sees without changing the one on the server. Kids mode and the PIN
// hash exist only in the local copy; the server's profile is created once as an ordinary "Ana" and
// lends its id. It needs a signed-in client, which is why tests that sign out sign in again before
// they end.
void TestHome::useProfile(bool kids, std::optional<QString> pinHash) {
    Profile p;
    p.id = QStringLiteral("local-profile");
    p.name = kids ? QStringLiteral("Kids") : QStringLiteral("Ana");
    p.is_kids = kids;
    p.pin_hash = pinHash;
    // History and favourites need a real profile of the account.
    auto profiles = runTask(ProfilesService::list());
    // Only the first call creates a profile. Later calls find it in the list and reuse it, so
    // history saved under it stays visible from one test to the next until it is cleared.
    if (profiles.isEmpty())
        profiles = {runTask(ProfilesService::create("Ana", "#E50914", false, {}, {}))};
    p.id = profiles.first().id;
    ProfileStore::set(p);
}

// Returns a screen whose first load, and the chosen chip's load if a filter is given, have ended,
// or null after ten seconds. Callers must check the pointer. It uses qWaitFor because the QTRY
// macros leave a function with a plain return, which a function with a result can't use. The wait
// ends at once if loading() is false, so it counts on the screen reporting a load from
// construction and from choose() on.
std::unique_ptr<HomeScreenState> TestHome::loadedHome(const QString& filter) {
    auto home = std::make_unique<HomeScreenState>(*m_client);
    if (!QTest::qWaitFor([&] { return !home->loading(); }, 10000))
        return nullptr;
    // The first load has to end before the chip changes; otherwise each test with a filter would
    // also be testing overlapping loads, which lastChosenFilterWins() covers on its own.
    if (!filter.isEmpty()) {
        home->choose(filter);
        if (!QTest::qWaitFor([&] { return !home->loading(); }, 10000))
            return nullptr;
    }
    return home;
}

// Writes each section as its kind in lower case, a colon and its heading, in the order shown, so a
// Category section headed "Ação" becomes "category:Ação". One comparison of lists then checks
// kinds, headings and order together.
QStringList TestHome::headings(HomeScreenState& home) {
    QStringList list;
    auto& s = home.sections();
    for (int i = 0; i < s.count(); ++i)
        list << QString::fromLatin1(
                    QMetaEnum::fromType<HomeSections::Kind>().valueToKey(s.at(i).kind))
                        .toLower() +
                    ':' + s.data(s.index(i), HomeSections::HeadingRole).toString();
    return list;
}

// Plays a view that shows every row at once. A row reports loading until it has been asked for and
// answered, so all rows must be requested before the wait, or it would never end.
void TestHome::requestAll(HomeScreenState& home) {
    auto& s = home.sections();
    for (int i = 0; i < s.count(); ++i)
        s.request(i);
    // The macro evaluates its expression again on each try. The lambda is therefore called in
    // place, and scans all the rows afresh each time instead of testing one stored result.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (int i = 0; i < s.count(); ++i)
                if (s.data(s.index(i), HomeSections::LoadingRole).toBool())
                    return false;
            return true;
        }(),
        10000);
}

// What the server does when a list's titles change: its category counts are made again.
constexpr const char* kRecount =
    "; DELETE FROM catalog_counts; INSERT INTO catalog_counts (playlist_id, category_order, "
    "category, content_type, total) SELECT playlist_id, category_order, category, content_type, "
    "COUNT(*) FROM catalog GROUP BY playlist_id, category_order, category, content_type";

// Changes the running server's database file from outside, through a connection of its own.
// Several statements may be passed in one string, which kRecount relies on by starting with a
// semicolon. A failed check leaves only this helper, not the calling test, though the test is
// still marked as failed.
void TestHome::sql(const QString& statement) {
    sqlite3* db = nullptr;
    QVERIFY(sqlite3_open(qPrintable(m_server->dataDir() + "/palomir.db"), &db) == SQLITE_OK);
    // The server may hold the file's lock at this moment. SQLite then keeps trying for up to five
    // seconds instead of failing at once as busy.
    sqlite3_busy_timeout(db, 5000);
    QCOMPARE(sqlite3_exec(db, qPrintable(statement), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// Puts the import into a given state without running one. The update has no condition, so it
// applies to every list in the database, and an empty error is stored as NULL. Tests that leave
// the "pronto" state must set it again, since later tests need a ready list.
void TestHome::setListStatus(const QString& status, int imported, const QString& error) {
    sqlite3* db = nullptr;
    QVERIFY(sqlite3_open(qPrintable(m_server->dataDir() + "/palomir.db"), &db) == SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "UPDATE user_playlists SET status = ?, imported_titles = ?, error = ?",
                       -1, &st, nullptr);
    // SQLITE_TRANSIENT makes SQLite take its own copy during the call. That is needed here and for
    // the error text, because the converted strings are temporaries that are gone before the
    // statement is run.
    sqlite3_bind_text(st, 1, qPrintable(status), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 2, imported);
    if (error.isEmpty())
        sqlite3_bind_null(st, 3);
    else
        sqlite3_bind_text(st, 3, error.toUtf8().constData(), -1, SQLITE_TRANSIENT);
    // An UPDATE gives no rows, so a single step runs it to the end and answers SQLITE_DONE.
    QCOMPARE(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// Each case names a chip's filter and the complete, ordered list of sections in the form
// headings() writes. The empty filter is "Tudo", the state of a first load, for which loadedHome()
// chooses nothing.
void TestHome::sectionsOfEachFilter_data() {
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("expected");
    // Channel and +18-named categories make no rows; "Misto" is a row whose titles are all +18.
    QTest::newRow("all") << QString()
                         << QStringList{"trending:🔥 Em alta", "category:Ação", "category:Drama",
                                        "category:Misto", "category:Séries"};
    QTest::newRow("movies") << "filme"
                            << QStringList{"trending:🔥 Em alta", "category:Ação", "category:Drama",
                                           "category:Misto"};
    QTest::newRow("series") << "serie" << QStringList{"trending:🔥 Em alta", "category:Séries"};
    // Channels get one section whose tiles are the folders, instead of a row for each category, so
    // the folders themselves are checked in the test body.
    QTest::newRow("channels") << "canal" << QStringList{"channels:Outros"};
    QTest::newRow("adult") << "adult"
                           << QStringList{"adult:Filmes +18", "adult:Séries +18",
                                          "adult:Canais +18"};
    QTest::newRow("favourites") << "fav" << QStringList{"favorites:Outros"};
}

// A missing, extra or misplaced section fails the comparison, because the whole list is compared.
// The section must also be there when it has no tiles, as with the favourites.
void TestHome::sectionsOfEachFilter() {
    QFETCH(QString, filter);
    QFETCH(QStringList, expected);
    auto home = loadedHome(filter);
    QVERIFY(home);
    QVERIFY(home->hasList());
    QCOMPARE(home->filter(), filter);
    QCOMPARE(headings(*home), expected);
    // The count of 1 proves the +18 folder is left out, and "2 canais" comes from live:1 and
    // live:3.
    if (filter == "canal") {
        // Folders without the +18-named one, with their counts.
        auto* folders = home->sections().at(0).tiles;
        QCOMPARE(folders->count(), 1);
        QCOMPARE(folders->at(0).title, QString("Notícias"));
        QCOMPARE(folders->at(0).subtitle, QString("2 canais"));
    }
    // No test in this class adds a favourite, so the section is present with an empty tile list.
    if (filter == "fav")
        QCOMPARE(home->sections().at(0).tiles->count(), 0);
}

// The +18 chip needs two things at once: a profile that is not for kids and an account with +18
// titles. Each of the last two cases takes away one of them, and the labels are compared in full
// so the order of the chips counts too.
void TestHome::adultChipOffered_data() {
    QTest::addColumn<bool>("kids");
    QTest::addColumn<bool>("accountAdult");
    QTest::addColumn<QStringList>("labels");
    const QStringList without{"Tudo", "Filmes", "Séries", "Canais", "Favoritos"};
    QTest::newRow("adult profile, +18 account")
        << false << true << QStringList{"Tudo", "Filmes", "Séries", "Canais", "+18", "Favoritos"};
    QTest::newRow("kids profile") << true << true << without;
    QTest::newRow("account without +18") << false << false << without;
}

void TestHome::adultChipOffered() {
    QFETCH(bool, kids);
    QFETCH(bool, accountAdult);
    QFETCH(QStringList, labels);
    // The profile and the account's flag are both in place before the screen is built, since
    // changing them afterwards would not test its first load.
    useProfile(kids);
    // The chip follows what the backend says of the account, read at each load.
    sql(QString("UPDATE user_playlists SET has_adult = %1").arg(accountAdult ? 1 : 0));
    auto home = loadedHome();
    QVERIFY(home);
    // Put back before the labels are compared, because a failed comparison returns from the test
    // and would leave the account without +18 titles for the tests after it.
    sql("UPDATE user_playlists SET has_adult = 1");
    QStringList shown;
    for (const auto& f : home->filters())
        shown << f.toMap().value("label").toString();
    QCOMPARE(shown, labels);
}

// Covers the life of a row: waiting until the view shows it, filled or empty once answered, and
// then kept. The loading flag is already true before anything is asked, so it means "no answer
// yet" rather than "a request is running".
void TestHome::rowsLoadWhenShown() {
    auto home = loadedHome();
    QVERIFY(home);
    auto& s = home->sections();
    // Nothing is asked for before the view shows a row.
    QTest::qWait(200);
    for (int i = 0; i < s.count(); ++i)
        QVERIFY(s.data(s.index(i), HomeSections::LoadingRole).toBool());
    requestAll(*home);
    // Looks at the kind as well as the name, because sections of other kinds also carry a category
    // field.
    auto rowNamed = [&](const QString& name) {
        for (int i = 0; i < s.count(); ++i)
            if (s.at(i).category.category == name && s.at(i).kind == HomeSections::Kind::Category)
                return i;
        return -1;
    };
    const int action = rowNamed("Ação"), drama = rowNamed("Drama"), mixed = rowNamed("Misto");
    // 21 titles: twenty shown and "Ver tudo"; exactly 20: no "Ver tudo".
    QCOMPARE(s.at(action).tiles->count(), 20);
    QVERIFY(s.data(s.index(action), HomeSections::ShowAllRole).toBool());
    QCOMPARE(s.at(drama).tiles->count(), 20);
    QVERIFY(!s.data(s.index(drama), HomeSections::ShowAllRole).toBool());
    // A row that answers nothing is empty, not loading: the view draws nothing of it.
    QCOMPARE(s.at(mixed).tiles->count(), 0);
    QVERIFY(!s.data(s.index(mixed), HomeSections::LoadingRole).toBool());
    // Not being drawn is separate from being removed: the empty row keeps its place in the model,
    // so the indexes of the rows after it don't shift.
    QVERIFY(!s.data(s.index(mixed), HomeSections::DrawnRole).toBool());
    QVERIFY(s.data(s.index(action), HomeSections::FocusableRole).toBool());
    // A row shown again keeps its titles instead of asking again.
    QSignalSpy asked(&s, &HomeSections::wanted);
    s.request(action);
    QCOMPARE(asked.count(), 0);

    // "Ver tudo" opens the whole category with the row's own type.
    QSignalSpy pushed(&m_navigator, &ui::Navigator::pushed);
    // Answers only the push itself, with the page type as the signal's first argument; the row
    // must still have its category at this point, so it comes after the row checks.
    home->showAll(action);
    QCOMPARE(pushed.count(), 1);
    QCOMPARE(pushed.at(0).at(0).value<ui::Route::Page>(), ui::Route::Category);
}

// A reload must update the sections in place. If the model were reset, or rows removed and
// inserted again, a view would rebuild them and lose its scroll position and focus.
void TestHome::reloadKeepsTheRows() {
    auto home = loadedHome();
    QVERIFY(home);
    requestAll(*home);
    auto& s = home->sections();
    const QStringList rows = headings(*home);
    // Plain pointers are kept on purpose: comparing them after the reload shows that each section
    // still has the very same tile model, not merely an equal one.
    QList<const screens::TileList*> models;
    // Only rows of titles ask again after a reload, so this count is the number of wanted signals
    // expected later.
    int posterRows = 0;
    for (int i = 0; i < s.count(); ++i) {
        models << s.at(i).tiles;
        posterRows += s.data(s.index(i), HomeSections::PosterRole).toBool() ? 1 : 0;
    }
    // The spies start after the rows have loaded, so the first load's insertions and requests are
    // not counted as the reload's.
    QSignalSpy resets(&s, &QAbstractItemModel::modelReset);
    QSignalSpy removed(&s, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(&s, &QAbstractItemModel::rowsInserted);
    QSignalSpy asked(&s, &HomeSections::wanted);
    home->reload();
    QTRY_VERIFY(!home->loading());
    // The same rows with the same tile models: a view's rows and tiles, and its focus, stay.
    QCOMPARE(resets.count(), 0);
    QCOMPARE(removed.count(), 0);
    QCOMPARE(inserted.count(), 0);
    QCOMPARE(headings(*home), rows);
    for (int i = 0; i < s.count(); ++i)
        QCOMPARE(s.at(i).tiles, models.at(i));
    // Every row of titles the view had shown asks for them again.
    QTRY_COMPARE(asked.count(), posterRows);

    // Another chip's rows take the place of these.
    home->choose("canal");
    QTRY_VERIFY(!home->loading());
    // Removal is expected here and forbidden above: this shows that the spy does work and that
    // rows without a counterpart under the new chip really go.
    QVERIFY(removed.count() > 0);
    QCOMPARE(headings(*home).size(), 1);
    QCOMPARE(s.at(0).kind, HomeSections::Channels);
}

void TestHome::onlyTheLastAskIsShown_data() {
    QTest::addColumn<bool>("lastAnswersFirst");
    QTest::newRow("answers in the order asked") << false;
    QTest::newRow("the older answer comes last") << true;
}

void TestHome::onlyTheLastAskIsShown() {
    // A row asked again (a reload, the trending row shown again) before its first answer came:
    // whichever order the answers arrive in, the row shows the last ask's titles.
    QFETCH(bool, lastAnswersFirst);
    // A bare section model is enough: the test plays both the view and the backend, so it decides
    // the order of the answers exactly and needs no server.
    HomeSections rows;
    rows.assign({HomeSections::section(HomeSections::Trending)});
    QSignalSpy asked(&rows, &HomeSections::wanted);
    rows.request(0);
    // The row keeps only the number of its latest ask, so it is read right after each request,
    // before the next one replaces it.
    const int first = rows.at(0).asked;
    rows.request(0);
    const int second = rows.at(0).asked;
    QCOMPARE(asked.count(), 2);
    auto titles = [](const QString& title) {
        return QList<CatalogItem>{
            CatalogItem::fromRow(QJsonObject{{"id", title}, {"title", title}})};
    };
    // The serial names the row and the ask number names the question. An answer carries both, and
    // here the serial is the same for the two answers, so only the ask number can tell the old one
    // from the new.
    const int serial = rows.at(0).serial;
    // With the newer answer first, "Nova" is shown and the late "Velha" must be dropped. In the
    // other order "Nova" must still end up alone, whatever became of "Velha" before it. Both ways
    // leave one tile, not two.
    if (lastAnswersFirst) {
        rows.setItems(serial, second, titles("Nova"));
        rows.setItems(serial, first, titles("Velha"));
    } else {
        rows.setItems(serial, first, titles("Velha"));
        rows.setItems(serial, second, titles("Nova"));
    }
    QCOMPARE(rows.at(0).tiles->count(), 1);
    QCOMPARE(rows.at(0).tiles->at(0).title, QString("Nova"));
}

void TestHome::rowsHoldOnlyTheirOwnType() {
    // Under "Tudo" a category row holds its own category's titles only: a live category or a
    // series category of the same name adds nothing to a movie row.
    sql("INSERT INTO catalog (id, playlist_id, title, content_type, category, external_id) "
        "SELECT 'drama-live', playlist_id, 'Drama 000 Ao Vivo', 'canal', 'Drama', 'live:900' "
        "FROM catalog WHERE category = 'Drama' LIMIT 1" +
        QString(kRecount));
    // The guard runs however the test ends, a failed check included, and makes the counts again
    // after the deletion. Otherwise the extra channel would add a folder to the later tests.
    auto removeIt = qScopeGuard(
        [this] { sql("DELETE FROM catalog WHERE id = 'drama-live'" + QString(kRecount)); });
    auto home = loadedHome();
    QVERIFY(home);
    requestAll(*home);
    auto& s = home->sections();
    int rows = 0;
    for (int i = 0; i < s.count(); ++i) {
        if (s.at(i).kind != HomeSections::Category)
            continue;
        ++rows;
        // Compares each title's type with the type of the section's own category. The planted
        // channel shares the name "Drama" with the movies, so a query by name alone would let it
        // in here.
        for (const auto& item : s.at(i).items)
            QVERIFY2(item.content_type == s.at(i).category.content_type,
                     qPrintable(s.at(i).category.category + ": " + item.title));
    }
    // Keeps the loop from passing with nothing checked. The catalog gives four such rows under
    // "Tudo": "Ação", "Drama", "Misto" and "Séries".
    QVERIFY(rows >= 3);
}

// A single channel is needed to see the singular form, "1 canal", next to "2 canais". The added
// row copies only the list's id from an existing title, so it belongs to the same list.
void TestHome::folderOfOneChannel() {
    sql("INSERT INTO catalog (id, playlist_id, title, content_type, category, external_id) "
        "SELECT 'radio-live', playlist_id, 'Rádio Um', 'canal', 'Rádio', 'live:901' "
        "FROM catalog LIMIT 1" +
        QString(kRecount));
    auto removeIt = qScopeGuard(
        [this] { sql("DELETE FROM catalog WHERE id = 'radio-live'" + QString(kRecount)); });
    auto home = loadedHome("canal");
    QVERIFY(home);
    auto* folders = home->sections().at(0).tiles;
    QStringList shown;
    for (int i = 0; i < folders->count(); ++i)
        shown << folders->at(i).title + ": " + folders->at(i).subtitle;
    QVERIFY2(shown.contains("Rádio: 1 canal"), qPrintable(shown.join(" | ")));
    QVERIFY2(shown.contains("Notícias: 2 canais"), qPrintable(shown.join(" | ")));
}

void TestHome::lastChosenFilterWins() {
    auto home = loadedHome();
    QVERIFY(home);
    // "Tudo" takes one request more than "Canais": chosen first, it would answer last.
    for (int round = 0; round < 5; ++round) {
        // The two calls follow each other without returning to the event loop, so the second load
        // starts before the first can be answered.
        home->choose(QString());
        home->choose("canal");
        QTRY_VERIFY_WITH_TIMEOUT(!home->loading(), 10000);
        // Loading may end with the last load while the overtaken one is still on its way. This
        // gives its answer time to arrive and, if it were wrongly accepted, to change the
        // headings.
        QTest::qWait(100);
        QCOMPARE(home->filter(), QString("canal"));
        QCOMPARE(headings(*home), QStringList{"channels:Outros"});
    }
}

// Rows are requested by index, and the same index means another category after the chip changes.
// An answer for a movie row must not fill the series row that now stands in its place. Three
// rounds give the answers several chances to arrive in an awkward order.
void TestHome::lateRowAnswerAfterAChipSwitchIsDropped() {
    auto home = loadedHome("filme");
    QVERIFY(home);
    for (int round = 0; round < 3; ++round) {
        // The movie rows ask for their titles, and the chip changes before they answer.
        home->choose("filme");
        QTRY_VERIFY_WITH_TIMEOUT(!home->loading(), 10000);
        for (int i = 0; i < home->sections().count(); ++i)
            home->sections().request(i);
        home->choose("serie");
        QTRY_VERIFY_WITH_TIMEOUT(!home->loading(), 10000);
        requestAll(*home);
        QTest::qWait(100);
        auto& s = home->sections();
        for (int i = 0; i < s.count(); ++i) {
            if (s.at(i).kind != HomeSections::Kind::Category)
                continue;
            // The reference comes straight from the service with the row limit the screen uses, so
            // titles and order must match exactly, and a single leftover movie is enough to fail.
            const auto expected = runTask(CatalogService::categoryItems(
                s.at(i).category.category, QString("serie"), HomeScreenState::kRowLimit));
            QStringList shown, wanted;
            for (const auto& item : s.at(i).items)
                shown << item.title;
            for (const auto& item : expected)
                wanted << item.title;
            QCOMPARE(shown, wanted);
        }
    }
}

void TestHome::continueReloadedOnReturn() {
    // History is stored on the server under the shared profile, so entries left by an earlier test
    // would show up here. The test clears it again at its end for the same reason.
    runTask(HistoryService::clear());
    auto home = loadedHome();
    QVERIFY(home);
    QCOMPARE(home->continueEntries().size(), 0);
    QVERIFY(!headings(*home).contains("continue:Continuar assistindo"));

    // Watched something in a page above the home screen, then came back.
    auto drama = runTask(CatalogService::categoryItems("Drama", QString("filme"), 1));
    // The page needs no state, since only its coming and going matter. The progress is saved while
    // it is open, so the screen can learn of it only when the viewer returns.
    m_navigator.push(ui::Route::Detail, nullptr);
    runTask(HistoryService::save(drama.first().id, 120, 600));
    // Created after the first load, so it counts only changes caused by the return. Refreshing the
    // continue row alone must not show the screen as loading.
    QSignalSpy loading(home.get(), &HomeScreenState::loadingChanged);
    m_navigator.pop();
    QTRY_COMPARE(home->continueEntries().size(), 1);
    // The trending section is first, so the continue row appears directly below it at index 1.
    QCOMPARE(headings(*home).at(1), QString("continue:Continuar assistindo"));
    QCOMPARE(loading.count(), 0); // no full reload
    const screens::Tile tile = home->sections().at(1).tiles->at(0);
    QCOMPARE(tile.title, drama.first().title);
    // 120 of 600 seconds watched gives 0.2.
    QCOMPARE(tile.ratio, 0.2);
    runTask(HistoryService::clear());
}

// Both cases use a title of 600 seconds. Closing at 300 gives a ratio of 0.5, while closing at 590
// counts as finished and takes the title out of the row.
void TestHome::continueSeesThePlayersLastSave_data() {
    QTest::addColumn<int>("closedAt");
    QTest::addColumn<double>("ratio"); // 0: the title left the row
    QTest::newRow("half watched") << 300 << 0.5;
    QTest::newRow("finished at close") << 590 << 0.0;
}

// The closing save and the home screen's refresh are both set off by the same pop. The row must
// show what that save wrote, not the position stored before it, so the two cases use positions
// that differ clearly from the earlier 60 and 120 seconds.
void TestHome::continueSeesThePlayersLastSave() {
    QFETCH(int, closedAt);
    QFETCH(double, ratio);
    runTask(HistoryService::clear());
    auto drama = runTask(CatalogService::categoryItems("Drama", QString("filme"), 1)).first();
    runTask(HistoryService::save(drama.id, 60, 600));
    auto home = loadedHome();
    QVERIFY(home);
    QCOMPARE(home->continueEntries().size(), 1);

    // The player saves at its first second, then not again within 10 s: only its closing save
    // holds where the viewer stopped.
    ScriptedPlayer* engine = nullptr;
    // The factory keeps a plain pointer to the engine so the test can send its signals. The player
    // owns the engine, so the pointer may be used only while the page is open.
    auto state = std::make_unique<screens::PlayerScreenState>(
        screens::PlayerInput{*drama.streamUrl(), drama.title, drama.id, std::nullopt, 0},
        [&engine] {
            auto p = std::make_unique<ScriptedPlayer>();
            engine = p.get();
            return p;
        });
    // Ownership passes to the navigator with the push. A QPointer turns null by itself when the
    // page is destroyed, so it cannot be left pointing at a dead object.
    QPointer<screens::PlayerScreenState> player = state.get();
    player->open();
    m_navigator.push(ui::Route::Player, std::move(state));
    QVERIFY(engine);
    QTest::qWait(50); // the resume look-up and the settings
    // The engine reports milliseconds and the history keeps seconds: 600'000 here is the same 600
    // seconds used for the saved entry.
    emit engine->durationChanged(600'000);
    emit engine->positionChanged(120'000);
    // Waits until the first save has reached the server. Without this, it could be mistaken for
    // the closing save or arrive after it.
    QTRY_VERIFY(runTask(HistoryService::resumeSeconds(drama.id)) == 120);
    // Sent at once after the save at 120 seconds, so the periodic save is not due yet. For the
    // first case this is 300'000 ms, which only closing the page can store as 300.
    emit engine->positionChanged(closedAt * 1000);

    m_navigator.pop();
    if (ratio == 0) {
        QTRY_VERIFY(home->continueEntries().isEmpty());
        QVERIFY(!headings(*home).contains("continue:Continuar assistindo"));
    } else {
        QTRY_COMPARE(home->continueEntries().value(0).progress_seconds, qint64(closedAt));
        QCOMPARE(home->sections().at(1).tiles->at(0).ratio, ratio);
    }
    runTask(HistoryService::clear());
}

// Resuming an episode must open the player with the whole series, placed at the right episode, so
// that the viewer can go on to the next one. Each case saves one entry, making index 0 of the
// continue list that episode.
void TestHome::resumeAnEpisode() {
    runTask(HistoryService::clear());
    // The item here is no real title: the series key is what finds the episodes, so the id can be
    // anything.
    auto episodes = runTask(CatalogService::episodes(
        CatalogItem::fromRow(QJsonObject{{"id", "x"}, {"series_key", "10"}})));
    QCOMPARE(episodes.size(), 3);
    // Season 2's episode has no number: "T2E".
    const struct {
        // The position in the fetched episodes, which must also be the player's start index: 1 is
        // T1E2, 2 is the episode without a number.
        int index;
        QString title;
    } cases[] = {{1, "Série X · T1E2"}, {2, "Série X · T2E"}};
    for (const auto& c : cases) {
        runTask(HistoryService::save(episodes.at(c.index).id, 30, 1200));
        auto home = loadedHome();
        QVERIFY(home);
        QCOMPARE(home->continueEntries().first().catalog.id, episodes.at(c.index).id);
        QSignalSpy pushed(&m_navigator, &ui::Navigator::pushed);
        home->resume(0);
        QTRY_COMPARE(pushed.count(), 1);
        QCOMPARE(pushed.at(0).at(0).value<ui::Route::Page>(), ui::Route::Player);
        // The second argument of the signal is the page's state. The navigator owns it, so the
        // pointer is good only until the pop at the end of the round.
        auto* player =
            qobject_cast<screens::PlayerScreenState*>(pushed.at(0).at(1).value<QObject*>());
        QVERIFY(player);
        QCOMPARE(player->input().title, c.title);
        QCOMPARE(player->input().episodes->size(), 3); // the whole series
        QCOMPARE(player->input().startIndex, c.index);
        QCOMPARE(player->input().catalogId, std::optional<QString>(episodes.at(c.index).id));
        QVERIFY(player->input().url.contains("/series/ana/senha/1002.mkv") ||
                player->input().url.contains("/series/ana/senha/1003.mkv"));
        // The player is closed before the history is cleared, and both happen inside the loop, so
        // that the second case again finds a single entry.
        m_navigator.pop();
        runTask(HistoryService::clear());
    }
}

// The tile and the player label an episode differently: "T1:E2" below the series' name on the
// tile, "Série X · T1E2" as the player's title. Without a number the tile drops the episode part
// and leaves "T2".
void TestHome::continueTileNamesTheEpisode_data() {
    QTest::addColumn<int>("episode");   // in the series' play order; -1: a movie
    QTest::addColumn<QString>("title"); // empty: the title's own
    QTest::addColumn<QString>("subtitle");
    QTest::newRow("episode 2 of season 1") << 1 << "Série X"
                                           << "T1:E2";
    QTest::newRow("an episode without a number") << 2 << "Série X"
                                                 << "T2";
    QTest::newRow("a movie has none") << -1 << ""
                                      << "";
}

// An episode's own title is "X 1002" or the like, so expecting "Série X" shows that the tile uses
// the series' name. A movie keeps its own title and has an empty subtitle.
void TestHome::continueTileNamesTheEpisode() {
    QFETCH(int, episode);
    QFETCH(QString, title);
    QFETCH(QString, subtitle);
    runTask(HistoryService::clear());
    const auto episodes = runTask(CatalogService::episodes(
        CatalogItem::fromRow(QJsonObject{{"id", "x"}, {"series_key", "10"}})));
    const CatalogItem watched =
        episode >= 0
            ? episodes.at(episode)
            : runTask(CatalogService::categoryItems("Drama", QString("filme"), 1)).value(0);
    runTask(HistoryService::save(watched.id, 30, 1200));
    auto home = loadedHome();
    QVERIFY(home);
    // The position is looked up instead of assumed, and a missing row gives -1, which the next
    // check catches before it is used as an index.
    const int row = headings(*home).indexOf("continue:Continuar assistindo");
    QVERIFY(row >= 0);
    screens::TileList* tiles = home->sections().at(row).tiles;
    QCOMPARE(tiles->count(), 1);
    QCOMPARE(tiles->at(0).title, title.isEmpty() ? watched.title : title);
    const QModelIndex tile = tiles->index(0);
    QCOMPARE(tile.data(screens::TileList::SubtitleRole).toString(), subtitle);
    runTask(HistoryService::clear());
}

void TestHome::resumeAMovieOrARecordWithoutAddress() {
    auto home = loadedHome();
    QVERIFY(home);
    auto movie = runTask(CatalogService::categoryItems("Drama", QString("filme"), 1)).first();
    QSignalSpy pushed(&m_navigator, &ui::Navigator::pushed);
    // The entry is built by hand and passed in directly, so no history has to be saved. Running
    // the task to its end means the page is already pushed when the count is read.
    runTask(home->_resume(WatchProgress{movie, 30, 600, std::nullopt}));
    QCOMPARE(pushed.count(), 1);
    QCOMPARE(pushed.at(0).at(0).value<ui::Route::Page>(), ui::Route::Player);
    auto* player = qobject_cast<screens::PlayerScreenState*>(pushed.at(0).at(1).value<QObject*>());
    QVERIFY(player);
    QCOMPARE(player->input().url, *movie.streamUrl());
    QCOMPARE(player->input().title, movie.title);
    QCOMPARE(player->input().catalogId, std::optional<QString>(movie.id));
    QVERIFY(!player->input().episodes);
    m_navigator.pop();

    // Without an address the title's page opens instead.
    CatalogItem bare = movie;
    // The stream address is made from the external id, so removing it gives a title that is known
    // but can't be played. The rest of the movie stays the same, which leaves this as the only
    // cause of the different page.
    bare.external_id.reset();
    runTask(home->_resume(WatchProgress{bare, 30, 600, std::nullopt}));
    QCOMPARE(pushed.count(), 2);
    QCOMPARE(pushed.at(1).at(0).value<ui::Route::Page>(), ui::Route::Detail);
}

// The second case is the harder one: when the answer comes, the home screen is on top again, so
// looking only at the current page would let the player open. The screen has to know that the
// viewer went elsewhere in the meantime.
void TestHome::lateResumeOpensNothing_data() {
    QTest::addColumn<bool>("stillAbove"); // the other page is still open when the answer comes
    QTest::newRow("another page on top") << true;
    QTest::newRow("another page opened and closed") << false;
}

void TestHome::lateResumeOpensNothing() {
    QFETCH(bool, stillAbove);
    runTask(HistoryService::clear());
    auto episodes = runTask(CatalogService::episodes(
        CatalogItem::fromRow(QJsonObject{{"id", "x"}, {"series_key", "10"}})));
    runTask(HistoryService::save(episodes.at(1).id, 30, 1200));
    auto home = loadedHome();
    QVERIFY(home);
    QCOMPARE(home->continueEntries().size(), 1);
    const auto movie = runTask(CatalogService::categoryItems("Drama", QString("filme"), 1)).first();
    QSignalSpy pushed(&m_navigator, &ui::Navigator::pushed);
    // The episodes are on their way when the viewer opens a title of a row.
    home->resume(0);
    home->_open(movie);
    QCOMPARE(pushed.count(), 1);
    if (!stillAbove)
        m_navigator.pop();
    // No request in flight means the answer has arrived, but the code waiting for it may still
    // have to run. The short wait lets it, and the count must not grow.
    QTRY_VERIFY(m_client->requestsInFlight() == 0);
    QTest::qWait(100);
    QCOMPARE(pushed.count(), 1);
    // The gate plus the movie's page make 2; with that page closed, only the gate remains.
    QCOMPARE(m_navigator.depth(), stillAbove ? 2 : 1);
    runTask(HistoryService::clear());
}

void TestHome::menuWithoutProfile() {
    auto home = loadedHome();
    QVERIFY(home);
    // Cleared after the screen has loaded, as only the menu's fallback name, title and colour are
    // of interest. The next init() sets a profile again.
    ProfileStore::clear();
    QVariantMap shown;
    // Keeps what the menu was given and answers nothing, which closes it without an entry being
    // chosen.
    m_answers.setViewer([&](const QString& kind, const QVariantMap& args) {
        if (kind == "menu")
            shown = args;
        return std::optional<QVariant>();
    });
    runTask(home->_userMenu());
    QCOMPARE(shown.value("name").toString(), QString("?"));
    QCOMPARE(shown.value("title").toString(), QString("Perfil"));
    QCOMPARE(shown.value("color").toString(), QString("#E50914"));
}

// The third column separates pages that can change the list from those that can't: returning from
// the link page must load the screen again, returning from requests or settings must not.
void TestHome::menuEntriesOpenTheirPages_data() {
    QTest::addColumn<int>("entry"); // -1: none
    QTest::addColumn<ui::Route::Page>("page");
    QTest::addColumn<bool>("reloadsOnReturn");
    QTest::newRow("connect") << int(ui::MenuEntry::Connect) << ui::Route::Connect << true;
    // Not a menu entry: the empty state's button, which opens the same page.
    QTest::newRow("empty state's link button") << -1 << ui::Route::Connect << true;
    QTest::newRow("requests") << int(ui::MenuEntry::Requests) << ui::Route::Requests << false;
    QTest::newRow("settings") << int(ui::MenuEntry::Settings) << ui::Route::Settings << false;
}

void TestHome::menuEntriesOpenTheirPages() {
    QFETCH(int, entry);
    QFETCH(ui::Route::Page, page);
    QFETCH(bool, reloadsOnReturn);
    auto home = loadedHome();
    QVERIFY(home);
    m_answers.setViewer([&](const QString& kind, const QVariantMap&) {
        return kind == "menu" ? std::optional<QVariant>(entry) : std::nullopt;
    });
    QSignalSpy pushed(&m_navigator, &ui::Navigator::pushed);
    if (entry < 0)
        home->linkList();
    else
        runTask(home->_userMenu());
    QCOMPARE(pushed.count(), 1);
    QCOMPARE(pushed.at(0).at(0).value<ui::Route::Page>(), page);
    // The spy is made once the page is open, so only the effect of coming back is counted.
    QSignalSpy loading(home.get(), &HomeScreenState::loadingChanged);
    m_navigator.pop();
    if (reloadsOnReturn) {
        QTRY_COMPARE(loading.count(), 2); // loading, then loaded
    } else {
        // An absence can't be waited for with a retrying check, which would pass on its first try.
        // A fixed wait gives an unwanted reload time to show itself.
        QTest::qWait(200);
        QCOMPARE(loading.count(), 0);
    }
}

void TestHome::channelWithoutAddressDoesNothing() {
    auto home = loadedHome();
    QVERIFY(home);
    QSignalSpy pushed(&m_navigator, &ui::Navigator::pushed);
    // The item has an id and a type but no external id, so no address can be made for it. Unlike
    // the movie without an address, a channel has no page to fall back to.
    home->_open(CatalogItem::fromRow(QJsonObject{{"id", "sem"}, {"content_type", "canal"}}));
    QCOMPARE(pushed.count(), 0);
    auto channels = runTask(CatalogService::categoryItems("Notícias", QString("canal"), 1));
    home->_open(channels.first());
    QCOMPARE(pushed.count(), 1);
    auto* player = qobject_cast<screens::PlayerScreenState*>(pushed.at(0).at(1).value<QObject*>());
    QVERIFY(player);
    QVERIFY2(player->input().url.contains("/live/ana/senha/"), qPrintable(player->input().url));
    // Channels are never recorded: no catalog id and no episodes.
    QVERIFY(!player->input().catalogId);
    QVERIFY(!player->input().episodes);
}

// Stopping the main server would break the tests that follow, so this one has its own server,
// client and account. The client is made shared before the screen loads, so that the services
// reach this server and later feel it stop.
void TestHome::loadFailureKeepsWhatWasShown() {
    // A backend of its own, stopped under the loaded screen.
    test::ServerProcess server;
    QVERIFY2(server.running(), qPrintable(server.startError()));
    auto client = test::clientFor(server);
    backend::setShared(client.get());
    runTask(client->signUp("queda@palomir.test", "segredo123"));
    QVERIFY(test::loadCatalog(server, "queda@palomir.test", catalogRows()));
    auto home = loadedHome("filme");
    QVERIFY(home);
    requestAll(*home);
    const auto before = headings(*home);
    auto& rows = home->sections();
    // Finds the first row of titles, since the trending section comes before it and is not the
    // kind wanted here.
    int category = 0;
    while (category < rows.count() && rows.at(category).kind != HomeSections::Category)
        ++category;
    QVERIFY(category < rows.count());
    const int shown = rows.at(category).tiles->count();
    QVERIFY(shown > 0);
    QCOMPARE(server.stop(), 0);

    // A row that was showing titles keeps them, and a tile the focus is on, when asking again
    // fails.
    runTask(home->_loadRow(category));
    QCOMPARE(rows.at(category).tiles->count(), shown);
    QVERIFY(rows.data(rows.index(category), HomeSections::DrawnRole).toBool());

    home->choose("serie");
    QTRY_VERIFY_WITH_TIMEOUT(!home->loading(), 20000);
    QVERIFY(m_messenger.isVisible());
    QVERIFY2(m_messenger.text().startsWith("Erro ao carregar: "), qPrintable(m_messenger.text()));
    // The series chip was chosen, yet the movie headings remain, because a failed load must leave
    // the last good sections in place along with the sign that a list exists.
    QCOMPARE(headings(*home), before);
    QVERIFY(home->hasList());
    // The screen goes before the local client and server are destroyed at the end of the scope,
    // and the main client becomes the shared one again for the tests that follow.
    home.reset();
    backend::setShared(m_client.get());
}

// Tells apart the text, which follows the typing at once, and the query, which changes only when
// the pause has passed.
void TestHome::searchDebounce() {
    auto home = loadedHome();
    QVERIFY(home);
    auto& timer = home->search().timer();
    QCOMPARE(timer.interval(), 400);
    home->search().setText("A");
    QVERIFY(timer.isActive());
    // Typing on within the pause restarts it: one search for both letters.
    home->search().setText("Aç");
    QVERIFY(timer.isActive());
    QCOMPARE(home->search().query(), QString());
    // The pause is skipped by sending the timer's signal by hand, which does not stop the timer.
    // Stopping it afterwards keeps the real timeout from sending the same search again; the other
    // searches here use the same pair of calls.
    QMetaObject::invokeMethod(&timer, "timeout");
    timer.stop();
    QCOMPARE(home->search().query(), QString("Aç"));
    QTRY_VERIFY(!home->search().searching());
    // All 21 action titles are found: the results are not held to the twenty a row shows.
    QCOMPARE(home->search().results().size(), 21);
    for (const auto& item : home->search().results())
        QVERIFY(item.title.startsWith("Ação"));

    // Only spaces: the rows come back and nothing is sent.
    home->search().setText("   ");
    QMetaObject::invokeMethod(&timer, "timeout");
    timer.stop();
    // The text still holds the spaces, but the query made from it is empty, which the screen takes
    // as no search at all.
    QCOMPARE(home->search().query(), QString());
    QVERIFY(!home->search().searching());
    QVERIFY(home->search().results().isEmpty());

    // No titles: an empty result, no spinner; +18 titles are never found.
    home->search().setText("Misto");
    QMetaObject::invokeMethod(&timer, "timeout");
    timer.stop();
    QTRY_VERIFY(!home->search().searching());
    QVERIFY(home->search().results().isEmpty());

    // Clearing ends the search at once, without the typing pause.
    home->search().clear();
    QVERIFY(!timer.isActive());
    QCOMPARE(home->search().text(), QString());
    QCOMPARE(home->search().query(), QString());
}

// The opposite of typing on: here the pause ends between the letters, so each of them must send
// its own search.
void TestHome::aPauseInTypingSendsASearch() {
    auto home = loadedHome();
    QVERIFY(home);
    auto& timer = home->search().timer();
    // One letter, the pause (the timer fires), a second letter, the pause: two searches.
    home->search().setText("D");
    QMetaObject::invokeMethod(&timer, "timeout");
    timer.stop();
    QCOMPARE(home->search().query(), QString("D"));
    QVERIFY(home->search().searching());
    QTRY_VERIFY(!home->search().searching());
    const auto first = home->search().results().size();
    home->search().setText("Dr");
    QVERIFY(timer.isActive());
    QMetaObject::invokeMethod(&timer, "timeout");
    timer.stop();
    QCOMPARE(home->search().query(), QString("Dr"));
    QVERIFY(home->search().searching());
    QTRY_VERIFY(!home->search().searching());
    // A title that matches "Dr" also matches "D", so the longer text can't find more than the
    // shorter one.
    QVERIFY(home->search().results().size() <= first);
    for (const auto& item : home->search().results())
        QVERIFY2(item.title.contains("Dr", Qt::CaseInsensitive), qPrintable(item.title));
    home->search().clear();
}

// The offer and the download are checked separately. With automatic updates there is no dialog but
// a download; when asked, the download depends on the answer.
void TestHome::updateOffer_data() {
    QTest::addColumn<bool>("automatic");
    QTest::addColumn<QVariant>("answer"); // the offer dialog's answer
    QTest::addColumn<QStringList>("asked");
    QTest::addColumn<bool>("downloads");
    QTest::newRow("automatic: no offer, the download starts")
        << true << QVariant() << QStringList{} << true;
    QTest::newRow("offer put off (Depois)")
        << false << QVariant(false) << QStringList{"update"} << false;
    QTest::newRow("offer taken (Atualizar)")
        << false << QVariant(true) << QStringList{"update"} << true;
}

// The release, the automatic setting and the dialog answers all have to be in place before the
// screen is created, because building it is what starts the check.
void TestHome::updateOffer() {
    QFETCH(bool, automatic);
    QFETCH(QVariant, answer);
    QFETCH(QStringList, asked);
    QFETCH(bool, downloads);
    bool downloading = false;
    // Takes the place of the download dialog and only notes that a download began, as there is no
    // window here to show one.
    UpdateService::setDialogPresenter([&downloading](UpdateDownload*) { downloading = true; });
    // The latest version is far ahead, while the minimum stays at 1.0.0, so the update is offered
    // as optional; the test expects "mandatory" to be false.
    QCOMPARE(m_server->admin({"release", "set", "--platform", UpdateService::platform(), "--latest",
                              "9.0.0", "--min-version", "1.0.0", "--url",
                              "http://127.0.0.1:9/palomir-9.0.0", "--notes", "Notas"}),
             0);
    runTask(UpdateService::setAutoUpdate(automatic));
    // Each case builds a new screen in the same process, so the memory of an earlier check is
    // cleared for the offer to be made again.
    UpdateService::resetCheckedForTests();
    // No installer is trusted here: a taken update ends in the release's page, not a browser.
    QList<QUrl> opened;
    setLinkOpener([&opened](const QUrl& url) {
        opened << url;
        return true;
    });
    QVariantMap offered;
    m_answers.setViewer([&](const QString& kind, const QVariantMap& args) {
        if (kind == "update") {
            offered = args;
            return answer.isValid() ? std::optional<QVariant>(answer) : std::nullopt;
        }
        return std::optional<QVariant>();
    });
    auto home = loadedHome();
    QVERIFY(home);
    // Waits for both expected results, then a little longer before comparing again. The second
    // look catches a dialog or download that comes too many, such as a download after "Depois".
    QTRY_VERIFY_WITH_TIMEOUT(m_answers.asked() == asked && downloading == downloads, 10000);
    QTest::qWait(300);
    QCOMPARE(m_answers.asked(), asked);
    QCOMPARE(downloading, downloads);
    // The presenter and the link opener hold references to variables of this function, so both are
    // removed before it returns.
    UpdateService::setDialogPresenter({});
    if (!automatic) {
        QCOMPARE(offered.value("title").toString(), QString("Nova versão 9.0.0"));
        QCOMPARE(offered.value("text").toString(), QString("Notas"));
        QCOMPARE(offered.value("mandatory").toBool(), false);
    }
    setLinkOpener({});
    runTask(UpdateService::setAutoUpdate(false));
    // The release on the server outlives this test. Lowering it again keeps later home screens
    // from being offered 9.0.0 and asking a dialog their tests don't expect.
    QCOMPARE(m_server->admin({"release", "set", "--platform", UpdateService::platform(), "--latest",
                              "1.0.0", "--min-version", "1.0.0", "--url",
                              "http://127.0.0.1:9/palomir-1.0.0", "--notes", ""}),
             0);
}

// "a" matches many titles and may take longer than "Drama 2", so its answer can come second. The
// query must stay at the later text and every result must fit it; repeating the round gives the
// two answers more chances to cross.
void TestHome::laterSearchWins() {
    auto home = loadedHome();
    QVERIFY(home);
    auto& timer = home->search().timer();
    // A broad search answered after a narrow one started later must not replace it.
    for (int round = 0; round < 5; ++round) {
        home->search().setText("a");
        QMetaObject::invokeMethod(&timer, "timeout");
        home->search().setText("Drama 2");
        QMetaObject::invokeMethod(&timer, "timeout");
        timer.stop();
        QTRY_VERIFY(!home->search().searching());
        QTest::qWait(100);
        QCOMPARE(home->search().query(), QString("Drama 2"));
        for (const auto& item : home->search().results())
            QVERIFY2(item.title.startsWith("Drama 2"), qPrintable(item.title));
    }
}

// The first two cases show that both conditions are needed: an adult profile is not asked even if
// it has a PIN, and a kids profile without one is let through.
void TestHome::parentsPin_data() {
    QTest::addColumn<bool>("kids");
    QTest::addColumn<bool>("withPin");
    QTest::addColumn<QStringList>("typed"); // PINs typed in order; empty: dismissed
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("opened");
    QTest::newRow("adult profile") << false << true << QStringList{} << false << true;
    QTest::newRow("kids without PIN") << true << false << QStringList{} << false << true;
    QTest::newRow("kids, right PIN") << true << true << QStringList{"1234"} << true << true;
    QTest::newRow("kids, wrong then right")
        << true << true << QStringList{"0000", "1234"} << true << true;
    QTest::newRow("kids, dismissed") << true << true << QStringList{} << true << false;
}

void TestHome::parentsPin() {
    QFETCH(bool, kids);
    QFETCH(bool, withPin);
    QFETCH(QStringList, typed);
    QFETCH(bool, asked);
    QFETCH(bool, opened);
    // The profile holds only a hash of the PIN, so the dialog has to hash what is typed in order
    // to compare it.
    useProfile(kids, withPin ? std::optional<QString>(hashPin("1234")) : std::nullopt);
    auto home = loadedHome();
    QVERIFY(home);
    QStringList errors;
    // Plays the viewer: chooses the profile switch in the menu, then types the PINs of the case in
    // turn. An empty answer stands for closing the dialog, which also happens if its texts are not
    // the expected ones, so a wrong text shows up as a page that was not opened.
    m_answers.setViewer([&](const QString& kind,
                            const QVariantMap& args) -> std::optional<QVariant> {
        if (kind == "menu")
            return QVariant(int(ui::MenuEntry::Switch));
        if (kind != "pin" || typed.isEmpty())
            return std::nullopt;
        auto* pin = qobject_cast<screens::PinDialogState*>(args.value("state").value<QObject*>());
        if (!pin)
            return std::nullopt;
        if (pin->title() != "PIN dos pais" ||
            pin->message() != "Digite o PIN para sair do modo infantil." ||
            pin->confirmLabel() != "OK")
            return std::nullopt;
        // A wrong PIN keeps the dialog open with its message; the right one closes it.
        for (const auto& p : typed) {
            if (pin->submit(p))
                return QVariant(true);
            errors << pin->error();
        }
        return std::nullopt;
    });
    QSignalSpy pushed(&m_navigator, &ui::Navigator::pushed);
    runTask(home->_userMenu());
    QCOMPARE(m_answers.asked().contains("pin"), asked);
    QCOMPARE(pushed.count(), opened ? 1 : 0);
    if (opened) {
        QCOMPARE(pushed.at(0).at(0).value<ui::Route::Page>(), ui::Route::Profiles);
        auto* profiles =
            qobject_cast<screens::ProfileScreenState*>(pushed.at(0).at(1).value<QObject*>());
        // The page must be opened for switching the profile in use, not merely for managing
        // profiles.
        QVERIFY(profiles && profiles->switchUse());
    }
    // "0000" leaves one message and "1234" none, so only the case with two PINs has an error, and
    // exactly one.
    QCOMPARE(errors, typed.size() > 1 ? QStringList{"PIN incorreto"} : QStringList{});
}

// The asked column fixes the order of the dialogs: menu, then the parents' PIN in kids mode, then
// the confirmation. When the PIN is dismissed the confirmation must not appear, although this
// viewer would have agreed to it.
void TestHome::logoutAsksFirst_data() {
    QTest::addColumn<bool>("kids");
    QTest::addColumn<QStringList>("typed"); // PINs typed; empty: the PIN dialog is dismissed
    QTest::addColumn<bool>("confirmed");
    QTest::addColumn<QStringList>("asked");
    QTest::addColumn<bool>("signedOut");
    QTest::newRow("confirmed") << false << QStringList{} << true << QStringList{"menu", "confirm"}
                               << true;
    QTest::newRow("kept") << false << QStringList{} << false << QStringList{"menu", "confirm"}
                          << false;
    QTest::newRow("kids, parents' PIN, confirmed")
        << true << QStringList{"1234"} << true << QStringList{"menu", "pin", "confirm"} << true;
    QTest::newRow("kids, PIN dismissed")
        << true << QStringList{} << true << QStringList{"menu", "pin"} << false;
}

void TestHome::logoutAsksFirst() {
    QFETCH(bool, kids);
    QFETCH(QStringList, typed);
    QFETCH(bool, confirmed);
    QFETCH(QStringList, asked);
    QFETCH(bool, signedOut);
    useProfile(kids, kids ? std::optional<QString>(hashPin("1234")) : std::nullopt);
    auto home = loadedHome();
    QVERIFY(home);
    // Forgets dialogs asked while the screen loaded, since the whole list is compared below and
    // must hold only those of this menu.
    m_answers.forget();
    m_answers.setViewer([&](const QString& kind,
                            const QVariantMap& args) -> std::optional<QVariant> {
        if (kind == "menu")
            return QVariant(int(ui::MenuEntry::Logout));
        if (kind == "confirm")
            return QVariant(confirmed);
        auto* pin = qobject_cast<screens::PinDialogState*>(args.value("state").value<QObject*>());
        for (const auto& p : typed)
            if (pin && pin->submit(p))
                return QVariant(true);
        return std::nullopt;
    });
    runTask(home->_userMenu());
    QCOMPARE(m_answers.asked(), asked);
    QCOMPARE(!m_client->currentSession(), signedOut);
    // The session is shared by the whole class, so it is renewed here; the next init() already
    // needs it to read the profiles.
    if (signedOut)
        runTask(m_client->signInWithPassword(kEmail, "segredo123"));
}

// Follows an import through its states by writing each one to the database and firing the poll
// timer by hand instead of waiting for it. The catalog's titles are there all along; it is the
// list's status that decides whether the screen shows them.
void TestHome::importStateTurnsIntoCatalog() {
    setListStatus("importando", 0);
    auto home = loadedHome();
    QVERIFY(home);
    QVERIFY(!home->hasList());
    QCOMPARE(home->listImport().state(), QString("importando"));
    QCOMPARE(home->listImport().importedTitles(), 0);
    QVERIFY(home->listImport().timer().isActive());
    QCOMPARE(home->listImport().timer().interval(), screens::ImportWatch::kPollMs);

    // The count grows while the backend receives titles.
    setListStatus("importando", 12345);
    // Asks the server at once. The count goes from 0 to 12345, and the timer must still be
    // running, because the import has not ended.
    QMetaObject::invokeMethod(&home->listImport().timer(), "timeout");
    QTRY_COMPARE(home->listImport().importedTitles(), 12345);
    QVERIFY(home->listImport().timer().isActive());

    // Ready: the catalog shows without any action of the viewer.
    setListStatus("pronto", 48);
    // This poll finds the list ready, and the screen has to load its catalog by itself: no reload
    // or chip is called here. The import state becomes empty, which means there is nothing more to
    // watch.
    QMetaObject::invokeMethod(&home->listImport().timer(), "timeout");
    QTRY_VERIFY_WITH_TIMEOUT(home->hasList(), 10000);
    QTRY_VERIFY(!home->loading());
    QCOMPARE(home->listImport().state(), QString());
    QVERIFY(headings(*home).contains("category:Ação"));

    // A failed import shows its reason and stops asking.
    setListStatus("erro", 0, "A conta da lista está expirada.");
    // With the list ready the polling has ended, so the failure is noticed through a normal
    // reload. An import that failed won't change by waiting, hence the stopped timer.
    home->reload();
    QTRY_COMPARE(home->listImport().state(), QString("erro"));
    QVERIFY(!home->hasList());
    QCOMPARE(home->listImport().error(), QString("A conta da lista está expirada."));
    QVERIFY(!home->listImport().timer().isActive());
    setListStatus("pronto", 48);
}

void TestHome::signOutFromAnyPage_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("menu") << "menu";
    QTest::newRow("refused refresh") << "refresh";
}

// Both ways of losing the session must end alike, with every page gone and the gate showing the
// login. They differ in what is remembered: leaving by the menu forgets the profile, while a
// refused refresh keeps it in case the same account returns.
void TestHome::signOutFromAnyPage() {
    QFETCH(QString, how);
    // The gate is the first page, a chosen profile put the home screen alone on the stack and
    // a detail page is open above it.
    app::AuthGate gate(*m_client, m_navigator);
    m_navigator.replaceAll(ui::Route::Home, std::make_unique<HomeScreenState>(*m_client));
    QVERIFY(!gate.state()); // the gate lets go of its screen while it is not shown
    m_navigator.push(ui::Route::Detail, nullptr);
    QCOMPARE(m_navigator.depth(), 2);

    if (how == "menu") {
        m_answers.setViewer([](const QString& kind, const QVariantMap&) -> std::optional<QVariant> {
            if (kind == "menu")
                return QVariant(int(ui::MenuEntry::Logout));
            return kind == "confirm" ? std::optional<QVariant>(true) : std::nullopt;
        });
        // The navigator owns the home screen in this test, at the bottom below the detail page, so
        // it is fetched from the stack. The menu is opened without waiting for it to end, since
        // signing out removes this very screen; the checks further down wait for the result.
        auto* home = qobject_cast<HomeScreenState*>(m_navigator.route(0).state.get());
        QVERIFY(home);
        home->userMenu();
    } else {
        // Signed out everywhere from another device: this client's refresh is refused.
        test::Api api(m_server->port());
        // A second sign-in to the same account gives a session apart from the client's own. Its
        // logout with global scope ends them all, and the client learns of it only when it tries
        // to refresh.
        auto other = api.signIn(kEmail);
        QVERIFY(other.contains("access_token"));
        QCOMPARE(api.post("/auth/v1/logout?scope=global", json::object(),
                          other["access_token"].get<std::string>())
                     .status,
                 204);
        try {
            runTask(m_client->refreshSession());
        } catch (const std::exception&) {
            // Refused, as intended.
        }
    }
    // The session ends first and the page stack follows, possibly later, so both are waited for.
    // From then on the gate is alone on the stack and its screen can be checked directly.
    QTRY_VERIFY(!m_client->currentSession());
    QTRY_COMPARE(m_navigator.depth(), 1);
    QCOMPARE(m_navigator.route(0).page, ui::Route::Gate);
    QCOMPARE(gate.screen(), app::AuthGate::Screen::Login);
    QVERIFY(qobject_cast<screens::LoginState*>(gate.state()));
    // "Sair" forgets the profile; a lost session keeps it for the same account only.
    QCOMPARE(ProfileStore::activeId.has_value(), how != "menu");
    if (how != "menu") {
        // Another account must not inherit the profile that was kept, so the gate asks for one and
        // the stored id is gone. Signing out again leaves the client free for the usual account.
        runTask(m_client->signUp("outra@palomir.test", "segredo123"));
        QCOMPARE(gate.screen(), app::AuthGate::Screen::ProfileSelection);
        QVERIFY(!ProfileStore::activeId);
        runTask(m_client->signOut());
    }
    // Back in for the tests that follow.
    runTask(m_client->signInWithPassword(kEmail, "segredo123"));
}

// Starts a QCoreApplication, which gives the event loop that timers and network answers need,
// without any display: the tests touch the screens' state and draw nothing.
QTEST_GUILESS_MAIN(TestHome)
#include "tst_home.moc"
