// The REST dialect of palomir-server: queries, writes, access rules and procedures, over loopback.
#include "server_fixture.h"

#include <QtTest>

#include <set>
#include <thread>

using namespace palomir::test;

namespace {

// Account A's list: 11 rows, made of seven films, one series, two episodes and one channel. Later
// tests depend on this number (counts, rangeHeader), on the groups and their order
// (catalogCategories), on the ratings (ordering, topWatchedFollowsTheServersWatching) and on
// positions: movie:1, movie:2 and movie:3 must stay the first three, because tests erase or change
// them by index.
json catalogA() {
    auto rows = json::parse(R"([
 {"external_id":"movie:1","title":"Ação Total","content_type":"filme","category":"Ação","rating":8.0,"stream_ext":"mkv"},
 {"external_id":"movie:2","title":"Amor em Paris","content_type":"filme","category":"Romance","rating":6.5},
 {"external_id":"movie:3","title":"Sem Categoria","content_type":"filme","category":null},
 {"external_id":"movie:4","title":"Duna+ Parte 2","content_type":"filme","category":"Ação","rating":8},
 {"external_id":"movie:5","title":"AÇÃO em Caixa Alta","content_type":"filme","category":"Ação"},
 {"external_id":"series:10","title":"Érica Investiga","content_type":"serie","category":"Séries Drama","series_key":"s10","rating":7.0},
 {"external_id":"series:100:10","title":"Érica Investiga E1","content_type":"episodio","category":"Séries Drama","series_key":"s10","season_number":1,"episode_number":1},
 {"external_id":"series:101:10","title":"Érica Investiga E2","content_type":"episodio","category":"Séries Drama","series_key":"s10","season_number":1,"episode_number":2},
 {"external_id":"live:7","title":"Canal Notícias","content_type":"canal","category":"Notícias","stream_ext":"m3u8"},
 {"external_id":"movie:66","title":"Filme Adulto","content_type":"filme","category":"Adultos +18","is_adult":true,"rating":9.9}
])");
    // A title with quotes and a comma, the characters that also delimit the elements of an in.
    // list; two filters look for it. It has no rating, so it sorts among the nulls.
    rows.push_back({{"external_id", "movie:8"},
                    {"title", "O \"Quote\", e vírgula"},
                    {"content_type", "filme"},
                    {"category", "Romance"}});
    return rows;
}

const json kCatalogA = catalogA();

// Account B has a single title, and it uses the external id of A's first one. The two rows have
// different ids and titles, so tests can name "movie:1" in either account, and where both lists
// come from one host it counts as the same provider title.
const json kCatalogB = json::parse(R"([
 {"external_id":"movie:1","title":"Filme da Bia","content_type":"filme","category":"Ação"}
])");

// Keeps the order of the rows, which ordering() relies on. A row answered without a title shows as
// "?" and so fails the comparison with a readable list.
QStringList titles(const json& rows) {
    QStringList out;
    for (const auto& r : rows)
        out << QString::fromStdString(r.value("title", std::string("?")));
    return out;
}

} // namespace

// One server and two accounts, A and B, serve all the tests, which Qt Test runs in the order
// declared here. Most expected values assume the catalogs of initTestCase and a profile named
// "Ana", so a test that changes them has to restore them. Tests on popularity use accounts of
// other providers instead, since watching is counted across accounts. cleanupTestCase runs last
// wherever it is declared.
class TestServerRest : public QObject {
    Q_OBJECT

private slots:
    void cleanupTestCase();
    void initTestCase();
    void filters_data();
    void filters();
    void ordering_data();
    void ordering();
    void embedding();
    void quotedNames_data();
    void quotedNames();
    void singleObject();
    void writeStatuses();
    void errors_data();
    void errors();
    void badInputNeverFailsTheServer();
    void nulAndOutOfRange_data();
    void nulAndOutOfRange();
    void isolationOfReadsAndWrites_data();
    void isolationOfReadsAndWrites();
    void insertsNamingOtherAccountsRows_data();
    void insertsNamingOtherAccountsRows();
    void listPasswordEncryptedAtRest();
    void ownerSettings_data();
    void ownerSettings();
    void ownerSettingsOfOthersStayClosed();
    void catalogCategories_data();
    void catalogCategories();
    void topWatchedFollowsTheServersWatching();
    void popularityCountsProfilesNotInserts();
    void popularityCountsAccountsNotProfiles();
    void catalogReloadKeepsIds();
    void concurrentHistorySavesLeaveOneRow();
    void upserts_data();
    void upserts();
    void upsertsNeverTakeOverAnotherAccountsRow_data();
    void upsertsNeverTakeOverAnotherAccountsRow();
    void columnsLimitTheBody_data();
    void columnsLimitTheBody();
    void bulkInsertWithQuotedColumns();
    void counts_data();
    void counts();
    void refusedOptions_data();
    void refusedOptions();
    void rangeHeader_data();
    void rangeHeader();
    void rangeHeaderOnlyOnReads_data();
    void rangeHeaderOnlyOnReads();
    // Last: it adds rows to tables the tests above count.
    void registryMatchesStore_data();
    void registryMatchesStore();

private:
    void seeEveryTable();
    std::string catalogId(const std::string& token, const std::string& externalId);
    std::string makeRow(const std::string& table, const json& body, const std::string& token);

    // Created first in initTestCase, because the Api below needs its port. Members are destroyed
    // in reverse, so the client goes before the server.
    std::unique_ptr<ServerProcess> m_server;
    std::unique_ptr<Api> m_api;
    // Tokens decide which rows a request may see, so a test picks its account by the token it
    // sends. The profile ids are the owned rows that favourites and history must name.
    std::string m_tokenA, m_tokenB, m_userA, m_profileA, m_profileB;
    // Set once seeEveryTable has made all its rows, so that the later data rows of
    // registryMatchesStore do not make them again.
    bool m_everyTableSeen = false;
};

// Turns a provider's id such as "movie:1" into the id of the row in the token's account; the same
// external id gives another row for another account. No match gives an empty text, which tests
// also use to check that a title is gone.
std::string TestServerRest::catalogId(const std::string& token, const std::string& externalId) {
    auto r = m_api->get("/rest/v1/catalog?select=id&external_id=eq." + encode(externalId), token);
    return r.body.size() == 1 ? r.body[0]["id"].get<std::string>() : std::string();
}

// Inserts one row and answers the id the server gave it. Asking for the stored row as a single
// object makes the body that row itself rather than an array. A status other than 201 gives an
// empty text and no test failure, so a caller that depends on the row has to check the result.
std::string TestServerRest::makeRow(const std::string& table, const json& body,
                                    const std::string& token) {
    auto r = m_api->post(
        "/rest/v1/" + table, body, token,
        {{"Prefer", "return=representation"}, {"Accept", "application/vnd.pgrst.object+json"}});
    return r.status == 201 ? r.body["id"].get<std::string>() : std::string();
}

// Both accounts are complete before the first test: a token, a catalog and one profile each. If a
// check fails here, Qt Test skips the other tests, so they can use the members without checking
// them again.
void TestServerRest::initTestCase() {
    m_server = std::make_unique<ServerProcess>();
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    m_api = std::make_unique<Api>(m_server->port());
    auto a = m_api->signUp("ana@palomir.test");
    auto b = m_api->signUp("bia@palomir.test");
    m_tokenA = a["access_token"];
    m_tokenB = b["access_token"];
    m_userA = a["user"]["id"];
    // REST refuses writes to the catalog with 403, so the rows have to come in through the loader.
    // Each account exists by now, because the loader finds it by its email.
    QVERIFY(loadCatalog(*m_server, "ana@palomir.test", kCatalogA));
    QVERIFY(loadCatalog(*m_server, "bia@palomir.test", kCatalogB));
    // The name matters later: refusedOptions and rangeHeaderOnlyOnReads expect exactly one profile
    // called "Ana" after requests that must change nothing.
    m_profileA = makeRow("profiles", {{"name", "Ana"}, {"is_kids", false}}, m_tokenA);
    m_profileB = makeRow("profiles", {{"name", "Bia"}, {"is_kids", false}}, m_tokenB);
    QVERIFY(!m_profileA.empty() && !m_profileB.empty());
}

// Each query is added to a read of account A's titles. The expected titles may stand in any order,
// since the test sorts both sides.
void TestServerRest::filters_data() {
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("eq on two columns")
        << "content_type=eq.filme&category=eq.A%C3%A7%C3%A3o"
        << QStringList{"AÇÃO em Caixa Alta", "Ação Total", "Duna+ Parte 2"};
    QTest::newRow("is.null") << "category=is.null" << QStringList{"Sem Categoria"};
    QTest::newRow("quoted column name")
        << "%22category%22=is.null&content_type=eq.filme" << QStringList{"Sem Categoria"};
    // "Sem Categoria" is missing from the answer: in SQL a comparison with null is neither true
    // nor false, so neq does not pick the row up. A client that wants it must ask with is.null.
    QTest::newRow("neq leaves nulls out")
        << "category=neq.A%C3%A7%C3%A3o&content_type=eq.filme"
        << QStringList{"Amor em Paris", "Filme Adulto", "O \"Quote\", e vírgula"};
    // The pattern is in small letters and must still find "AÇÃO". Folding ASCII letters alone, as
    // SQLite's LIKE does, would leave "ÇÃ" different from "çã" and miss that title.
    QTest::newRow("ilike folds accented capitals")
        << "title=ilike.*a%C3%A7%C3%A3o*" << QStringList{"AÇÃO em Caixa Alta", "Ação Total"};
    QTest::newRow("ilike with encoded %")
        << "title=ilike.%25%C3%A9RICA%25&content_type=eq.serie" << QStringList{"Érica Investiga"};
    // The pattern reads "dun", one character of any kind, a plus sign, then the rest: "a" fills
    // the place of the underscore in "Duna+ Parte 2".
    QTest::newRow("ilike _ is one character")
        << "title=ilike.dun_%2B*" << QStringList{"Duna+ Parte 2"};
    QTest::newRow("like keeps case") << "title=like.*A%C3%A7%C3%A3o*" << QStringList{"Ação Total"};
    // Query values are decoded as form data: "Duna%2B+Parte+2" becomes "Duna+ Parte 2". The next
    // row shows the other side: "Duna+*" becomes "Duna " and a wildcard, and no title has a space
    // right after "Duna".
    QTest::newRow("%2B is a plus, + a space")
        << "title=eq.Duna%2B+Parte+2" << QStringList{"Duna+ Parte 2"};
    QTest::newRow("a bare + is no plus") << "title=like.Duna+*" << QStringList{};
    QTest::newRow("eq keeps commas and dots")
        << "title=eq." + QString::fromStdString(encode("O \"Quote\", e vírgula"))
        << QStringList{"O \"Quote\", e vírgula"};
    // Inside double quotes a comma does not end an element, and a backslash keeps the quote after
    // it as part of the text. The list therefore has two elements, not three, although two commas
    // stand in it.
    QTest::newRow("in with quoted and escaped elements")
        << "title=in." +
               QString::fromStdString(encode("(\"O \\\"Quote\\\", e vírgula\",\"Amor em Paris\")"))
        << QStringList{"Amor em Paris", "O \"Quote\", e vírgula"};
    // An empty list is a valid question with an empty answer, so a client that builds the list
    // from no ids gets 200 and no rows instead of an error.
    QTest::newRow("in.() matches nothing") << "title=in.()" << QStringList{};
    // Both 8.0 and 8 from the JSON count as the same real number. The film rated 9.9 would match
    // as well, but the second filter leaves it out as an adult title.
    QTest::newRow("gte on a real")
        << "rating=gte.8&is_adult=is.false" << QStringList{"Ação Total", "Duna+ Parte 2"};
    // Repeating a column adds a condition rather than replacing the first. The rating 6.5 passes;
    // the series rated 7.0 does not, because lt leaves the bound itself out.
    QTest::newRow("two filters on one column")
        << "rating=not.is.null&rating=lt.7" << QStringList{"Amor em Paris"};
    QTest::newRow("boolean eq") << "is_adult=eq.true" << QStringList{"Filme Adulto"};
    QTest::newRow("not.in") << "content_type=not.in.(filme,episodio)"
                            << QStringList{"Canal Notícias", "Érica Investiga"};
    QTest::newRow("integer eq") << "episode_number=eq.2" << QStringList{"Érica Investiga E2"};
    // The whole text, quotes included, is compared with the title and matches nothing. Were it
    // pasted into the statement, the OR would be true for each row and the answer would hold the
    // full catalog.
    QTest::newRow("quote in a value stays a value")
        << "title=eq." + QString::fromStdString(encode("x' OR '1'='1")) << QStringList{};
    QTest::newRow("wildcards of the LIKE kind in eq are literal")
        << "title=eq.%25" << QStringList{};
}

// No order is asked for, so the rows may come in any; both lists are sorted before the comparison,
// and just the set of titles is checked.
void TestServerRest::filters() {
    QFETCH(QString, query);
    QFETCH(QStringList, expected);
    auto r = m_api->get("/rest/v1/catalog?select=title&" + query.toStdString(), m_tokenA);
    QCOMPARE(r.status, 200);
    auto got = titles(r.body);
    got.sort();
    expected.sort();
    QCOMPARE(got, expected);
}

// The test reads the six films that are not for adults: two rated 8, one rated 6.5 and three
// without a rating. Equal ratings are settled by title, without which the expected order would not
// be fixed.
void TestServerRest::ordering_data() {
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("expected");
    QStringList nullsByTitle = {"AÇÃO em Caixa Alta", "O \"Quote\", e vírgula", "Sem Categoria"};
    // Nulls come first when descending and last when ascending, as in PostgreSQL. SQLite's own
    // default is the reverse, so the order has to hold there too without the client naming a place
    // for nulls.
    QTest::newRow("desc puts nulls first")
        << "order=rating.desc,title.asc"
        << nullsByTitle + QStringList{"Ação Total", "Duna+ Parte 2", "Amor em Paris"};
    QTest::newRow("desc nullslast")
        << "order=rating.desc.nullslast,title.asc"
        << QStringList{"Ação Total", "Duna+ Parte 2", "Amor em Paris"} + nullsByTitle;
    // The title runs downwards here, also within equal ratings: "Duna+ Parte 2" comes before "Ação
    // Total", both rated 8, and the three nulls stand in the reverse of nullsByTitle.
    QTest::newRow("asc puts nulls last")
        << "order=rating.asc,title.desc"
        << QStringList{"Amor em Paris", "Duna+ Parte 2",          "Ação Total",
                       "Sem Categoria", "O \"Quote\", e vírgula", "AÇÃO em Caixa Alta"};
    QTest::newRow("asc nullsfirst, spaces after commas")
        << "order=rating.asc.nullsfirst,%20title"
        << nullsByTitle + QStringList{"Amor em Paris", "Ação Total", "Duna+ Parte 2"};
    QTest::newRow("quoted names") << "order=%22rating%22.desc.nullslast,%22title%22.asc"
                                  << QStringList{"Ação Total", "Duna+ Parte 2", "Amor em Paris"} +
                                         nullsByTitle;
    // Nothing is watched yet when this runs, so popularity follows the ratings: Ação Total, Duna+
    // Parte 2, Amor em Paris. Skipping one and taking two leaves the last two. History left over
    // from an earlier test would change this order.
    QTest::newRow("page window") << "order=popularity.desc.nullslast,title.asc&limit=2&offset=1"
                                 << QStringList{"Duna+ Parte 2", "Amor em Paris"};
    // Without a count asked, an offset past the end answers 200 and an empty list; refusedOptions
    // shows the same kind of offset with count=exact answered by 416.
    QTest::newRow("offset past the end") << "order=title&offset=50" << QStringList{};
}

// Unlike filters(), this compares the titles in the order received, so nothing may be sorted here.
void TestServerRest::ordering() {
    QFETCH(QString, query);
    QFETCH(QStringList, expected);
    auto r = m_api->get("/rest/v1/catalog?select=title,rating&content_type=eq.filme&is_adult=eq."
                        "false&" +
                            query.toStdString(),
                        m_tokenA);
    QCOMPARE(r.status, 200);
    QCOMPARE(titles(r.body), expected);
}

// An embedded table follows the foreign key of the row and comes as one object, not as an array,
// under the alias when one is given. The exact comparison also shows that the ids needed for the
// join are not added to the answer when the client did not ask for them.
void TestServerRest::embedding() {
    auto movie = catalogId(m_tokenA, "movie:2");
    QVERIFY(!movie.empty());
    auto history = makeRow("watch_history",
                           {{"profile_id", m_profileA},
                            {"catalog_id", movie},
                            {"progress_seconds", 120},
                            {"duration_seconds", 3600},
                            {"completed", false},
                            {"last_watched_at", "2026-12-01T10:00:00.000"}},
                           m_tokenA);
    QVERIFY(!history.empty());
    auto r = m_api->get(
        "/rest/v1/watch_history?select=progress_seconds,%20item:catalog(id,%20title)&id=eq." +
            history,
        m_tokenA);
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body, json::parse(R"([{"progress_seconds":120,"item":{"id":")" + movie +
                                 R"(","title":"Amor em Paris"}}])"));

    // A favourite with no catalog row: the embed must answer null and keep the row. A plain inner
    // join would drop it, and the client would lose the entry from its list.
    auto fav = makeRow("my_list", {{"profile_id", m_profileA}, {"catalog_id", nullptr}}, m_tokenA);
    auto nullEmbed =
        m_api->get("/rest/v1/my_list?select=id,movie_id,catalog(*)&id=eq." + fav, m_tokenA);
    QCOMPARE(nullEmbed.status, 200);
    QCOMPARE(nullEmbed.body[0]["catalog"], json(nullptr));
    QCOMPARE(nullEmbed.body[0]["movie_id"], json(nullptr));
    // The history row has to go, since watching "Amor em Paris" raises its popularity for as long
    // as the row exists.
    m_api->del("/rest/v1/watch_history?id=eq." + history, m_tokenA);
    m_api->del("/rest/v1/my_list?id=eq." + fav, m_tokenA);
}

// The answer column holds the expected JSON when the status is 200 and the error code otherwise.
// The two codes separate the stages: PGRST100 is a text that cannot be parsed, 42703 a name that
// was parsed well but belongs to no column.
void TestServerRest::quotedNames_data() {
    QTest::addColumn<QString>("select");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("answer");
    QTest::newRow("quoted columns")
        << R"("title","rating")" << 200 << R"([{"title":"Ação Total","rating":8.0}])";
    QTest::newRow("quoted alias and column")
        << R"("Nome":"title",nota:rating)" << 200 << R"([{"Nome":"Ação Total","nota":8.0}])";
    // Read as one name, "title,rating" fits no column and gives 42703. Splitting at the comma
    // before reading the quotes would give two broken names and PGRST100 instead.
    QTest::newRow("a comma inside quotes stays in the name")
        << R"("title,rating")" << 400 << "42703";
    QTest::newRow("a doubled quote is a quote") << R"("ti""tle")" << 400 << "42703";
    QTest::newRow("unterminated") << R"("title)" << 400 << "PGRST100";
    QTest::newRow("empty name") << R"("")" << 400 << "PGRST100";
    QTest::newRow("text after the closing quote") << R"("title"x)" << 400 << "PGRST100";
}

// The select is encoded whole, so quotes and commas reach the server as data of the query. movie:1
// is the row behind each of the good answers.
void TestServerRest::quotedNames() {
    QFETCH(QString, select);
    QFETCH(int, status);
    QFETCH(QString, answer);
    auto r = m_api->get(
        "/rest/v1/catalog?external_id=eq.movie:1&select=" + encode(select.toStdString()), m_tokenA);
    QCOMPARE(r.status, status);
    if (status == 200)
        QCOMPARE(r.body, json::parse(answer.toStdString()));
    else
        QCOMPARE(r.body["code"], answer.toStdString());
}

// With this Accept header the body is the row itself, and anything but exactly one row is a 406
// whose details give the number found. Here that is none for an unknown id and two for the
// category Romance.
void TestServerRest::singleObject() {
    httplib::Headers single = {{"Accept", "application/vnd.pgrst.object+json"}};
    auto one = m_api->get("/rest/v1/catalog?select=title,is_adult,rating&external_id=eq.movie:1",
                          m_tokenA, single);
    QCOMPARE(one.status, 200);
    QCOMPARE(one.body, json::parse(R"({"title":"Ação Total","is_adult":false,"rating":8.0})"));
    for (auto [query, rows] :
         {std::pair{"external_id=eq.none", 0}, std::pair{"category=eq.Romance", 2}}) {
        auto r = m_api->get(std::string("/rest/v1/catalog?") + query, m_tokenA, single);
        QCOMPARE(r.status, 406);
        QCOMPARE(r.body["code"], "PGRST116");
        QCOMPARE(r.body["message"], "Cannot coerce the result to a single JSON object");
        QCOMPARE(r.body["details"], "The result contains " + std::to_string(rows) + " rows");
        QCOMPARE(r.body["hint"], json(nullptr));
    }
    // The headers are searched one by one, and the reply to the object request must still be
    // labelled as plain JSON in UTF-8, not with the type the client sent in Accept.
    bool jsonType = false;
    for (const auto& [k, v] : one.headers)
        jsonType = jsonType || (k == "Content-Type" && v == "application/json; charset=utf-8");
    QVERIFY(jsonType);
}

// Goes through the answers of writes with and without return=representation: an insert answers 201
// either way, an update or delete 204 without a body or 200 with the rows. The steps build on one
// another, from creating P1 and P2 to deleting them, so their order matters.
void TestServerRest::writeStatuses() {
    httplib::Headers rep = {{"Prefer", "return=representation"}};
    httplib::Headers repSingle = {{"Prefer", "return=representation"},
                                  {"Accept", "application/vnd.pgrst.object+json"}};
    auto minimal =
        m_api->post("/rest/v1/profiles", {{"name", "Mini"}, {"is_kids", true}}, m_tokenA);
    QCOMPARE(minimal.status, 201);
    QVERIFY(minimal.raw.empty());

    // An array is inserted as one request, and the rows come back in the order sent, cut down to
    // the columns of select.
    auto many = m_api->post("/rest/v1/profiles?select=name,maturity_level",
                            json::array({{{"name", "P1"}, {"maturity_level", 12}},
                                         {{"name", "P2"}, {"maturity_level", 18}}}),
                            m_tokenA, rep);
    QCOMPARE(many.status, 201);
    QCOMPARE(
        many.body,
        json::parse(R"([{"name":"P1","maturity_level":12},{"name":"P2","maturity_level":18}])"));

    auto patched =
        m_api->patch("/rest/v1/profiles?name=in.(P1,P2)", {{"pin_hash", "ab"}}, m_tokenA);
    QCOMPARE(patched.status, 204);
    // An update that matches nothing is no error: with a representation asked, the client sees
    // from the empty array that no row was changed.
    auto none =
        m_api->patch("/rest/v1/profiles?name=eq.Nobody", {{"pin_hash", "ab"}}, m_tokenA, rep);
    QCOMPARE(none.status, 200);
    QCOMPARE(none.body, json::array());

    // A single-object update that would touch two rows is refused and changes nothing.
    auto refused =
        m_api->patch("/rest/v1/profiles?name=in.(P1,P2)", {{"name", "X"}}, m_tokenA, repSingle);
    QCOMPARE(refused.status, 406);
    QCOMPARE(m_api->get("/rest/v1/profiles?name=eq.X", m_tokenA).body.size(), 0u);
    // The update changes the very column its filter uses. The answer must still hold the row, now
    // named P1b, so it cannot come from running the filter again after the write. The pin_hash of
    // the earlier update is still there, because a PATCH leaves unnamed columns alone.
    auto one = m_api->patch("/rest/v1/profiles?name=eq.P1&select=name,pin_hash", {{"name", "P1b"}},
                            m_tokenA, repSingle);
    QCOMPARE(one.status, 200);
    QCOMPARE(one.body, json::parse(R"({"name":"P1b","pin_hash":"ab"})"));

    auto delRep =
        m_api->del("/rest/v1/profiles?name=in.(P1b,P2)&select=name&order=name", m_tokenA, rep);
    QCOMPARE(delRep.status, 200);
    QCOMPARE(titles(json::array()), QStringList{});
    QCOMPARE(delRep.body.size(), 2u);
    // The last of the test's profiles goes, and the read after it confirms that the account is
    // back to what initTestCase made.
    QCOMPARE(m_api->del("/rest/v1/profiles?name=eq.Mini", m_tokenA).status, 204);
    QCOMPARE(m_api->get("/rest/v1/profiles?name=in.(Mini,P1b,P2)", m_tokenA).body.size(), 0u);
}

// Each row is one request and the error it must give. Codes beginning with PGRST are those of
// PostgREST; the five-character ones are PostgreSQL's SQLSTATE codes. Clients tell errors apart by
// them, so they must be the same on either store.
void TestServerRest::errors_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    auto row = [](const char* name, QString m, QString p, QString b, bool s, int st, QString c) {
        QTest::newRow(name) << m << p << b << s << st << c;
    };
    row("unknown column in select", "GET", "/rest/v1/catalog?select=nope", "", true, 400, "42703");
    row("unknown column in filter", "GET", "/rest/v1/catalog?nope=eq.1", "", true, 400, "42703");
    row("unknown column in order", "GET", "/rest/v1/catalog?order=nope.asc", "", true, 400,
        "42703");
    row("unknown operator", "GET", "/rest/v1/catalog?title=zz.1", "", true, 400, "PGRST100");
    row("operator without value", "GET", "/rest/v1/catalog?title=eq", "", true, 400, "PGRST100");
    row("bad order modifier", "GET", "/rest/v1/catalog?order=title.sideways", "", true, 400,
        "PGRST100");
    row("unbalanced select", "GET", "/rest/v1/catalog?select=id,catalog(title", "", true, 400,
        "PGRST100");
    row("no relationship", "GET", "/rest/v1/profiles?select=id,catalog(title)", "", true, 400,
        "PGRST200");
    row("real expected", "GET", "/rest/v1/catalog?rating=gt.abc", "", true, 400, "22P02");
    // The operator ends at the first dot, so the value is "1.5", which is no integer. The request
    // fails instead of being rounded to episode or season 1.
    row("integer expected", "GET", "/rest/v1/catalog?season_number=eq.1.5", "", true, 400, "22P02");
    row("boolean expected", "GET", "/rest/v1/catalog?is_adult=eq.talvez", "", true, 400, "22P02");
    row("negative limit", "GET", "/rest/v1/catalog?limit=-1", "", true, 400, "PGRST100");
    row("unknown table", "GET", "/rest/v1/nothing", "", true, 404, "PGRST205");
    row("bad JSON", "POST", "/rest/v1/profiles", "{", true, 400, "PGRST102");
    row("NOT NULL", "POST", "/rest/v1/profiles", R"({"is_kids":true})", true, 400, "23502");
    row("wrong body type", "POST", "/rest/v1/profiles", R"({"name":"X","is_kids":"talvez"})", true,
        400, "22P02");
    row("object where a text goes", "POST", "/rest/v1/profiles", R"({"name":{"a":1}})", true, 400,
        "22P02");
    row("unknown body column", "POST", "/rest/v1/profiles", R"({"name":"X","nope":1})", true, 400,
        "42703");
    // In a plain insert the id belongs to the server. With a resolution in Prefer the same key is
    // accepted, as upserts() shows when it merges by the primary key.
    row("server-filled column", "POST", "/rest/v1/profiles", R"({"name":"X","id":"abc"})", true,
        400, "428C9");
    row("unknown function", "POST", "/rest/v1/rpc/nothing", "{}", true, 404, "PGRST202");
    row("unknown parameter", "POST", "/rest/v1/rpc/top_watched", R"({"_x":1})", true, 404,
        "PGRST202");
    // A write without a filter would touch all rows of the account, so it is refused before it
    // runs; the same goes for the delete below. Clients must name the rows they mean.
    row("update without filter", "PATCH", "/rest/v1/profiles", R"({"name":"x"})", true, 400,
        "21000");
    row("delete without filter", "DELETE", "/rest/v1/profiles", "", true, 400, "21000");
    row("catalog is read-only", "POST", "/rest/v1/catalog", R"({"title":"x"})", true, 403, "42501");
    // Without a token the code is the same 42501 as for a forbidden write, but the status is 401
    // instead of 403, which tells the client to sign in.
    row("anonymous read", "GET", "/rest/v1/profiles", "", false, 401, "42501");
    row("anonymous procedure", "POST", "/rest/v1/rpc/top_watched", "{}", false, 401, "42501");
    // Names cannot be passed to the store as parameters the way values can, so the parser must
    // refuse anything that does not read as a name. PGRST100 shows that these texts stop at the
    // parser and are not looked up as columns.
    row("select injection", "GET", "/rest/v1/profiles?select=id;DROP%20TABLE%20profiles", "", true,
        400, "PGRST100");
    row("order injection", "GET", "/rest/v1/profiles?order=name;DROP%20TABLE%20profiles", "", true,
        400, "PGRST100");
    row("filter name injection", "GET", "/rest/v1/profiles?name)%20OR%201=1--=eq.x", "", true, 400,
        "PGRST100");
    row("embedded name injection", "GET",
        "/rest/v1/watch_history?select=catalog(id%20FROM%20users--)", "", true, 400, "PGRST100");
    // Past SQLite's own limits these were internal errors.
    auto repeat = [](const QString& part, int times) {
        QStringList parts;
        for (int i = 0; i < times; ++i)
            parts << part;
        return parts.join(',');
    };
    // 54000 is the SQLSTATE for a program limit exceeded. The numbers used in these rows have to
    // stay above the limits of the server: raising a limit there means raising the number here as
    // well, or the request simply succeeds.
    row("too many columns", "GET", "/rest/v1/catalog?select=" + repeat("id", 2001), "", true, 400,
        "54000");
    row("too many embeds", "GET", "/rest/v1/my_list?select=" + repeat("c:catalog(id)", 65), "",
        true, 400, "54000");
    row("too many order terms", "GET", "/rest/v1/catalog?order=" + repeat("id", 2001), "", true,
        400, "54000");
    // The helper joins with commas, and the replacement turns these into "&", which makes 41
    // separate filters. This works because the filter itself has no comma.
    row("too many filters", "GET", "/rest/v1/catalog?" + repeat("id=neq.x", 41).replace(',', '&'),
        "", true, 400, "54000");
    row("too many values in a list", "GET", "/rest/v1/catalog?id=in.(" + repeat("x", 501) + ")", "",
        true, 400, "54000");
    row("method", "PUT", "/rest/v1/profiles", "{}", true, 405, "PGRST117");
    row("unknown route", "GET", "/rest/v2/profiles", "", true, 404, "PGRST125");
}

// Beyond status and code, each error must carry message, details and hint, even if null, since
// clients read all of them. The last read checks after each row that A's profile survived, which a
// delete without a filter or a statement run from a name would show.
void TestServerRest::errors() {
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QString, body);
    QFETCH(bool, signedIn);
    QFETCH(int, status);
    QFETCH(QString, code);
    auto r = m_api->request(method.toStdString(), path.toStdString(), body.toStdString(),
                            signedIn ? m_tokenA : std::string());
    QCOMPARE(r.status, status);
    QCOMPARE(r.body["code"], code.toStdString());
    for (auto key : {"message", "details", "hint"})
        QVERIFY2(r.body.contains(key), key);
    auto still = m_api->get("/rest/v1/profiles?select=name&id=eq." + m_profileA, m_tokenA);
    QCOMPARE(still.body.size(), 1u);
}

// Sends broken input to all the places that parse text, and accepts any answer from 200 to 499.
// What matters is that the server answers and does not report an internal error; which code it
// picks is left to errors().
void TestServerRest::badInputNeverFailsTheServer() {
    const std::vector<std::string> nasty = {"%",          "%ZZ",
                                            "%00",        "(",
                                            ")",          "\"",
                                            "\\",         "eq.%FF%FE",
                                            "in.(\"",     "in.(\"a\"b)",
                                            "not.",       "not.not.eq.1",
                                            "is.",        std::string(5000, 'a'),
                                            "*",          ",,,",
                                            "a:b:c",      "catalog()",
                                            "eq.\xFF\xC3"};
    for (const auto& v : nasty) {
        // Encoding carries each text unchanged through the address, so the server's own parsers
        // see it, including the bytes that are not valid UTF-8. Eight queries are built from each
        // of the 19 texts.
        auto e = encode(v);
        for (auto query : {"select=" + e, "order=" + e, "title=" + e, "rating=" + e, "limit=" + e,
                           "title=eq." + e, "title=ilike." + e, "title=in." + e}) {
            auto r = m_api->get("/rest/v1/catalog?" + query, m_tokenA);
            QVERIFY2(r.status >= 200 && r.status < 500, query.c_str());
        }
    }
    // Spaces are valid between JSON brackets, so the body is a well-formed empty array; its size,
    // just over 1 MiB, is the sole reason for the 413.
    std::string big(1024 * 1024 + 10, ' ');
    auto r = m_api->request("POST", "/rest/v1/profiles", "[" + big + "]", m_tokenA);
    QCOMPARE(r.status, 413);
    // Bodies that are empty, not a list of objects, not valid UTF-8, or a list in which one
    // element is no object. Some may be accepted, but none may end in an error of the server.
    for (auto body : {"", "null", "[]", "[1]", "\"x\"", "{\"name\":\"\xC3\"}", "[{}, 5]"}) {
        auto w = m_api->request("POST", "/rest/v1/profiles", body, m_tokenA);
        QVERIFY2(w.status < 500, body);
    }
}

void TestServerRest::nulAndOutOfRange_data() {
    // Texts with a NUL (which PostgreSQL would cut, and SQLite keep) and integers outside 64 bits
    // (which would wrap) are refused alike on both stores, before anything is written. "ANA" in a
    // path is account A's profile.
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    auto row = [](const char* name, QString m, QString p, QString b, int status, QString code) {
        QTest::newRow(name) << m << p << b << status << code;
    };
    const QString profiles = "/rest/v1/profiles";
    // In the raw string this is the JSON escape, so the NUL appears when the server parses the
    // body. A check made on the raw bytes of the request would not see it.
    row("NUL in an inserted text", "POST", profiles, R"({"name":"Nulo\u0000<b>","is_kids":false})",
        400, "22021");
    // The first row is good and must not be stored either: one bad row refuses the whole request,
    // which the comparison of states afterwards proves.
    row("NUL in one of many rows", "POST", profiles,
        R"([{"name":"Nulo bom"},{"name":"Nulo\u0000"}])", 400, "22021");
    row("NUL alone", "POST", profiles, R"({"name":"\u0000"})", 400, "22021");
    row("NUL in an updated text", "PATCH", profiles + "?id=eq.ANA", R"({"name":"Ana\u0000zzz"})",
        400, "22021");
    row("NUL in an eq filter", "GET", profiles + "?name=eq.Ana%00zzz", "", 400, "22021");
    row("NUL in a like pattern", "GET", profiles + "?name=like.Ana%00*", "", 400, "22021");
    row("NUL in an in. list", "GET", profiles + "?name=in.(%22Ana%00%22,Bia)", "", 400, "22021");
    row("NUL in an update's filter", "PATCH", profiles + "?name=eq.Ana%00zzz",
        R"({"color_theme":"azul"})", 400, "22021");
    row("NUL in a delete's filter", "DELETE", profiles + "?name=eq.Ana%00zzz", "", 400, "22021");
    row("NUL in a procedure's text", "POST", "/rest/v1/rpc/catalog_categories",
        R"({"_content_type":"filme\u0000x"})", 400, "22021");
    row("NUL in a procedure's list", "POST", "/rest/v1/rpc/guide_now_next",
        R"({"catalog_ids":["x\u0000"]})", 400, "22021");

    // As an unsigned number this still fits 64 bits, and read again as a signed one it would be
    // -1. The next rows take the first values outside the signed range at either end:
    // 9223372036854775808 above and -9223372036854775809 below.
    row("2^64-1 in a body", "POST", profiles,
        R"({"name":"Grande","maturity_level":18446744073709551615})", 400, "22003");
    row("2^63 in a body", "POST", profiles,
        R"({"name":"Grande","maturity_level":9223372036854775808})", 400, "22003");
    row("below -2^63 in a body", "POST", profiles,
        R"({"name":"Grande","maturity_level":-9223372036854775809})", 400, "22003");
    // A number sent as text is accepted for an integer column in general, so the range has to be
    // checked on this way in too.
    row("2^64-1 as text in a body", "POST", profiles,
        R"({"name":"Grande","maturity_level":"18446744073709551615"})", 400, "22003");
    row("2^64-1 in an update", "PATCH", profiles + "?id=eq.ANA",
        R"({"maturity_level":18446744073709551615})", 400, "22003");
    row("2^64-1 as a procedure's limit", "POST", "/rest/v1/rpc/top_watched",
        R"({"_limit":18446744073709551615})", 400, "22003");
    row("2^64-1 as the guide's correction", "POST", "/rest/v1/rpc/guide_correction",
        R"({"minutes":18446744073709551615})", 400, "22003");
    row("2^64-1 in an integer filter", "GET", profiles + "?maturity_level=eq.18446744073709551615",
        "", 400, "22003");
    row("2^63 in an in. list", "GET", profiles + "?maturity_level=in.(1,9223372036854775808)", "",
        400, "22003");
    // Limit and offset are options of the request and not values of a column, hence the code of a
    // request that cannot be read rather than 22003.
    row("2^64-1 as the limit", "GET", "/rest/v1/catalog?limit=18446744073709551615", "", 400,
        "PGRST100");
    row("2^64-1 as the offset", "GET", "/rest/v1/catalog?offset=18446744073709551615", "", 400,
        "PGRST100");
    // The ends of the range fit.
    row("2^63-1 in a body", "POST", profiles,
        R"({"name":"Extremo","maturity_level":9223372036854775807})", 201, "");
    // The lowest value has no positive counterpart in 64 bits, so reading the digits first and
    // changing the sign afterwards would fail for it.
    row("-2^63 in a body", "POST", profiles,
        R"({"name":"Extremo","maturity_level":-9223372036854775808})", 201, "");
    row("2^63-1 in a filter", "GET", profiles + "?maturity_level=lt.9223372036854775807", "", 200,
        "");
    row("2^63-1 as the limit", "GET", "/rest/v1/catalog?select=id&limit=9223372036854775807", "",
        200, "");
}

// Compares account A's profiles before and after each request. A refused one must leave them as
// they were, and an accepted insert is deleted again, so the same comparison holds at the end of
// both paths.
void TestServerRest::nulAndOutOfRange() {
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QString, body);
    QFETCH(int, status);
    QFETCH(QString, code);
    // The order by id makes two reads comparable, and the columns chosen are those the requests
    // try to write.
    auto state = [&] {
        return m_api
            ->get("/rest/v1/profiles?select=id,name,color_theme,maturity_level&order=id", m_tokenA)
            .body;
    };
    const json before = state();
    QVERIFY(before.is_array() && !before.empty());
    // The replacement is case-sensitive: "ANA" gives way to the profile's id, while "Ana" in the
    // name filters stays as it is.
    auto r = m_api->request(method.toStdString(),
                            path.replace("ANA", QString::fromStdString(m_profileA)).toStdString(),
                            body.toStdString(), m_tokenA, {{"Prefer", "return=representation"}});
    QCOMPARE(r.status, status);
    if (status >= 400) {
        QCOMPARE(r.body["code"], code.toStdString());
        QCOMPARE(state(), before);
        return;
    }
    if (status == 201) {
        // What was sent is what is read back, and goes again.
        QCOMPARE(r.body.size(), 1u);
        // The number is compared in full, so a value that passed through a floating-point type on
        // its way would be noticed: near 2^63 a double cannot hold each integer.
        QCOMPARE(r.body[0]["maturity_level"], json::parse(body.toStdString())["maturity_level"]);
        QCOMPARE(
            m_api->del("/rest/v1/profiles?id=eq." + r.body[0]["id"].get<std::string>(), m_tokenA)
                .status,
            204);
    }
    QCOMPARE(state(), before);
}

// The tables where rows belong to an account, both those clients may write and those REST gives
// them just to read.
void TestServerRest::isolationOfReadsAndWrites_data() {
    QTest::addColumn<QString>("table");
    QTest::newRow("profiles") << "profiles";
    QTest::newRow("my_list") << "my_list";
    QTest::newRow("watch_history") << "watch_history";
    QTest::newRow("content_requests") << "content_requests";
    QTest::newRow("user_playlists") << "user_playlists";
    QTest::newRow("catalog") << "catalog";
}

// Takes one row of account A and tries to read, change and delete it with B's token. Profiles,
// playlists and the catalog have rows since initTestCase; the other tables get one here first.
// These rows stay, which is why the history tests below delete by title before they start.
void TestServerRest::isolationOfReadsAndWrites() {
    QFETCH(QString, table);
    std::string t = table.toStdString();
    std::string movie = catalogId(m_tokenA, "movie:4");
    if (t == "my_list")
        makeRow(t, {{"profile_id", m_profileA}, {"catalog_id", movie}}, m_tokenA);
    if (t == "watch_history")
        makeRow(t,
                {{"profile_id", m_profileA},
                 {"catalog_id", movie},
                 {"progress_seconds", 5},
                 {"completed", false},
                 {"last_watched_at", "2026-12-01T10:00:00.000"}},
                m_tokenA);
    // Clients cannot insert requests through REST, so the row comes from the function that makes
    // them.
    if (t == "content_requests")
        m_api->post("/functions/v1/pedido", {{"tmdb_id", "77"}, {"acao", "adicionar"}}, m_tokenA);
    auto mine = m_api->get("/rest/v1/" + t + "?select=id", m_tokenA);
    QCOMPARE(mine.status, 200);
    QVERIFY(!mine.body.empty());
    std::string id = mine.body[0]["id"];

    // A row of another account looks just like a row that does not exist: 200 and an empty list.
    // An error would tell B that the id is in use.
    auto seen = m_api->get("/rest/v1/" + t + "?select=id&id=eq." + id, m_tokenB);
    QCOMPARE(seen.status, 200);
    QCOMPARE(seen.body, json::array());
    auto all = m_api->get("/rest/v1/" + t + "?select=id", m_tokenB);
    for (const auto& row : all.body)
        QVERIFY(row["id"] != id);

    // The status depends on the table: 204 when the filter finds nothing of B's, 403 where clients
    // may not write, 400 where the id cannot be set. What counts is the read with A's token below,
    // which must still find the row.
    auto patch = m_api->patch("/rest/v1/" + t + "?id=eq." + id, {{"id", id}}, m_tokenB);
    QVERIFY(patch.status == 204 || patch.status == 403 || patch.status == 400);
    auto del = m_api->del("/rest/v1/" + t + "?id=eq." + id, m_tokenB);
    QVERIFY(del.status == 204 || del.status == 403);
    auto after = m_api->get("/rest/v1/" + t + "?select=id&id=eq." + id, m_tokenA);
    QCOMPARE(after.body.size(), 1u);
    if (t == "profiles") {
        // A 204 does not tell how many rows were changed, so this asks for the representation: an
        // empty array shows that B's update touched none.
        auto renamed = m_api->patch("/rest/v1/profiles?id=eq." + id, {{"name", "Invasora"}},
                                    m_tokenB, {{"Prefer", "return=representation"}});
        QCOMPARE(renamed.status, 200);
        QCOMPARE(renamed.body, json::array());
        QCOMPARE(m_api->get("/rest/v1/profiles?name=eq.Invasora", m_tokenA).body.size(), 0u);
    }
}

// Account B makes each request. The letters say whose profile and whose title it names, so in the
// first four rows one of the two is foreign, and in the last both are B's own but the row is
// written in A's name.
void TestServerRest::insertsNamingOtherAccountsRows_data() {
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("profile"); // "A" or "B"
    QTest::addColumn<QString>("item");    // catalog row of "A" or "B"
    QTest::addColumn<bool>("asOtherUser");
    QTest::newRow("favourite on another's profile") << "my_list"
                                                    << "A"
                                                    << "B" << false;
    QTest::newRow("favourite of another's title") << "my_list"
                                                  << "B"
                                                  << "A" << false;
    QTest::newRow("history on another's profile") << "watch_history"
                                                  << "A"
                                                  << "B" << false;
    QTest::newRow("history of another's title") << "watch_history"
                                                << "B"
                                                << "A" << false;
    QTest::newRow("row written for another user") << "my_list"
                                                  << "B"
                                                  << "B" << true;
}

void TestServerRest::insertsNamingOtherAccountsRows() {
    QFETCH(QString, table);
    QFETCH(QString, profile);
    QFETCH(QString, item);
    QFETCH(bool, asOtherUser);
    // Both catalogs hold "movie:1", so the id exists in either case and the refusal cannot come
    // from a missing row.
    json body = {{"profile_id", profile == "A" ? m_profileA : m_profileB},
                 {"catalog_id", catalogId(item == "A" ? m_tokenA : m_tokenB, "movie:1")}};
    // History needs these columns; without them the insert would fail for a missing value before
    // ownership came into question.
    if (table == "watch_history")
        body.update({{"progress_seconds", 1},
                     {"completed", false},
                     {"last_watched_at", "2026-12-01T10:00:00.000"}});
    // The user_id may be sent, as bulkInsertWithQuotedColumns does with the caller's own, but it
    // has to be the caller's.
    if (asOtherUser)
        body["user_id"] = m_userA;
    auto r = m_api->post("/rest/v1/" + table.toStdString(), body, m_tokenB);
    QCOMPARE(r.status, 403);
    QCOMPARE(r.body["code"], "42501");

    // Moving an own row onto another's title is refused the same way.
    json own = {{"profile_id", m_profileB}, {"catalog_id", catalogId(m_tokenB, "movie:1")}};
    // Checking ownership at the insert alone would not do: a valid row could be pointed at another
    // account's title afterwards. The embed of that title would then show B what A's list holds.
    auto id = makeRow("my_list", own, m_tokenB);
    auto moved = m_api->patch("/rest/v1/my_list?id=eq." + id,
                              {{"catalog_id", catalogId(m_tokenA, "movie:1")}}, m_tokenB);
    QCOMPARE(moved.status, 403);
    m_api->del("/rest/v1/my_list?id=eq." + id, m_tokenB);
}

// The password travels from a file through the loader into the store, and back to its owner
// through REST. The owner must get it unchanged, since the program builds stream addresses from
// it, while the store holds an encrypted text.
void TestServerRest::listPasswordEncryptedAtRest() {
    QTemporaryDir dir;
    QFile pw(dir.filePath("pw"));
    QVERIFY(pw.open(QIODevice::WriteOnly));
    // The line end is not part of the password: the value expected below has none. The signs in it
    // have a meaning in addresses and must come through untouched.
    pw.write("s3nh@/da#lista\n");
    pw.close();
    QVERIFY(loadCatalog(
        *m_server, "ana@palomir.test", kCatalogA,
        {"--host", "http://127.0.0.1:9", "--username", "ana", "--password-file", pw.fileName()}));
    auto r = m_api->get("/rest/v1/user_playlists?select=status,host,username,password,has_adult",
                        m_tokenA);
    QCOMPARE(r.status, 200);
    json expected = {{"status", "pronto"},
                     {"host", "http://127.0.0.1:9"},
                     {"username", "ana"},
                     {"password", "s3nh@/da#lista"},
                     {"has_adult", true}};
    QCOMPARE(r.body, json::array({expected}));

    // Reads the column straight from the store, because through REST the value is already
    // decrypted and would look right even if it were stored as plain text.
    auto value =
        sqlValue(m_server->dataDir(), "SELECT password FROM user_playlists WHERE username = 'ana'");
    QVERIFY(value);
    const std::string stored = *value;
    QVERIFY(stored.starts_with("enc:v1:"));
    QVERIFY(stored.find("s3nh") == std::string::npos);
}

// The messages are compared word for word, as the program's user reads them.
void TestServerRest::ownerSettings_data() {
    // A value the owner writes, as JSON; the refusal's message, empty when it is kept.
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("refusal");
    const QString ua = "O User-Agent da lista";
    const QString audio = "Idiomas de áudio: use códigos de idioma separados por vírgula, como "
                          "\"por, eng\".";
    const QString subtitles = "Legendas: use códigos de idioma separados por vírgula, como "
                              "\"por, eng\" (\"off\" desliga).";
    QTest::newRow("user agent") << "user_playlists"
                                << "user_agent"
                                << R"("VLC/3.0.18 LibVLC/3.0.18")"
                                << "";
    QTest::newRow("referer") << "user_playlists"
                             << "http_referer"
                             << R"("http://painel.example/")"
                             << "";
    QTest::newRow("back to the default") << "user_playlists"
                                         << "user_agent"
                                         << "null"
                                         << "";
    // The character takes two bytes in UTF-8, so the text has 512 characters and 1024 bytes. It is
    // accepted, which shows that the limit counts characters; the next row is one character over
    // it.
    QTest::newRow("512 characters of two bytes") << "user_playlists"
                                                 << "user_agent"
                                                 << "\"" + QString(512, QChar(0xE3)) + "\""
                                                 << "";
    QTest::newRow("513 characters")
        << "user_playlists"
        << "user_agent"
        << "\"" + QString(513, 'a') + "\"" << ua + " pode ter no máximo 512 caracteres.";
    // The escapes become real line-end characters when the test parses the value. The setting is
    // sent as a header of HTTP requests, where a line end would finish it and begin the "X-Outro"
    // header.
    QTest::newRow("CR LF starts another header")
        << "user_playlists"
        << "http_referer"
        << R"("http://a/\r\nX-Outro: 1")"
        << "O Referer da lista não pode ter quebras de linha nem caracteres de controle.";
    QTest::newRow("tab") << "user_playlists"
                         << "user_agent"
                         << R"("a\tb")"
                         << ua + " não pode ter quebras de linha nem caracteres de controle.";
    // U+0085 lies above ASCII, so a check for codes below 32 would let it through.
    QTest::newRow("C1 control") << "user_playlists"
                                << "user_agent"
                                << R"("a\u0085b")"
                                << ua +
                                       " não pode ter quebras de linha nem caracteres de controle.";
    QTest::newRow("audio languages") << "profiles"
                                     << "audio_languages"
                                     << R"("por, eng")"
                                     << "";
    QTest::newRow("with regions") << "profiles"
                                  << "audio_languages"
                                  << R"("pt-BR,en")"
                                  << "";
    QTest::newRow("no audio preference") << "profiles"
                                         << "audio_languages"
                                         << "null"
                                         << "";
    // "off" is an entry like the others in the subtitle list and may follow a language. The next
    // row refuses it for audio, which cannot be turned off.
    QTest::newRow("subtitles off after Portuguese") << "profiles"
                                                    << "subtitle_languages"
                                                    << R"("por, off")"
                                                    << "";
    QTest::newRow("audio is never off") << "profiles"
                                        << "audio_languages"
                                        << R"("off")" << audio;
    QTest::newRow("empty entry") << "profiles"
                                 << "audio_languages"
                                 << R"("por,,eng")" << audio;
    QTest::newRow("names, not codes") << "profiles"
                                      << "subtitle_languages"
                                      << R"("português; inglês")" << subtitles;
}

// Writes a known value, then the one under test, and reads the row again. Depending on the refusal
// column, the second value must be both answered and stored, or refused with 23514 while the first
// one stays.
void TestServerRest::ownerSettings() {
    QFETCH(QString, table);
    QFETCH(QString, column);
    QFETCH(QString, value);
    QFETCH(QString, refusal);
    const std::string t = table.toStdString(), c = column.toStdString();
    std::string id = m_profileA;
    if (t == "user_playlists")
        id = m_api->get("/rest/v1/user_playlists?select=id", m_tokenA).body[0]["id"];
    const std::string row = "/rest/v1/" + t + "?id=eq." + id;
    // "por" is valid for each of the columns, both as a language and as a header text. Starting
    // from it, a refused write can be told from one that emptied the column, and the rows do not
    // depend on one another.
    QCOMPARE(m_api->patch(row, {{c, "por"}}, m_tokenA).status, 204);
    auto r = m_api->patch(row, {{c, json::parse(value.toStdString())}}, m_tokenA,
                          {{"Prefer", "return=representation"}});
    // A separate read, since the answer of the write alone would not prove what was stored. It
    // also gives the value left after a refusal, when the body holds the error.
    const json stored = m_api->get(row + "&select=" + c, m_tokenA).body[0][c];
    if (refusal.isEmpty()) {
        QCOMPARE(r.status, 200);
        QCOMPARE(r.body[0][c], json::parse(value.toStdString()));
        QCOMPARE(stored, json::parse(value.toStdString()));
    } else {
        QCOMPARE(r.status, 400);
        QCOMPARE(r.body["code"], "23514");
        QCOMPARE(QString::fromStdString(r.body["message"]), refusal);
        QCOMPARE(stored, "por"); // the earlier value stays
    }
}

void TestServerRest::ownerSettingsOfOthersStayClosed() {
    const std::string listA =
        m_api->get("/rest/v1/user_playlists?select=id", m_tokenA).body[0]["id"];
    const std::string mine = "/rest/v1/user_playlists?id=eq." + listA;
    // Known values for A, so that the reads below can tell whether B's attempts changed something.
    QCOMPARE(m_api->patch(mine, {{"user_agent", "Ana/1"}}, m_tokenA).status, 204);
    QCOMPARE(m_api
                 ->patch("/rest/v1/profiles?id=eq." + m_profileA, {{"subtitle_languages", "por"}},
                         m_tokenA)
                 .status,
             204);
    // Another account changes nothing of them, by id or by naming their account.
    for (const std::string& path : {mine, "/rest/v1/user_playlists?user_id=eq." + m_userA}) {
        // Both addresses are valid requests and answer 200, so the status proves nothing. The rows
        // changed must not include A's list, and the read with A's token below confirms that its
        // value is still "Ana/1".
        auto r = m_api->patch(path, {{"user_agent", "Bia/1"}}, m_tokenB,
                              {{"Prefer", "return=representation"}});
        QCOMPARE(r.status, 200);
        for (const auto& changed : r.body)
            QVERIFY(changed["id"] != listA);
    }
    auto r = m_api->patch("/rest/v1/profiles?id=eq." + m_profileA, {{"subtitle_languages", "eng"}},
                          m_tokenB, {{"Prefer", "return=representation"}});
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body, json::array());
    QCOMPARE(
        m_api->get("/rest/v1/user_playlists?select=user_agent", m_tokenA).body[0]["user_agent"],
        "Ana/1");
    QCOMPARE(m_api->get("/rest/v1/profiles?select=subtitle_languages&id=eq." + m_profileA, m_tokenA)
                 .body[0]["subtitle_languages"],
             "por");
    // The rest of the list row stays the server's: naming any other column refuses the whole
    // write, and rows are neither added nor removed.
    for (const json& body : {json{{"status", "pronto"}}, json{{"host", "http://outro"}},
                             json{{"user_agent", "Ana/2"}, {"user_id", m_userA}}}) {
        // The third body mixes a column the owner may write with one he may not. Nothing of it may
        // be stored, so the later read still finds "Ana/1" and not "Ana/2".
        auto w = m_api->patch(mine, body, m_tokenA);
        QCOMPARE(w.status, 403);
        QCOMPARE(w.body["code"], "42501");
    }
    QCOMPARE(m_api->post("/rest/v1/user_playlists", {{"user_agent", "x"}}, m_tokenA).status, 403);
    QCOMPARE(m_api->del(mine, m_tokenA).status, 403);
    QCOMPARE(
        m_api->get("/rest/v1/user_playlists?select=user_agent", m_tokenA).body[0]["user_agent"],
        "Ana/1");
    // An empty token means a request that is not signed in: 401, not the 403 of an account without
    // the right.
    QCOMPARE(m_api->patch(mine, {{"user_agent", "Ana/3"}}, {}).status, 401);
}

// Groups come in the order in which the list first names them: Ação, Romance, Séries Drama,
// Notícias, Adultos +18. The null group stands last although its film is the third row. Within
// Séries Drama the episodes come before the series. The totals add up to the 11 rows.
void TestServerRest::catalogCategories_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("expected");
    QTest::newRow("all types, provider order, no category last")
        << R"({"_content_type":null})"
        << R"([{"category":"Ação","content_type":"filme","total":3},
               {"category":"Romance","content_type":"filme","total":2},
               {"category":"Séries Drama","content_type":"episodio","total":2},
               {"category":"Séries Drama","content_type":"serie","total":1},
               {"category":"Notícias","content_type":"canal","total":1},
               {"category":"Adultos +18","content_type":"filme","total":1},
               {"category":null,"content_type":"filme","total":1}])";
    QTest::newRow("one type") << R"({"_content_type":"filme"})"
                              << R"([{"category":"Ação","content_type":"filme","total":3},
               {"category":"Romance","content_type":"filme","total":2},
               {"category":"Adultos +18","content_type":"filme","total":1},
               {"category":null,"content_type":"filme","total":1}])";
    // No expected text means the same seven groups as for a null type; the test then compares just
    // the number of rows.
    QTest::newRow("empty body counts as no parameters") << ""
                                                        << "";
}

// Also checks the count of a procedure's answer. Seven groups must give the range "0-6/7": the
// first and last row, counted from zero, and the total.
void TestServerRest::catalogCategories() {
    QFETCH(QString, body);
    QFETCH(QString, expected);
    auto r = m_api->request("POST", "/rest/v1/rpc/catalog_categories", body.toStdString(), m_tokenA,
                            {{"Prefer", "count=exact"}});
    QCOMPARE(r.status, 200);
    if (expected.isEmpty())
        QCOMPARE(r.body.size(), 7u);
    else
        QCOMPARE(r.body, json::parse(expected.toStdString()));
    auto range = httplib::detail::get_header_value(r.headers, "Content-Range", 0, "");
    QCOMPARE(range, r.body.empty() ? std::string("*/0")
                                   : "0-" + std::to_string(r.body.size() - 1) + "/" +
                                         std::to_string(r.body.size()));
}

// Titles are ranked by how many accounts of the same provider watched them, then by rating. The
// host given to the loader is what makes Caio and Dora customers of one provider and keeps them
// apart from A and B.
void TestServerRest::topWatchedFollowsTheServersWatching() {
    // Two accounts of another provider, so that what other tests watch does not count here.
    std::string caio = m_api->signUp("caio@palomir.test")["access_token"];
    std::string dora = m_api->signUp("dora@palomir.test")["access_token"];
    QStringList host = {"--host", "http://outro.provedor:8080"};
    QVERIFY(loadCatalog(*m_server, "caio@palomir.test", kCatalogA, host));
    QVERIFY(loadCatalog(*m_server, "dora@palomir.test", kCatalogB, host));
    auto caioProfile = makeRow("profiles", {{"name", "Caio"}, {"is_kids", false}}, caio);
    auto doraProfile = makeRow("profiles", {{"name", "Dora"}, {"is_kids", false}}, dora);

    // Asked with Caio's token, so the titles are those of his list, even where Dora's watching
    // decides the order.
    auto top = [&](int limit) {
        return titles(m_api->post("/rest/v1/rpc/top_watched", {{"_limit", limit}}, caio).body);
    };
    // Nothing watched yet: the provider's rating decides; never +18 titles nor episodes.
    QCOMPARE(top(4),
             (QStringList{"Ação Total", "Duna+ Parte 2", "Érica Investiga", "Amor em Paris"}));
    // Of the 11 rows, the two episodes and the adult title are left out, which leaves eight,
    // however large the limit.
    QCOMPARE(top(100).size(), 8);
    QVERIFY(!top(100).contains("Filme Adulto"));
    QVERIFY(!top(100).contains("Érica Investiga E1"));

    auto watch = [&](const std::string& token, const std::string& profile, const std::string& ext) {
        return makeRow("watch_history",
                       {{"profile_id", profile},
                        {"catalog_id", catalogId(token, ext)},
                        {"progress_seconds", 30},
                        {"completed", false},
                        {"last_watched_at", "2026-12-01T10:00:00.000"}},
                       token);
    };
    QVERIFY(!watch(caio, caioProfile, "movie:2").empty());
    // One watch puts the film rated 6.5 ahead of those rated 8; among the titles nobody watched,
    // the rating still decides.
    QCOMPARE(top(2), (QStringList{"Amor em Paris", "Ação Total"}));
    // Another account watching the same provider title counts for this account too.
    QVERIFY(!watch(dora, doraProfile, "movie:1").empty());
    QVERIFY(!watch(caio, caioProfile, "movie:3").empty());
    // Each of the three now has one watch, so the ratings settle it: 8, then 6.5, then none. Dora
    // watched the row her list calls "Filme da Bia", but its external id and host are those of
    // Caio's "Ação Total", and these are what join the two.
    QCOMPARE(top(3), (QStringList{"Ação Total", "Amor em Paris", "Sem Categoria"}));
}

// A client that saves and deletes the same history row five times must not lift a title. Eva
// watches and Fabio asks, so the count is seen from the other account of the provider.
void TestServerRest::popularityCountsProfilesNotInserts() {
    // Accounts of a provider of their own, so that other tests' watching does not count here.
    std::string eva = m_api->signUp("eva@palomir.test")["access_token"];
    std::string fabio = m_api->signUp("fabio@palomir.test")["access_token"];
    QStringList host = {"--host", "http://terceiro.provedor:8080"};
    QVERIFY(loadCatalog(*m_server, "eva@palomir.test", kCatalogA, host));
    QVERIFY(loadCatalog(*m_server, "fabio@palomir.test", kCatalogA, host));
    auto evaProfile = makeRow("profiles", {{"name", "Eva"}, {"is_kids", false}}, eva);
    auto top = [&] {
        return titles(m_api->post("/rest/v1/rpc/top_watched", {{"_limit", 3}}, fabio).body);
    };
    const auto before = top();
    // Before the loop the best rated title leads. The list is kept whole, because the loop must
    // leave the complete order as it was and not just the first place.
    QCOMPARE(before.first(), "Ação Total");
    json history = {{"profile_id", evaProfile},
                    {"catalog_id", catalogId(eva, "movie:3")},
                    {"progress_seconds", 30},
                    {"completed", false},
                    {"last_watched_at", "2026-12-01T10:00:00.000"}};
    for (int i = 0; i < 5; ++i) {
        auto id = makeRow("watch_history", history, eva);
        QVERIFY(!id.empty());
        QCOMPARE(m_api->del("/rest/v1/watch_history?id=eq." + id, eva).status, 204);
    }
    QCOMPARE(top(), before);
    // A row that stays counts once.
    QVERIFY(!makeRow("watch_history", history, eva).empty());
    // The film has no rating, so a single watch is what takes it to the top; this shows that the
    // history rows above did count while they existed.
    QCOMPARE(top().first(), "Sem Categoria");
}

// Follows the number behind the ranking through inserts, deletes and reloads of the catalog. Gil's
// account has three profiles and Hugo's has one, so counting profiles would give 3 and 4 where 1
// and 2 are expected.
void TestServerRest::popularityCountsAccountsNotProfiles() {
    // Accounts of a provider of their own, so that other tests' watching does not count here.
    std::string gil = m_api->signUp("gil@palomir.test")["access_token"];
    std::string hugo = m_api->signUp("hugo@palomir.test")["access_token"];
    QStringList host = {"--host", "http://quarto.provedor:8080"};
    QVERIFY(loadCatalog(*m_server, "gil@palomir.test", kCatalogA, host));
    QVERIFY(loadCatalog(*m_server, "hugo@palomir.test", kCatalogA, host));
    std::vector<std::string> household;
    for (auto name : {"Gil", "Gabi", "Guto"})
        household.push_back(makeRow("profiles", {{"name", name}, {"is_kids", false}}, gil));
    auto hugoProfile = makeRow("profiles", {{"name", "Hugo"}, {"is_kids", false}}, hugo);
    QVERIFY(!hugoProfile.empty() && !household.back().empty());
    // "Sem Categoria" has no rating: its popularity is how many accounts watched it.
    auto popularity = [&] {
        auto r = m_api->get("/rest/v1/catalog?select=popularity&external_id=eq.movie:3", hugo);
        // The text stands for a missing row. A null would be mistaken for a title that nobody
        // watched, which is the first value expected below.
        return r.body.size() == 1 ? r.body[0]["popularity"] : json("no row");
    };
    auto historyOf = [&](const std::string& token, const std::string& profile) {
        return json{{"profile_id", profile},
                    {"catalog_id", catalogId(token, "movie:3")},
                    {"progress_seconds", 30},
                    {"completed", false},
                    {"last_watched_at", "2026-12-01T10:00:00.000"}};
    };
    auto householdWatches = [&] {
        json rows = json::array();
        for (const auto& p : household)
            rows.push_back(historyOf(gil, p));
        // All three rows go in one request, so the count has to be right within a single write as
        // well as across several. The status is the result: a profile that already has a row for
        // the title would give 409 instead of 201.
        return m_api->post("/rest/v1/watch_history", rows, gil).status;
    };
    QCOMPARE(popularity(), json(nullptr));
    // Three profiles of one account, in one write: one account.
    QCOMPARE(householdWatches(), 201);
    QCOMPARE(popularity(), json(1.0));
    QVERIFY(!makeRow("watch_history", historyOf(hugo, hugoProfile), hugo).empty());
    QCOMPARE(popularity(), json(2.0));
    // The account counts until its last profile's row goes, also when they go in one request.
    QCOMPARE(m_api->del("/rest/v1/watch_history?profile_id=eq." + household[0], gil).status, 204);
    // Two of Gil's profiles still have a row, so his account counts and the sum stays at two, his
    // and Hugo's.
    QCOMPARE(popularity(), json(2.0));
    // The last two rows go together in one request. The account must be taken off once: taking it
    // off for each row would bring the number to zero although Hugo still counts.
    QCOMPARE(
        m_api->del("/rest/v1/watch_history?catalog_id=eq." + catalogId(gil, "movie:3"), gil).status,
        204);
    QCOMPARE(popularity(), json(1.0));
    // The title leaving the account's list takes the account's count with it; coming back and
    // being watched again, it counts once more, not twice.
    QCOMPARE(householdWatches(), 201);
    QCOMPARE(popularity(), json(2.0));
    json without = kCatalogA;
    // Relies on movie:3 being the third row of catalogA().
    without.erase(without.begin() + 2); // movie:3
    // Each round removes the title from Gil's list and brings it back. His history goes with it,
    // otherwise saving again would answer 409. Three rounds would make an error of one per reload
    // add up and show.
    for (int round = 0; round < 3; ++round) {
        QVERIFY(loadCatalog(*m_server, "gil@palomir.test", without, host));
        QCOMPARE(popularity(), json(1.0));
        QVERIFY(loadCatalog(*m_server, "gil@palomir.test", kCatalogA, host));
        QCOMPARE(householdWatches(), 201);
        QCOMPARE(popularity(), json(2.0));
    }
}

// Loading a list again matches rows by external id and updates them in place, so favourites and
// history keep pointing at their titles. Rows missing from the new list are removed. The second
// half checks that a list with an error changes nothing at all.
void TestServerRest::catalogReloadKeepsIds() {
    auto before = catalogId(m_tokenA, "movie:2");
    auto fav = makeRow("my_list", {{"profile_id", m_profileA}, {"catalog_id", before}}, m_tokenA);
    json next = kCatalogA;
    next.erase(next.begin()); // movie:1 left the list
    // After the erase the first element is movie:2, so its title changes while its external id
    // stays.
    next[0]["title"] = "Amor em Paris (Dublado)";
    QVERIFY(loadCatalog(*m_server, "ana@palomir.test", next));
    QCOMPARE(catalogId(m_tokenA, "movie:2"), before);
    QCOMPARE(catalogId(m_tokenA, "movie:1"), std::string());
    auto r = m_api->get("/rest/v1/my_list?select=catalog(title)&id=eq." + fav, m_tokenA);
    QCOMPARE(r.body[0]["catalog"]["title"], "Amor em Paris (Dublado)");
    // Puts the full list back, since the tests that follow count its 11 rows.
    QVERIFY(loadCatalog(*m_server, "ana@palomir.test", kCatalogA));
    m_api->del("/rest/v1/my_list?id=eq." + fav, m_tokenA);

    QTemporaryDir dir;
    QFile bad(dir.filePath("bad.json"));
    bad.open(QIODevice::WriteOnly);
    // The first row is good and the second has a text where a number belongs. The error comes
    // after a row that could already have been written, which is the case the checks below are
    // about.
    bad.write(
        R"([{"external_id":"movie:900","title":"Novo"},{"external_id":"movie:901","season_number":"um"}])");
    bad.close();
    QString out;
    QVERIFY(m_server->admin(
                {"catalog", "load", "--email", "ana@palomir.test", "--file", bad.fileName()},
                &out) != 0);
    // The operator must learn which column was wrong.
    QVERIFY2(out.contains("season_number"), qPrintable(out));
    QCOMPARE(catalogId(m_tokenA, "movie:900"), std::string()); // nothing half-written
    // The bad file did not list movie:1. That it is still there shows that the failed load did not
    // remove old rows either.
    QCOMPARE(catalogId(m_tokenA, "movie:1").empty(), false);
}

// A profile has at most one history row for a title. Two plain inserts at the same moment must
// give one 201 and one 409; checking first and inserting afterwards would let both through. Five
// titles give the two requests more chances to meet.
void TestServerRest::concurrentHistorySavesLeaveOneRow() {
    for (auto ext : {"movie:1", "movie:2", "movie:4", "movie:5", "movie:8"}) {
        auto id = catalogId(m_tokenA, ext);
        // Earlier tests may have left a row for the title, which would turn both answers into 409.
        m_api->del("/rest/v1/watch_history?catalog_id=eq." + id, m_tokenA);
        json body = {{"profile_id", m_profileA},
                     {"catalog_id", id},
                     {"progress_seconds", 10},
                     {"completed", false},
                     {"last_watched_at", "2026-12-01T10:00:00.000"}};
        int statuses[2] = {0, 0};
        std::vector<std::thread> threads;
        // Each thread uses a client of its own, so the requests travel on separate connections,
        // and writes its own element of the array. The number is captured by value, because the
        // loop goes on while the thread runs.
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                Api api(m_server->port());
                statuses[i] = api.post("/rest/v1/watch_history", body, m_tokenA).status;
            });
        for (auto& t : threads)
            t.join();
        // Either thread may win, so the smaller and the larger status are compared rather than the
        // first and the second.
        QCOMPARE(std::min(statuses[0], statuses[1]), 201);
        QCOMPARE(std::max(statuses[0], statuses[1]), 409);
        auto rows = m_api->get("/rest/v1/watch_history?select=id&catalog_id=eq." + id, m_tokenA);
        QCOMPARE(rows.body.size(), 1u);
        m_api->del("/rest/v1/watch_history?catalog_id=eq." + id, m_tokenA);
    }
}

namespace {

// On a conflict this one updates the existing row and the next leaves it alone. Both ask for the
// rows back, so a test can see which were written.
const char* kMerge = "resolution=merge-duplicates,return=representation";
const char* kIgnore = "resolution=ignore-duplicates,return=representation";

// A complete history row, with all the columns an insert needs, so that it can be used both to
// create a row and to run into an existing one.
json historyRow(const std::string& profile, const std::string& item, int progress) {
    return {{"profile_id", profile},
            {"catalog_id", item},
            {"progress_seconds", progress},
            {"completed", false},
            {"last_watched_at", "2026-12-01T10:00:00.000"}};
}

} // namespace

void TestServerRest::upserts_data() {
    QTest::addColumn<QString>("onConflict");
    QTest::newRow("bare names") << "profile_id,catalog_id";
    QTest::newRow("quoted names") << R"("profile_id","catalog_id")";
}

// Follows one history row through creation, merge, an ignored duplicate and a merge by its id,
// then repeats the merge from two threads. The same id must come back each time, since a delete
// followed by an insert would lose the columns the body does not name.
void TestServerRest::upserts() {
    QFETCH(QString, onConflict);
    // The pair of columns has to be a unique key of the table; refusedOptions shows that one of
    // them alone is refused. Quoted names must mean the same as bare ones.
    const std::string path =
        "/rest/v1/watch_history?on_conflict=" + encode(onConflict.toStdString()) +
        "&select=id,progress_seconds";
    std::string first = catalogId(m_tokenA, "movie:1"), second = catalogId(m_tokenA, "movie:2");
    m_api->del("/rest/v1/watch_history?catalog_id=in.(" + first + "," + second + ")", m_tokenA);

    auto created =
        m_api->post(path, historyRow(m_profileA, first, 10), m_tokenA, {{"Prefer", kMerge}});
    QCOMPARE(created.status, 201);
    QCOMPARE(created.body.size(), 1u);
    std::string id = created.body[0]["id"];

    auto merged =
        m_api->post(path, historyRow(m_profileA, first, 50), m_tokenA, {{"Prefer", kMerge}});
    // A merge answers 201 like an insert, so the status does not tell them apart. The id does: it
    // is the one created above, now with the progress 50.
    QCOMPARE(merged.status, 201);
    QCOMPARE(merged.body, json::array({{{"id", id}, {"progress_seconds", 50}}}));

    // Ignoring a duplicate leaves the row and answers only what was inserted.
    auto ignored = m_api->post(
        path, json::array({historyRow(m_profileA, first, 99), historyRow(m_profileA, second, 7)}),
        m_tokenA, {{"Prefer", kIgnore}});
    QCOMPARE(ignored.status, 201);
    QCOMPARE(ignored.body.size(), 1u);
    // The row answered is the second title's. The first one, sent with 99, was a duplicate and is
    // missing from the body.
    QCOMPARE(ignored.body[0]["progress_seconds"], 7);
    auto rows = m_api->get("/rest/v1/watch_history?select=id,progress_seconds&catalog_id=in.(" +
                               first + "," + second + ")&order=progress_seconds",
                           m_tokenA);
    QCOMPARE(rows.body.size(), 2u);
    // Ordered by progress, the rows are 7 and 50, so the second is the first title, untouched by
    // the 99.
    QCOMPARE(rows.body[1], json({{"id", id}, {"progress_seconds", 50}}));

    // Only the keys the body names change; merging by the primary key works the same way.
    auto byId = m_api->post("/rest/v1/watch_history?select=progress_seconds,completed",
                            {{"id", id}, {"completed", true}}, m_tokenA, {{"Prefer", kMerge}});
    // The body names neither profile nor title, which a new row would need, yet the merge works
    // because the id finds an existing one. Without on_conflict the primary key decides. The
    // progress stays at 50.
    QCOMPARE(byId.status, 201);
    QCOMPARE(byId.body, json::parse(R"([{"progress_seconds":50,"completed":true}])"));

    // Two saves at once both succeed and leave one row.
    std::string third = catalogId(m_tokenA, "movie:4");
    m_api->del("/rest/v1/watch_history?catalog_id=eq." + third, m_tokenA);
    int statuses[2] = {0, 0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            Api api(m_server->port());
            statuses[i] = api.post(path, historyRow(m_profileA, third, 20 + i), m_tokenA,
                                   {{"Prefer", "resolution=merge-duplicates"}})
                              .status;
        });
    for (auto& t : threads)
        t.join();
    // Where plain inserts give 201 and 409, merging lets both succeed. Which of the two writes
    // came last is open, so the progress, 20 or 21, is not checked, just that one row exists.
    QCOMPARE(statuses[0], 201);
    QCOMPARE(statuses[1], 201);
    QCOMPARE(m_api->get("/rest/v1/watch_history?catalog_id=eq." + third, m_tokenA).body.size(), 1u);
    m_api->del("/rest/v1/watch_history?catalog_id=in.(" + first + "," + second + "," + third + ")",
               m_tokenA);
}

// Both resolutions are tried, because ignoring a conflict could look harmless: a 201 with no rows
// would still tell B that the id exists.
void TestServerRest::upsertsNeverTakeOverAnotherAccountsRow_data() {
    QTest::addColumn<QString>("prefer");
    QTest::newRow("merge") << kMerge;
    QTest::newRow("ignore") << kIgnore;
}

// With a resolution in Prefer a client may send an id, so B can name a row of A's. The conflict
// must then lead to 403 and not to an update, for a profile as well as for a history row.
void TestServerRest::upsertsNeverTakeOverAnotherAccountsRow() {
    QFETCH(QString, prefer);
    httplib::Headers headers = {{"Prefer", prefer.toStdString()}};
    auto profile = m_api->post("/rest/v1/profiles", {{"id", m_profileA}, {"name", "Tomado"}},
                               m_tokenB, headers);
    QCOMPARE(profile.status, 403);
    QCOMPARE(profile.body["code"], "42501");

    std::string item = catalogId(m_tokenA, "movie:5");
    auto mine = makeRow("watch_history", historyRow(m_profileA, item, 30), m_tokenA);
    QVERIFY(!mine.empty());
    auto history = m_api->post("/rest/v1/watch_history",
                               {{"id", mine}, {"progress_seconds", 1}, {"completed", true}},
                               m_tokenB, headers);
    QCOMPARE(history.status, 403);

    // The refusal alone does not prove that nothing was written, so both rows are read with A's
    // token and compared with their earlier values.
    auto a = m_api->get("/rest/v1/profiles?select=name&id=eq." + m_profileA, m_tokenA);
    QCOMPARE(a.body, json::parse(R"([{"name":"Ana"}])"));
    auto h = m_api->get("/rest/v1/watch_history?select=progress_seconds,completed&id=eq." + mine,
                        m_tokenA);
    QCOMPARE(h.body, json::parse(R"([{"progress_seconds":30,"completed":false}])"));
    m_api->del("/rest/v1/watch_history?id=eq." + mine, m_tokenA);
}

void TestServerRest::columnsLimitTheBody_data() {
    QTest::addColumn<QString>("insertColumns");
    QTest::addColumn<QString>("updateColumns");
    QTest::newRow("bare names") << "name,is_kids"
                                << "pin_hash";
    QTest::newRow("quoted names") << R"("name","is_kids")"
                                  << R"("pin_hash")";
}

// The columns option decides which keys of the body count, for inserts and updates alike. Bulk
// inserts need it because the objects of one array may have different keys.
void TestServerRest::columnsLimitTheBody() {
    QFETCH(QString, insertColumns);
    QFETCH(QString, updateColumns);
    httplib::Headers rep = {{"Prefer", "return=representation"}};
    // Keys outside the list are left out, also ones no column has; a missing key takes the default.
    auto made = m_api->post("/rest/v1/profiles?columns=" + encode(insertColumns.toStdString()) +
                                "&select=name,pin_hash,is_kids",
                            json::array({{{"name", "C1"}, {"is_kids", true}, {"pin_hash", "x"}},
                                         {{"name", "C2"}, {"nope", 1}}}),
                            m_tokenA, rep);
    // The pin_hash sent for C1 is not listed and stays null. The key "nope" in C2 would be an
    // error without the list, as errors() shows, but here it is passed over. C2 sends no is_kids
    // and gets false.
    QCOMPARE(made.status, 201);
    QCOMPARE(made.body, json::parse(R"([{"name":"C1","pin_hash":null,"is_kids":true},
                                        {"name":"C2","pin_hash":null,"is_kids":false}])"));
    // The body also has a name, which is not listed: both profiles must keep theirs, while
    // pin_hash changes.
    auto patched = m_api->patch("/rest/v1/profiles?columns=" + encode(updateColumns.toStdString()) +
                                    "&name=in.(C1,C2)&select=name",
                                {{"name", "Outro"}, {"pin_hash", "ab"}}, m_tokenA,
                                {{"Prefer", "return=representation,count=exact"}});
    QCOMPARE(patched.status, 200);
    QCOMPARE(patched.body.size(), 2u);
    // Both rows were changed and both are answered, counted from zero: first 0, last 1, two in
    // all.
    QCOMPARE(httplib::detail::get_header_value(patched.headers, "Content-Range", 0, ""), "0-1/2");
    // Finds the profiles by the new value and shows their old names, so one read checks both
    // halves. It depends on writeStatuses having deleted its own profiles with the same pin_hash.
    auto after = m_api->get("/rest/v1/profiles?select=name&pin_hash=eq.ab&order=name", m_tokenA);
    QCOMPARE(after.body, json::parse(R"([{"name":"C1"},{"name":"C2"}])"));
    m_api->del("/rest/v1/profiles?name=in.(C1,C2)", m_tokenA);
}

// The bulk insert of a widely used client library: the column list quoted, unencoded.
void TestServerRest::bulkInsertWithQuotedColumns() {
    // The quotes stand in the address unencoded, as that library sends them, so the server must
    // accept them there. The user_id is listed too and is allowed because it is the caller's own.
    auto made = m_api->post(R"(/rest/v1/profiles?columns="user_id","name"&select=name)",
                            json::array({{{"user_id", m_userA}, {"name", "Q1"}},
                                         {{"user_id", m_userA}, {"name", "Q2"}}}),
                            m_tokenA, {{"Prefer", "return=representation"}});
    QCOMPARE(made.status, 201);
    QCOMPARE(made.body, json::parse(R"([{"name":"Q1"},{"name":"Q2"}])"));
    QCOMPARE(m_api->del("/rest/v1/profiles?name=in.(Q1,Q2)", m_tokenA).status, 204);
}

// Content-Range gives the first and last row and the total, with "*" where a part is unknown. The
// status is 206 when a count was asked and the answer is just a part of it, and 200 otherwise:
// "limit=3" without a count is 200 although more rows exist.
void TestServerRest::counts_data() {
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("prefer");
    QTest::addColumn<bool>("asB");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("range");
    QTest::addColumn<int>("rows");
    QTest::newRow("no count") << "limit=3"
                              << "" << false << 200 << "0-2/*" << 3;
    QTest::newRow("all rows") << "content_type=eq.serie"
                              << "count=exact" << false << 200 << "0-0/1" << 1;
    QTest::newRow("a page") << "limit=3&offset=2"
                            << "count=exact" << false << 206 << "2-4/11" << 3;
    QTest::newRow("nothing matches") << "content_type=eq.nada"
                                     << "count=exact" << false << 200 << "*/0" << 0;
    // The offset equals the number of rows: nothing is left to answer, yet it is no error. One
    // more, in refusedOptions, gives 416.
    QTest::newRow("offset at the end") << "offset=11"
                                       << "count=exact" << false << 206 << "*/11" << 0;
    QTest::newRow("planned is answered exactly") << "limit=1&category=eq.Romance"
                                                 << "count=planned" << false << 206 << "0-0/2" << 1;
    // The total follows the same access rule as the rows: B has one title and must not learn from
    // the count how many others are stored.
    QTest::newRow("only the caller's rows") << "select=id,title"
                                            << "count=exact" << true << 200 << "0-0/1" << 1;
}

void TestServerRest::counts() {
    QFETCH(QString, query);
    QFETCH(QString, prefer);
    QFETCH(bool, asB);
    QFETCH(int, status);
    QFETCH(QString, range);
    QFETCH(int, rows);
    httplib::Headers headers;
    if (!prefer.isEmpty())
        headers.emplace("Prefer", prefer.toStdString());
    // HEAD must answer the same status and range as GET, so that a client can ask for a count
    // without fetching rows, and its body must be empty.
    for (auto method : {"GET", "HEAD"}) {
        auto r = m_api->request(method, "/rest/v1/catalog?" + query.toStdString(), {},
                                asB ? m_tokenB : m_tokenA, headers);
        QCOMPARE(r.status, status);
        QCOMPARE(httplib::detail::get_header_value(r.headers, "Content-Range", 0, ""),
                 range.toStdString());
        if (std::string(method) == "GET")
            QCOMPARE(r.body.size(), size_t(rows));
        else
            QVERIFY(r.raw.empty());
    }
}

// Options that the server does not know, or that make no sense for the method, are refused instead
// of being passed over. A client that asked for a merge and silently got an insert would not
// notice.
void TestServerRest::refusedOptions_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("prefer");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    auto row = [](const char* name, QString m, QString p, QString pref, int st, QString c) {
        QTest::newRow(name) << m << p << pref << st << c;
    };
    row("on_conflict without resolution", "POST", "/rest/v1/profiles?on_conflict=id", "", 400,
        "PGRST100");
    row("on_conflict on no unique key", "POST", "/rest/v1/profiles?on_conflict=name", kMerge, 400,
        "42P10");
    // History rows are unique by profile and title together; the profile alone does not single out
    // a row to merge into.
    row("on_conflict on part of a key", "POST", "/rest/v1/watch_history?on_conflict=profile_id",
        kMerge, 400, "42P10");
    row("on_conflict on an unknown column", "POST", "/rest/v1/profiles?on_conflict=nope", kMerge,
        400, "42703");
    row("columns with an unknown column", "POST", "/rest/v1/profiles?columns=name,nope", "", 400,
        "42703");
    row("columns unparseable", "POST", "/rest/v1/profiles?columns=name;x", "", 400, "PGRST100");
    row("unknown preference", "GET", "/rest/v1/catalog", "count=sometimes", 400, "PGRST122");
    row("lenient handling", "GET", "/rest/v1/catalog", "handling=lenient", 400, "PGRST122");
    row("resolution on a read", "GET", "/rest/v1/catalog", kMerge, 400, "PGRST100");
    row("columns on a read", "GET", "/rest/v1/catalog?columns=title", "", 400, "PGRST100");
    row("on_conflict on an update", "PATCH", "/rest/v1/profiles?name=eq.Ana&on_conflict=id", "",
        400, "PGRST100");
    row("resolution on an update", "PATCH", "/rest/v1/profiles?name=eq.Ana", kMerge, 400,
        "PGRST100");
    row("columns on a delete", "DELETE", "/rest/v1/profiles?name=eq.Ana&columns=name", "", 400,
        "PGRST100");
    // The 11 rows end at offset 11, which counts() still accepts. At 12 the window begins past the
    // end, and with the count known that is an error.
    row("offset past the count", "GET", "/rest/v1/catalog?offset=12", "count=exact", 416,
        "PGRST103");
    row("filter on a procedure", "POST", "/rest/v1/rpc/top_watched?title=eq.x", "", 400,
        "PGRST100");
    row("resolution on a procedure", "POST", "/rest/v1/rpc/top_watched", kMerge, 400, "PGRST100");
}

void TestServerRest::refusedOptions() {
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QString, prefer);
    QFETCH(int, status);
    QFETCH(QString, code);
    httplib::Headers headers;
    if (!prefer.isEmpty())
        headers.emplace("Prefer", prefer.toStdString());
    // The body fits the kind of request, so that the option is the one thing wrong. A profile
    // named "Refused" would betray a write that was made all the same.
    std::string body = method == "DELETE"       ? ""
                       : path.contains("/rpc/") ? "{}"
                                                : R"({"name":"Refused","is_kids":false})";
    auto r = m_api->request(method.toStdString(), path.toStdString(), body, m_tokenA, headers);
    QCOMPARE(r.status, status);
    QCOMPARE(r.body["code"], code.toStdString());
    QVERIFY(r.body["message"].is_string());
    // One read checks three failures: a new "Refused" profile, an "Ana" that was renamed, and an
    // "Ana" that was deleted.
    auto names = m_api->get("/rest/v1/profiles?select=name&name=in.(Ana,Refused)", m_tokenA);
    QCOMPARE(names.body, json::parse(R"([{"name":"Ana"}])"));
}

// Each row is a Range header and the answer it must give. For the good ones the last column has
// the offset and limit that mean the same rows: a range names first and last, both included, so
// "0-9" is a limit of 10.
void TestServerRest::rangeHeader_data() {
    QTest::addColumn<QString>("range");
    QTest::addColumn<QString>("unit");  // Range-Unit; none when empty
    QTest::addColumn<QString>("query"); // added to the read
    QTest::addColumn<QString>("prefer");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("answer"); // Content-Range, or the error code
    QTest::addColumn<QString>("same");   // the offset and limit that answer the same rows
    // The caller sees 11 catalog rows.
    QTest::newRow("first ten") << "0-9"
                               << "items"
                               << ""
                               << "" << 200 << "0-9/*"
                               << "offset=0&limit=10";
    QTest::newRow("first ten, counted") << "0-9"
                                        << "items"
                                        << ""
                                        << "count=exact" << 206 << "0-9/11"
                                        << "offset=0&limit=10";
    QTest::newRow("open end") << "8-"
                              << "items"
                              << ""
                              << "count=exact" << 206 << "8-10/11"
                              << "offset=8";
    QTest::newRow("all of them") << "0-10"
                                 << ""
                                 << ""
                                 << "count=exact" << 200 << "0-10/11"
                                 << "offset=0";
    // The last row asked for may lie beyond the end. The answer stops at row 10 and says so in its
    // range.
    QTest::newRow("last past the end") << "9-20"
                                       << "items"
                                       << ""
                                       << "" << 200 << "9-10/*"
                                       << "offset=9";
    // The limit would be last minus first plus one, which for this value is one more than a signed
    // 64-bit integer can hold. It has to work like an open end.
    QTest::newRow("the greatest last row") << "0-9223372036854775807"
                                           << "items"
                                           << ""
                                           << "" << 200 << "0-10/*"
                                           << "offset=0";
    // The range and the offset count from the same first row, and the answer is where they
    // overlap: rows 0 to 9 and rows 2 to 4 leave 2 to 4.
    QTest::newRow("narrowed by limit and offset") << "0-9"
                                                  << "items"
                                                  << "limit=3&offset=2"
                                                  << "" << 200 << "2-4/*"
                                                  << "offset=2&limit=3";
    // Here the range is the narrower: limit and offset give rows 1 to 10, of which 5 and 6 are
    // asked for. Counting the range from the offset would give 6 and 7 instead.
    QTest::newRow("narrowing limit and offset") << "5-6"
                                                << "items"
                                                << "limit=10&offset=1"
                                                << "" << 200 << "5-6/*"
                                                << "offset=5&limit=2";
    QTest::newRow("with filters") << "1-1"
                                  << "items"
                                  << "category=eq.A%C3%A7%C3%A3o"
                                  << "count=exact" << 206 << "1-1/3"
                                  << "category=eq.A%C3%A7%C3%A3o&offset=1&limit=1";
    QTest::newRow("first row past the count") << "12-20"
                                              << "items"
                                              << ""
                                              << "count=exact" << 416 << "PGRST103"
                                              << "";
    // Well formed but empty by its own numbers, so it is 416 like a range past the end. The forms
    // below that cannot be read as two row numbers are 400.
    QTest::newRow("last before first") << "5-2"
                                       << "items"
                                       << ""
                                       << "" << 416 << "PGRST103"
                                       << "";
    QTest::newRow("other unit") << "0-1"
                                << "bytes"
                                << ""
                                << "" << 400 << "PGRST100"
                                << "";
    QTest::newRow("byte range form") << "bytes=0-1"
                                     << ""
                                     << ""
                                     << "" << 400 << "PGRST100"
                                     << "";
    // In HTTP this form means the last five. It is refused here and not taken as a range that
    // begins at zero.
    QTest::newRow("suffix form") << "-5"
                                 << "items"
                                 << ""
                                 << "" << 400 << "PGRST100"
                                 << "";
    QTest::newRow("signed last") << "0--5"
                                 << "items"
                                 << ""
                                 << "" << 400 << "PGRST100"
                                 << "";
    QTest::newRow("two ranges") << "0-1,4-5"
                                << "items"
                                << ""
                                << "" << 400 << "PGRST100"
                                << "";
    QTest::newRow("past the greatest number") << "0-9223372036854775808"
                                              << "items"
                                              << ""
                                              << "" << 400 << "PGRST100"
                                              << "";
}

// Reads the same rows twice, once by the header and once by offset and limit, and compares them.
// The header can thus be checked without writing out the titles for each case.
void TestServerRest::rangeHeader() {
    QFETCH(QString, range);
    QFETCH(QString, unit);
    QFETCH(QString, query);
    QFETCH(QString, prefer);
    QFETCH(int, status);
    QFETCH(QString, answer);
    QFETCH(QString, same);
    httplib::Headers headers{{"Range", range.toStdString()}};
    if (!unit.isEmpty())
        headers.emplace("Range-Unit", unit.toStdString());
    if (!prefer.isEmpty())
        headers.emplace("Prefer", prefer.toStdString());
    // Two reads can be compared row by row just because the order is fixed by external_id, which
    // is different for each title of the account.
    std::string path = "/rest/v1/catalog?select=title&order=external_id";
    auto r = m_api->request("GET", path + (query.isEmpty() ? "" : "&" + query.toStdString()), {},
                            m_tokenA, headers);
    QCOMPARE(r.status, status);
    if (status >= 400) {
        QCOMPARE(r.body["code"], answer.toStdString());
        QVERIFY(r.body["message"].is_string());
        return;
    }
    QCOMPARE(httplib::detail::get_header_value(r.headers, "Content-Range", 0, ""),
             answer.toStdString());
    auto expected = m_api->get(path + "&" + same.toStdString(), m_tokenA);
    // Two empty answers would be equal and prove nothing.
    QVERIFY(!expected.body.empty());
    QCOMPARE(r.body, expected.body);
}

void TestServerRest::rangeHeaderOnlyOnReads_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::newRow("insert") << "POST"
                            << "/rest/v1/profiles";
    QTest::newRow("update") << "PATCH"
                            << "/rest/v1/profiles?name=eq.Ana";
    QTest::newRow("delete") << "DELETE"
                            << "/rest/v1/profiles?name=eq.Ana";
    QTest::newRow("procedure") << "POST"
                               << "/rest/v1/rpc/top_watched";
}

// A range on a write could be taken to mean that just some of the matching rows change. The server
// refuses it before writing, with a message that names the header, and the read at the end shows
// that "Ana" is neither renamed nor deleted.
void TestServerRest::rangeHeaderOnlyOnReads() {
    QFETCH(QString, method);
    QFETCH(QString, path);
    std::string body = method == "DELETE"       ? ""
                       : path.contains("/rpc/") ? "{}"
                                                : R"({"name":"Refused","is_kids":false})";
    auto r = m_api->request(method.toStdString(), path.toStdString(), body, m_tokenA,
                            {{"Range", "0-0"}, {"Prefer", "return=representation"}});
    QCOMPARE(r.status, 400);
    QCOMPARE(r.body["code"], "PGRST100");
    QVERIFY(r.body["message"].get<std::string>().find("Range") != std::string::npos);
    auto names = m_api->get("/rest/v1/profiles?select=name&name=in.(Ana,Refused)", m_tokenA);
    QCOMPARE(names.body, json::parse(R"([{"name":"Ana"}])"));
}

// Gives account A a row in every REST table, so that a read of all its columns answers their keys.
void TestServerRest::seeEveryTable() {
    // Called for each table of registryMatchesStore, but the rows are made once. The flag is set
    // after the last of them, so if a step fails the next call tries again.
    if (m_everyTableSeen)
        return;
    // A profile of its own: the history row below cannot collide with one an earlier test left.
    auto profile = makeRow("profiles", {{"name", "Registro"}, {"is_kids", false}}, m_tokenA);
    auto title = catalogId(m_tokenA, "movie:1");
    QVERIFY(!profile.empty() && !title.empty());
    QVERIFY(
        !makeRow("my_list", {{"profile_id", profile}, {"catalog_id", title}}, m_tokenA).empty());
    QVERIFY(!makeRow("watch_history",
                     {{"profile_id", profile},
                      {"catalog_id", title},
                      {"progress_seconds", 5},
                      {"completed", false},
                      {"last_watched_at", "2024-05-01T10:00:00Z"}},
                     m_tokenA)
                 .empty());
    // Clients write neither: only the server's own paths do.
    QVERIFY(
        runSql(m_server->dataDir(), "INSERT INTO content_requests (id, user_id, created_at) VALUES "
                                    "('6d0d7c8e-0000-4000-8000-00000000c0de', '" +
                                        m_userA + "', '2024-05-01T10:00:00Z')"));
    QVERIFY(runSql(m_server->dataDir(), "INSERT INTO app_release (platform, latest, url) VALUES "
                                        "('registro', '1.0.0', 'https://example.test/r')"));
    m_everyTableSeen = true;
}

void TestServerRest::registryMatchesStore_data() {
    // The store's columns that REST never serves: the server's own bookkeeping.
    QTest::addColumn<QString>("table");
    QTest::addColumn<QStringList>("serverOnly");
    QTest::addColumn<QStringList>("serverOnlyOnPostgres");
    for (const char* t :
         {"profiles", "my_list", "watch_history", "content_requests", "app_release"})
        QTest::newRow(t) << t << QStringList{} << QStringList{};
    QTest::newRow("user_playlists")
        << "user_playlists"
        << QStringList{"imported_at", "import_starts", "playlist_url", "playlist_guide_url"}
        << QStringList{};
    // The folded title is a column of its own on PostgreSQL alone, so it is listed apart; on
    // SQLite the test would otherwise complain that it is not stored.
    QTest::newRow("catalog") << "catalog" << QStringList{"category_order", "watches"}
                             << QStringList{"title_folded"};
}

// Compares the columns REST knows with those the store has, in both directions, so a column added
// to one side alone fails here. A new column must be served by REST or be named in the data above
// as the server's own.
void TestServerRest::registryMatchesStore() {
    QFETCH(QString, table);
    QFETCH(QStringList, serverOnly);
    QFETCH(QStringList, serverOnlyOnPostgres);
    seeEveryTable();
    // A failed check in seeEveryTable returns from that function alone, so the test has to ask
    // whether it may go on.
    if (QTest::currentTestFailed())
        return;
    const std::string t = table.toStdString();

    // The registry's columns, as REST serves them: a read of every column names each one. One
    // the store lacks fails the read's statement, and the read answers an error instead.
    auto r = m_api->get("/rest/v1/" + t + "?select=*&limit=1", m_tokenA);
    QVERIFY2(r.status == 200,
             qPrintable("a registry column is not stored: " + QString::fromStdString(r.raw)));
    QVERIFY2(r.body.size() == 1, "account A sees no row to read the columns from");
    // A row answers a key for each column even when its value is null, so a single row is enough
    // to learn the names.
    std::set<std::string> registry;
    for (const auto& [key, value] : r.body[0].items())
        registry.insert(key);

    // The store's columns. SQLite's table_info leaves generated columns out (catalog.popularity):
    // table_xinfo lists them too.
    auto listed = sqlValue(
        m_server->dataDir(),
        onPostgres() ? "SELECT string_agg(column_name::text, ',') FROM information_schema.columns "
                       "WHERE table_schema = current_schema() AND table_name = '" +
                           t + "'"
                     : "SELECT group_concat(name, ',') FROM pragma_table_xinfo('" + t + "')");
    // Both queries join the names into one text, because sqlValue gives back a single value. A
    // table that does not exist has no names to join.
    QVERIFY2(listed, "the store has no such table");
    std::set<std::string> store;
    for (const auto& name : QString::fromStdString(*listed).split(','))
        store.insert(name.toStdString());

    // What the store has and REST does not serve must be exactly this list for the store in use.
    QStringList unserved = serverOnly + (onPostgres() ? serverOnlyOnPostgres : QStringList{});
    QStringList unknown;
    for (const auto& name : store)
        if (!registry.contains(name) && !unserved.contains(QString::fromStdString(name)))
            unknown << QString::fromStdString(name);
    QVERIFY2(unknown.isEmpty(), qPrintable("stored but unknown to REST: " + unknown.join(", ")));
    // The bookkeeping columns are stored, and REST keeps them to the server.
    for (const auto& name : unserved) {
        // The list is checked as well: a name that is no longer stored, or that REST began to
        // serve, fails, so the entries cannot go stale.
        QVERIFY2(store.contains(name.toStdString()), qPrintable(name + " is not stored"));
        QVERIFY2(!registry.contains(name.toStdString()), qPrintable(name + " is served"));
    }
}

void TestServerRest::cleanupTestCase() {
    if (!m_server)
        return;
    // Stopping the server is the last check: it must end with exit code 0 after all the bad input
    // above, and its error output explains a failure.
    int code = m_server->stop();
    QVERIFY2(code == 0, qPrintable(m_server->errorOutput()));
}

// Runs the tests on a QCoreApplication, without a display.
QTEST_GUILESS_MAIN(TestServerRest)
#include "tst_server_rest.moc"
