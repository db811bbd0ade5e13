// Linking a list by the address of its playlist, against palomir-provider's playlists: the
// shortcut of a panel's whole-list address, the import of a playlist with the quirks real ones
// have, a refresh, and the addresses the server refuses to fetch.
#include "server_fixture.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace palomir::test;

namespace {

// The account the playlists below belong to: a password that must never show.
const char* kUser = "cliente";
const char* kPassword = "Segr3do-M3U";

// Answers the first row of the caller's user_playlists. An empty list and an error reply, whose
// body is not an array, both give an empty object, so waitForImport can read keys with defaults
// and the refusal tests can compare with json::object() to show that nothing was linked.
json listRow(Api& api, const std::string& token) {
    auto r = api.get("/rest/v1/user_playlists?select=*", token);
    return r.body.is_array() && !r.body.empty() ? r.body[0] : json::object();
}

// Polls listRow every 20 ms until the status is "pronto" or "erro", or until the time is up. The
// last row read is returned in each case, so a timeout is no failure here: callers must check the
// status themselves. While no row exists the status defaults to an empty text and the wait goes
// on.
json waitForImport(Api& api, const std::string& token, int seconds = 60) {
    QElapsedTimer timer;
    timer.start();
    json row = listRow(api, token);
    while (row.value("status", "") != "pronto" && row.value("status", "") != "erro" &&
           timer.elapsed() < seconds * 1000) {
        QThread::msleep(20);
        row = listRow(api, token);
    }
    return row;
}

// The query goes into the address as it is, so callers encode their values. The HTTP status is
// dropped: a failed read shows up as an unexpected size or as a missing key.
json catalog(Api& api, const std::string& token, const std::string& query) {
    return api.get("/rest/v1/catalog?" + query, token).body;
}

// The one catalog row titled `title`; null when there is not exactly one.
json titled(Api& api, const std::string& token, const std::string& title) {
    // Titles such as "Filme, O Retorno" hold commas, spaces and accents and must be encoded. A
    // duplicate gives null just as a missing title does, so an import that stored an entry twice
    // fails the is_object() check.
    auto found = catalog(api, token, "title=eq." + encode(title) + "&select=*");
    return found.is_array() && found.size() == 1 ? found[0] : json();
}

} // namespace

// Qt Test runs the slots in the order declared here, and they share one server, one account and
// the list linked in initTestCase. Tests that would replace that list sign up accounts of their
// own; relinkKeepsIds replaces it on purpose and links it back. A new test on the shared account
// has to leave the same list linked.
class TestServerPlaylist : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void panelAddressLinksItsAccount();
    void playlistImportsEveryQuirk_data();
    void playlistImportsEveryQuirk();
    void seriesAndEpisodes();
    void addressNeverShown();
    void relinkKeepsIds();
    void playlistNamesItsGuide();
    void refusedAddresses_data();
    void refusedAddresses();
    void notAPlaylist_data();
    void notAPlaylist();

private:
    // Linking this exact text again is a refresh, while a different address counts as another
    // list, so tests that mean the same list must build the address here.
    std::string quirks() const {
        return m_provider->baseUrl() + "/lista/" + kUser + "/" + kPassword + "/quirks.m3u";
    }

    // Members are destroyed in reverse order: the server goes before the provider it fetches from.
    std::unique_ptr<ProviderProcess> m_provider;
    // Fetches loopback addresses, as the demo needs; the panel is configured too.
    std::unique_ptr<ServerProcess> m_server;
    std::unique_ptr<Api> m_api;
    std::string m_token;
    // The list's row as its latest import left it. relinkKeepsIds sets it again, since going
    // through another list and back may change the row.
    json m_row;
};

void TestServerPlaylist::initTestCase() {
    m_provider = std::make_unique<ProviderProcess>(QStringList{
        "--accounts", QString("demo:demo,%1:%2").arg(kUser, kPassword), "--series", "3"});
    QVERIFY2(m_provider->running(), qPrintable(m_provider->startError()));
    // Knowing the provider's origin as a panel is what lets this server take a get.php address as
    // an account; playlistNamesItsGuide starts one without it and gets a plain playlist from the
    // same kind of address.
    m_server = std::make_unique<ServerProcess>(
        QStringList{"--provider-host", QString::fromStdString(m_provider->baseUrl()),
                    "--allow-private-addresses"});
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    m_api = std::make_unique<Api>(m_server->port());
    m_token = m_api->signUp("lista@palomir.test")["access_token"];
    auto reply = m_api->post("/functions/v1/connect", {{"url", quirks()}}, m_token);
    QVERIFY2(reply.status == 200,
             qPrintable(QString::fromStdString(reply.body.dump()) + m_server->errorOutput()));
    // A playlist tells neither expiry nor screens, yet both keys are answered, as null. Comparing
    // the whole object also fails on a key added to the reply, where the address might slip in.
    QCOMPARE(reply.body,
             json({{"exp_date", nullptr}, {"max_connections", nullptr}, {"has_adult", false}}));
    m_row = waitForImport(*m_api, m_token);
    QCOMPARE(m_row.value("status", ""), "pronto");
}

void TestServerPlaylist::panelAddressLinksItsAccount() {
    // Its own account: the playlist's owner keeps the playlist.
    Api api(m_server->port());
    auto token = api.signUp("painel@palomir.test")["access_token"].get<std::string>();
    auto reply = api.post(
        "/functions/v1/connect",
        {{"url", m_provider->baseUrl() + "/get.php?username=demo&password=demo&type=m3u_plus"}},
        token);
    QCOMPARE(reply.status, 200);
    // The panel's answer: its account's expiry and screens, which a playlist does not tell.
    QVERIFY(reply.body["exp_date"].is_string());
    QVERIFY(reply.body["max_connections"].is_number());
    auto row = waitForImport(api, token, 120);
    QCOMPARE(row.value("status", ""), "pronto");
    QCOMPARE(row["source"], "painel");
    QCOMPARE(row["username"], "demo");
    // Titles whose addresses the program builds from the account.
    QCOMPARE(catalog(api, token, "stream_url=not.is.null&select=id").size(), 0u);
    QVERIFY(catalog(api, token, "content_type=eq.canal&select=id&limit=1").size() == 1);
}

// Each row is one entry of the quirks list and the catalog row it must become. In an address,
// "/U/P/" stands for the account's user and password, which the test puts in.
void TestServerPlaylist::playlistImportsEveryQuirk_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("category"); // empty: none
    QTest::addColumn<QString>("address");  // after the provider's origin
    QTest::newRow("quoted attributes, guide id, number") << "Canal Globo 1 HD"
                                                         << "canal"
                                                         << "Abertos"
                                                         << "/live/U/P/5000.ts";
    QTest::newRow("attributes without quotes") << "Canal Notícias 1 HD"
                                               << "canal"
                                               << "Notícias"
                                               << "/live/U/P/5001.ts";
    // The title is looked up in UTF-8, so it is found only if the server converted this one line
    // while leaving the UTF-8 lines around it as they were.
    QTest::newRow("a Latin-1 line") << "Canal Notícias"
                                    << "canal"
                                    << "Notícias"
                                    << "/live/U/P/5001.m3u8";
    QTest::newRow("relative address") << "Canal Esporte 1 HD"
                                      << "canal"
                                      << "Esportes"
                                      << "/live/U/P/5002.ts";
    QTest::newRow("address from the root") << "Canal Cinema 1 HD"
                                           << "canal"
                                           << "Filmes e Séries"
                                           << "/live/U/P/5003.ts";
    QTest::newRow("headers after the address")
        << "Canal Kids 1 HD"
        << "canal"
        << "Infantis"
        << "/live/U/P/5004.ts|User-Agent=PalomirTeste&Referer=http://exemplo";
    // The options stood on lines of their own in the list, but they are stored in the same form as
    // the entry above: after a bar, joined by "&".
    QTest::newRow("player options before the address")
        << "Canal Música 1 HD"
        << "canal"
        << "Música"
        << "/live/U/P/5005.ts|User-Agent=PalomirVLC/1.0&Referer=http://exemplo/vlc";
    QTest::newRow("no attributes") << "Canal Rural 1 HD"
                                   << "canal"
                                   << ""
                                   << "/live/U/P/5010.ts";
    QTest::newRow("group from #EXTGRP") << "Canal Viagem 1 HD"
                                        << "canal"
                                        << "Variedades"
                                        << "/live/U/P/5009.ts";
    // The title keeps its own comma; cutting the line at its last comma would leave just "O
    // Retorno". The duration is checked in seriesAndEpisodes.
    QTest::newRow("comma in the title, a duration") << "Filme, O Retorno"
                                                    << "filme"
                                                    << "Ação"
                                                    << "/movie/U/P/1001.mp4";
    QTest::newRow("movie without a group") << "Filme Sem Grupo (2001)"
                                           << "filme"
                                           << ""
                                           << "/movie/U/P/1002.mp4";
    QTest::newRow("last line without a line end") << "Canal Comédia 1 HD"
                                                  << "canal"
                                                  << "Abertos"
                                                  << "/live/U/P/5011.ts";
}

void TestServerPlaylist::playlistImportsEveryQuirk() {
    QFETCH(QString, title);
    QFETCH(QString, type);
    QFETCH(QString, category);
    QFETCH(QString, address);
    auto row = titled(*m_api, m_token, title.toStdString());
    QVERIFY2(row.is_object(), qPrintable(title));
    QCOMPARE(row["content_type"], type.toStdString());
    // An entry without a group must be stored as null, not as an empty text; the empty column of
    // the data row stands for that null.
    QCOMPARE(row["category"], category.isEmpty() ? json() : json(category.toStdString()));
    auto expected = address;
    expected.replace("/U/P/", QString("/%1/%2/").arg(kUser, kPassword));
    QCOMPARE(row["stream_url"], m_provider->baseUrl() + expected.toStdString());
}

// The count adds up as 10 + 3 + 3 + 1 = 17: the channel listed twice counts once, and the series
// row has no entry of its own in the list but is made from its three episodes. Episodes find their
// series through the shared series_key.
void TestServerPlaylist::seriesAndEpisodes() {
    // 10 channels (one listed twice), 3 movies, 3 episodes and the series they make.
    QCOMPARE(m_row["imported_titles"], 17);
    QCOMPARE(catalog(*m_api, m_token, "content_type=eq.canal&select=id").size(), 10u);
    auto globo = titled(*m_api, m_token, "Canal Globo 1 HD");
    QCOMPARE(globo["channel_num"], 1);
    QCOMPARE(globo["epg_channel_id"], "globo1.br");
    QCOMPARE(titled(*m_api, m_token, "Filme, O Retorno")["duration_min"], 120);

    auto series = catalog(*m_api, m_token, "content_type=eq.serie&select=*");
    QCOMPARE(series.size(), 1u);
    QCOMPARE(series[0]["title"], "Série X");
    QCOMPARE(series[0]["category"], "Séries Drama");
    auto episodes = catalog(*m_api, m_token,
                            "content_type=eq.episodio&series_key=eq." +
                                series[0]["series_key"].get<std::string>() +
                                "&select=title,season_number,episode_number&order=episode_number");
    QCOMPARE(episodes.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(episodes[i]["season_number"], 1);
        QCOMPARE(episodes[i]["episode_number"], i + 1);
    }
    // The detail page asks for the episodes: the playlist already listed them all.
    auto reply = m_api->post("/functions/v1/catalog-episodes",
                             {{"external_id", series[0]["external_id"]}}, m_token);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.body["imported"], 3);
    // The groups are Abertos, Notícias, Esportes, Filmes e Séries, Infantis, Música and
    // Variedades; "Canal Rural 1 HD", which has none, makes the eighth row.
    QCOMPARE(m_api->post("/rest/v1/rpc/catalog_categories", {{"_content_type", "canal"}}, m_token)
                 .body.size(),
             8u); // seven groups and "Outros"
}

void TestServerPlaylist::addressNeverShown() {
    // The row tells where the list is, never the address, which holds the password.
    QCOMPARE(m_row["source"], "m3u");
    QCOMPARE(m_row["host"], m_provider->baseUrl());
    QVERIFY(!m_row.contains("playlist_url"));
    QVERIFY(m_row["username"].is_null());
    QVERIFY(m_row["password"].is_null());
    auto stored = sqlValue(m_server->dataDir(),
                           "SELECT playlist_url FROM user_playlists WHERE source = 'm3u'");
    QVERIFY(stored && stored->starts_with("enc:v1:"));
    QVERIFY(stored->find(kPassword) == std::string::npos);
    // Nor do failures, nor the log.
    auto reply = m_api->post("/functions/v1/connect",
                             {{"url", m_provider->baseUrl() + "/lista/" + kUser + "/errada-" +
                                          kPassword + "/quirks.m3u"}},
                             m_token);
    // The wrong password contains the right one, so a reply or log line quoting the requested
    // address would be caught by the same search. The failed link must also leave the old list in
    // place: relinkKeepsIds starts by counting its 17 titles.
    QCOMPARE(reply.status, 502);
    QVERIFY(reply.body.dump().find(kPassword) == std::string::npos);
    QVERIFY(!m_server->errorOutput().contains(kPassword));
}

void TestServerPlaylist::relinkKeepsIds() {
    // JSON arrays compare position by position, so the fixed order is needed to compare the two
    // reads.
    const std::string query = "select=id,external_id&order=external_id";
    auto before = catalog(*m_api, m_token, query);
    QCOMPARE(before.size(), 17u);
    auto reply = m_api->post("/functions/v1/connect", {{"url", quirks()}}, m_token);
    QCOMPARE(reply.status, 200);
    QCOMPARE(waitForImport(*m_api, m_token).value("status", ""), "pronto");
    QCOMPARE(catalog(*m_api, m_token, query), before);
    // The same list gzipped is another address: another list, its titles new.
    reply = m_api->post("/functions/v1/connect", {{"url", quirks() + ".gz"}}, m_token);
    QCOMPARE(reply.status, 200);
    auto row = waitForImport(*m_api, m_token);
    QCOMPARE(row.value("status", ""), "pronto");
    QCOMPARE(row["imported_titles"], 17);
    QVERIFY(row["id"] != m_row["id"]);
    // Back to the first, for the other tests.
    QCOMPARE(m_api->post("/functions/v1/connect", {{"url", quirks()}}, m_token).status, 200);
    m_row = waitForImport(*m_api, m_token);
    QCOMPARE(m_row.value("status", ""), "pronto");
}

// The guide's state on the playlist's row once its import ended; empty when it never did.
QString guideStatus(const ServerProcess& server) {
    std::string status;
    // Waits at most 600 times 100 ms, about a minute. The row is read from the store, and the
    // filter on the source keeps out the panel account that panelAddressLinksItsAccount linked on
    // the same server.
    for (int i = 0; i < 600 && (status.empty() || status == "importando"); ++i) {
        QTest::qWait(100);
        status = sqlValue(server.dataDir(), "SELECT COALESCE(guide_status, '') FROM user_playlists "
                                            "WHERE source = 'm3u'")
                     .value_or("");
    }
    return QString::fromStdString(status);
}

void TestServerPlaylist::playlistNamesItsGuide() {
    // The quirks list names no guide.
    QCOMPARE(guideStatus(*m_server), "erro");
    QCOMPARE(sqlValue(m_server->dataDir(),
                      "SELECT guide_error FROM user_playlists WHERE source = 'm3u'"),
             std::optional<std::string>("A lista não indica um guia de programação."));

    // A panel's whole list on a server that does not know the panel: a playlist, whose header
    // names the panel's guide.
    ServerProcess server({"--allow-private-addresses"});
    Api api(server.port());
    const std::string token = api.signUp("guia@palomir.test")["access_token"];
    auto reply = api.post("/functions/v1/connect",
                          {{"url", m_provider->baseUrl() + "/get.php?username=" + kUser +
                                       "&password=" + kPassword + "&type=m3u_plus"}},
                          token);
    QCOMPARE(reply.status, 200);
    auto row = waitForImport(api, token, 120);
    QCOMPARE(row.value("status", ""), "pronto");
    QCOMPARE(row["source"], "m3u");
    QCOMPARE(guideStatus(server), "pronto");
    auto stored = sqlValue(server.dataDir(), "SELECT playlist_guide_url FROM user_playlists");
    QVERIFY(stored && stored->starts_with("enc:v1:"));
    // Every channel has its programmes, matched by the playlist's tvg-id.
    QCOMPARE(sqlValue(server.dataDir(),
                      "SELECT COUNT(*) FROM catalog c JOIN user_playlists p ON p.id = "
                      "c.playlist_id WHERE c.content_type = 'canal' AND NOT EXISTS (SELECT 1 FROM "
                      "guide_programmes g WHERE g.playlist_id = p.id AND g.generation = "
                      "p.guide_generation AND lower(g.channel_id) = lower(c.epg_channel_id))"),
             std::optional<std::string>("0"));
    QVERIFY(!server.errorOutput().contains(kPassword));
    QCOMPARE(server.stop(), 0);
}

// "%1" becomes the provider's port, so the first address leads to a server that is really
// listening: its refusal comes from the rule on addresses and not from a failed connection.
void TestServerPlaylist::refusedAddresses_data() {
    QTest::addColumn<QString>("address");
    QTest::newRow("loopback") << "http://127.0.0.1:%1/lista/cliente/x/quirks.m3u";
    QTest::newRow("loopback by name") << "http://localhost:%1/lista.m3u";
    QTest::newRow("private") << "http://10.1.2.3/lista.m3u";
    QTest::newRow("link-local") << "http://169.254.169.254/latest/meta-data";
    QTest::newRow("IPv6 loopback") << "http://[::1]:%1/lista.m3u";
    QTest::newRow("file") << "file:///etc/passwd";
    QTest::newRow("ftp") << "ftp://exemplo.com/lista.m3u";
    QTest::newRow("not an address") << "lista de canais";
}

// The server and its account are static: the first data row starts them and the following rows
// reuse them. Status 400 tells a refused address from a failed fetch, which answers 502, and no
// row may be left behind.
void TestServerPlaylist::refusedAddresses() {
    QFETCH(QString, address);
    // A server as operators run it: no fetching into its own network.
    static ServerProcess server;
    QVERIFY2(server.running(), qPrintable(server.startError()));
    Api api(server.port());
    static std::string token = api.signUp("recusa@palomir.test")["access_token"];
    // QString::arg warns when the text has no place marker, so it is called just for the addresses
    // that have one.
    const auto url = address.contains("%1") ? address.arg(m_provider->port()) : address;
    auto reply = api.post("/functions/v1/connect", {{"url", url.toStdString()}}, token);
    QCOMPARE(reply.status, 400);
    QVERIFY(reply.body["error"].is_string());
    QVERIFY(reply.body.dump().find("lista.m3u") == std::string::npos);
    QCOMPARE(listRow(api, token), json::object());
}

// 422 means that something was fetched but is no playlist; 502 means that the provider did not
// deliver the file.
void TestServerPlaylist::notAPlaylist_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::newRow("the player API's JSON") << "/player_api.php?username=demo&password=demo" << 422;
    QTest::newRow("a missing file") << "/lista/cliente/" + QString(kPassword) + "/outra.m3u" << 502;
}

void TestServerPlaylist::notAPlaylist() {
    QFETCH(QString, path);
    QFETCH(int, status);
    Api api(m_server->port());
    static std::string token = api.signUp("outra@palomir.test")["access_token"];
    auto reply = api.post("/functions/v1/connect",
                          {{"url", m_provider->baseUrl() + path.toStdString()}}, token);
    QCOMPARE(reply.status, status);
    QVERIFY(reply.body["error"].is_string());
    QCOMPARE(listRow(api, token), json::object());
}

// Runs the tests on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestServerPlaylist)
#include "tst_server_playlist.moc"
