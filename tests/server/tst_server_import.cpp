// Linking a list and importing it, against palomir-provider and small stand-in panels.
#include "fixture_panel.h"
#include "raw_client.h"
#include "server_fixture.h"
#include "version.h"

#include <QElapsedTimer>
#include <QtTest>

#include <condition_variable>
#include <set>
#include <thread>

using namespace palomir::test;

namespace {

// The login answer most panels here give, with numbers written as text on purpose: "auth" and
// "max_connections" are strings, while "exp_date" is a plain number. quirkyPanels reads them back
// as 3 connections and as 2026-01-01T00:00:00+00:00, which is 1767225600 seconds after 1970, so a
// change of these values must be carried over to the expectations there.
const char* kLogin = R"({"user_info":{"auth":"1","status":"Active","exp_date":1767225600,
    "max_connections":"3","active_cons":1}})";

// The owner's list row as REST gives it; an empty object when there is none.
json listRow(Api& api, const std::string& token) {
    // No filter on the owner is sent: the token alone decides which rows come back, so the first
    // row is the caller's own list.
    auto r =
        api.get("/rest/v1/user_playlists?select=id,status,has_adult,error,imported_titles", token);
    // An error answer is an object and an account without a list gets an empty array; both become
    // {}, so callers can test for a member with contains() instead of handling a failed request.
    return r.body.is_array() && !r.body.empty() ? r.body[0] : json::object();
}

// Links the panel's account "u" to the owner of `token`; answers the status of the answer.
int linkList(Api& api, const std::string& token) {
    // The status is handed back rather than checked here, because QCOMPARE leaves the function it
    // stands in with a bare return: inside a helper it would neither compile with a result type
    // nor stop the test that called it.
    return api.post("/functions/v1/connect", {{"username", "u"}, {"password", "p"}}, token).status;
}

// Polls the list's row until `until` holds for it or `seconds` pass; answers the last row.
json waitForList(Api& api, const std::string& token, const std::function<bool(const json&)>& until,
                 int seconds = 60) {
    // The time limit does not fail anything by itself. When it passes, the last row goes back
    // although the condition does not hold for it, and the caller's own comparison then fails and
    // shows the state the list was stuck in.
    QElapsedTimer timer;
    timer.start();
    // The row is read once before the loop, so a condition that already holds returns at once, and
    // there is a row to answer even with a limit of zero seconds.
    json row = listRow(api, token);
    while (!until(row) && timer.elapsed() < seconds * 1000) {
        // A short pause keeps the polling from loading the server it measures, yet is brief enough
        // to catch states that last a fraction of a second, such as the counts in
        // progressWhileImporting.
        QThread::msleep(20);
        row = listRow(api, token);
    }
    return row;
}

// Waits for the list's import to end; answers its row.
json waitForImport(Api& api, const std::string& token, int seconds = 60) {
    // Ended means a status other than "importando", so success and failure both stop the wait and
    // the caller compares which one it was. The contains() test keeps polling while there is no
    // row. A refresh leaves the status at "pronto" all along, so this returns at once during one;
    // refreshKeepsTheCatalogOnScreen waits on the title count instead.
    return waitForList(
        api, token,
        [](const json& row) { return row.contains("status") && row["status"] != "importando"; },
        seconds);
}

// The query is appended as it stands, so the caller percent-encodes what a URL cannot carry, as in
// "category=eq.XXX%20Filmes". Callers that compare several rows also pass an order.
json rows(Api& api, const std::string& token, const std::string& query) {
    return api.get("/rest/v1/catalog?" + query, token).body;
}

// Builds valid JSON of the given depth: nested(3) is "[[[]]]". The parentheses in the string
// constructors matter, since braces would make a two-character string out of the count and the
// bracket.
std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// A panel with one movie category and the given movies, nothing else.
void smallList(FixturePanel& panel, const std::string& movies) {
    // The empty action is the login; the rest are the six answers an import reads. A later set()
    // for the same action replaces the answer, so tests call this first and then override the one
    // they are about. The single category "1" is what the movies passed in refer to.
    panel.set("", kLogin);
    panel.set("get_vod_categories", R"([{"category_id":"1","category_name":"Ação"}])");
    panel.set("get_series_categories", "[]");
    panel.set("get_live_categories", "[]");
    panel.set("get_vod_streams", movies);
    panel.set("get_series", "[]");
    panel.set("get_live_streams", "[]");
}

// Runs SQL on a stopped server's database.
bool onDatabase(const QString& dataDir, const std::string& sql) {
    // Changes state that no request could, such as the number of import starts or the time of the
    // last import. The tests call it between two servers on the same data folder, so the next
    // server finds the change when it starts.
    return runSql(dataDir, sql);
}

// Reads the count of starts an import has had without reaching its end. There is no filter on an
// account, so it suits data folders with a single linked list. Without a value it answers -1,
// which matches none of the expected counts and so fails the comparison.
long long importStarts(const QString& dataDir) {
    auto n = sqlValue(dataDir, "SELECT import_starts FROM user_playlists");
    return n ? std::stoll(*n) : -1;
}

// `count` empty objects, comma-separated: a value nobody reads that a reader may still build.
std::string emptyObjects(size_t count) {
    std::string out;
    // Each object takes two characters and each but the first a comma: three objects are
    // "{},{},{}", 8 characters, so count * 3 is enough and the string is not moved while it grows
    // to megabytes.
    out.reserve(count * 3);
    for (size_t i = 0; i < count; ++i)
        out += i ? ",{}" : "{}";
    return out;
}

// The text with JUNK replaced by `count` empty objects.
std::string withJunk(const QString& text, size_t count) {
    // The search is case-sensitive, so the lower-case member name "junk" in the test data is left
    // alone. Only the first JUNK is replaced, and the text must contain one: replace() throws when
    // find() has found nothing.
    std::string out = text.toStdString();
    return out.replace(out.find("JUNK"), 4, emptyObjects(count));
}

// The import downloads left in a data folder.
QStringList downloads(const QString& dataDir) {
    // Counts files only, so a folder of a matching name, like the one progressWhileImporting puts
    // in the way, is not taken for a download.
    return QDir(dataDir).entryList({"import-*"}, QDir::Files);
}

} // namespace

// Qt Test runs the private slots in the order declared here, and a slot with a partner ending in
// _data once for each row that partner adds. Every test starts its own server and signs up its own
// accounts, so none relies on what another left behind. The usual path is: set up a provider or
// panel, link it through /functions/v1/connect, which answers before the import has ended, wait
// for the list's row to leave "importando", then compare the catalog read over REST.
class TestServerImport : public QObject {
    Q_OBJECT

private slots:
    void connectFailures_data();
    void connectFailures();
    void connectIsRateLimited();
    void importMapsEveryKind();
    void reimportKeepsIdsAndDropsLeavers();
    void bigListReimportKeepsIdsAndDropsLeavers();
    void quirkyPanels();
    void channelNumbers_data();
    void channelNumbers();
    void strayListValuesAreNotKept();
    void failedImportKeepsThePreviousCatalog();
    void upkeepAfterImportMayFail();
    void progressWhileImporting();
    void deepProviderAnswers_data();
    void deepProviderAnswers();
    void oversizeProviderAnswers_data();
    void oversizeProviderAnswers();
    void importCutShortIsResumedBoundedly();
    void refreshKeepsTheCatalogOnScreen();
    void providerRequestsCarryTheListsHeaders();
    void nestedValuesInListItems_data();
    void nestedValuesInListItems();
    void signInsWhileAListIsRead();
    void providerAnswersTakeBoundedMemory_data();
    void providerAnswersTakeBoundedMemory();
    void providerCallsHaveADeadline_data();
    void providerCallsHaveADeadline();
    void slowListHoldsNoOtherImport_data();
    void slowListHoldsNoOtherImport();
    void seriesEpisodesAreBounded();
    void downloadOfAnImportGivenUpIsRemovedAtStart();
};

void TestServerImport::connectFailures_data() {
    // Each row pairs one cause of a refused link with the status and the text the viewer sees. The
    // statuses tell apart whose problem it is: 400 for the input, 401 and 403 for the account at
    // the provider, 502 for a provider that cannot be reached, 503 for a server set up without
    // one.
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("hosts"); // "provider", "dead", "none"
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");
    QTest::newRow("wrong password") << "demo"
                                    << "errada"
                                    << "provider" << 401 << "Usuário ou senha da lista incorretos.";
    QTest::newRow("expired account") << "velho"
                                     << "senha"
                                     << "provider" << 403 << "A conta da lista está expirada.";
    QTest::newRow("empty") << " "
                           << "demo"
                           << "provider" << 400 << "Informe usuário e senha da lista.";
    QTest::newRow("provider unreachable")
        << "demo"
        << "demo"
        << "dead" << 502 << "Não foi possível falar com o servidor da lista.";
    QTest::newRow("no provider configured")
        << "demo"
        << "demo"
        << "none" << 503 << "Nenhum servidor de lista configurado.";
}

void TestServerImport::connectFailures() {
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, hosts);
    QFETCH(int, status);
    QFETCH(QString, error);
    // The provider is started for each row, also those that do not use it; only the arguments
    // below decide whether the server knows of it. With "none" no option is passed at all.
    ProviderProcess provider;
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    QStringList args;
    if (hosts == "provider")
        args << "--provider-host" << QString::fromStdString(provider.baseUrl());
    if (hosts == "dead")
        args << "--provider-host"
             << "http://127.0.0.1:9";
    // The "empty" row sends a single space as the user name, so its 400 shows that the name is
    // trimmed before it is checked for being empty.
    ServerProcess server(args);
    Api api(server.port());
    std::string token = api.signUp("ligar@palomir.test")["access_token"];
    auto r =
        api.post("/functions/v1/connect",
                 {{"username", user.toStdString()}, {"password", password.toStdString()}}, token);
    QCOMPARE(r.status, status);
    QCOMPARE(r.body["error"], error.toStdString());
    // A refused link must leave no row behind. A row would show the owner a list that was not
    // accepted.
    QCOMPARE(api.get("/rest/v1/user_playlists", token).body.size(), 0u);
}

void TestServerImport::connectIsRateLimited() {
    // Without a provider each attempt answers 503, and still counts.
    ServerProcess server({"--connects-per-account", "2", "--connects-per-address", "3"});
    Api api(server.port());
    // Two accounts are needed to tell the limits apart: one account alone reaches its own limit of
    // 2 before the address reaches 3.
    std::string ana = api.signUp("tenta@palomir.test")["access_token"];
    std::string bia = api.signUp("tenta2@palomir.test")["access_token"];
    auto connect = [&](const std::string& token) {
        return api.post("/functions/v1/connect", {{"username", "u"}, {"password", "p"}}, token);
    };
    QCOMPARE(connect(ana).status, 503);
    QCOMPARE(connect(ana).status, 503);
    // Ana's third attempt is turned away by her account's limit, and is not charged to the
    // address. The address stands at 2 after her first two, so Bia's first attempt below is the
    // third and still gets through; had the refused one counted, Bia would have got 429 at once.
    auto perAccount = connect(ana);
    QCOMPARE(perAccount.status, 429);
    QCOMPARE(perAccount.body["error"],
             "Muitas tentativas de ligar uma lista. Tente de novo mais tarde.");
    QCOMPARE(connect(bia).status, 503);
    QCOMPARE(connect(bia).status, 429); // the address has had its three
    std::string body = R"({"username":"u","password":"p"})";
    QCOMPARE(rawStatus(server.port(),
                       "POST /functions/v1/connect HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                       "apikey: " +
                           std::string(kTestKey) + "\r\nAuthorization: Bearer " + bia +
                           "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body,
                       "127.0.0.2"),
             503);
}

void TestServerImport::importMapsEveryKind() {
    // The adult option gives the demo list the "XXX Filmes" category that the has_adult and
    // is_adult checks below depend on.
    ProviderProcess provider({"--adult"});
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    // An unreachable provider first: the next one in the list is asked.
    ServerProcess server({"--provider-host", "http://127.0.0.1:9", "--provider-host",
                          QString::fromStdString(provider.baseUrl())});
    Api api(server.port());
    std::string token = api.signUp("lista@palomir.test")["access_token"];
    // The spaces around the user name are deliberate: the stored account further down must read
    // "demo", so the name is trimmed before it is used and kept.
    auto r =
        api.post("/functions/v1/connect", {{"username", "  demo "}, {"password", "demo"}}, token);
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body["has_adult"], true);
    QCOMPARE(r.body["max_connections"], 2);
    // Only the length is checked, since the demo account's date is not fixed here: ten characters
    // are a whole date, as in "2026-01-01".
    QVERIFY(r.body["exp_date"].get<std::string>().size() >= 10);
    auto list = waitForImport(api, token);
    QCOMPARE(list["status"], "pronto");
    QCOMPARE(list["has_adult"], true);
    // The categories the link read for its +18 check are the ones the import used.
    auto asked = json::parse(httplib::Client(provider.baseUrl()).Get("/_demo/asked")->body);
    // Exactly one request for each action is the point: 2 for a category action would mean the
    // import fetched again what the link had just read, and 0 that a kind was left out.
    for (auto action : {"get_vod_categories", "get_series_categories", "get_live_categories",
                        "get_vod_streams", "get_series", "get_live_streams"})
        QCOMPARE(asked.value(action, 0), 1);

    auto account = api.get("/rest/v1/user_playlists?select=host,username,password", token).body[0];
    // The host kept is that of the provider that answered, not the first in the list. Later
    // requests for this account go by this row, so the dead host must not be stored.
    QCOMPARE(account["host"], provider.baseUrl());
    QCOMPARE(account["username"], "demo");
    QCOMPARE(account["password"], "demo");

    // External ids are the kind and the panel's own number, as in "movie:1000", "live:5000" and
    // "series:3". The prefix keeps a movie and a channel with the same number apart.
    auto movie = rows(api, token,
                      "external_id=eq.movie:1000&select=title,content_type,category,stream_ext,"
                      "cover_url,is_adult")[0];
    QCOMPARE(movie["content_type"], "filme");
    QCOMPARE(movie["category"], "Lançamentos");
    QCOMPARE(movie["stream_ext"], "mp4");
    QVERIFY(movie["cover_url"].get<std::string>().find("/images/poster/") != std::string::npos);
    QCOMPARE(rows(api, token, "external_id=eq.movie:1006&select=stream_ext")[0]["stream_ext"],
             "mkv");
    auto channel =
        rows(api, token, "external_id=eq.live:5000&select=content_type,stream_ext,channel_num")[0];
    // Channels come out as "m3u8", while movies keep the container the panel names, here "mp4" for
    // one and "mkv" for another.
    QCOMPARE(channel["content_type"], "canal");
    QCOMPARE(channel["stream_ext"], "m3u8");
    QCOMPARE(channel["channel_num"], 1);
    // The demo's channels are numbered 1 to 12: past 9, so their numbers sort unlike their texts.
    json numbers = json::array();
    for (int n = 1; n <= 12; ++n)
        numbers.push_back({{"channel_num", n}});
    QCOMPARE(rows(api, token, "content_type=eq.canal&select=channel_num&order=channel_num"),
             numbers);
    auto series =
        rows(api, token, "external_id=eq.series:3&select=content_type,series_key,description")[0];
    QCOMPARE(series["content_type"], "serie");
    QCOMPARE(series["series_key"], "3");
    // Every 23rd title of the demo list has no category.
    QCOMPARE(rows(api, token, "external_id=eq.movie:1022&select=category")[0]["category"],
             json(nullptr));
    // +18 by the category's name.
    auto adult = rows(api, token, "category=eq.XXX%20Filmes&select=is_adult");
    // Without this check the loop would pass on an empty result and prove nothing about the flag.
    QVERIFY(!adult.empty());
    for (const auto& a : adult)
        QCOMPARE(a["is_adult"], true);
    // The counterpart: with an adult category in the list, titles of an ordinary category stay
    // unflagged, so the flag is set title by title and not for the whole list.
    QCOMPARE(rows(api, token, "category=eq.Drama&is_adult=eq.true&select=id").size(), 0u);

    // The provider's category order, movies first.
    auto cats =
        api.post("/rest/v1/rpc/catalog_categories", {{"_content_type", nullptr}}, token).body;
    // The position follows the provider's lists and not the alphabet, which would put "Ação"
    // before "Lançamentos". Titles without a category form a group of their own with a null name,
    // and that one comes last.
    QCOMPARE(cats[0]["category"], "Lançamentos");
    QCOMPARE(cats[1]["category"], "Ação");
    QCOMPARE(cats.back()["category"], json(nullptr));

    // Episodes on demand, idempotent.
    auto ep1 = api.post("/functions/v1/catalog-episodes", {{"external_id", "series:2"}}, token);
    QCOMPARE(ep1.status, 200);
    QCOMPARE(ep1.body["imported"], 6); // two seasons of three
    // Sorted by season and episode, so the six rows are two runs of three: index 3 is the first
    // episode of season 2. Its external id holds the episode's number first and the series' number
    // last. The ids are kept to compare with after the second request.
    auto ids = rows(api, token,
                    "series_key=eq.2&content_type=eq.episodio&select=id,external_id,season_number,"
                    "episode_number,stream_ext&order=season_number,episode_number");
    QCOMPARE(ids.size(), 6u);
    QCOMPARE(ids[3]["external_id"], "series:102201:2");
    QCOMPARE(ids[3]["season_number"], 2);
    QCOMPARE(ids[3]["episode_number"], 1);
    // Asking again reports 6 once more, neither 0 nor 12. The comparison of the rows further down
    // shows that the same episodes, with their ids, are still there.
    QCOMPARE(api.post("/functions/v1/catalog-episodes", {{"external_id", "series:2"}}, token)
                 .body["imported"],
             6);
    // The category counts follow the episodes asked for.
    auto episodes =
        api.post("/rest/v1/rpc/catalog_categories", {{"_content_type", "episodio"}}, token).body;
    // All episodes of one series make a single group: they take the category of their series.
    QCOMPARE(episodes.size(), 1u);
    QCOMPARE(episodes[0]["category"],
             rows(api, token, "external_id=eq.series:2&select=category")[0]["category"]);
    QCOMPARE(episodes[0]["total"], 6);
    QCOMPARE(rows(api, token,
                  "series_key=eq.2&content_type=eq.episodio&select=id,external_id,season_number,"
                  "episode_number,stream_ext&order=season_number,episode_number"),
             ids);
    // A series that is not in the catalog answers 404 and so differs from a known series without
    // episodes, which answers 0 imported.
    QCOMPARE(
        api.post("/functions/v1/catalog-episodes", {{"external_id", "series:999"}}, token).status,
        404);
}

void TestServerImport::reimportKeepsIdsAndDropsLeavers() {
    // Held by a pointer so the test can end this provider and start another while the server goes
    // on running.
    auto provider = std::make_unique<ProviderProcess>();
    QVERIFY2(provider->running(), qPrintable(provider->startError()));
    // The server was told this address when it started and keeps the list's host, so the second
    // provider has to listen on the very same port.
    int port = provider->port();
    ServerProcess server({"--provider-host", QString::fromStdString(provider->baseUrl())});
    Api api(server.port());
    std::string token = api.signUp("reimporta@palomir.test")["access_token"];
    QCOMPARE(api.post("/functions/v1/connect", {{"username", "demo"}, {"password", "demo"}}, token)
                 .status,
             200);
    QCOMPARE(waitForImport(api, token)["status"], "pronto");
    // Sorted by external id, the rows are movie:1001, movie:1039 and series:1, at index 0, 1 and
    // 2. The comparisons after the second import rely on these positions.
    auto before = rows(
        api, token,
        "external_id=in.(movie:1001,movie:1039,series:1)&select=id,external_id&order=external_id");
    QCOMPARE(before.size(), 3u);
    // The episodes are fetched now to check later that a new import, whose lists hold no episodes,
    // does not take them for titles that left the list.
    api.post("/functions/v1/catalog-episodes", {{"external_id", "series:1"}}, token);
    // The two headers ask for the new row itself, as a single object instead of an array, which is
    // why "id" can be read from the body directly.
    auto profile = api.post("/rest/v1/profiles", {{"name", "P"}}, token,
                            {{"Prefer", "return=representation"},
                             {"Accept", "application/vnd.pgrst.object+json"}})
                       .body["id"];
    // The favourite points at the catalog row's id, so it survives the second import only if that
    // row keeps its id. This is what stable ids are for.
    QCOMPARE(api.post("/rest/v1/my_list",
                      {{"profile_id", profile}, {"catalog_id", before[0]["id"]}}, token)
                 .status,
             201);

    // The same panel, now with fewer movies.
    provider.reset();
    // The old provider was ended first because the port must be free before the new one can take
    // it; a plain assignment would start the new process before destroying the old one. With 30
    // movies the list runs from movie:1000 to movie:1029, so 1001 stays and 1039 is gone.
    provider = std::make_unique<ProviderProcess>(QStringList{"--movies", "30"}, port);
    QVERIFY2(provider->running(), qPrintable(provider->startError()));
    QCOMPARE(api.post("/functions/v1/connect", {{"username", "demo"}, {"password", "demo"}}, token)
                 .status,
             200);
    QCOMPARE(waitForImport(api, token)["status"], "pronto");
    auto after = rows(
        api, token,
        "external_id=in.(movie:1001,movie:1039,series:1)&select=id,external_id&order=external_id");
    QCOMPARE(after.size(), 2u); // movie:1039 left the list
    // The rows are compared whole, id included. With movie:1039 gone, series:1 has moved from
    // index 2 to index 1.
    QCOMPARE(after[0], before[0]);
    QCOMPARE(after[1], before[2]);
    // The series stayed in the list, so its episodes stay too, without being asked for again.
    QCOMPARE(rows(api, token, "content_type=eq.episodio&series_key=eq.1&select=id").size(), 3u);
    // The category counts are those of the list as it is now.
    auto movies =
        api.post("/rest/v1/rpc/catalog_categories", {{"_content_type", "filme"}}, token).body;
    // Summing the counts of all movie categories must give the 30 movies now in the list; counts
    // left over from the first import would give more.
    int counted = 0;
    for (const auto& c : movies)
        counted += c["total"].get<int>();
    QCOMPARE(counted, 30);
    auto fav = api.get("/rest/v1/my_list?select=catalog(external_id)", token).body;
    // The favourite is read through its link to the catalog, so this shows that it still leads to
    // the same movie after the import.
    QCOMPARE(fav[0]["catalog"]["external_id"], "movie:1001");
}

void TestServerImport::bigListReimportKeepsIdsAndDropsLeavers() {
    // Far more titles than a write takes: the merge and the removal go over many ranges. A
    // sanitized server is some ten times slower, so it gets a tenth: still many ranges.
#ifdef __SANITIZE_ADDRESS__
    constexpr int scale = 10;
#else
    constexpr int scale = 1;
#endif
    // At full size this is 300,000 movies, 25,000 series and 25,000 channels, 350,000 titles in
    // all; the second import has 250,000 movies, so 50,000 leave at once. A sanitized build uses
    // 30,000, 2,500, 2,500 and 25,000. The ids below are worked out from these numbers and follow
    // the scale.
    const int movies = 300000 / scale, series = 25000 / scale, channels = 25000 / scale,
              kept = 250000 / scale;
    auto provider = std::make_unique<ProviderProcess>(
        QStringList{"--movies", QString::number(movies), "--series", QString::number(series),
                    "--channels", QString::number(channels)});
    QVERIFY2(provider->running(), qPrintable(provider->startError()));
    const int port = provider->port();
    ServerProcess server({"--provider-host", QString::fromStdString(provider->baseUrl())});
    Api api(server.port());
    std::string token = api.signUp("grande@palomir.test")["access_token"];
    auto link = [&] {
        return api
            .post("/functions/v1/connect", {{"username", "demo"}, {"password", "demo"}}, token)
            .status;
    };
    // Without a content type the counts cover every kind, so their sum is the size of the whole
    // catalog. No episodes are asked for in this test, which is why it can be compared with
    // movies, series and channels alone.
    auto total = [&] {
        int n = 0;
        for (const auto& c :
             api.post("/rest/v1/rpc/catalog_categories", json::object(), token).body)
            n += c["total"].get<int>();
        return n;
    };
    // The first and last of each kind, and movies on both sides of the cut below.
    const std::string sample = "external_id=in.(movie:1000,movie:" + std::to_string(999 + kept) +
                               ",movie:" + std::to_string(1000 + kept) +
                               ",movie:" + std::to_string(999 + movies) +
                               ",series:1,series:" + std::to_string(series) +
                               ",live:5000,live:" + std::to_string(4999 + channels) +
                               ")&select=id,external_id&order=external_id";

    QCOMPARE(link(), 200);
    // An import of this size may take longer than the usual 60 seconds, hence 300.
    auto row = waitForImport(api, token, 300);
    QCOMPARE(row["status"], "pronto");
    QCOMPARE(row["imported_titles"], movies + series + channels);
    QCOMPARE(total(), movies + series + channels);
    auto before = rows(api, token, sample);
    // All eight must be there. A sample with a title missing would make the comparison after the
    // second import weaker without anyone noticing.
    QCOMPARE(before.size(), 8u);

    // The same panel, its movies past the cut gone.
    provider.reset();
    provider = std::make_unique<ProviderProcess>(
        QStringList{"--movies", QString::number(kept), "--series", QString::number(series),
                    "--channels", QString::number(channels)},
        port);
    QVERIFY2(provider->running(), qPrintable(provider->startError()));
    QCOMPARE(link(), 200);
    row = waitForImport(api, token, 300);
    QCOMPARE(row["status"], "pronto");
    QCOMPARE(row["imported_titles"], kept + series + channels);
    QCOMPARE(total(), kept + series + channels);
    // The movies past the cut are gone; every other title keeps its id.
    json expected = json::array();
    // Drops the two movies past the cut from the first sample: 251000 and 300999 at full size. The
    // order is kept, so the six rows left can be compared with a new read sorted the same way.
    for (const auto& r : before)
        if (r["external_id"] != "movie:" + std::to_string(1000 + kept) &&
            r["external_id"] != "movie:" + std::to_string(999 + movies))
            expected.push_back(r);
    QCOMPARE(expected.size(), 6u);
    QCOMPARE(rows(api, token, sample), expected);
}

void TestServerImport::quirkyPanels() {
    FixturePanel panel;
    panel.set("", kLogin);
    // Category ids come as a number and as text, and must match the movies that name them. The
    // category called "123" looks like a number but has to stay text. "Filmes Eróticos" is what
    // makes the list an adult one.
    panel.set(
        "get_vod_categories",
        R"([{"category_id":5,"category_name":"Filmes Eróticos"},{"category_id":"6","category_name":"123"}])");
    panel.set("get_series_categories", R"([{"category_id":"7","category_name":"Séries"}])");
    panel.set("get_live_categories", "[]");
    // One oddity for each movie: an id with spaces around it and an empty rating, a title made of
    // digits, a null category with a rating as text, and a movie without an id. The last one
    // cannot be played or recognised again, so it is left out and three rows remain.
    panel.set("get_vod_streams", R"([
        {"name":"Sem nota","stream_id":" 42 ","category_id":"6","rating":"","container_extension":"avi"},
        {"name":"777","stream_id":43,"category_id":5,"rating":7},
        {"name":"Sem categoria","stream_id":"44","category_id":null,"rating":"6.5"},
        {"name":"Sem id","category_id":"6"}])");
    // Panels write a series' backdrop as a text or as an array, and the running time as text. The
    // text is taken as it is, "45" becomes 45 minutes, and of "2015-10-31" only the year is kept.
    panel.set(
        "get_series",
        R"([{"series_id":"9","name":"Quirks","category_id":"7","backdrop_path":"http://x/b.jpg","releaseDate":"2015-10-31","episode_run_time":"45"},
                                {"series_id":10,"name":"Vazia","category_id":"7","backdrop_path":[]}])");
    panel.set("get_live_streams", "[]");
    // Keyed by season text, an episode with info as [], numbers as texts.
    panel.set(
        "get_series_info:9",
        R"({"episodes":{"1":[{"id":901,"episode_num":"2","title":"B","container_extension":"mkv","season":"1","info":[]},
                                                       {"id":"900","episode_num":1,"title":"A","container_extension":"mp4","info":{"duration_secs":"3000","plot":"p"}}],
                                                  "2":[{"id":"910","episode_num":1,"title":"C","container_extension":"mp4"}]}})");
    // Array of seasons without season numbers.
    panel.set(
        "get_series_info:10",
        R"({"episodes":[[{"id":"1000","episode_num":1,"title":"X"}],[{"id":"1001","episode_num":1,"title":"Y"}]]})");

    ServerProcess server({"--provider-host", QString::fromStdString(panel.url())});
    Api api(server.port());
    std::string token = api.signUp("peculiar@palomir.test")["access_token"];
    // The password holds the characters that separate the parts of a URL. Put into a request
    // unescaped, "#" and "?" would cut it short.
    auto c = api.post("/functions/v1/connect", {{"username", "u"}, {"password", "p/#?"}}, token);
    QCOMPARE(c.status, 200);
    QCOMPARE(c.body["max_connections"], 3);
    QCOMPARE(c.body["exp_date"], "2026-01-01T00:00:00+00:00");
    // The link already knows about adult content from the category names, before a single movie
    // has been read.
    QCOMPARE(c.body["has_adult"], true);
    QCOMPARE(waitForImport(api, token)["status"], "pronto");

    auto movies = rows(api, token,
                       "content_type=eq.filme&select=title,external_id,category,rating,is_adult,"
                       "stream_ext&order=external_id");
    QCOMPARE(movies.size(), 3u);
    // Compared as a whole row: the id has lost its spaces, the category is the text "123", and the
    // empty rating is null rather than 0, which would look like a very bad film.
    QCOMPARE(
        movies[0],
        json::parse(
            R"({"title":"Sem nota","external_id":"movie:42","category":"123","rating":null,"is_adult":false,"stream_ext":"avi"})"));
    QCOMPARE(movies[1]["title"], "777");
    // The movie itself says nothing about adults; it is flagged because its category 5 is "Filmes
    // Eróticos".
    QCOMPARE(movies[1]["is_adult"], true);
    QCOMPARE(movies[1]["rating"], 7.0);
    QCOMPARE(movies[2]["category"], json(nullptr));
    auto series = rows(api, token,
                       "external_id=eq.series:9&select=backdrop_url,release_year,duration_min")[0];
    QCOMPARE(
        series,
        json::parse(R"({"backdrop_url":"http://x/b.jpg","release_year":2015,"duration_min":45})"));

    QCOMPARE(api.post("/functions/v1/catalog-episodes", {{"external_id", "series:9"}}, token)
                 .body["imported"],
             3);
    auto eps =
        rows(api, token,
             "series_key=eq.9&content_type=eq.episodio&select=external_id,season_number,episode_"
             "number,stream_ext,duration_min,description&order=season_number,episode_number");
    // The order is by episode and not as sent, so 900 precedes 901. 3000 seconds become 50
    // minutes. An "info" that is an empty array, or not there, gives null for the duration and the
    // description and does not cost the episode.
    QCOMPARE(eps, json::parse(R"([
        {"external_id":"series:900:9","season_number":1,"episode_number":1,"stream_ext":"mp4","duration_min":50,"description":"p"},
        {"external_id":"series:901:9","season_number":1,"episode_number":2,"stream_ext":"mkv","duration_min":null,"description":null},
        {"external_id":"series:910:9","season_number":2,"episode_number":1,"stream_ext":"mp4","duration_min":null,"description":null}])"));
    QCOMPARE(api.post("/functions/v1/catalog-episodes", {{"external_id", "series:10"}}, token)
                 .body["imported"],
             2);
    auto arrayForm =
        rows(api, token,
             "series_key=eq.10&content_type=eq.episodio&select=season_number&order=season_number");
    // In the array form the place gives the season, counted from 1: the first inner array is
    // season 1, the second season 2.
    QCOMPARE(arrayForm, json::parse(R"([{"season_number":1},{"season_number":2}])"));
    panel.set("get_series_info:10", "[]");
    // A panel may answer a series without episodes with an empty array instead of an object. That
    // is a valid answer with nothing in it, not an error.
    QCOMPARE(api.post("/functions/v1/catalog-episodes", {{"external_id", "series:10"}}, token)
                 .body["imported"],
             0);
}

void TestServerImport::channelNumbers_data() {
    // Both columns hold pieces of JSON and are pasted into larger texts, so "12" with its quotes
    // is a text value and 7 without them a number. In "stored", null is the JSON value for a
    // channel without a number.
    QTest::addColumn<QString>("num"); // the member as the panel writes it; empty: not there
    QTest::addColumn<QString>("stored");
    QTest::newRow("number") << "7"
                            << "7";
    // Zero has to stay apart from "no number": a check for a value that counts as true would turn
    // it into null.
    QTest::newRow("zero is a number") << "0"
                                      << "0";
    QTest::newRow("numeric text") << R"("12")"
                                  << "12";
    QTest::newRow("text with spaces") << R"(" 3 ")"
                                      << "3";
    QTest::newRow("null") << "null"
                          << "null";
    // Panels write text where a number belongs, and text that is no number becomes null. Neither
    // an empty text nor "HD" may turn into 0, which the row above shows to be a number of its own.
    QTest::newRow("empty text") << R"("")"
                                << "null";
    QTest::newRow("not a number") << R"("HD")"
                                  << "null";
    QTest::newRow("missing") << ""
                             << "null";
}

void TestServerImport::channelNumbers() {
    QFETCH(QString, num);
    QFETCH(QString, stored);
    // Ends with its own comma, so it can stand in front of the other members; for the "missing"
    // row it is empty and the object stays valid JSON.
    const std::string member = num.isEmpty() ? "" : R"("num":)" + num.toStdString() + ",";
    FixturePanel panel;
    // Movies carry "num" too: their position in the panel's list, no channel number.
    smallList(panel, "[{" + member + R"("name":"Filme","stream_id":1,"category_id":"1"}])");
    panel.set("get_live_categories", R"([{"category_id":"9","category_name":"Abertos"}])");
    panel.set("get_live_streams",
              "[{" + member + R"("name":"Canal","stream_id":2,"category_id":"9"}])");
    ServerProcess server({"--provider-host", QString::fromStdString(panel.url())});
    Api api(server.port());
    std::string token = api.signUp("numeros@palomir.test")["access_token"];
    QCOMPARE(linkList(api, token), 200);
    QCOMPARE(waitForImport(api, token)["status"], "pronto");
    // "live:2" sorts before "movie:1", so the channel is the first row. The movie carries the same
    // "num" and its channel number must be null in each case.
    QCOMPARE(rows(api, token, "select=external_id,channel_num&order=external_id"),
             json::parse(R"([{"external_id":"live:2","channel_num":)" + stored.toStdString() +
                         R"(},{"external_id":"movie:1","channel_num":null}])"));
}

void TestServerImport::strayListValuesAreNotKept() {
    // Kept, the numbers would be scanned again at the end of every later object: minutes of work.
    std::string list = "[";
    // Puts 400,000 loose numbers ahead of 400,000 empty objects. If each object's end went over
    // the numbers again, that would be 160,000,000,000 steps, and waitForImport would give up with
    // the list still at "importando".
    for (int i = 0; i < 400000; ++i)
        list += "1,";
    // The other kinds of stray value: a text, a nested array and a null. Reading must pass them by
    // and go on with the next item.
    list += R"("texto",[1,[2]],null,)";
    for (int i = 0; i < 400000; ++i)
        list += "{},";
    list += R"({"name":"Um","stream_id":1,"category_id":"1"}])";
    FixturePanel panel;
    smallList(panel, list);
    ServerProcess server({"--provider-host", QString::fromStdString(panel.url())});
    Api api(server.port());
    std::string token = api.signUp("avulsos@palomir.test")["access_token"];
    QCOMPARE(linkList(api, token), 200);
    QCOMPARE(waitForImport(api, token)["status"], "pronto");
    // Only the last item is a movie. The empty objects have no id and leave no rows.
    QCOMPARE(rows(api, token, "select=title,external_id"),
             json::parse(R"([{"title":"Um","external_id":"movie:1"}])"));
}

void TestServerImport::upkeepAfterImportMayFail() {
    // The skip comes before any process is started, so the test costs nothing on the other
    // database.
    if (!onPostgres())
        QSKIP("the upkeep after an import can be made to fail on PostgreSQL only");
    FixturePanel panel;
    smallList(panel, R"([{"name":"Um","stream_id":1,"category_id":"1"}])");
    ServerProcess server({"--provider-host", QString::fromStdString(panel.url())});
    // Without the search index the upkeep after the import fails; the import itself is whole.
    QVERIFY(runSql(server.dataDir(), "DROP INDEX catalog_title_search"));
    Api api(server.port());
    std::string token = api.signUp("upkeep@palomir.test")["access_token"];
    QCOMPARE(linkList(api, token), 200);
    // The import counts as done once the titles are in: a failure in the work after it must not
    // turn "pronto" into "erro".
    QCOMPARE(waitForImport(api, token)["status"], "pronto");
    QCOMPARE(rows(api, token, "select=title"), json::parse(R"([{"title":"Um"}])"));
}

void TestServerImport::failedImportKeepsThePreviousCatalog() {
    FixturePanel panel;
    panel.set("", kLogin);
    panel.set("get_vod_categories", R"([{"category_id":"1","category_name":"Ação"}])");
    panel.set("get_series_categories", "[]");
    panel.set("get_live_categories", "[]");
    panel.set(
        "get_vod_streams",
        R"([{"name":"Um","stream_id":1,"category_id":"1"},{"name":"Dois","stream_id":2,"category_id":"1"}])");
    panel.set("get_series", "[]");
    panel.set("get_live_streams", "[]");
    ServerProcess server({"--provider-host", QString::fromStdString(panel.url())});
    Api api(server.port());
    std::string token = api.signUp("falha@palomir.test")["access_token"];
    QCOMPARE(linkList(api, token), 200);
    QCOMPARE(waitForImport(api, token)["status"], "pronto");
    // The ids are read too, so the comparisons after each failure show that the rows are the same
    // ones and were not removed and written again.
    auto before = rows(api, token, "select=id,title&order=title");
    QCOMPARE(before.size(), 2u);

    // The list breaks off half way through the answer.
    std::string many = "[";
    for (int i = 0; i < 20000; ++i)
        many += R"({"name":"N)" + std::to_string(i) + R"(","stream_id":)" +
                std::to_string(100 + i) + "},";
    // The answer ends inside a text, after 20,000 complete movies. That is several of the
    // 5,000-title batches seen in progressWhileImporting, so the break comes after much has been
    // read, and none of it may reach the viewer's catalog.
    panel.set("get_vod_streams", many + R"({"name":"corta)");
    QCOMPARE(linkList(api, token), 200);
    auto failed = waitForImport(api, token);
    QCOMPARE(failed["status"], "erro");
    // Only a word of the message is checked: the reason must say that the list could not be read,
    // whatever else the text holds.
    QVERIFY(failed["error"].get<std::string>().find("ilegível") != std::string::npos);
    QCOMPARE(rows(api, token, "select=id,title&order=title"), before);

    // An expired account answering lists with its login object is an account problem.
    panel.set("get_vod_streams", R"({"user_info":{"auth":1,"status":"Expired"}})");
    // The login answer still says the account is active, so the link is accepted and the import is
    // what meets the expired account, in place of the movie list.
    api.post("/functions/v1/connect", {{"username", "u"}, {"password", "p"}}, token);
    auto expired = waitForImport(api, token);
    QCOMPARE(expired["status"], "erro");
    // The reason must name the expired account. An object where a list belongs would otherwise be
    // reported as unreadable, which would send the owner looking in the wrong place.
    QVERIFY(expired["error"].get<std::string>().find("expirou") != std::string::npos);
    QCOMPARE(rows(api, token, "select=id,title&order=title"), before);
}

void TestServerImport::progressWhileImporting() {
    FixturePanel panel;
    panel.set("", kLogin);
    panel.set("get_vod_categories", R"([{"category_id":"1","category_name":"Ação"}])");
    panel.set("get_series_categories", "[]");
    panel.set("get_live_categories", "[]");
    // More movies than one write batch, one of them listed twice, one without an id.
    std::string movies = R"([{"name":"Repetido","stream_id":100},{"name":"Sem id"},)";
    for (int i = 0; i < 7000; ++i)
        movies += R"({"name":"M)" + std::to_string(i) + R"(","stream_id":)" +
                  std::to_string(100 + i) + R"(,"category_id":"1"},)";
    // Turns the comma after the last movie into the closing bracket. The ids run from 100 to 7099,
    // so "Repetido" with id 100 is the same title as M0.
    movies.back() = ']';
    panel.set("get_vod_streams", movies);
    panel.set("get_series", R"([{"series_id":"1","name":"S"},{"series_id":"2","name":"T"}])");
    panel.set("get_live_streams", R"([{"name":"C","stream_id":9}])");
    // Held back, the series list stops the import at a known point: the movies have been read and
    // nothing after them has.
    panel.hold("get_series");
    ServerProcess server({"--provider-host", QString::fromStdString(panel.url())});
    Api api(server.port());
    std::string token = api.signUp("progresso@palomir.test")["access_token"];
    QCOMPARE(linkList(api, token), 200);

    // The movies are in, the series list has not come: the count shows while it imports.
    // Counts come per batch of writes, never title by title.
    std::set<long long> seen;
    // Stops at 7001 or when the import ends, so a wrong count shows up as a failed comparison
    // instead of a full minute's wait. Each count seen on the way is gathered for the check below.
    auto row = waitForList(api, token, [&seen](const json& r) {
        if (!r.contains("imported_titles"))
            return false;
        seen.insert(r["imported_titles"].get<long long>());
        return r["imported_titles"] == 7001 || r["status"] != "importando";
    });
    QCOMPARE(row["status"], "importando");
    QCOMPARE(row["imported_titles"], 7001); // as received, the repeated one included
    // Polling may miss a count, so none of them is required; what is checked is that no others
    // appear. One batch of 5,000 and then the remaining 2,001 give 0, 5000 and 7001.
    for (long long n : seen)
        QVERIFY2(n == 0 || n == 5000 || n == 7001, qPrintable(QString::number(n)));
    // What is on screen so far is still the catalog before this import (none).
    QCOMPARE(rows(api, token, "select=id").size(), 0u);

    panel.release();
    auto done = waitForImport(api, token);
    // The count changes its meaning at the end: 7001 movies were received, but 7000 different ones
    // are kept. With two series and one channel that makes 7003.
    QCOMPARE(done["status"], "pronto");
    // The final count is the titles the list has now (pages of 1000 rows: the last one tells).
    QCOMPARE(done["imported_titles"], 7003);
    QCOMPARE(rows(api, token, "select=id&order=id&offset=7000").size(), 3u);

    // A failure is visible to the owner with its reason: here the server cannot write the list
    // it receives (its work file is taken by a folder).
    const QString work = server.dataDir() + "/import-" +
                         QString::fromStdString(done["id"].get<std::string>()) + ".json";
    // The folder is given a content of its own, since an empty one could simply be removed and the
    // file written in its place.
    QVERIFY(QDir().mkpath(work + "/ocupado"));
    QCOMPARE(linkList(api, token), 200);
    auto failed = waitForImport(api, token);
    QCOMPARE(failed["status"], "erro");
    QCOMPARE(failed["error"], "Não foi possível gravar a lista recebida no servidor.");
    // The failed import leaves the 7,003 titles of the one before it on screen.
    QCOMPARE(rows(api, token, "select=id&order=id&offset=7000").size(), 3u);
    // Nobody else reads it.
    std::string other = api.signUp("outro@palomir.test")["access_token"];
    // The answer has no rows, rather than a row with its fields blanked: another account does not
    // even learn that the list exists.
    QCOMPARE(api.get("/rest/v1/user_playlists?select=error", other).body.size(), 0u);
}

void TestServerImport::deepProviderAnswers_data() {
    QTest::addColumn<QString>("action"); // the answer that carries the nesting
    QTest::addColumn<QString>("answer"); // DEEP stands for it
    QTest::addColumn<QString>("fails");  // "connect", "import" or "episodes"
    // The nesting sits in a member the login check reads, so it cannot be passed over as something
    // unknown.
    const char* deepLogin = R"({"user_info":{"auth":1,"status":"Active","exp_date":DEEP}})";
    QTest::newRow("login object") << "" << deepLogin << "connect";
    QTest::newRow("category id") << "get_vod_categories"
                                 << R"([{"category_id":DEEP,"category_name":"x"}])"
                                 << "import";
    QTest::newRow("list item's category id") << "get_vod_streams"
                                             << R"([{"name":"x","stream_id":1,"category_id":DEEP}])"
                                             << "import";
    QTest::newRow("series' episodes") << "get_series_info:9"
                                      << R"({"episodes":{"1":[{"id":DEEP}]}})"
                                      << "episodes";
}

void TestServerImport::deepProviderAnswers() {
    QFETCH(QString, action);
    QFETCH(QString, answer);
    QFETCH(QString, fails);
    FixturePanel panel;
    smallList(panel, R"([{"name":"Um","stream_id":1,"category_id":"1"}])");
    panel.set("get_series", R"([{"series_id":"9","name":"S"}])");
    // 100,000 levels make an answer of only 200,000 characters, so no limit on size stops it;
    // depth alone has to. It is set last and replaces what smallList or the line above put there.
    panel.set(action.toStdString(),
              answer.replace("DEEP", QString::fromStdString(nested(100000))).toStdString());
    ServerProcess server({"--provider-host", QString::fromStdString(panel.url())});
    Api api(server.port());
    std::string token = api.signUp("fundo@palomir.test")["access_token"];
    auto c = api.post("/functions/v1/connect", {{"username", "u"}, {"password", "p"}}, token);
    if (fails == "connect") {
        // A login answer that cannot be read counts as a failed login, so the link is refused and
        // no import starts.
        QCOMPARE(c.status, 401);
    } else {
        QCOMPARE(c.status, 200);
        auto list = waitForImport(api, token);
        if (fails == "import") {
            QCOMPARE(list["status"], "erro");
            QCOMPARE(list["error"],
                     "O provedor respondeu dados aninhados além do limite deste servidor.");
        } else {
            // The import does not read a series' episodes, so it ends well. The nesting is met
            // when the series is opened, and the failure then belongs to that request alone.
            QCOMPARE(list["status"], "pronto");
            auto e =
                api.post("/functions/v1/catalog-episodes", {{"external_id", "series:9"}}, token);
            QCOMPARE(e.status, 502);
            QCOMPARE(e.body["error"],
                     "O provedor respondeu dados aninhados além do limite deste servidor.");
        }
    }
    // A reader that calls itself for each level would run out of stack and take the process down.
    // The server must still be running, and must also end in order when told to, with exit code 0.
    QVERIFY(server.running());
    QCOMPARE(server.stop(), 0);
}

void TestServerImport::oversizeProviderAnswers_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("error");
    // Two limits apply: one for answers read whole, such as the categories, and one for the lists.
    // Each row lowers only its own to 1 MB, and the messages differ, so a mix-up of the two would
    // show.
    QTest::newRow("categories") << "get_vod_categories"
                                << "--max-provider-answer-mb"
                                << "A resposta do provedor passa do limite de 1 MB deste servidor.";
    QTest::newRow("list") << "get_vod_streams"
                          << "--max-list-mb"
                          << "A lista do provedor passa do limite de 1 MB deste servidor.";
}

void TestServerImport::oversizeProviderAnswers() {
    QFETCH(QString, action);
    QFETCH(QString, option);
    QFETCH(QString, error);
    FixturePanel panel;
    smallList(panel, R"([{"name":"Um","stream_id":1,"category_id":"1"}])");
    // Just over a megabyte; the other answers stay small.
    std::string big = "[";
    for (int i = 0; big.size() <= (1 << 20); ++i)
        big += R"({"category_id":")" + std::to_string(i) + R"(","name":"Título )" +
               std::to_string(i) + R"(","stream_id":)" + std::to_string(i) + "},";
    // Each item has the members of a category and of a movie at once, so the same text serves both
    // rows. The loop stops at the first item that brings it past 1,048,576 bytes, and the last
    // comma then becomes the closing bracket.
    big.back() = ']';
    panel.set(action.toStdString(), big);
    ServerProcess server({"--provider-host", QString::fromStdString(panel.url()), option, "1"});
    Api api(server.port());
    std::string token = api.signUp("grande@palomir.test")["access_token"];
    // The link is accepted even when the categories are too large. The import is what fails, and
    // so the reason ends up in the list's row, where the owner can read it.
    QCOMPARE(linkList(api, token), 200);
    auto list = waitForImport(api, token);
    QCOMPARE(list["status"], "erro");
    QCOMPARE(list["error"], error.toStdString());
    // Nothing of the list is left in the data folder.
    QCOMPARE(QDir(server.dataDir()).entryList({"import-*"}), QStringList());
}

void TestServerImport::importCutShortIsResumedBoundedly() {
    FixturePanel panel;
    smallList(panel, R"([{"name":"Um","stream_id":1,"category_id":"1"}])");
    panel.hold("get_vod_streams");
    // The folder is made by the test and outlives each server started on it, so a server finds
    // what the one before it left.
    QTemporaryDir data;
    QStringList args = {"--provider-host", QString::fromStdString(panel.url())};
    std::string token;
    {
        ServerProcess server(args, data.path());
        Api api(server.port());
        token = api.signUp("queda@palomir.test")["access_token"];
        QCOMPARE(linkList(api, token), 200);
        // Waits until the import has asked for the movies, which the panel holds back. Killed any
        // sooner, the process might die before the import had begun and nothing would be counted.
        QVERIFY(panel.waitAsked("get_vod_streams", 1));
        server.kill(); // as if the list had taken the process down
    }
    // The start is written down before the work is done, so it survives the kill. Counting at the
    // end would miss exactly the imports that take the process with them.
    QCOMPARE(importStarts(data.path()), 1);
    panel.release();
    {
        // Started again, the import is resumed and ends.
        ServerProcess server(args, data.path());
        Api api(server.port());
        QCOMPARE(waitForImport(api, token)["status"], "pronto");
        QCOMPARE(rows(api, token, "select=title").size(), 1u);
        // Stopped in order, so that the database can be read and changed while no server is using
        // it.
        QCOMPARE(server.stop(), 0);
    }
    // An import that ends sets the count back to 0: only starts in a row without an end add up
    // towards the limit of 3.
    QCOMPARE(importStarts(data.path()), 0);

    // An import that has already died with the process three times is not started a fourth.
    QVERIFY(onDatabase(data.path(),
                       "UPDATE user_playlists SET status = 'importando', import_starts = 3"));
    // Noted before the server starts, because giving up happens at the start. An unchanged count
    // afterwards shows that the list was not even asked for again.
    int listAsked = panel.asked("get_vod_streams");
    ServerProcess server(args, data.path());
    Api api(server.port());
    auto failed = waitForImport(api, token);
    QCOMPARE(failed["status"], "erro");
    QCOMPARE(failed["error"], "A importação da lista foi interrompida 3 vezes sem terminar; ligue "
                              "a lista de novo para tentar outra vez.");
    QCOMPARE(panel.asked("get_vod_streams"), listAsked);
    // Linking the list again starts afresh.
    QCOMPARE(linkList(api, token), 200);
    // The account had reached the limit, so this works only because a new link clears the earlier
    // starts.
    QCOMPARE(waitForImport(api, token)["status"], "pronto");
}

void TestServerImport::refreshKeepsTheCatalogOnScreen() {
    FixturePanel panel;
    smallList(panel, R"([{"name":"Um","stream_id":1,"category_id":"1"},
                         {"name":"Dois","stream_id":2,"category_id":"1"}])");
    QTemporaryDir data;
    QStringList args = {"--provider-host", QString::fromStdString(panel.url())};
    std::string token;
    {
        ServerProcess server(args, data.path());
        Api api(server.port());
        // The token is kept outside the block: accounts and sessions live in the data folder, so
        // it is still good for the second server.
        token = api.signUp("semanal@palomir.test")["access_token"];
        QCOMPARE(linkList(api, token), 200);
        QCOMPARE(waitForImport(api, token)["status"], "pronto");
        QCOMPARE(server.stop(), 0);
    }
    // A week later the list has a new title and another renamed; the refresh starts when the
    // server does.
    QVERIFY(onDatabase(data.path(), "UPDATE user_playlists SET imported_at = 0"));
    smallList(panel, R"([{"name":"Um","stream_id":1,"category_id":"1"},
                         {"name":"Dois, versão longa","stream_id":2,"category_id":"1"},
                         {"name":"Três","stream_id":3,"category_id":"1"}])");
    panel.hold("get_vod_streams");
    // The panel has been asked once already by the first import, so the wait below is for one
    // request more than that. The hold is set before the server starts, since the refresh would
    // otherwise be over before it could be looked at.
    int asked = panel.asked("get_vod_streams");
    ServerProcess server(args, data.path());
    Api api(server.port());
    QVERIFY(panel.waitAsked("get_vod_streams", asked + 1));
    // Half way through the refresh the viewer still has the list as it was.
    auto during = listRow(api, token);
    QCOMPARE(during["status"], "pronto");
    QCOMPARE(during["imported_titles"], 2);
    QCOMPARE(rows(api, token, "select=title&order=title").size(), 2u);
    panel.release();
    // Waits on the count, since the status is "pronto" before, during and after the refresh and
    // would end the wait with the old row.
    auto after = waitForList(api, token, [](const json& r) { return r["imported_titles"] == 3; });
    QCOMPARE(after["status"], "pronto");
    QCOMPARE(rows(api, token, "select=external_id,title&order=external_id"), json::parse(R"([
        {"external_id":"movie:1","title":"Um"},
        {"external_id":"movie:2","title":"Dois, versão longa"},
        {"external_id":"movie:3","title":"Três"}])"));
}

void TestServerImport::providerRequestsCarryTheListsHeaders() {
    FixturePanel panel;
    smallList(panel, R"([{"name":"Um","stream_id":1,"category_id":"1"}])");
    panel.set("get_series_categories", R"([{"category_id":"2","category_name":"Drama"}])");
    panel.set("get_series", R"([{"name":"Série","series_id":9,"category_id":"2"}])");
    panel.set("get_series_info:9",
              R"({"episodes":{"1":[{"id":"91","episode_num":1,"title":"E1","season":1}]}})");
    ServerProcess server({"--provider-host", QString::fromStdString(panel.url())});
    Api api(server.port());
    // The whole answer is kept, not just the token, because the row to change below is picked by
    // the user's id.
    auto account = api.signUp("cabecalhos@palomir.test");
    std::string token = account["access_token"];
    const std::string mine =
        "/rest/v1/user_playlists?user_id=eq." + account["user"]["id"].get<std::string>();
    QCOMPARE(linkList(api, token), 200);
    QCOMPARE(waitForImport(api, token)["status"], "pronto");
    // The guide is asked for after the import has been reported as done. Without this wait its
    // request might not have arrived when its headers are read.
    QVERIFY(panel.waitAsked("xmltv", 1));
    // Without the owner's choice: the program's own name and no Referer, never the library's.
    const std::string ours = std::string("PALOMIR/") + palomir::kVersion;
    // The empty action is the login. Each of these is looked at on its own because the headers
    // have to be set for each kind of request, also for downloads.
    for (const char* action : {"", "get_vod_streams", "get_live_streams", "xmltv"}) {
        QCOMPARE(panel.headersOf(action).userAgent, ours);
        QCOMPARE(panel.headersOf(action).referer, std::string());
    }

    // The text has letters outside ASCII on purpose: it must reach the panel byte for byte as the
    // owner wrote it.
    const std::string agent = "MeuPlayer/2.0 (Linux; ção)";
    const std::string referer = "http://painel.example/player";
    QCOMPARE(api.patch(mine, {{"user_agent", agent}, {"http_referer", referer}}, token).status,
             204);
    // A series opened, a new link and its import, and a read of the guide: every request.
    QCOMPARE(api.post("/functions/v1/catalog-episodes", {{"external_id", "series:9"}}, token)
                 .body["imported"],
             1);
    QCOMPARE(linkList(api, token), 200);
    QCOMPARE(waitForImport(api, token)["status"], "pronto");
    // The link above may have led to a read of the guide already, with the new headers. The count
    // is noted so that the read started by the command line can be told from it.
    const int guides = panel.asked("xmltv");
    server.admin({"guide", "import", "--email", "cabecalhos@palomir.test"});
    // More than before is enough: the import's own read may still arrive in between, so an exact
    // number would not be reliable.
    QVERIFY(panel.asked("xmltv") > guides);
    // The panel keeps the headers it last received for an action, so each one listed must have
    // been asked for again since the change. That is why the test opens the series and links the
    // list anew first.
    for (const char* action : {"", "get_vod_categories", "get_vod_streams", "get_series",
                               "get_live_streams", "get_series_info", "xmltv"}) {
        QVERIFY2(panel.headersOf(action).userAgent == agent, action);
        QVERIFY2(panel.headersOf(action).referer == referer, action);
    }
    // The link kept the owner's choice.
    auto row = api.get("/rest/v1/user_playlists?select=user_agent,http_referer", token).body[0];
    // Linking writes the account's row again, and must leave these two fields of it alone.
    QCOMPARE(row["user_agent"], agent);
    QCOMPARE(row["http_referer"], referer);

    // Back to the default: null and an empty text alike.
    QCOMPARE(api.patch(mine, {{"user_agent", ""}, {"http_referer", nullptr}}, token).status, 204);
    QCOMPARE(
        api.post("/functions/v1/catalog-episodes", {{"external_id", "series:9"}}, token).status,
        200);
    // Only the series is opened again: one request is enough to show that an empty text is not
    // sent as an empty header.
    QCOMPARE(panel.headersOf("get_series_info").userAgent, ours);
    QCOMPARE(panel.headersOf("get_series_info").referer, std::string());
}

void TestServerImport::nestedValuesInListItems_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("list"); // JUNK stands for 320,000 empty objects
    // The junk comes before the members that matter, so the reader has to get through it to find
    // the title or the id; behind them, it could stop early. The second row puts it three levels
    // down.
    QTest::newRow("a movie's member") << "get_vod_streams"
                                      << R"([{"name":"Um","junk":[JUNK],"stream_id":1,)"
                                         R"("category_id":"1"}])";
    QTest::newRow("deeper in a series") << "get_series"
                                        << R"([{"series_id":"9","info":{"more":{"junk":[JUNK]}},)"
                                           R"("name":"Um"}])";
}

void TestServerImport::nestedValuesInListItems() {
    QFETCH(QString, action);
    QFETCH(QString, list);
    FixturePanel panel;
    smallList(panel, "[]");
    // About 960 KB in a single item, so the time goes into one object and not into many small
    // ones.
    panel.set(action.toStdString(), withJunk(list, 320000));
    ServerProcess server({"--provider-host", QString::fromStdString(panel.url())});
    Api api(server.port());
    std::string token = api.signUp("aninhado@palomir.test")["access_token"];
    // Started before the link, so it covers both the download and the reading of the list.
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(linkList(api, token), 200);
    QCOMPARE(waitForImport(api, token)["status"], "pronto");
    // Read in time linear in the answer: well under a second here; quadratic, half a minute.
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(rows(api, token, "select=title"), json::parse(R"([{"title":"Um"}])"));
}

void TestServerImport::signInsWhileAListIsRead() {
    FixturePanel panel;
    // A list slow to read for a reader that builds what it passes over: 320,000 empty objects in
    // one movie (and, held, the series list).
    smallList(panel, R"([{"name":"Um","stream_id":1,"junk":[)" + emptyObjects(320000) + "]}]");
    // Keeps the import from ending while the sign-ins run, even on a machine quick enough to read
    // the movies in no time.
    panel.hold("get_series");
    ServerProcess server({"--provider-host", QString::fromStdString(panel.url())});
    Api api(server.port());
    std::string token = api.signUp("lendo@palomir.test")["access_token"];
    QCOMPARE(linkList(api, token), 200);
    QVERIFY(panel.waitAsked("get_vod_streams", 1));
    // Sign-ups and sign-ins answer at once while the movies are read and written.
    for (int i = 0; i < 3; ++i) {
        // Timed anew for each round, so one slow answer cannot hide behind two quick ones.
        QElapsedTimer timer;
        timer.start();
        const std::string email = "durante" + std::to_string(i) + "@palomir.test";
        QVERIFY2(api.signUp(email).contains("access_token"), email.c_str());
        QVERIFY2(api.signIn(email).contains("access_token"), email.c_str());
        // The owner of the list signs in as well: writing to an account whose import is running
        // must not have to wait for that import.
        QVERIFY2(api.signIn("lendo@palomir.test").contains("access_token"), email.c_str());
        // Far under the store's 10 s wait for a lock, which ends in "database is locked".
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
    }
    // Waits for the held request before letting it go, so the hold is known to have done its work.
    QVERIFY(panel.waitAsked("get_series", 1));
    panel.release();
    QCOMPARE(waitForImport(api, token)["status"], "pronto");
    QCOMPARE(rows(api, token, "select=title"), json::parse(R"([{"title":"Um"}])"));
}

void TestServerImport::providerAnswersTakeBoundedMemory_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("answer"); // JUNK stands for 8 MB of empty objects
    // The junk stands ahead of what is needed in each row, so it has to be passed over before the
    // answer is of any use, and the checks on titles and episodes show that what follows it was
    // read.
    QTest::newRow("login") << ""
                           << R"({"junk":[JUNK],"user_info":{"auth":1,"status":"Active"}})";
    QTest::newRow("categories") << "get_vod_categories"
                                << R"([JUNK,{"category_id":"1","category_name":"Ação"}])";
    QTest::newRow("series info") << "get_series_info:9"
                                 << R"({"episodes":{"1":[JUNK,{"id":"91","title":"E1"}]}})";
}

void TestServerImport::providerAnswersTakeBoundedMemory() {
    QFETCH(QString, action);
    QFETCH(QString, answer);
    // 8,388,608 bytes; at three characters an object this makes 2,796,202 of them.
    const size_t junk = 8 << 20;
    FixturePanel panel;
    smallList(panel, R"([{"name":"Um","stream_id":1,"category_id":"1"}])");
    panel.set("get_series_categories", R"([{"category_id":"2","category_name":"Drama"}])");
    panel.set("get_series", R"([{"name":"Série","series_id":9,"category_id":"2"}])");
    panel.set(action.toStdString(), withJunk(answer, junk / 3));
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer keeps freed memory in quarantine, which would count as the server's.
    const QByteArray options = qgetenv("ASAN_OPTIONS");
    // Must be set before the server starts, since a process takes its environment when it is
    // created. It is put back right after, so the processes of later tests are not affected.
    qputenv("ASAN_OPTIONS", options + ":quarantine_size_mb=0");
#endif
    ServerProcess server({"--provider-host", QString::fromStdString(panel.url())});
#ifdef __SANITIZE_ADDRESS__
    qputenv("ASAN_OPTIONS", options);
#endif
    Api api(server.port());
    std::string token = api.signUp("memoria@palomir.test")["access_token"];
    // The peak only ever rises, so the difference to this value is what the requests below added
    // at most, without the memory the server takes just to start.
    const long long before = server.peakKiB();
    QVERIFY(before > 0);
    QCOMPARE(linkList(api, token), 200);
    QCOMPARE(waitForImport(api, token)["status"], "pronto");
    QCOMPARE(rows(api, token, "content_type=eq.filme&select=title,category"),
             json::parse(R"([{"title":"Um","category":"Ação"}])"));
    // Only the row about the series has an episode to offer; for the others the panel has no
    // answer set for the series and 0 is right.
    QCOMPARE(api.post("/functions/v1/catalog-episodes", {{"external_id", "series:9"}}, token)
                 .body["imported"],
             action.startsWith("get_series_info") ? 1 : 0);
    // The answer is held once while it is read, and what is read of it kept; a tree of its
    // empty objects took eighty times its size.
    const long long grown = server.peakKiB() - before;
    // The bound is eight times the answer: 65,536 KiB for 8 MB. That leaves room for a few copies
    // and for chance, and is a tenth of what a tree of the objects would take.
    QVERIFY2(grown < 8 * static_cast<long long>(junk) / 1024,
             qPrintable(QString("%1 KiB").arg(grown)));
}

void TestServerImport::providerCallsHaveADeadline_data() {
    QTest::addColumn<QString>("dripped"); // the player API action whose answer trickles
    QTest::addColumn<QString>("fails");   // "connect", "import" or "episodes"
    QTest::addColumn<QString>("error");
    // Each row lets one answer trickle while the others come at full speed, so the place where the
    // deadline strikes is known. Single answers have 2 s here and lists 3 s, and the number in the
    // message tells which of the two applied.
    QTest::newRow("login") << "login"
                           << "connect"
                           << "O servidor da lista não respondeu a tempo.";
    QTest::newRow("categories")
        << "get_series_categories"
        << "import"
        << "O provedor levou mais de 2 s para responder, o limite deste servidor.";
    QTest::newRow("list") << "get_live_streams"
                          << "import"
                          << "O provedor levou mais de 3 s para enviar a lista, o limite deste "
                             "servidor.";
    QTest::newRow("series info")
        << "get_series_info"
        << "episodes"
        << "O provedor levou mais de 2 s para responder, o limite deste servidor.";
}

void TestServerImport::providerCallsHaveADeadline() {
    QFETCH(QString, dripped);
    QFETCH(QString, fails);
    QFETCH(QString, error);
    // A byte every 200 ms: the answers would take minutes, and no read ever times out.
    ProviderProcess provider({"--api-drip", "demo:" + dripped + ":200"});
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    // Two different limits are set on purpose; with equal ones, a list measured against the wrong
    // limit would go unnoticed.
    ServerProcess server({"--provider-host", QString::fromStdString(provider.baseUrl()),
                          "--provider-answer-seconds", "2", "--provider-list-seconds", "3"});
    Api api(server.port());
    std::string token = api.signUp("gotas@palomir.test")["access_token"];
    QElapsedTimer timer;
    timer.start();
    auto c = api.post("/functions/v1/connect", {{"username", "demo"}, {"password", "demo"}}, token);
    if (fails == "connect") {
        QCOMPARE(c.status, 502);
        QCOMPARE(c.body["error"], error.toStdString());
        // A link that ran into the deadline leaves no row, like the refused ones in
        // connectFailures.
        QCOMPARE(api.get("/rest/v1/user_playlists", token).body.size(), 0u);
    } else {
        // This holds for slow categories too: the link is accepted without them, and the import
        // then reports the deadline in the list's row.
        QCOMPARE(c.status, 200);
        auto list = waitForImport(api, token);
        if (fails == "import") {
            QCOMPARE(list["status"], "erro");
            QCOMPARE(list["error"], error.toStdString());
            // What had arrived of the list before the deadline is removed with the failed import.
            QCOMPARE(downloads(server.dataDir()), QStringList());
        } else {
            QCOMPARE(list["status"], "pronto");
            // Starts over here, so that the time of the link and the whole import does not count
            // against the one request being measured.
            timer.restart();
            auto e =
                api.post("/functions/v1/catalog-episodes", {{"external_id", "series:2"}}, token);
            QCOMPARE(e.status, 502);
            QCOMPARE(e.body["error"], error.toStdString());
        }
    }
    // The deadlines, not the provider, ended it.
    QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));
}

void TestServerImport::slowListHoldsNoOtherImport_data() {
    QTest::addColumn<QStringList>("threads"); // the option, if any
    QTest::addColumn<bool>("sideBySide");
    // The flag says whether the quick import is expected to run next to the slow one. With a
    // single import thread it has to wait for its turn.
    QTest::newRow("by default") << QStringList() << true;
    QTest::newRow("one import at a time") << QStringList{"--import-threads", "1"} << false;
}

void TestServerImport::slowListHoldsNoOtherImport() {
    QFETCH(QStringList, threads);
    QFETCH(bool, sideBySide);
    // One account's movies trickle in; the other account's list is whole at once.
    ProviderProcess provider(
        {"--accounts", "demo:demo,lento:lento", "--api-drip", "lento:get_vod_streams:50"});
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    // Ten seconds is the time the slow list keeps its place: long enough for the quick one to
    // finish beside it, short enough for the test that runs them in turn to wait it out.
    ServerProcess server(QStringList{"--provider-host", QString::fromStdString(provider.baseUrl()),
                                     "--provider-list-seconds", "10"} +
                         threads);
    Api api(server.port());
    std::string slow = api.signUp("lento@palomir.test")["access_token"];
    std::string quick = api.signUp("rapido@palomir.test")["access_token"];
    // The slow account is linked first. With one thread its import then holds the only place when
    // the quick one arrives.
    QCOMPARE(api.post("/functions/v1/connect", {{"username", "lento"}, {"password", "lento"}}, slow)
                 .status,
             200);
    QCOMPARE(api.post("/functions/v1/connect", {{"username", "demo"}, {"password", "demo"}}, quick)
                 .status,
             200);
    // The quick list is imported while the slow one is still arriving, unless imports take turns.
    QCOMPARE(waitForImport(api, quick)["status"], "pronto");
    // Read right after the quick list is done. Side by side, the slow one is still arriving; in
    // turn, the quick one could only start once the slow one had failed at its deadline, so it
    // already reads "erro".
    QCOMPARE(listRow(api, slow)["status"], sideBySide ? "importando" : "erro");
    QCOMPARE(rows(api, quick, "select=id&limit=1").size(), 1u);
    // And the slow one ends at its deadline, with the reason.
    auto failed = waitForImport(api, slow);
    QCOMPARE(failed["status"], "erro");
    QCOMPARE(failed["error"],
             "O provedor levou mais de 10 s para enviar a lista, o limite deste servidor.");
}

void TestServerImport::seriesEpisodesAreBounded() {
    FixturePanel panel;
    smallList(panel, "[]");
    panel.set("get_series", R"([{"name":"Longa","series_id":9}])");
    // Three episodes over two seasons against a limit of 2. The limit counts over the whole
    // series: 91 and 92 use it up and 93 is left out, whereas a limit for each season would have
    // let all three in.
    panel.set("get_series_info:9", R"({"episodes":{"1":[{"id":"91"},{"id":"92"}],
                                                  "2":[{"id":"93"}]}})");
    ServerProcess server(
        {"--provider-host", QString::fromStdString(panel.url()), "--max-series-episodes", "2"});
    Api api(server.port());
    std::string token = api.signUp("longa@palomir.test")["access_token"];
    QCOMPARE(linkList(api, token), 200);
    QCOMPARE(waitForImport(api, token)["status"], "pronto");
    // The first ones read are kept.
    QCOMPARE(api.post("/functions/v1/catalog-episodes", {{"external_id", "series:9"}}, token)
                 .body["imported"],
             2);
    // Going past the limit is not an error: the series opens with the episodes read up to there.
    QCOMPARE(rows(api, token, "content_type=eq.episodio&select=external_id&order=external_id"),
             json::parse(R"([{"external_id":"series:91:9"},{"external_id":"series:92:9"}])"));
}

void TestServerImport::downloadOfAnImportGivenUpIsRemovedAtStart() {
    // A byte every 20 ms makes the movie list last far longer than the test needs, so the kill is
    // sure to come in the middle of the download.
    ProviderProcess provider({"--api-drip", "demo:get_vod_streams:20"});
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    QTemporaryDir data;
    QStringList args = {"--provider-host", QString::fromStdString(provider.baseUrl())};
    std::string token;
    {
        ServerProcess server(args, data.path());
        Api api(server.port());
        token = api.signUp("sobras@palomir.test")["access_token"];
        QCOMPARE(
            api.post("/functions/v1/connect", {{"username", "demo"}, {"password", "demo"}}, token)
                .status,
            200);
        // The movies are being downloaded when the process dies.
        QElapsedTimer timer;
        timer.start();
        // Waits for the file itself rather than for the request, as the file is what must be left
        // behind.
        while (downloads(data.path()).isEmpty() && timer.elapsed() < 30000)
            QThread::msleep(20);
        QCOMPARE(downloads(data.path()).size(), 1);
        // Killed instead of stopped, so the server gets no chance to clean up and the file stays
        // for the next start to deal with.
        server.kill();
    }
    // It had died with its process three times: it is given up at the next start, and what it
    // downloaded goes.
    QVERIFY(onDatabase(data.path(), "UPDATE user_playlists SET import_starts = 3"));
    ServerProcess server(args, data.path());
    Api api(server.port());
    // The import is not resumed, so nothing would ever read or overwrite that file again. The
    // check for the empty folder comes after this wait because giving up happens as the server
    // starts.
    QCOMPARE(waitForImport(api, token)["status"], "erro");
    QCOMPARE(downloads(data.path()), QStringList());
}

// No window is opened, so the application object without a GUI will do and the tests run without a
// display. The moc file has to be included below because the class with Q_OBJECT is defined in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestServerImport)
#include "tst_server_import.moc"
