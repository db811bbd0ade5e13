// Catalog records and queries, favourites and watch history, against a real palomir-server.
#include "account_fixture.h"
#include "client_fixture.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/shared.h"
#include "run_task.h"
#include "services/catalog_service.h"
#include "services/row.h"
#include "services/user_service.h"

#include <sqlite3.h>

#include <QJsonDocument>
#include <QScopeGuard>
#include <QtTest>

#include <thread>

using namespace palomir;
using palomir::test::runTask;

namespace {

// Text that does not parse gives an empty object, so a typo in a literal shows up as missing
// fields and not as a parse error.
QJsonObject obj(const char* text) {
    return QJsonDocument::fromJson(text).object();
}

// Keeps order and duplicates, so one comparison with a list of titles checks which items came, how
// often and in what order.
QStringList titles(const QList<CatalogItem>& items) {
    QStringList out;
    for (const auto& i : items)
        out << i.title;
    return out;
}

// The tests count and order these rows, so a change here moves their expected values. Alfa and
// Bravo share a rating, Charlie has none, and Delta has a null category. The episode of series_key
// 20 has no series row, series 11 has no episodes, and Canal Sete has no channel_num.
const char* kRows = R"([
 {"external_id":"movie:1","title":"Bravo","content_type":"filme","category":"Ação","rating":8.0,"stream_ext":"mkv"},
 {"external_id":"movie:2","title":"Alfa","content_type":"filme","category":"Ação","rating":8.0},
 {"external_id":"movie:3","title":"Charlie","content_type":"filme","category":"Ação"},
 {"external_id":"movie:4","title":"Delta","content_type":"filme","category":null,"rating":5},
 {"external_id":"movie:5","title":"Eco Adulto","content_type":"filme","category":"XXX","is_adult":true},
 {"external_id":"series:10","title":"Série Um","content_type":"serie","category":"Séries","series_key":"10","rating":7.5,"description":"Uma série."},
 {"external_id":"series:100:10","title":"Um E1","content_type":"episodio","category":"Séries","series_key":"10","season_number":1,"episode_number":1},
 {"external_id":"series:101:10","title":"Um E2","content_type":"episodio","category":"Séries","series_key":"10","season_number":1,"episode_number":2},
 {"external_id":"series:200:20","title":"Dois E1","content_type":"episodio","category":"Séries","series_key":"20","season_number":1,"episode_number":1},
 {"external_id":"series:11","title":"Série Vazia","content_type":"serie","category":"Séries","series_key":"11"},
 {"external_id":"live:7","title":"Canal Sete","content_type":"canal","category":"Notícias"}
])";

// The title of the channel numbered n: not always its number in words.
QString numberedTitle(int n) {
    // By title, Rede Sul would come after every Canal and Canal 10 before Canal 2, so a list
    // sorted by title cannot pass for one sorted by number.
    return n == 7 ? QString("Rede Sul") : QString("Canal %1").arg(n);
}
// Above 9, so that numbers compared as text would give a different order, and above two pages of
// channelOrder, which reads five at a time.
constexpr int kNumbered = 12;

// kRows, and channels numbered by the provider in an order that neither their titles nor their
// ratings follow, with some the provider left unnumbered; among them a few +18 ones.
test::json catalogRows() {
    auto rows = test::json::parse(kRows);
    // Counts down, so the rows go in as the reverse of the expected order and insertion order
    // cannot pass either. Number 10 alone has a rating, and would come first if channels were
    // sorted by rating.
    for (int n = kNumbered; n >= 1; --n)
        rows.push_back({{"external_id", "live:n" + std::to_string(n)},
                        {"title", numberedTitle(n).toStdString()},
                        {"content_type", "canal"},
                        {"category", "Notícias"},
                        {"channel_num", n},
                        {"rating", n == 10 ? test::json(7.0) : test::json()}});
    // This row has no channel_num key at all, while Adulto Avulso below carries an explicit null.
    // Both are expected after the numbered channels.
    rows.push_back({{"external_id", "live:n0"},
                    {"title", "Avulso"},
                    {"content_type", "canal"},
                    {"category", "Notícias"}});
    // Written in title order, which the numbers turn round: Zona Adulta (1), Brasa Adulta (2),
    // then Adulto Avulso, whose nullptr becomes a JSON null.
    const std::pair<const char*, test::json> adult[] = {
        {"Adulto Avulso", nullptr}, {"Brasa Adulta", 2}, {"Zona Adulta", 1}};
    for (const auto& [title, num] : adult)
        rows.push_back({{"external_id", std::string("live:") + title},
                        {"title", title},
                        {"content_type", "canal"},
                        {"category", "Notícias"},
                        {"is_adult", true},
                        {"channel_num", num}});
    return rows;
}

} // namespace

// Qt Test runs the private slots in the order declared, with one server, one account and one
// active profile for the whole run. A test that changes the shared client, the playlist status or
// the active profile therefore has to put it back for those after it. The helpers id() and
// setStatus() stay out of the slots section, or Qt Test would take them for tests.
class TestCatalogServices : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void fromRow_data();
    void fromRow();
    void streamUrls_data();
    void streamUrls();
    void adultNames_data();
    void adultNames();
    void categories();
    void categoryPages_data();
    void categoryPages();
    void channelOrder_data();
    void channelOrder();
    void searchAndById();
    void enrichAndEpisodes();
    void readyPlaylistId_data();
    void readyPlaylistId();
    void favourites();
    void historyThresholds_data();
    void historyThresholds();
    void continueWatching();
    void progressOfTitles();
    void ratioBounds_data();
    void ratioBounds();
    void overlappingSavesLeaveOneRow();
    void categoryItemsTimeOut_data();
    void categoryItemsTimeOut();

private:
    QString id(const QString& external);
    void setStatus(const char* status);

    QTemporaryDir m_dir;
    std::unique_ptr<test::ServerProcess> m_server;
    // Owned here, while the services reach it through the plain pointer given to
    // backend::setShared. Declared after the server, so it is also destroyed before it.
    std::unique_ptr<backend::BackendClient> m_client;
};

// The fixture knows rows by external_id, but the services take the id the server gave them, so
// tests translate with this first. It asks through m_client, whatever client is shared at the
// time.
QString TestCatalogServices::id(const QString& external) {
    return runTask(
               m_client->single(backend::Query("catalog").select("id").eq("external_id", external)))
        .value("id")
        .toString();
}

// Writes straight into the server's database file while the server runs, so a test can put a
// playlist into a state without going through an import.
void TestCatalogServices::setStatus(const char* status) {
    sqlite3* db = nullptr;
    sqlite3_open((m_server->dataDir() + "/palomir.db").toUtf8().constData(), &db);
    // The server may hold a lock on the same file, so a write waits up to 5 seconds for it before
    // giving up.
    sqlite3_busy_timeout(db, 5000);
    // There is no WHERE clause: every playlist in the database takes the status.
    std::string sql = std::string("UPDATE user_playlists SET status = '") + status + "'";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// The order matters. Preferences come first, so that the profile set at the end is written to the
// temporary prefs.ini. The client needs the server's address, the services need the shared client,
// and the catalog is loaded for the account that has just signed up.
void TestCatalogServices::initTestCase() {
    ProfileStore::usePreferences(
        std::make_unique<QSettings>(m_dir.filePath("prefs.ini"), QSettings::IniFormat));
    m_server = std::make_unique<test::ServerProcess>();
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    m_client = test::clientFor(*m_server);
    backend::setShared(m_client.get());
    runTask(m_client->signUp("catalogo@palomir.test", "segredo123"));
    // The space in the user name and the slash in the password are deliberate: readyPlaylistId()
    // expects both back unchanged, and streamUrls() uses the same pair to check escaping in
    // addresses.
    QVERIFY(test::loadCatalogOfList(*m_server, "catalogo@palomir.test", catalogRows(), m_dir,
                                    "ana maria", "se/nha"));
    Profile p =
        runTask(ProfilesService::create("Ana", "#E50914", false, std::nullopt, std::nullopt));
    // Favourites and history belong to the active profile; without one, lists come back empty and
    // toggling a favourite throws.
    ProfileStore::set(p);
}

// The shared pointer is cleared before the client it points to is destroyed, and the client goes
// before the server it talks to.
void TestCatalogServices::cleanupTestCase() {
    backend::setShared(nullptr);
    m_client.reset();
    QCOMPARE(m_server->stop(), 0);
}

// Runs before every test and every data row. Clearing the account lets the rows that want none
// start without the one set by a row before. Resetting the clock drops the one from
// continueWatching(), which refers to a local variable of that test.
void TestCatalogServices::init() {
    AccountInfo::clear();
    HistoryService::useClock({});
}

// The reader is strict about types: a value of the wrong kind throws and is not converted. Only
// absent fields take defaults, and id may not be absent.
void TestCatalogServices::fromRow_data() {
    QTest::addColumn<QString>("row");
    QTest::addColumn<bool>("fails");
    QTest::newRow("only id") << R"({"id":"1"})" << false;
    // JSON does not tell 8 from 8.0, so a whole number has to do for a rating.
    QTest::newRow("integer rating") << R"({"id":"1","rating":8})" << false;
    QTest::newRow("category kept out") << R"({"id":"1","category":"Ação"})" << false;
    QTest::newRow("no id") << R"({"title":"x"})" << true;
    QTest::newRow("text season") << R"({"id":"1","season_number":"2"})" << true;
    QTest::newRow("real season") << R"({"id":"1","season_number":2.5})" << true;
    // 1e19 is a whole number but lies past the largest signed 64-bit integer, about 9.2e18, so a
    // check for fractions alone would let it through. The year below does the same at the negative
    // end.
    QTest::newRow("season past the integers") << R"({"id":"1","season_number":1e19})" << true;
    QTest::newRow("year before the integers") << R"({"id":"1","release_year":-1e300})" << true;
    QTest::newRow("text rating") << R"({"id":"1","rating":"8"})" << true;
    QTest::newRow("number adult") << R"({"id":"1","is_adult":1})" << true;
    QTest::newRow("number category") << R"({"id":"1","category":5})" << true;
}

void TestCatalogServices::fromRow() {
    QFETCH(QString, row);
    QFETCH(bool, fails);
    auto json = QJsonDocument::fromJson(row.toUtf8()).object();
    if (fails) {
        QVERIFY_THROWS_EXCEPTION(TypeError, CatalogItem::fromRow(json));
        return;
    }
    auto item = CatalogItem::fromRow(json);
    // A row without content_type counts as a film, and optional fields stay empty instead of
    // becoming empty strings or zero.
    QCOMPARE(item.content_type, QString("filme"));
    QCOMPARE(item.is_adult, false);
    QVERIFY(!item.cover_url && !item.external_id && !item.season_number);
    if (json.contains("rating"))
        QCOMPARE(*item.rating, 8.0);
    else
        QCOMPARE(item.title, QString(""));
}

// A built address is host, kind, user, password, then the part of external_id after the first
// colon with an extension. Each part is escaped on its own: the slash in "se/nha" becomes %2F,
// since a bare one would split the password into two path segments.
void TestCatalogServices::streamUrls_data() {
    QTest::addColumn<QString>("row");
    QTest::addColumn<bool>("account");
    QTest::addColumn<QString>("url"); // empty: none
    const QString base = "http://p.test:8080";
    QTest::newRow("channel") << R"({"id":"1","content_type":"canal","external_id":"live:1234"})"
                             << true << base + "/live/ana%20maria/se%2Fnha/1234.m3u8";
    // Only the part between the colons is the stream's id: "series:55:extra" plays 55. The
    // extension comes from stream_ext.
    QTest::newRow("episode")
        << R"({"id":"1","content_type":"episodio","external_id":"series:55:extra","stream_ext":"mkv"})"
        << true << base + "/series/ana%20maria/se%2Fnha/55.mkv";
    // With no content_type the row is a film, and with no stream_ext the extension is mp4.
    QTest::newRow("movie default") << R"({"id":"1","external_id":"movie:9"})" << true
                                   << base + "/movie/ana%20maria/se%2Fnha/9.mp4";
    // Only episodes use the /series/ path. A row for the series itself takes the film path like
    // any other type.
    QTest::newRow("series row") << R"({"id":"1","content_type":"serie","external_id":"series:3"})"
                                << true << base + "/movie/ana%20maria/se%2Fnha/3.mp4";
    // An extension that is present but empty is used as it is and leaves a bare dot; only an
    // absent one becomes mp4.
    QTest::newRow("empty extension") << R"({"id":"1","external_id":"movie:9","stream_ext":""})"
                                     << true << base + "/movie/ana%20maria/se%2Fnha/9.";
    // Left bare, # would start a fragment and ? a query, and the server would be asked for a
    // different path.
    QTest::newRow("id with # and ?") << R"({"id":"1","external_id":"movie:9#?"})" << true
                                     << base + "/movie/ana%20maria/se%2Fnha/9%23%3F.mp4";
    // Without a colon there is no id to take, so there is no address, even with an account.
    QTest::newRow("no colon") << R"({"id":"1","external_id":"movie9"})" << true << "";
    QTest::newRow("no external id") << R"({"id":"1"})" << true << "";
    QTest::newRow("no account") << R"({"id":"1","external_id":"movie:9"})" << false << "";
    // A playlist's entry plays at its own address, headers and all, with or without an account.
    const QString own = "http://outro.test/canal.ts|User-Agent=Teste";
    // The raw string is closed and reopened to put the address into the JSON. It must come back
    // unchanged, with the header part after the bar not escaped.
    QTest::newRow("own address")
        << R"({"id":"1","content_type":"canal","external_id":"live:ab12","stream_url":")" + own +
               R"("})"
        << true << own;
    QTest::newRow("own address, no account")
        << R"({"id":"1","external_id":"movie:ab12","stream_url":")" + own + R"("})" << false << own;
    // An empty stream_url counts as none, so the address is built from the account as usual.
    QTest::newRow("empty own address") << R"({"id":"1","external_id":"movie:9","stream_url":""})"
                                       << true << base + "/movie/ana%20maria/se%2Fnha/9.mp4";
}

void TestCatalogServices::streamUrls() {
    QFETCH(QString, row);
    QFETCH(bool, account);
    QFETCH(QString, url);
    // Otherwise the account stays empty, as init() left it.
    if (account) {
        AccountInfo::host = "http://p.test:8080";
        AccountInfo::username = "ana maria";
        AccountInfo::password = "se/nha";
    }
    auto got = CatalogItem::fromRow(QJsonDocument::fromJson(row.toUtf8()).object()).streamUrl();
    // Qt compares a null string equal to an empty one, so an empty expected value stands for no
    // address.
    QCOMPARE(got.value_or(QString()), url);
}

// Case does not matter, and the accent in "Eróticos" may be there or not. The plus sign does
// matter: "+18" and "18+" count, "18 anos" does not. "Sexta-feira", the Portuguese for Friday, is
// expected to count too, so a narrower match would change that row.
void TestCatalogServices::adultNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("adult");
    for (auto n : {"Filmes XXX", "EROTICOS", "Eróticos", "ERÓTICOS", "+18 Brasil", "Adultos 18+",
                   "Sexta-feira", "OnlyFans"})
        QTest::newRow(n) << n << true;
    for (auto n : {"Ação", "Infantil", "18 anos", "Outros"})
        QTest::newRow(n) << n << false;
}

void TestCatalogServices::adultNames() {
    QFETCH(QString, name);
    QFETCH(bool, adult);
    Category c;
    c.category = name;
    QCOMPARE(c.isAdult(), adult);
}

// With no type given the categories of all types are counted together, and with a type only those
// of that type.
void TestCatalogServices::categories() {
    auto all = runTask(CatalogService::categories(std::nullopt));
    for (const auto& c : all)
        QVERIFY(c.content_type != "episodio");
    QCOMPARE(all.size(), 5); // Ação, XXX, Séries, Notícias, Outros
    // A null category is shown under the name Outros and put last, though by name it would come
    // before Séries. Its one title is Delta.
    QCOMPARE(all.last().category, QString("Outros"));
    QCOMPARE(all.last().total, 1);
    auto series = runTask(CatalogService::categories(QString("serie")));
    QCOMPARE(series.size(), 1);
    // Série Um and Série Vazia. The three episodes share the category Séries but are not counted.
    QCOMPARE(series[0].total, 2);
    QVERIFY(!series[0].isAdult());
    auto row = Category::fromRow(obj("{}"));
    QCOMPARE(row.category, QString("Outros"));
    QCOMPARE(row.total, 0);
    // The largest value of a 32-bit int is accepted, and one more throws instead of wrapping to a
    // negative total.
    QCOMPARE(Category::fromRow(obj(R"({"total":2147483647})")).total, 2147483647);
    QVERIFY_THROWS_EXCEPTION(TypeError, Category::fromRow(obj(R"({"total":2147483648})")));
}

void TestCatalogServices::categoryPages_data() {
    QTest::addColumn<QString>("category");
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("offset");
    QTest::addColumn<QStringList>("expected");
    // Equal popularity by title; titles without one after all others.
    QTest::newRow("first page") << "Ação" << 20 << 0 << QStringList{"Alfa", "Bravo", "Charlie"};
    // Skips Alfa and takes one title, so the window is cut after sorting.
    QTest::newRow("window") << "Ação" << 1 << 1 << QStringList{"Bravo"};
    QTest::newRow("past the end") << "Ação" << 30 << 30 << QStringList{};
    // No row has "Outros" as its category; asking for it has to find the rows whose category is
    // null.
    QTest::newRow("Outros is no category") << "Outros" << 20 << 0 << QStringList{"Delta"};
}

void TestCatalogServices::categoryPages() {
    QFETCH(QString, category);
    QFETCH(int, limit);
    QFETCH(int, offset);
    QFETCH(QStringList, expected);
    auto got =
        runTask(CatalogService::categoryItems(category, QString("filme"), limit, false, offset));
    QCOMPARE(titles(got), expected);
    // Ação holds films only, so leaving the type out must give the same list. This call also
    // leaves out the +18 flag and the offset and so checks their defaults.
    if (offset == 0 && category == "Ação")
        QCOMPARE(titles(runTask(CatalogService::categoryItems(category, std::nullopt, limit))),
                 expected);
}

void TestCatalogServices::channelOrder_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<QStringList>("expected");
    // The provider's numbers, then the channels without one by title.
    QStringList numbered;
    for (int n = 1; n <= kNumbered; ++n)
        numbered << numberedTitle(n);
    // Fourteen titles: the twelve numbered channels, then Avulso and Canal Sete, which sort by
    // title. The +18 channels are in the same category but must not appear, as the test asks
    // without them.
    QTest::newRow("a category's channels")
        << "category" << numbered + QStringList{"Avulso", "Canal Sete"};
    QTest::newRow("+18 channels") << "adult"
                                  << QStringList{"Zona Adulta", "Brasa Adulta", "Adulto Avulso"};
}

void TestCatalogServices::channelOrder() {
    QFETCH(QString, list);
    QFETCH(QStringList, expected);
    // Read in pages, as the lists are: the order holds across them.
    constexpr int kPage = 5;
    QStringList got;
    // Fourteen titles are read at offsets 0, 5 and 10, as 5, 5 and 4. The last page has room for
    // one more, so a stray extra row would show. With <= a list whose size is a multiple of 5 gets
    // one more read past its end, which must add nothing.
    for (int offset = 0; offset <= expected.size(); offset += kPage) {
        auto page = list == "category"
                        ? runTask(CatalogService::categoryItems("Notícias", QString("canal"), kPage,
                                                                false, offset))
                        : runTask(CatalogService::adultItems("canal", kPage, offset));
        got << titles(page);
    }
    QCOMPARE(got, expected);
}

void TestCatalogServices::searchAndById() {
    // Case is ignored, and the episodes "Um E1" and "Um E2" match the text but are left out of the
    // results.
    QCOMPARE(titles(runTask(CatalogService::search("um"))), QStringList{"Série Um"});
    // A +18 title is hidden from a search unless the second argument asks for it, as the next line
    // does.
    QCOMPARE(titles(runTask(CatalogService::search("ECO"))), QStringList{});
    QCOMPARE(titles(runTask(CatalogService::search("ECO", true))), QStringList{"Eco Adulto"});
    QCOMPARE(titles(runTask(CatalogService::adultItems("filme", 20))), QStringList{"Eco Adulto"});
    // An unknown id gives an empty result and not an exception.
    QVERIFY(!runTask(CatalogService::byId("nenhum")));
    QCOMPARE(runTask(CatalogService::byId(id("movie:1")))->stream_ext,
             std::optional<QString>("mkv"));
    QCOMPARE(titles(runTask(CatalogService::topWatched())).first(), QString("Alfa"));
}

// A thin item has just enough to be looked up again, and enrich() fills in the rest, here the
// description that episodes() is then called with.
void TestCatalogServices::enrichAndEpisodes() {
    CatalogItem thin;
    thin.id = id("series:10");
    thin.content_type = "serie";
    thin.external_id = "series:10";
    auto full = runTask(CatalogService::enrich(thin));
    QCOMPARE(full.description, std::optional<QString>("Uma série."));

    auto eps = runTask(CatalogService::episodes(full));
    QCOMPARE(titles(eps), (QStringList{"Um E1", "Um E2"}));
    // From an episode, the whole series.
    QCOMPARE(titles(runTask(CatalogService::episodes(eps[1]))), (QStringList{"Um E1", "Um E2"}));
    // Nothing imported and no list provider here: the import fails quietly.
    CatalogItem empty = *runTask(CatalogService::byId(id("series:11")));
    QVERIFY(runTask(CatalogService::episodes(empty)).isEmpty());

    // A channel is complete as it is: no request even with the backend gone.
    test::ServerProcess gone;
    // The address is read while the server still runs. Stopping it afterwards leaves a real
    // address where nothing answers.
    backend::BackendClient dead({QUrl(QString::fromStdString(gone.baseUrl())), test::kTestKey},
                                std::make_shared<MemoryStore>());
    gone.stop();
    backend::setShared(&dead);
    CatalogItem channel;
    channel.id = "c";
    channel.content_type = "canal";
    QCOMPARE(runTask(CatalogService::enrich(channel)).id, QString("c"));
    // The same dead client does make a series fail, which shows that the channel above came back
    // without a request and not through a swallowed error.
    QVERIFY_THROWS_EXCEPTION(backend::NetworkError, runTask(CatalogService::enrich(thin)));
    QVERIFY(runTask(CatalogService::topWatched()).isEmpty()); // never fails
    // The dead client is a local of this test, so the shared pointer must leave it before the test
    // returns.
    backend::setShared(m_client.get());
}

void TestCatalogServices::readyPlaylistId_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("ready");
    QTest::newRow("pronto") << "pronto" << true;
    QTest::newRow("importando") << "importando" << false;
    QTest::newRow("erro") << "erro" << false;
}

// Only a playlist with status pronto gives an id. The call also fills AccountInfo, which init()
// emptied before this row, so the values compared below come from this call alone.
void TestCatalogServices::readyPlaylistId() {
    QFETCH(QString, status);
    QFETCH(bool, ready);
    setStatus(status.toUtf8().constData());
    auto id = runTask(CatalogService::readyPlaylistId());
    QCOMPARE(id.has_value(), ready);
    // The account is copied whatever the status.
    QCOMPARE(AccountInfo::host, std::optional<QString>("http://127.0.0.1:9"));
    QCOMPARE(AccountInfo::username, std::optional<QString>("ana maria"));
    QCOMPARE(AccountInfo::password, std::optional<QString>("se/nha"));
    // Later tests, and the next row, start again from a ready playlist.
    setStatus("pronto");
}

// FavoritesStore keeps a local set of ids and decides by it whether a toggle adds or removes;
// FavoritesService talks to the server. A toggle returns the new state, true for a favourite. The
// set is emptied first so that both toggles start as additions.
void TestCatalogServices::favourites() {
    auto a = id("movie:1"), b = id("movie:2");
    FavoritesStore::ids.clear();
    QVERIFY(runTask(FavoritesStore::toggle(a)));
    QVERIFY(runTask(FavoritesStore::toggle(b)));
    QCOMPARE(titles(runTask(FavoritesService::list())),
             (QStringList{"Alfa", "Bravo"})); // newest first
    QVERIFY(runTask(FavoritesService::isFavorite(a)));
    // Reads the stored row itself: a favourite is tied to its title by catalog_id, and movie_id
    // stays null.
    auto raw =
        runTask(m_client->select(backend::Query("my_list").select("movie_id").eq("catalog_id", a)));
    QCOMPARE(raw.size(), 1);
    QVERIFY(raw[0].toObject().value("movie_id").isNull());

    // A stale belief: a favourite missing from the set stays one and moves to the top.
    FavoritesStore::ids.remove(a);
    // The set no longer has the id, so the toggle adds it although the server already does. The
    // result must be true, with one entry, now ahead of Alfa.
    QVERIFY(runTask(FavoritesStore::toggle(a)));
    QCOMPARE(titles(runTask(FavoritesService::list())), (QStringList{"Bravo", "Alfa"}));
    QVERIFY(!runTask(FavoritesStore::toggle(b)));
    QVERIFY(!FavoritesStore::has(b));
    // Reloading replaces the local set with what the server holds, which confirms that the removal
    // of b reached it.
    runTask(FavoritesStore::load());
    QCOMPARE(FavoritesStore::ids, QSet<QString>{a});

    auto active = ProfileStore::activeId;
    // Without an active profile, reading gives empty results, while a change throws a message
    // meant for the user.
    ProfileStore::activeId.reset();
    QVERIFY(runTask(FavoritesService::list()).isEmpty());
    QVERIFY(runTask(FavoritesService::ids()).isEmpty());
    QVERIFY(!runTask(FavoritesService::isFavorite(a)));
    try {
        runTask(FavoritesService::toggle(a, false));
        QFAIL("toggled without a profile");
    } catch (const std::runtime_error& e) {
        QCOMPARE(QString(e.what()), QString("Selecione um perfil"));
    }
    // The profile has to be back before the next line, because toggling without one throws.
    ProfileStore::activeId = active;
    runTask(FavoritesService::toggle(a, true));
}

// A title is completed above 95 percent: 96 of 100 is, 95 of 100 is not. A completed title resumes
// at 0, others where they stopped.
void TestCatalogServices::historyThresholds_data() {
    QTest::addColumn<qint64>("position");
    QTest::addColumn<qint64>("duration"); // -1: none
    QTest::addColumn<bool>("saved");
    QTest::addColumn<bool>("completed");
    QTest::addColumn<qint64>("resume");
    QTest::newRow("96 of 100 is completed") << 96LL << 100LL << true << true << 0LL;
    QTest::newRow("95 of 100 is not") << 95LL << 100LL << true << false << 95LL;
    QTest::newRow("no duration is never completed") << 5000LL << -1LL << true << false << 5000LL;
    QTest::newRow("zero duration") << 50LL << 0LL << true << false << 50LL;
    QTest::newRow("position 0 sends nothing") << 0LL << 100LL << false << false << 0LL;
}

void TestCatalogServices::historyThresholds() {
    QFETCH(qint64, position);
    QFETCH(qint64, duration);
    QFETCH(bool, saved);
    QFETCH(bool, completed);
    QFETCH(qint64, resume);
    auto movie = id("movie:3");
    // Each row starts without history, so a saved row found below was made by this save.
    runTask(HistoryService::clear());
    runTask(HistoryService::save(movie, position,
                                 duration < 0 ? std::nullopt : std::optional<qint64>(duration)));
    auto rows = runTask(m_client->select(backend::Query("watch_history")
                                             .select("completed, duration_seconds, last_watched_at")
                                             .eq("catalog_id", movie)));
    QCOMPARE(rows.size(), saved ? 1 : 0);
    if (saved) {
        QCOMPARE(rows[0].toObject().value("completed").toBool(), completed);
        // Only a missing duration is stored as null; a duration of 0 stays 0.
        QCOMPARE(rows[0].toObject().value("duration_seconds").isNull(), duration < 0);
        // Date and time with exactly three digits of milliseconds and no zone at the end.
        QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}$")
                    .match(rows[0].toObject().value("last_watched_at").toString())
                    .hasMatch());
    }
    QCOMPARE(runTask(HistoryService::resumeSeconds(movie)), resume);
    // A second save updates the same row.
    runTask(HistoryService::save(movie, 10, 100));
    QCOMPARE(
        runTask(m_client->select(backend::Query("watch_history").eq("catalog_id", movie))).size(),
        1);
    // After the row at 96 of 100 this also shows that completion is undone: the title resumes at
    // 10 again and not at 0.
    QCOMPARE(runTask(HistoryService::resumeSeconds(movie)), 10);
}

void TestCatalogServices::continueWatching() {
    runTask(HistoryService::clear());
    // Each save a second after the one before.
    QDateTime now = QDateTime::currentDateTime();
    // The clock refers to the local variable and moves it a second on each call, so saves made
    // within the same instant still have a definite order. init() replaces it before the next test
    // runs.
    HistoryService::useClock([&now] { return now = now.addSecs(1); });
    runTask(HistoryService::save(id("series:100:10"), 100, 2000));
    runTask(HistoryService::save(id("series:101:10"), 200, 2000)); // same series, later
    runTask(HistoryService::save(id("series:200:20"), 300, 2000)); // a series without a row
    runTask(HistoryService::save(id("movie:4"), 400, 1000));
    runTask(HistoryService::save(id("movie:3"), 990, 1000)); // completed: left out
    auto list = runTask(HistoryService::continueWatching());
    // Five saves leave three entries, newest first. The two episodes of series 10 become one, the
    // later, and the film at 990 of 1000 is left out as completed.
    QCOMPARE(list.size(), 3);
    QCOMPARE(list[0].catalog.title, QString("Delta"));
    QVERIFY(!list[0].series);
    QCOMPARE(list[1].catalog.title, QString("Dois E1"));
    // No catalog row describes series 20, so the episode is listed without a series instead of
    // being dropped.
    QVERIFY(!list[1].series);
    QCOMPARE(list[2].catalog.title, QString("Um E2"));
    QCOMPARE(list[2].series->title, QString("Série Um"));
    QCOMPARE(list[2].progress_seconds, 200);
    runTask(HistoryService::clear());
    QVERIFY(runTask(HistoryService::continueWatching()).isEmpty());
}

// Unlike continueWatching(), progressOf() also returns completed titles: the episode at 1990 of
// 2000 is past 95 percent and still expected.
void TestCatalogServices::progressOfTitles() {
    runTask(HistoryService::clear());
    const QString series = id("series:100:10"), movie = id("movie:4"), other = id("movie:3");
    runTask(HistoryService::save(series, 1990, 2000));
    runTask(HistoryService::save(movie, 400, std::nullopt));
    // Another profile's row of a title asked for is not this profile's.
    const auto active = ProfileStore::activeId;
    // Only the active id is switched, and only for the one save. The film saved under Bia is among
    // the ids asked for later and must not come back.
    ProfileStore::activeId =
        runTask(ProfilesService::create("Bia", "#4A9DFF", false, std::nullopt, std::nullopt)).id;
    runTask(HistoryService::save(other, 100, 1000));
    ProfileStore::activeId = active;

    // More ids than a server takes in one list (and one twice): asked in parts, every part read.
    QStringList ids;
    for (int i = 0; i < 520; ++i)
        ids << QString("sem-historico-%1").arg(i);
    // Put near the front while the others go at the end, so that the hits lie far apart in the 524
    // ids. Reading just the first or just the last part would lose one.
    ids.insert(3, series);
    ids << other << movie << movie;
    auto rows = runTask(HistoryService::progressOf(ids));
    // The check does not rely on the order of the answer. Sorted by progress, the film at 400
    // comes before the episode at 1990.
    std::sort(rows.begin(), rows.end(), [](const TitleProgress& a, const TitleProgress& b) {
        return a.progress_seconds < b.progress_seconds;
    });
    // The film was asked for twice but must come back once, and the ids without history add
    // nothing.
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows[0].catalog_id, movie);
    QVERIFY(!rows[0].duration_seconds);
    QVERIFY(!rows[0].completed && !rows[0].finished());
    QCOMPARE(rows[1].catalog_id, series);
    QCOMPARE(rows[1].progress_seconds, 1990);
    QCOMPARE(rows[1].duration_seconds, std::optional<qint64>(2000));
    QVERIFY(rows[1].completed && rows[1].finished());
    QVERIFY(!rows[1].last_watched_at.isEmpty());

    ProfileStore::activeId.reset();
    QVERIFY(runTask(HistoryService::progressOf({movie})).isEmpty());
    // Restored before the history is cleared, so that the clearing is done as the profile that
    // made these saves.
    ProfileStore::activeId = active;
    runTask(HistoryService::clear());
}

// The ratio stays between 0 and 1: 150 of 100 gives 1.0 and not 1.5. A duration that is missing or
// 0 gives 0.0, so nothing is divided by zero.
void TestCatalogServices::ratioBounds_data() {
    QTest::addColumn<qint64>("progress");
    QTest::addColumn<qint64>("duration"); // -1: none
    QTest::addColumn<double>("ratio");
    QTest::newRow("half") << 50LL << 100LL << 0.5;
    QTest::newRow("past the end") << 150LL << 100LL << 1.0;
    QTest::newRow("no duration") << 50LL << -1LL << 0.0;
    QTest::newRow("zero duration") << 50LL << 0LL << 0.0;
}

void TestCatalogServices::ratioBounds() {
    QFETCH(qint64, progress);
    QFETCH(qint64, duration);
    QFETCH(double, ratio);
    WatchProgress w{CatalogItem{}, progress,
                    duration < 0 ? std::nullopt : std::optional<qint64>(duration), std::nullopt};
    QCOMPARE(w.ratio(), ratio);
}

// Overlapping first saves could each find no row and each add one. One row must remain, holding
// the position of the save started last.
void TestCatalogServices::overlappingSavesLeaveOneRow() {
    auto movie = id("movie:2");
    runTask(HistoryService::clear());
    // Four saves started at once, the way the player fires them without waiting.
    auto all = [](QString m) -> QCoro::Task<> {
        // A QCoro task starts running when it is called, not when it is awaited, so all four are
        // under way before the first co_await. Awaiting each as it is made would run them one by
        // one and test nothing about overlap.
        auto a = HistoryService::save(m, 10, 100);
        auto b = HistoryService::save(m, 20, 100);
        auto c = HistoryService::save(m, 30, 100);
        auto d = HistoryService::save(m, 40, 100);
        co_await a;
        co_await b;
        co_await c;
        co_await d;
    };
    runTask(all(movie));
    auto rows = runTask(m_client->select(
        backend::Query("watch_history").select("progress_seconds").eq("catalog_id", movie)));
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].toObject().value("progress_seconds").toInt(), 40);
}

void TestCatalogServices::categoryItemsTimeOut_data() {
    QTest::addColumn<bool>("trickles");
    QTest::newRow("no answer at all") << false;
    QTest::newRow("an answer that trickles in") << true;
}

void TestCatalogServices::categoryItemsTimeOut() {
    QFETCH(bool, trickles);
    // A backend that takes the request and answers, if at all, one byte every 50 ms: well past
    // the limit, though never 50 ms without data.
    std::atomic<bool> stopping = false;
    httplib::Server slow;
    slow.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        // Keeps the request open without sending a byte until the test is over. Only the caller's
        // own limit can end this wait.
        if (!trickles) {
            while (!stopping)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return;
        }
        res.set_chunked_content_provider(
            "application/json", [&](size_t offset, httplib::DataSink& sink) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                // Up to 100 bytes at 50 ms each make about 5 seconds, against a limit of 1.5. The
                // body is a valid empty array, "[", spaces and "]", so a call that did wait it out
                // would succeed and reach the QFAIL below.
                if (stopping || offset >= 100) {
                    sink.write("]", 1);
                    sink.done();
                    return true;
                }
                return sink.write(offset == 0 ? "[" : " ", 1);
            });
    });
    // The system picks a free port. It is bound before the thread starts, so the client below can
    // be given the number.
    const int port = slow.bind_to_any_port("127.0.0.1");
    std::thread t([&] { slow.listen_after_bind(); });
    backend::BackendClient client({QUrl(QString("http://127.0.0.1:%1").arg(port)), test::kTestKey},
                                  std::make_shared<MemoryStore>());
    backend::setShared(&client);
    // Runs on every way out, a failed check included, and before the client and the thread are
    // destroyed. The flag has to be set before the join, since the handler that never answers
    // loops until then and the join would wait for it forever. A thread destroyed without a join
    // would end the program.
    auto done = qScopeGuard([&] {
        backend::setShared(m_client.get());
        stopping = true;
        slow.stop();
        t.join();
    });
    try {
        // The limit covers the whole call. One that only measured silence would start again with
        // each byte and miss the trickling answer.
        runTask(CatalogService::categoryItems("Ação", QString("filme"), 20, false, 0,
                                              std::chrono::milliseconds(1500)));
        QFAIL("the wait had no end");
    } catch (const backend::TimeoutError& e) {
        // This handler has to stay ahead of the general one, which would report the expected
        // timeout as a failure. The 1500 ms appear in the message as 1.5 s.
        QCOMPARE(QString(e.what()), QString("Tempo esgotado: a categoria não respondeu em 1.5 s."));
    } catch (const std::exception& e) {
        QFAIL(e.what());
    }
}

QTEST_GUILESS_MAIN(TestCatalogServices)
#include "tst_catalog_services.moc"
