// The detail page and the category, channel and +18 lists, driven against a real palomir-server
// with a loaded catalog; pushed pages are read back from the navigator.
#include "account_fixture.h"
#include "client_fixture.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"
#include "platform/media/media_engine.h"
#include "run_task.h"
#include "screens/browse/browse_screens.h"
#include "screens/common/paged_list.h"
#include "screens/common/tile_list.h"
#include "screens/detail/detail_screen.h"
#include "screens/player/player_screen.h"
#include "scripted_player.h"
#include "services/user_service.h"
#include "ui/messenger.h"
#include "ui/navigator.h"
#include "ui/ui_context.h"
#include "widgets/heart_state.h"

#include <QtTest>

using namespace palomir;
using palomir::test::json;
using palomir::test::runTask;
using palomir::test::ScriptedPlayer;
using screens::AdultListScreenState;
using screens::CategoryScreenState;
using screens::ChannelListScreenState;
using screens::DetailScreenState;
using screens::PagedList;
using screens::PlayerScreenState;

namespace {

// Both the sign-up and the catalog load in initTestCase use this address, so the rows end up in
// the account the client is signed in to.
const char* kEmail = "browse@palomir.test";

// Builds one catalog row from the four fields that the rows here have in common. `extra` is merged
// last, so a key it shares with the base fields would replace the base value, and a row without
// extras simply leaves the optional columns out.
json row(const std::string& external, const std::string& title, const std::string& type,
         const std::string& category, json extra = json::object()) {
    json r = {{"external_id", external},
              {"title", title},
              {"content_type", type},
              {"category", category}};
    r.update(extra);
    return r;
}

// The single catalog that all tests read. Several tests count rows or compare complete title
// lists, so a row added to an existing category, or marked adult, changes expected values further
// down: a fourth adult movie, for example, breaks both adultSections and the count of 3 in
// failedPageAndRetry.
json catalogRows() {
    json rows = json::array();
    // Categories whose sizes sit on the page boundaries.
    const std::pair<const char*, int> sized[] = {{"Trinta", 30}, {"VinteNove", 29}, {"Muitos", 75}};
    // With pages of 30, "Trinta" fills one page exactly, "VinteNove" falls one short of it and
    // "Muitos" splits into 30, 30 and 15. Titles count from 100, so they all have three digits and
    // sort as text in the same order as by number.
    for (const auto& [category, count] : sized)
        for (int i = 0; i < count; ++i)
            rows.push_back(row(std::string("movie:") + category + std::to_string(i),
                               std::string(category) + " " + std::to_string(100 + i), "filme",
                               category));
    // Channel folders load 50 at a time, so 51 rows leave a single channel for the second page.
    for (int i = 0; i < 51; ++i)
        rows.push_back(row("live:m" + std::to_string(i), "Canal " + std::to_string(100 + i),
                           "canal", "Muitos Canais"));

    // One category of each type, an episode and an adult title: the filters keep the right ones.
    rows.push_back(row("movie:mix1", "Misto Filme", "filme", "Misto"));
    // `series_key` is what ties a series to its episodes: the episode in the next row carries the
    // same "mix2".
    rows.push_back(row("series:mix2", "Misto Série", "serie", "Misto", {{"series_key", "mix2"}}));
    rows.push_back(row("series:mix3:mix2", "Misto Episódio", "episodio", "Misto",
                       {{"series_key", "mix2"}, {"season_number", 1}, {"episode_number", 1}}));
    // An adult title inside an ordinary category: "Misto" has to hide it, while the +18 movie
    // section has to list it beside the "XXX" movies.
    rows.push_back(row("movie:mix4", "Misto Adulto", "filme", "Misto", {{"is_adult", true}}));

    // A channel folder holding a movie and an adult channel besides its channels.
    rows.push_back(
        row("live:1", "Notícias Um", "canal", "Notícias", {{"cover_url", "http://img/1.png"}}));
    rows.push_back(row("live:2", "Notícias Dois", "canal", "Notícias"));
    // The external ids beginning with "semfonte" lack the "live:", "movie:" or "series:" form of
    // the other rows, and the tests rely on no playable address coming out of them.
    rows.push_back(row("semfonte-canal", "Notícias Sem Fonte", "canal", "Notícias"));
    // Left out of the "Notícias" folder but listed under "Canais +18", next to the channel from
    // "XXX Canais".
    rows.push_back(row("live:3", "Notícias Adulto", "canal", "Notícias", {{"is_adult", true}}));
    rows.push_back(row("movie:n1", "Notícias Filme", "filme", "Notícias"));

    // The +18 sections.
    rows.push_back(row("movie:a1", "Adulto Filme Um", "filme", "XXX", {{"is_adult", true}}));
    rows.push_back(row("movie:a2", "Adulto Filme Dois", "filme", "XXX", {{"is_adult", true}}));
    rows.push_back(row("live:a3", "Adulto Canal", "canal", "XXX Canais", {{"is_adult", true}}));
    rows.push_back(row("series:a4", "Adulto Série", "serie", "XXX", {{"is_adult", true}}));

    // Detail records.
    rows.push_back(row("movie:d1", "Completo", "filme", "Ação",
                       {{"description", "Descrição do servidor."},
                        {"rating", 6.5},
                        {"release_year", 2020},
                        {"duration_min", 95},
                        {"cover_url", "http://img/d1-capa.jpg"},
                        {"backdrop_url", "http://img/d1-fundo.jpg"}}));
    rows.push_back(row("semfonte-filme", "Sem Fonte", "filme", "Ação"));
    // Seasons 5 and 2 only, given out of order.
    rows.push_back(row("series:s", "Salteada", "serie", "Séries", {{"series_key", "s"}}));
    // Both loops run backwards, so the rows go in as T5E2, T5E1, T2E2, T2E1. A page that kept the
    // order of insertion would show season 5 first and fail seasonsAndEpisodes.
    for (int season : {5, 2})
        for (int episode : {2, 1})
            rows.push_back(
                row("series:s" + std::to_string(season) + std::to_string(episode) + ":s",
                    "Salteada T" + std::to_string(season) + "E" + std::to_string(episode),
                    "episodio", "Séries",
                    {{"series_key", "s"},
                     {"season_number", season},
                     {"episode_number", episode},
                     {"cover_url", "http://img/ep" + std::to_string(season) +
                                       std::to_string(episode) + ".jpg"}}));
    // No season numbers at all; the third has no number and no playable address either.
    rows.push_back(row("series:u", "Sem Temporada", "serie", "Séries",
                       {{"series_key", "u"}, {"cover_url", "http://img/u.jpg"}}));
    // The episodes of "u" have no cover of their own, which lets seasonsAndEpisodes check that the
    // cover of the series is shown in their place.
    rows.push_back(row("series:u1:u", "Piloto", "episodio", "Séries",
                       {{"series_key", "u"}, {"episode_number", 1}}));
    rows.push_back(row("series:u2:u", "Segundo", "episodio", "Séries",
                       {{"series_key", "u"}, {"episode_number", 2}}));
    rows.push_back(row("semfonte-u3", "Especial", "episodio", "Séries", {{"series_key", "u"}}));
    // A series that no episode row refers to, used for the empty episode list.
    rows.push_back(row("series:v", "Vazia", "serie", "Séries", {{"series_key", "v"}}));
    // Watched in part: a series of seasons 1 (E1, E2) and 2 (E1 to E3), and a movie.
    rows.push_back(row("series:p", "Progresso", "serie", "Progresso", {{"series_key", "p"}}));
    // Yields p11, p12, p21, p22 and p23. The two seasons differ in length, so "the next episode"
    // can be tested inside a season, across the season border and after the very last one.
    for (const auto& [season, count] : {std::pair{1, 2}, std::pair{2, 3}})
        for (int episode = 1; episode <= count; ++episode) {
            // Season digit, then episode digit. seriesMainButton reads the season back from this
            // code, in the external id as well as in the title, so both numbers have to stay below
            // 10.
            const std::string code = std::to_string(season) + std::to_string(episode);
            rows.push_back(
                row("series:p" + code + ":p", "Progresso " + code, "episodio", "Progresso",
                    {{"series_key", "p"}, {"season_number", season}, {"episode_number", episode}}));
        }
    rows.push_back(row("movie:p", "Pela Metade", "filme", "Progresso",
                       {{"description", "Um filme."}, {"rating", 7}}));
    return rows;
}

// One save of the history: the title, where it stopped and its length (-1: unknown).
struct Watch {
    QString external;
    // Position and duration are in seconds: a position of 725 shows up on the movie page as "Parou
    // em 12:05".
    qint64 position;
    qint64 duration;
};

// An item as a list might hand it over, with nothing but id, title and type. Description and
// rating stay unset, so tests that need a complete record fill them in themselves.
CatalogItem stub(QString id, QString title, QString type) {
    CatalogItem item;
    item.id = std::move(id);
    item.title = std::move(title);
    item.content_type = std::move(type);
    return item;
}

// Keeps the order of the list, so an index found in the result is also the row to open. Tests that
// care about the contents alone sort the result first.
QStringList titlesOf(const QList<CatalogItem>& items) {
    QStringList out;
    for (const auto& i : items)
        out << i.title;
    return out;
}

} // namespace

// Qt Test runs the private slots in the order declared and calls init and cleanup around every
// data row, not just around every function. Server, catalog, profile and navigator are shared by
// all of them, so a test that writes history or favorites also removes what it wrote.
class TestBrowse : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void recordCompletion_data();
    void recordCompletion();
    void chips_data();
    void chips();
    void synopsisAndHeader_data();
    void synopsisAndHeader();
    void seasonsAndEpisodes_data();
    void seasonsAndEpisodes();
    void seasonChoice();
    void watchMovie();
    void watchWithoutSource();
    void playEpisodeWithItsSeason_data();
    void playEpisodeWithItsSeason();
    void episodeWithoutSourceDoesNothing();
    void watchSeriesWithoutEpisodes();
    void heartShowsAndToggles();
    void heartFailureKeepsTheState();
    void closingWhileLoadingLeavesNothing();
    void seriesMainButton_data();
    void seriesMainButton();
    void episodeMarks();
    void progressReadAgainWhenThePlayerCloses();
    void moviePageProgress_data();
    void moviePageProgress();

    void pagesUntilTheEnd_data();
    void pagesUntilTheEnd();
    void viewportDecidesTheNextPage_data();
    void viewportDecidesTheNextPage();
    void oneRequestAtATime();
    void tilesChangeInPlace_data();
    void tilesChangeInPlace();
    void failedPageAndRetry_data();
    void failedPageAndRetry();
    void categoryFiltersAndMessages_data();
    void categoryFiltersAndMessages();
    void categoryOpens();
    void channelFolder();
    void adultSections_data();
    void adultSections();
    void adultChannelSectionPlaysAnyRecord();

private:
    QString idOf(const QString& external);
    CatalogItem record(const QString& external);
    // The state of the topmost page if that page is a player, otherwise null. The navigator owns
    // the state, so the pointer is good until that page is popped.
    PlayerScreenState* pushedPlayer();
    void waitLoaded(PagedList& list);
    // Saves in this order, a minute apart, after clearing the profile's history.
    void watched(const QList<Watch>& saves);

    // Members are destroyed in reverse order, so the server would go last in any case;
    // cleanupTestCase nevertheless takes client and server down explicitly, so that the exit code
    // of the server can be checked.
    std::unique_ptr<test::ServerProcess> m_server;
    std::unique_ptr<backend::BackendClient> m_client;
    std::unique_ptr<backend::BackendClient> m_dead;
    // `ui::context()` holds plain pointers to the navigator and the messenger from initTestCase
    // until cleanupTestCase resets it.
    ui::Navigator m_navigator;
    ui::Messenger m_messenger;
    QTemporaryDir m_dir;
    // Created once on the server and made the current profile again before every test; history and
    // favorites are kept under it.
    Profile m_profile;
};

// The order matters: preferences go to a file in the temporary directory before anything stores a
// profile, the server has to run before a client can be made for it, and the account must exist
// before the catalog is loaded into it.
void TestBrowse::initTestCase() {
    MediaEngine::initialize();
    ProfileStore::usePreferences(
        std::make_unique<QSettings>(m_dir.filePath("prefs.ini"), QSettings::IniFormat));
    m_server = std::make_unique<test::ServerProcess>();
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    m_client = test::clientFor(*m_server);
    // Nothing listens on port 1: every request through this client fails.
    m_dead = std::make_unique<backend::BackendClient>(
        backend::BackendClient::Settings{QUrl("http://127.0.0.1:1"), test::kTestKey},
        std::make_shared<MemoryStore>());
    // The services and screens take their client from this shared pointer, not from an argument.
    // It has to be set before the first service call, and tests provoke failures simply by
    // pointing it at `m_dead`.
    backend::setShared(m_client.get());
    runTask(m_client->signUp(kEmail, "segredo123"));
    // The slash in the password is there on purpose: the expected addresses contain it as
    // "se%2Fnha", since a bare slash would split the path in two.
    QVERIFY(test::loadCatalogOfList(*m_server, kEmail, catalogRows(), m_dir, "ana", "se/nha"));
    m_profile =
        runTask(ProfilesService::create("Ana", "#E50914", false, std::nullopt, std::nullopt));
    ui::context() = {&m_navigator, &m_messenger, nullptr};
    // Home stays at the bottom of the stack for the whole run. A depth of 1 therefore means that a
    // test opened nothing, which is how many of them check it.
    m_navigator.push(ui::Route::Home, nullptr);
}

void TestBrowse::init() {
    ProfileStore::set(m_profile);
    AccountInfo::host = "http://127.0.0.1:9";
    AccountInfo::username = "ana";
    AccountInfo::password = "se/nha";
    m_messenger.hide();
}

// Runs after a failed test too, so it undoes whatever a test that stopped halfway could leave
// behind: a replaced history clock, the failing client as the shared one, and pushed pages.
void TestBrowse::cleanup() {
    HistoryService::useClock({});
    backend::setShared(m_client.get());
    // Stops at depth 1 so that the Home page pushed in initTestCase survives for the next test.
    while (m_navigator.depth() > 1)
        m_navigator.pop();
    // Closed pages go on the next turn of the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void TestBrowse::cleanupTestCase() {
    // Loads of closed screens may still be on their way: let them end while the server
    // answers, or their waiting coroutines outlive the client.
    QTRY_COMPARE_WITH_TIMEOUT(m_client->requestsInFlight(), 0, 10000);
    ui::context() = {};
    AccountInfo::clear();
    // The shared pointer does not own the client, so it is cleared before the client is destroyed.
    // The server stops last, and an exit code other than 0 fails the run.
    backend::setShared(nullptr);
    m_client.reset();
    QCOMPARE(m_server->stop(), 0);
}

// The backend gives rows ids of its own, and history and favorites are keyed by those. Tests name
// titles by external id, which is known beforehand, and translate here.
QString TestBrowse::idOf(const QString& external) {
    return record(external).id;
}

// Reads the row back from the server with the column set of the catalog service, so the item has
// the same fields filled as one that came from a list. It asks for a single row, hence external
// ids in catalogRows must stay unique.
CatalogItem TestBrowse::record(const QString& external) {
    return CatalogItem::fromRow(runTask(m_client->single(
        backend::Query("catalog").select(CatalogService::kColumns).eq("external_id", external))));
}

// With a depth below 2 there is just Home and no player to look for. The top route sits at
// `depth() - 1`.
PlayerScreenState* TestBrowse::pushedPlayer() {
    if (m_navigator.depth() < 2 ||
        m_navigator.route(m_navigator.depth() - 1).page != ui::Route::Player)
        return nullptr;
    return qobject_cast<PlayerScreenState*>(m_navigator.route(m_navigator.depth() - 1).state.get());
}

// Runs the event loop until the list has no request on its way. A failed request ends loading as
// well, so callers that care check `failed()` themselves.
void TestBrowse::waitLoaded(PagedList& list) {
    QVERIFY(QTest::qWaitFor([&] { return !list.loading(); }));
}

// Goes through the same service the player uses, so the rows look like real viewing. The order of
// `saves` matters: the last entry is the one watched most recently, and that is the one a series
// page continues from.
void TestBrowse::watched(const QList<Watch>& saves) {
    runTask(HistoryService::clear());
    // Starting a day back keeps all these stamps in the past. The lambda owns its copy of `at` and
    // moves it on by 60 s per call, so that two saves made within the same instant still have a
    // clear order.
    QDateTime at = QDateTime::currentDateTime().addDays(-1);
    HistoryService::useClock([at]() mutable { return at = at.addSecs(60); });
    for (const Watch& w : saves)
        runTask(HistoryService::save(idOf(w.external), w.position,
                                     w.duration < 0 ? std::nullopt
                                                    : std::optional<qint64>(w.duration)));
    // Back to the real clock, so that anything saved later in the test counts as newer than the
    // prepared entries.
    HistoryService::useClock({});
}

// --- Detail page ----------------------------------------------------------------------------

void TestBrowse::recordCompletion_data() {
    // A record lacking either description or rating is replaced by the server's. In the second row
    // the local description gives way although it was present, because the rating was missing.
    QTest::addColumn<std::optional<QString>>("description");
    QTest::addColumn<std::optional<double>>("rating");
    QTest::addColumn<QString>("synopsis");
    QTest::addColumn<QStringList>("chips");

    const QStringList server{"2020", "★ 6.5", "95 min", "Filme"};
    QTest::newRow("bare record") << std::optional<QString>() << std::optional<double>()
                                 << "Descrição do servidor." << server;
    QTest::newRow("description without rating")
        << std::optional<QString>("Descrição local") << std::optional<double>()
        << "Descrição do servidor." << server;
    QTest::newRow("rating without description")
        << std::optional<QString>() << std::optional<double>(9.0) << "Descrição do servidor."
        << server;
    // The chips prove that nothing was fetched: the year 2020 and the 95 min known to the server
    // do not appear, and the local rating of 9.0 stays in place of 6.5.
    QTest::newRow("complete already: kept")
        << std::optional<QString>("Descrição local") << std::optional<double>(9.0)
        << "Descrição local" << QStringList{"★ 9.0", "Filme"};
}

void TestBrowse::recordCompletion() {
    QFETCH(std::optional<QString>, description);
    QFETCH(std::optional<double>, rating);
    QFETCH(QString, synopsis);
    QFETCH(QStringList, chips);

    // The id must be the real one from the backend, since the missing fields are looked up by it.
    CatalogItem item = stub(idOf("movie:d1"), "Completo", "filme");
    item.description = description;
    item.rating = rating;
    DetailScreenState state("pl", item);
    // The page starts loading by itself when it is created. Awaiting `_init()` as well gives the
    // test a definite moment after which the completed record can be checked.
    runTask(state._init());
    QCOMPARE(state.synopsis(), synopsis);
    QCOMPARE(state.chips(), chips);
}

void TestBrowse::chips_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<std::optional<qint64>>("year");
    QTest::addColumn<std::optional<double>>("rating");
    QTest::addColumn<std::optional<qint64>>("minutes");
    QTest::addColumn<QStringList>("chips");

    using Y = std::optional<qint64>;
    using R = std::optional<double>;
    // 8.25 is stored exactly in binary, so this is a true tie: it has to round up to 8.3, where
    // rounding half to even would give 8.2.
    QTest::newRow("movie, all values") << "filme" << Y(1999) << R(8.25) << Y(136)
                                       << QStringList{"1999", "★ 8.3", "136 min", "Filme"};
    QTest::newRow("whole rating keeps one decimal")
        << "filme" << Y() << R(7) << Y() << QStringList{"★ 7.0", "Filme"};
    QTest::newRow("nothing but the type") << "serie" << Y() << R() << Y() << QStringList{"Série"};
    // A rating of 0 is a value and gets its chip; it is the unset rating that gets none, as in the
    // row above.
    QTest::newRow("channel") << "canal" << Y() << R(0) << Y() << QStringList{"★ 0.0", "Canal"};
    QTest::newRow("episode is labelled as a movie")
        << "episodio" << Y(2001) << R() << Y(42) << QStringList{"2001", "42 min", "Filme"};
}

void TestBrowse::chips() {
    QFETCH(QString, type);
    QFETCH(std::optional<qint64>, year);
    QFETCH(std::optional<double>, rating);
    QFETCH(std::optional<qint64>, minutes);
    QFETCH(QStringList, chips);

    CatalogItem item = stub("not-in-catalog", "Chips", type);
    item.release_year = year;
    item.rating = rating;
    item.duration_min = minutes;
    item.description = "Texto";
    DetailScreenState state("pl", item);
    // Read straight after construction. The event loop has not run in between, so no reply can
    // have altered the item, even in the rows without a rating.
    QCOMPARE(state.chips(), chips);
}

void TestBrowse::synopsisAndHeader_data() {
    QTest::addColumn<std::optional<QString>>("description");
    QTest::addColumn<std::optional<QString>>("backdrop");
    QTest::addColumn<QString>("synopsis");
    QTest::addColumn<QString>("header");

    using T = std::optional<QString>;
    // Unset, empty and blank descriptions all end in this text. Blanks are considered for that
    // decision alone: the last row keeps its leading spaces on display. The header prefers the
    // backdrop and falls back to the cover.
    const QString none = "Sinopse não disponível.";
    QTest::newRow("no description, no backdrop") << T() << T() << none << "http://img/capa.jpg";
    QTest::newRow("empty description")
        << T("") << T("http://img/fundo.jpg") << none << "http://img/fundo.jpg";
    QTest::newRow("only spaces") << T("   \t ") << T() << none << "http://img/capa.jpg";
    QTest::newRow("text kept as written") << T("  Uma história.") << T() << "  Uma história."
                                          << "http://img/capa.jpg";
}

void TestBrowse::synopsisAndHeader() {
    QFETCH(std::optional<QString>, description);
    QFETCH(std::optional<QString>, backdrop);
    QFETCH(QString, synopsis);
    QFETCH(QString, header);

    CatalogItem item = stub("not-in-catalog", "Sinopse", "filme");
    item.description = description;
    // Rating and description together make a record complete, so in the row with real text there
    // is nothing left to look up.
    item.rating = 5;
    item.cover_url = "http://img/capa.jpg";
    item.backdrop_url = backdrop;
    DetailScreenState state("pl", item);
    QCOMPARE(state.synopsis(), synopsis);
    QCOMPARE(state.headerUrl(), header);
}

void TestBrowse::seasonsAndEpisodes_data() {
    QTest::addColumn<QString>("series");
    QTest::addColumn<QStringList>("seasons");
    QTest::addColumn<bool>("selector");
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<QStringList>("covers");

    // The labels are those of the season shown first. Season 2 comes before 5 and E1 before E2,
    // although the rows were inserted the other way round.
    QTest::newRow("seasons 5 and 2: 2 first")
        << "series:s" << QStringList{"Temporada 2", "Temporada 5"} << true
        << QStringList{"E1 · Salteada T2E1", "E2 · Salteada T2E2"}
        << QStringList{"http://img/ep21.jpg", "http://img/ep22.jpg"};
    // Episodes without a season are gathered in season 1, and a single season needs no selector.
    // "Especial" has no episode number either and is labelled E3, its place in the list.
    QTest::newRow("no season numbers: all in season 1, no selector")
        << "series:u" << QStringList{"Temporada 1"} << false
        << QStringList{"E1 · Piloto", "E2 · Segundo", "E3 · Especial"}
        << QStringList{"http://img/u.jpg", "http://img/u.jpg", "http://img/u.jpg"};
    QTest::newRow("no episodes") << "series:v" << QStringList{} << false << QStringList{}
                                 << QStringList{};
}

void TestBrowse::seasonsAndEpisodes() {
    QFETCH(QString, series);
    QFETCH(QStringList, seasons);
    QFETCH(bool, selector);
    QFETCH(QStringList, labels);
    QFETCH(QStringList, covers);

    DetailScreenState state("pl", record(series));
    // Loading has to be true as soon as the page exists. While it is, `noEpisodes()` stays false,
    // or the page would claim to be empty before the answer has come.
    QVERIFY(state.episodesLoading());
    QVERIFY(!state.noEpisodes());
    QVERIFY(QTest::qWaitFor([&] { return !state.episodesLoading(); }));
    QCOMPARE(state.seasonLabels(), seasons);
    QCOMPARE(state.showSeasonSelector(), selector);
    QCOMPARE(state.noEpisodes(), seasons.isEmpty());
    // The first season is chosen without any action by the viewer; -1 stands for a series that has
    // no seasons to choose from.
    QCOMPARE(state.seasonIndex(), seasons.isEmpty() ? -1 : 0);
    QAbstractListModel* model = state.episodeModel();
    QStringList shownLabels, shownCovers;
    for (int i = 0; i < model->rowCount(); ++i) {
        shownLabels << model->index(i).data(screens::EpisodeModel::LabelRole).toString();
        shownCovers << model->index(i).data(screens::EpisodeModel::CoverRole).toString();
    }
    QCOMPARE(shownLabels, labels);
    QCOMPARE(shownCovers, covers);
}

// `selectSeason` takes a position in the selector, while `selectedSeason` returns the season's
// number: with seasons 2 and 5, position 1 is season 5.
void TestBrowse::seasonChoice() {
    DetailScreenState state("pl", record("series:s"));
    QVERIFY(QTest::qWaitFor([&] { return !state.episodesLoading(); }));
    // The spy starts after loading has finished, so the reset that filled the list at first is not
    // counted and a single change of season gives exactly 1.
    QSignalSpy reset(state.episodeModel(), &QAbstractItemModel::modelReset);
    state.selectSeason(1);
    QCOMPARE(state.selectedSeason(), 5);
    QCOMPARE(state.seasonIndex(), 1);
    QCOMPARE(reset.count(), 1);
    QCOMPARE(state.episodeModel()->index(0).data(screens::EpisodeModel::TitleRole).toString(),
             "Salteada T5E1");
    // Out of range, or the season already shown: nothing changes.
    state.selectSeason(2);
    state.selectSeason(1);
    QCOMPARE(state.selectedSeason(), 5);
    QCOMPARE(reset.count(), 1);
}

void TestBrowse::watchMovie() {
    const CatalogItem movie = record("movie:d1");
    DetailScreenState state("pl", movie);
    // Pressed without waiting for the page to load: a movie already carries what its address is
    // built from.
    state.watch();
    PlayerScreenState* player = pushedPlayer();
    QVERIFY(player);
    // The "movie:d1" of the catalog becomes the path /movie/ and the file d1.mp4, with the account
    // in between and the slash of the password encoded.
    QCOMPARE(player->curUrl(), "http://127.0.0.1:9/movie/ana/se%2Fnha/d1.mp4");
    QCOMPARE(player->curTitle(), "Completo");
    // The id handed over is the backend's, because the player saves and looks up history by it.
    // Channels, in contrast, are opened without one.
    QCOMPARE(player->curId(), std::optional<QString>(movie.id));
    QCOMPARE(player->index(), 0);
    QVERIFY(!player->hasNext());
    QVERIFY(!m_messenger.isVisible());
}

void TestBrowse::watchWithoutSource() {
    // No address without the list account, nor for a record whose stream data is unusable.
    DetailScreenState noSource("pl", record("semfonte-filme"));
    noSource.watch();
    QCOMPARE(m_messenger.text(), "Este título não tem fonte de vídeo.");
    QCOMPARE(m_messenger.durationMs(), 4000);

    m_messenger.hide();
    // The page is created after the account is gone, for a movie that watchMovie shows to be
    // playable otherwise. init puts the account back for the next test.
    AccountInfo::clear();
    DetailScreenState noAccount("pl", record("movie:d1"));
    noAccount.watch();
    QCOMPARE(m_messenger.text(), "Este título não tem fonte de vídeo.");
    QCOMPARE(m_navigator.depth(), 1);
}

void TestBrowse::playEpisodeWithItsSeason_data() {
    // The position in the season selector, not the season's number: 0 is season 2 and 1 is season
    // 5.
    QTest::addColumn<int>("season");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("external");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("hasNext");

    // The player gets only the chosen season: its next episode ends with the season.
    QTest::newRow("first of season 2") << 0 << 0 << "series:s21:s"
                                       << "Salteada T2E1" << true;
    QTest::newRow("last of season 2: season 5 not handed over") << 0 << 1 << "series:s22:s"
                                                                << "Salteada T2E2" << false;
    QTest::newRow("second season's first") << 1 << 0 << "series:s51:s"
                                           << "Salteada T5E1" << true;
}

void TestBrowse::playEpisodeWithItsSeason() {
    QFETCH(int, season);
    QFETCH(int, row);
    QFETCH(QString, external);
    QFETCH(QString, title);
    QFETCH(bool, hasNext);

    DetailScreenState state("pl", record("series:s"));
    QVERIFY(QTest::qWaitFor([&] { return !state.episodesLoading(); }));
    state.selectSeason(season);
    state.playEpisode(row);
    PlayerScreenState* player = pushedPlayer();
    QVERIFY(player);
    QCOMPARE(player->curId(), std::optional<QString>(idOf(external)));
    QCOMPARE(player->curTitle(), title);
    // The index counts within the season handed over, so it equals the row pressed, even for
    // season 5 where the series as a whole has two episodes before it.
    QCOMPARE(player->index(), row);
    QCOMPARE(player->hasNext(), hasNext);
    QVERIFY(player->curUrl().startsWith("http://127.0.0.1:9/series/ana/se%2Fnha/"));
}

void TestBrowse::episodeWithoutSourceDoesNothing() {
    DetailScreenState state("pl", record("series:u"));
    QVERIFY(QTest::qWaitFor([&] { return !state.episodesLoading(); }));
    // Row 2 is "Especial", the episode without an address. Unlike the main button of a movie
    // without a source, pressing it shows no message.
    state.playEpisode(2);
    QCOMPARE(m_navigator.depth(), 1);
    QVERIFY(!m_messenger.isVisible());
    // "Assistir" plays the season's first episode.
    state.watch();
    QVERIFY(pushedPlayer());
    QCOMPARE(pushedPlayer()->curTitle(), "Piloto");
    QCOMPARE(pushedPlayer()->index(), 0);
}

void TestBrowse::watchSeriesWithoutEpisodes() {
    // While the list loads, and after it came back empty: the same text.
    DetailScreenState state("pl", record("series:v"));
    QVERIFY(state.episodesLoading());
    // With no episode at hand the main button cannot open a player and tells the viewer so.
    state.watch();
    QCOMPARE(m_messenger.text(), "Carregando episódios...");
    // Hidden between the two presses, so that the second one starts from the same state as the
    // first.
    m_messenger.hide();
    QVERIFY(QTest::qWaitFor([&] { return !state.episodesLoading(); }));
    state.watch();
    QCOMPARE(m_messenger.text(), "Carregando episódios...");
    QCOMPARE(m_messenger.durationMs(), 4000);
    QCOMPARE(m_navigator.depth(), 1);
}

void TestBrowse::heartShowsAndToggles() {
    const CatalogItem movie = record("movie:a1");
    // The second argument is the state before the change: false adds the title to the favorites,
    // and the true at the end of this test removes it again.
    runTask(FavoritesService::toggle(movie.id, false));
    FavoritesStore::ids.clear(); // the store does not know yet: the page asks the backend

    DetailScreenState state("pl", movie);
    // With the store emptied the heart starts unset, and it turns once the backend's answer
    // arrives.
    QVERIFY(!state.favorite());
    QVERIFY(QTest::qWaitFor([&] { return state.favorite(); }));

    // Two presses while the first runs send one change.
    state.toggleFavorite();
    QVERIFY(state.favoriteBusy());
    // If this press were sent too, the two changes would cancel out and the title would still be a
    // favorite at the end. The checks below would catch that both on the page and on the server.
    state.toggleFavorite();
    QVERIFY(QTest::qWaitFor([&] { return !state.favoriteBusy(); }));
    QVERIFY(!state.favorite());
    QVERIFY(!runTask(FavoritesService::isFavorite(movie.id)));

    // Another heart of the same title hears of the change.
    widgets::HeartState other;
    other.setItemId(movie.id);
    QSignalSpy otherChanged(&other, &widgets::HeartState::changed);
    runTask(state._toggleFav());
    QVERIFY(state.favorite());
    QVERIFY(other.favorite());
    QVERIFY(otherChanged.count() > 0);
    QVERIFY(runTask(FavoritesService::isFavorite(movie.id)));
    QVERIFY(!m_messenger.isVisible());
    // Takes the favorite away again, since the profile is shared with the tests that follow.
    runTask(FavoritesService::toggle(movie.id, true));
}

void TestBrowse::heartFailureKeepsTheState() {
    const CatalogItem movie = record("movie:a2");
    DetailScreenState state("pl", movie);
    // Loading is finished with the working client first, so that the one request to fail
    // afterwards is the change of the heart.
    runTask(state._init());
    QVERIFY(!state.favorite());
    backend::setShared(m_dead.get());
    runTask(state._toggleFav());
    QVERIFY(m_messenger.text().startsWith("Não foi possível favoritar: "));
    // Something has to follow the fixed text: the reason for the failure is part of the message.
    QVERIFY(m_messenger.text().size() > QString("Não foi possível favoritar: ").size());
    QVERIFY(!state.favorite());
    QVERIFY(!state.favoriteBusy());
}

// Destroys a detail page and a category list while their first requests are still out. The replies
// then arrive with nobody to receive them, and must neither crash, show a message nor open a page.
void TestBrowse::closingWhileLoadingLeavesNothing() {
    auto state = std::make_unique<DetailScreenState>("pl", record("series:s"));
    QVERIFY(state->episodesLoading());
    state.reset();
    auto list = std::make_unique<CategoryScreenState>("pl", "Muitos", std::nullopt);
    QVERIFY(list->list()->loading());
    list.reset();
    // The same requests, awaited: by their end the abandoned ones have come back too.
    runTask(CatalogService::episodes(record("series:s")));
    runTask(CatalogService::categoryItems("Muitos", std::nullopt, 30));
    QVERIFY(!m_messenger.isVisible());
    QCOMPARE(m_navigator.depth(), 1);
}

// Which episode the main button plays. The most recent entry of the history decides: unfinished,
// it is continued; finished, the next episode follows, across the season border if need be; with
// nothing left to follow, it starts over with the first.
void TestBrowse::seriesMainButton_data() {
    QTest::addColumn<QList<Watch>>("saves");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("played");
    QTest::addColumn<int>("index"); // in the season handed to the player

    QTest::newRow("no history: the first episode") << QList<Watch>{} << "Assistir"
                                                   << "series:p11:p" << 0;
    QTest::newRow("S2E2 half watched")
        << QList<Watch>{{"series:p22:p", 600, 1200}} << "Continuar T2:E2"
        << "series:p22:p" << 1;
    QTest::newRow("S2E2 completed: the next")
        << QList<Watch>{{"series:p22:p", 1190, 1200}} << "Continuar T2:E3"
        << "series:p23:p" << 2;
    // 1140 of 1200 s is exactly 0.95, so the limit itself already counts as completed. The next
    // row, 1139 s, is about 0.949 and still unfinished.
    QTest::newRow("95 % counts as completed")
        << QList<Watch>{{"series:p22:p", 1140, 1200}} << "Continuar T2:E3"
        << "series:p23:p" << 2;
    QTest::newRow("just under 95 % goes on with it")
        << QList<Watch>{{"series:p22:p", 1139, 1200}} << "Continuar T2:E2"
        << "series:p22:p" << 1;
    QTest::newRow("last of a season completed: the next season's first")
        << QList<Watch>{{"series:p12:p", 1200, 1200}} << "Continuar T2:E1"
        << "series:p21:p" << 0;
    QTest::newRow("the last episode completed")
        << QList<Watch>{{"series:p23:p", 1199, 1200}} << "Assistir"
        << "series:p11:p" << 0;
    // The saves are stamped in list order, so S1E1 is the later one. It is completed, hence the
    // button offers S1E2 although S2E2 was begun as well.
    QTest::newRow("the one watched last counts, not the furthest")
        << QList<Watch>{{"series:p22:p", 600, 1200}, {"series:p11:p", 1200, 1200}}
        << "Continuar T1:E2"
        << "series:p12:p" << 1;
    // Without a length there is no share watched and so no way to call it completed: the episode
    // is simply continued.
    QTest::newRow("begun without a known length")
        << QList<Watch>{{"series:p21:p", 300, -1}} << "Continuar T2:E1"
        << "series:p21:p" << 0;
}

void TestBrowse::seriesMainButton() {
    QFETCH(QList<Watch>, saves);
    QFETCH(QString, label);
    QFETCH(QString, played);
    QFETCH(int, index);

    watched(saves);
    DetailScreenState state("pl", record("series:p"));
    QVERIFY(QTest::qWaitFor([&] { return !state.episodesLoading(); }));
    // The page's own reading of the history may still be under way when the episodes are there.
    // Awaiting one here makes sure the label is final.
    runTask(state._loadProgress());
    QCOMPARE(state.watchLabel(), label);
    // A series has no bar of its own: its episodes do.
    QCOMPARE(state.progress(), 0.0);
    QCOMPARE(state.progressText(), QString());

    state.watch();
    PlayerScreenState* player = pushedPlayer();
    QVERIFY(player);
    QCOMPARE(player->curId(), std::optional<QString>(idOf(played)));
    QCOMPARE(player->index(), index);
    // The player gets the season of the episode it starts with.
    const QString season = played.mid(QString("series:p").size(), 1);
    for (const CatalogItem& episode : *player->input().episodes)
        QCOMPARE(episode.title.mid(QString("Progresso ").size(), 1), season);
    runTask(HistoryService::clear());
}

void TestBrowse::episodeMarks() {
    // One entry per case: completed, half watched, begun with unknown length, and completed at
    // exactly 95 %. S2E3 is left unwatched on purpose.
    watched({{"series:p11:p", 1200, 1200},
             {"series:p12:p", 600, 1200},
             {"series:p21:p", 300, -1},
             {"series:p22:p", 1140, 1200}});
    DetailScreenState state("pl", record("series:p"));
    QVERIFY(QTest::qWaitFor([&] { return !state.episodesLoading(); }));
    runTask(state._loadProgress());
    // Puts a row into words as mark and bar: "visto 0" is completed without a bar, "- 0.5" is not
    // completed and half watched.
    auto rows = [&] {
        QStringList out;
        QAbstractListModel* model = state.episodeModel();
        for (int i = 0; i < model->rowCount(); ++i) {
            const QModelIndex at = model->index(i);
            out << QString("%1 %2")
                       .arg(at.data(screens::EpisodeModel::WatchedRole).toBool() ? "visto" : "-")
                       .arg(at.data(screens::EpisodeModel::ProgressRole).toDouble());
        }
        return out;
    };
    // Completed: the mark and no bar; half watched: the bar.
    QCOMPARE(rows(), (QStringList{"visto 0", "- 0.5"}));
    // Another season's rows carry their own history; a length unknown draws no bar.
    state.selectSeason(1);
    QCOMPARE(rows(), (QStringList{"- 0", "visto 0", "- 0"}));
    runTask(HistoryService::clear());
}

void TestBrowse::progressReadAgainWhenThePlayerCloses() {
    watched({});
    auto owned = std::make_unique<DetailScreenState>("pl", record("series:p"));
    // The navigator takes ownership on the next line. The plain pointer remains usable because the
    // page stays on the stack, under the player, until cleanup.
    DetailScreenState* state = owned.get();
    m_navigator.push(ui::Route::Detail, std::move(owned));
    QVERIFY(QTest::qWaitFor([&] { return !state->episodesLoading(); }));
    runTask(state->_loadProgress());
    QCOMPARE(state->watchLabel(), "Assistir");
    QAbstractListModel* model = state->episodeModel();
    // Set up once the list is filled, so that both spies see just what the return from the player
    // causes.
    QSignalSpy reset(model, &QAbstractItemModel::modelReset);
    QSignalSpy rowsChanged(model, &QAbstractItemModel::dataChanged);

    // The player saves at its first second and then not within 10 s: only its closing save holds
    // where the viewer stopped.
    const CatalogItem episode = record("series:p12:p");
    ScriptedPlayer* engine = nullptr;
    // The player gets a factory for its engine in place of a real one. The pointer kept by the
    // lambda is for sending signals; the engine itself belongs to the player and must not be
    // touched after the pop.
    auto player = std::make_unique<PlayerScreenState>(
        screens::PlayerInput{*episode.streamUrl(), episode.title, episode.id, std::nullopt, 0},
        [&engine] {
            auto p = std::make_unique<ScriptedPlayer>();
            engine = p.get();
            return p;
        });
    player->open();
    m_navigator.push(ui::Route::Player, std::move(player));
    QVERIFY(engine);
    QTest::qWait(50); // the resume look-up and the settings
    // The engine reports milliseconds, the history keeps seconds: 1200'000 is a length of 1200 s,
    // and the position of 120'000 below is saved as 120.
    emit engine->durationChanged(1200'000);
    emit engine->positionChanged(120'000);
    // Waiting for the first save matters: the next position then falls inside the 10 s in which
    // nothing is saved, and 900 s can reach the history through the closing save alone.
    QTRY_COMPARE(runTask(HistoryService::resumeSeconds(episode.id)), 120);
    emit engine->positionChanged(900'000);
    m_navigator.pop();

    // The test never asks the page to load again: the label can change only if the page itself
    // reads the history after the player has closed and saved.
    QTRY_COMPARE(state->watchLabel(), "Continuar T1:E2");
    // 900 of 1200 s.
    QCOMPARE(model->index(1).data(screens::EpisodeModel::ProgressRole).toDouble(), 0.75);
    // The rows change in place: the focus in the list stays where it was.
    QCOMPARE(reset.count(), 0);
    QVERIFY(rowsChanged.count() > 0);
    runTask(HistoryService::clear());
}

void TestBrowse::moviePageProgress_data() {
    QTest::addColumn<qint64>("position"); // -1: never watched
    QTest::addColumn<qint64>("duration"); // -1: unknown
    QTest::addColumn<QString>("label");
    QTest::addColumn<double>("progress");
    QTest::addColumn<QString>("text");

    QTest::newRow("never watched") << -1LL << -1LL << "Assistir" << 0.0 << "";
    // 5400 less 2700 leaves 2700 s, which is 45 min. In the next row 4800 s remain, 80 min,
    // written as 1h 20min.
    QTest::newRow("half") << 2700LL << 5400LL << "Continuar" << 0.5 << "Faltam 45 min";
    QTest::newRow("over an hour left")
        << 600LL << 5400LL << "Continuar" << 600.0 / 5400 << "Faltam 1h 20min";
    // 51 s remain, less than a minute, and are shown as 1 min with the singular "Falta". The share
    // of 0.949 is just below the 0.95 that would count as completed.
    QTest::newRow("seconds left count as a minute")
        << 949LL << 1000LL << "Continuar" << 0.949 << "Falta 1 min";
    QTest::newRow("length unknown") << 725LL << -1LL << "Continuar" << 0.0 << "Parou em 12:05";
    // 3725 s are 1 h, 2 min and 5 s. Without a length the text tells where the viewer stopped
    // instead of what is left, and there is no bar.
    QTest::newRow("length unknown, past an hour")
        << 3725LL << -1LL << "Continuar" << 0.0 << "Parou em 1:02:05";
    // 5300 of 5400 s is about 0.98, so the page looks as if the movie had never been started.
    QTest::newRow("completed") << 5300LL << 5400LL << "Assistir" << 0.0 << "";
}

void TestBrowse::moviePageProgress() {
    QFETCH(qint64, position);
    QFETCH(qint64, duration);
    QFETCH(QString, label);
    QFETCH(double, progress);
    QFETCH(QString, text);

    watched(position < 0 ? QList<Watch>{} : QList<Watch>{{"movie:p", position, duration}});
    const CatalogItem movie = record("movie:p");
    DetailScreenState state("pl", movie);
    // First the page has to arrive at the label by itself. "Assistir" may be there before any
    // history has been read, so the load awaited next is what gives those rows their meaning.
    QTRY_COMPARE(state.watchLabel(), label);
    runTask(state._loadProgress());
    QCOMPARE(state.watchLabel(), label);
    QCOMPARE(state.progress(), progress);
    QCOMPARE(state.progressText(), text);

    // The player looks up where to resume by the title's id.
    state.watch();
    PlayerScreenState* player = pushedPlayer();
    QVERIFY(player);
    QCOMPARE(player->curId(), std::optional<QString>(movie.id));
    // Page and player have to agree: where the button says "Continuar" the player resumes at the
    // saved second, and a completed movie starts again from 0.
    QCOMPARE(runTask(HistoryService::resumeSeconds(movie.id)), label == "Continuar" ? position : 0);
    runTask(HistoryService::clear());
}

// --- Lists ----------------------------------------------------------------------------------

void TestBrowse::pagesUntilTheEnd_data() {
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QString>("category");
    // A page shorter than the limit marks the end. The 29 are done after one request, the 75 after
    // the third page with its 15 rows, but a full page of 30 says nothing about what follows, so
    // the empty second page is needed and the count stays at 30.
    QTest::addColumn<QList<int>>("counts");

    // The count after each page; a full last page costs one more, empty, request.
    QTest::newRow("exactly 30") << "category"
                                << "Trinta" << QList<int>{30, 30};
    QTest::newRow("29: one request") << "category"
                                     << "VinteNove" << QList<int>{29};
    QTest::newRow("75: three pages") << "category"
                                     << "Muitos" << QList<int>{30, 60, 75};
    QTest::newRow("empty") << "category"
                           << "Nada" << QList<int>{0};
    QTest::newRow("51 channels: pages of 50") << "channels"
                                              << "Muitos Canais" << QList<int>{50, 51};
}

void TestBrowse::pagesUntilTheEnd() {
    QFETCH(QString, screen);
    QFETCH(QString, category);
    QFETCH(QList<int>, counts);

    // The two screens are held through their common QObject base, which keeps the chosen one alive
    // to the end of the test. `list` points into it and is not owned.
    std::unique_ptr<QObject> state;
    PagedList* list = nullptr;
    if (screen == "category") {
        auto s = std::make_unique<CategoryScreenState>("pl", category, std::nullopt);
        list = s->list();
        state = std::move(s);
    } else {
        auto s = std::make_unique<ChannelListScreenState>("pl", category);
        list = s->list();
        state = std::move(s);
    }
    QList<int> seen;
    for (;;) {
        waitLoaded(*list);
        seen << list->count();
        if (list->done())
            break;
        // Ends the loop if a list never reports that it is done; without it the test would ask for
        // pages for ever.
        QVERIFY(seen.size() <= counts.size());
        // A view that cannot scroll asks for the next page.
        list->viewportChanged(0, 0);
        QVERIFY(list->loading());
    }
    QCOMPARE(seen, counts);
    // Nothing more once done, whatever the view reports.
    list->viewportChanged(0, 0);
    QVERIFY(!list->loading());
}

// The next page is asked for when less than 600 remains below the view: 2000 - 1400 is 600 and
// does not ask, 2000 - 1401 is 599 and does. A range of zero or less means that the rows do not
// fill the view, so scrolling could never trigger it.
void TestBrowse::viewportDecidesTheNextPage_data() {
    QTest::addColumn<double>("offset");
    QTest::addColumn<double>("maxOffset");
    QTest::addColumn<bool>("asks");

    QTest::newRow("view not full") << 0.0 << 0.0 << true;
    QTest::newRow("content shorter than the view") << 0.0 << -120.0 << true;
    QTest::newRow("top of a long view") << 0.0 << 2000.0 << false;
    QTest::newRow("600 before the end exactly") << 1400.0 << 2000.0 << false;
    QTest::newRow("within 600 of the end") << 1401.0 << 2000.0 << true;
    QTest::newRow("short scroll range, at its top") << 0.0 << 500.0 << true;
}

void TestBrowse::viewportDecidesTheNextPage() {
    QFETCH(double, offset);
    QFETCH(double, maxOffset);
    QFETCH(bool, asks);

    CategoryScreenState state("pl", "Muitos", std::nullopt);
    waitLoaded(*state.list());
    state.list()->viewportChanged(offset, maxOffset);
    // Checked right after the report and before the event loop runs: a request, if there is one,
    // has to start at once.
    QCOMPARE(state.list()->loading(), asks);
    waitLoaded(*state.list());
    // One report brings at most one page, so the count is either the first 30 or 60.
    QCOMPARE(state.list()->count(), asks ? 60 : 30);
}

void TestBrowse::oneRequestAtATime() {
    QList<int> offsets;
    // A list built without a screen, so that each request can be recorded. The function is called
    // with the offset of the next row and the page size; `offsets` is captured by reference and is
    // declared first so that it outlives the list.
    PagedList list(30, [&offsets](int offset, int limit) {
        offsets << offset;
        return CatalogService::categoryItems("Muitos", std::nullopt, limit, false, offset);
    });
    // Nothing is fetched before this call, unlike on the screens, which ask for their first page
    // when created.
    list.more();
    // Scrolling on while the page is on its way sends nothing more.
    list.viewportChanged(0, 0);
    list.more();
    waitLoaded(list);
    // 100 and then 50 remain, both within the limit of 600, but the second report finds the page
    // already on its way.
    list.viewportChanged(1500, 1600);
    list.viewportChanged(1550, 1600);
    waitLoaded(list);
    list.viewportChanged(0, 0);
    list.viewportChanged(0, 0);
    waitLoaded(list);
    // Seven calls after the first one led to just two more requests. The 15 rows of the last page
    // then end the list without a fourth.
    QCOMPARE(offsets, (QList<int>{0, 30, 60}));
    QCOMPARE(list.count(), 75);
    QVERIFY(list.done());
    // The rows are the category's, once each.
    QStringList titles = titlesOf(list.items());
    titles.removeDuplicates();
    // Pages that overlapped would repeat titles and leave fewer than 75 here.
    QCOMPARE(titles.size(), 75);
}

void TestBrowse::tilesChangeInPlace_data() {
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<QList<int>>("changed"); // rows announced as changed, first and last
    QTest::addColumn<QList<int>>("inserted");
    QTest::addColumn<QList<int>>("removed");

    const QStringList abc{"a", "b", "c"};
    QTest::newRow("same tiles") << abc << abc << QList<int>{} << QList<int>{} << QList<int>{};
    QTest::newRow("one tile differs")
        << abc << QStringList{"a", "x", "c"} << QList<int>{1, 1} << QList<int>{} << QList<int>{};
    QTest::newRow("more at the end") << abc << QStringList{"a", "b", "c", "d", "e"} << QList<int>{}
                                     << QList<int>{3, 4} << QList<int>{};
    // Row 0 turns from "a" into "z" and is announced as changed, while rows 1 and 2 are removed.
    // The rows common to both lists are compared by position.
    QTest::newRow("fewer, and the first differs")
        << abc << QStringList{"z"} << QList<int>{0, 0} << QList<int>{} << QList<int>{1, 2};
    QTest::newRow("from none") << QStringList{} << abc << QList<int>{} << QList<int>{0, 2}
                               << QList<int>{};
    QTest::newRow("to none") << abc << QStringList{} << QList<int>{} << QList<int>{}
                             << QList<int>{0, 2};
}

void TestBrowse::tilesChangeInPlace() {
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    QFETCH(QList<int>, changed);
    QFETCH(QList<int>, inserted);
    QFETCH(QList<int>, removed);
    auto tiles = [](const QStringList& keys) {
        QList<screens::Tile> list;
        for (const auto& key : keys)
            list.append({key, "Título " + key, "", "", key, -1});
        return list;
    };
    screens::TileList model;
    // The first filling happens before the spies exist, so they record the second one alone.
    model.assign(tiles(before));
    // A view keeps its current tile only if the model is never reset.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removes(&model, &QAbstractItemModel::rowsRemoved);
    model.assign(tiles(after));
    QCOMPARE(resets.count(), 0);
    // One signal at most of each: the first and last row it names.
    auto rows = [](QSignalSpy& spy) {
        // Both row signals carry the parent first and then the first and last row, hence arguments
        // 1 and 2. `dataChanged` names its range by two model indexes instead and is read
        // separately below.
        return spy.isEmpty() ? QList<int>{}
                             : QList<int>{spy.first().at(1).toInt(), spy.first().at(2).toInt()};
    };
    QCOMPARE(changes.count(), changed.isEmpty() ? 0 : 1);
    if (!changed.isEmpty())
        QCOMPARE((QList<int>{changes.first().at(0).toModelIndex().row(),
                             changes.first().at(1).toModelIndex().row()}),
                 changed);
    QCOMPARE(rows(inserts), inserted);
    QCOMPARE(rows(removes), removed);
    QCOMPARE(model.count(), after.size());
    // The signals could be right and the data still old, so the final contents are compared as
    // well.
    for (int i = 0; i < after.size(); ++i)
        QCOMPARE(model.index(i).data(screens::TileList::TitleRole).toString(),
                 "Título " + after.at(i));
}

void TestBrowse::failedPageAndRetry_data() {
    QTest::addColumn<QString>("screen");
    // How many pages load before the failure; 0 makes the very first one fail. In the first row 2
    // pages give 60 rows, and the retry adds the remaining 15.
    QTest::addColumn<int>("pagesBefore");
    QTest::addColumn<int>("countBefore");
    QTest::addColumn<int>("countAfter");

    QTest::newRow("category, third page") << "category" << 2 << 60 << 75;
    QTest::newRow("category, first page") << "category" << 0 << 0 << 30;
    QTest::newRow("channels, first page") << "channels" << 0 << 0 << 50;
    // The three adult movies of the catalog: two from "XXX" and one from "Misto".
    QTest::newRow("+18, first page") << "adult" << 0 << 0 << 3;
}

void TestBrowse::failedPageAndRetry() {
    QFETCH(QString, screen);
    QFETCH(int, pagesBefore);
    QFETCH(int, countBefore);
    QFETCH(int, countAfter);

    // Has to happen before the screen is created, because its constructor already sends the first
    // request.
    if (pagesBefore == 0)
        backend::setShared(m_dead.get());
    std::unique_ptr<QObject> state;
    PagedList* list = nullptr;
    // The screens share no type here that offers `message()`, so a function hides which one it is.
    // It takes the plain pointer before ownership moves into `state`, and the object itself does
    // not move.
    std::function<QString()> message;
    if (screen == "category") {
        auto s = std::make_unique<CategoryScreenState>("pl", "Muitos", std::nullopt);
        list = s->list();
        message = [s = s.get()] { return s->message(); };
        state = std::move(s);
    } else if (screen == "channels") {
        auto s = std::make_unique<ChannelListScreenState>("pl", "Muitos Canais");
        list = s->list();
        message = [s = s.get()] { return s->message(); };
        state = std::move(s);
    } else {
        auto s = std::make_unique<AdultListScreenState>("pl", "filme", "Filmes");
        list = s->list();
        message = [s = s.get()] { return s->message(); };
        state = std::move(s);
    }
    // Starts at 1 because the first page comes without being asked for: for 2 pages a single
    // report is enough.
    for (int page = 1; page < pagesBefore; ++page) {
        waitLoaded(*list);
        list->viewportChanged(0, 0);
    }
    waitLoaded(*list);
    if (pagesBefore > 0) {
        backend::setShared(m_dead.get());
        list->viewportChanged(0, 0);
        waitLoaded(*list);
    }

    QVERIFY(list->failed());
    QVERIFY(!list->error().isEmpty());
    QCOMPARE(message(), "Erro ao carregar:\n" + list->error());
    // A failure keeps the rows loaded so far and does not mark the list as done, which is what
    // allows the retry to go on from there.
    QCOMPARE(list->count(), countBefore);
    QVERIFY(!list->done());
    // A failed list waits for the viewer, whatever the view reports.
    list->viewportChanged(0, 0);
    QVERIFY(!list->loading());

    backend::setShared(m_client.get());
    // Qt Test fails if an announced message never appears, so this also proves that the retry asks
    // for the page that failed: offset 60 after two pages, 0 for a first one.
    if (screen == "category")
        QTest::ignoreMessage(QtDebugMsg,
                             qPrintable(QString("[CategoryScreen] carregando cat=\"Muitos\" "
                                                "tipo=null offset=%1")
                                            .arg(countBefore)));
    list->retry();
    // The error disappears at the moment of the retry, not when the answer comes.
    QVERIFY(!list->failed());
    QVERIFY(message().isEmpty());
    waitLoaded(*list);
    QVERIFY(!list->failed());
    QCOMPARE(list->count(), countAfter);
    // A retry that began at the wrong offset could still reach a plausible count; repeated titles
    // would give it away.
    QStringList titles = titlesOf(list->items());
    titles.removeDuplicates();
    QCOMPARE(titles.size(), countAfter);
}

void TestBrowse::categoryFiltersAndMessages_data() {
    QTest::addColumn<QString>("category");
    QTest::addColumn<std::optional<QString>>("type");
    QTest::addColumn<QStringList>("titles");
    // Compared after sorting, so these lists state which titles belong and not the order in which
    // the screen shows them.
    QTest::addColumn<QString>("message");

    using T = std::optional<QString>;
    QTest::newRow("all types, no episodes, no adult")
        << "Misto" << T() << QStringList{"Misto Filme", "Misto Série"} << "";
    QTest::newRow("series only") << "Misto" << T("serie") << QStringList{"Misto Série"} << "";
    QTest::newRow("empty category") << "Nada" << T() << QStringList{} << "Nenhum item em \"Nada\".";
}

void TestBrowse::categoryFiltersAndMessages() {
    QFETCH(QString, category);
    QFETCH(std::optional<QString>, type);
    QFETCH(QStringList, titles);
    QFETCH(QString, message);

    CategoryScreenState state("pl", category, type);
    QCOMPARE(state.title(), category);
    QVERIFY(state.message().isEmpty()); // nothing to say before the first page
    waitLoaded(*state.list());
    QStringList shown = titlesOf(state.list()->items());
    shown.sort();
    QCOMPARE(shown, titles);
    QCOMPARE(state.message(), message);
    // An empty category is an answer, not a failure, so the message comes without an offer to try
    // again.
    QVERIFY(!state.canRetry());
}

void TestBrowse::categoryOpens() {
    // An unusual list id, so that finding it on the detail page proves it was passed on. The
    // category mixes channels and a movie, which are opened in different ways.
    CategoryScreenState state("pl-7", "Notícias", std::nullopt);
    waitLoaded(*state.list());
    // A movie opens its page with the list id.
    const int movieRow = titlesOf(state.list()->items()).indexOf("Notícias Filme");
    QVERIFY(movieRow >= 0);
    state.open(movieRow);
    QCOMPARE(m_navigator.route(m_navigator.depth() - 1).page, ui::Route::Detail);
    auto* detail =
        qobject_cast<DetailScreenState*>(m_navigator.route(m_navigator.depth() - 1).state.get());
    QVERIFY(detail);
    QCOMPARE(detail->item().title, "Notícias Filme");
    QCOMPARE(detail->playlistId(), "pl-7");
    m_navigator.pop();

    // A channel plays at once: neither resumed nor recorded.
    const CatalogItem channel = record("live:1");
    state._open(channel);
    PlayerScreenState* player = pushedPlayer();
    QVERIFY(player);
    QCOMPARE(player->curTitle(), "Notícias Um");
    QCOMPARE(player->curUrl(), "http://127.0.0.1:9/live/ana/se%2Fnha/1.m3u8");
    // No id means no place to look up and none to save.
    QVERIFY(!player->curId());
    m_navigator.pop();

    // A channel without an address opens nothing, and the stack is back to Home alone.
    state._open(record("semfonte-canal"));
    QCOMPARE(m_navigator.depth(), 1);
}

void TestBrowse::channelFolder() {
    ChannelListScreenState state("pl", "Notícias");
    QCOMPARE(state.title(), "Notícias");
    waitLoaded(*state.list());
    QStringList shown = titlesOf(state.list()->items());
    shown.sort();
    // Channels only: not the folder's movie, not its adult channel.
    QCOMPARE(shown, (QStringList{"Notícias Dois", "Notícias Sem Fonte", "Notícias Um"}));
    QVERIFY(state.list()->done());
    QVERIFY(state.message().isEmpty());

    // Taken from the list as loaded, not from the sorted copy above, since `play` expects a row of
    // the list.
    const int row = titlesOf(state.list()->items()).indexOf("Notícias Dois");
    state.play(row);
    PlayerScreenState* player = pushedPlayer();
    QVERIFY(player);
    QCOMPARE(player->curTitle(), "Notícias Dois");
    QVERIFY(!player->curId());
    QVERIFY(!player->hasNext());
    // The player switches along the folder's loaded channels, passing the one without an address.
    QCOMPARE(player->index(), row);
    // The folder has two playable channels. From "Notícias Dois" one step lands on "Notícias Um",
    // and the second comes back to the start, so the walk wraps round at the end of the list.
    runTask(player->_switchChannel(1));
    QCOMPARE(player->curTitle(), "Notícias Um");
    runTask(player->_switchChannel(1));
    QCOMPARE(player->curTitle(), "Notícias Dois");
    m_navigator.pop();

    state.play(titlesOf(state.list()->items()).indexOf("Notícias Sem Fonte"));
    QCOMPARE(m_navigator.depth(), 1);
}

void TestBrowse::adultSections_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<ui::Route::Page>("opens");

    // The sections gather adult titles from the whole catalog, whatever their category: "Misto
    // Adulto" comes from "Misto" and, further down, "Notícias Adulto" from a news folder.
    QTest::newRow("movies") << "filme"
                            << "Filmes"
                            << "Filmes +18"
                            << QStringList{"Adulto Filme Dois", "Adulto Filme Um", "Misto Adulto"}
                            << ui::Route::Detail;
    QTest::newRow("series") << "serie"
                            << "Séries"
                            << "Séries +18" << QStringList{"Adulto Série"} << ui::Route::Detail;
    QTest::newRow("channels") << "canal"
                              << "Canais"
                              << "Canais +18" << QStringList{"Adulto Canal", "Notícias Adulto"}
                              << ui::Route::Player;
}

void TestBrowse::adultSections() {
    QFETCH(QString, type);
    QFETCH(QString, label);
    QFETCH(QString, title);
    QFETCH(QStringList, titles);
    QFETCH(ui::Route::Page, opens);

    AdultListScreenState state("pl", type, label);
    QCOMPARE(state.title(), title);
    QCOMPARE(state._isChannel(), type == "canal");
    waitLoaded(*state.list());
    QStringList shown = titlesOf(state.list()->items());
    shown.sort();
    QCOMPARE(shown, titles);
    for (const auto& item : state.list()->items())
        QVERIFY(item.is_adult);
    QVERIFY(state.list()->done());

    // Any row will do, since the section's type settles which page opens: movies and series their
    // detail page, channels the player.
    state.open(0);
    QCOMPARE(m_navigator.route(m_navigator.depth() - 1).page, opens);
    if (opens == ui::Route::Player)
        QVERIFY(!pushedPlayer()->curId());
}

void TestBrowse::adultChannelSectionPlaysAnyRecord() {
    // The section's type decides, not the record's.
    CatalogItem unmarked = record("movie:a1");
    // An address in channel form on a record whose type is still "filme". Had the section gone by
    // the record, a detail page would open here.
    unmarked.external_id = "live:77";
    AdultListScreenState channels("pl", "canal", "Canais");
    channels._open(unmarked);
    PlayerScreenState* player = pushedPlayer();
    QVERIFY(player);
    QCOMPARE(player->curTitle(), "Adulto Filme Um");
    m_navigator.pop();

    AdultListScreenState movies("pl", "filme", "Filmes");
    // The opposite case: a channel record opened from the movie section gets a detail page, not
    // the player.
    movies._open(record("live:a3"));
    QCOMPARE(m_navigator.route(m_navigator.depth() - 1).page, ui::Route::Detail);
}

// Supplies `main` with the application object and event loop that the waits depend on. The
// generated .moc has to be included after it because a class with Q_OBJECT is defined in this
// source file.
QTEST_MAIN(TestBrowse)
#include "tst_browse.moc"
