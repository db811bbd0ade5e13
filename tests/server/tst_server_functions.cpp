// Server functions of palomir-server: requests, the title search and the ones still to come.
#include "server_fixture.h"

#include <QFile>
#include <QtTest>

#include <thread>

using namespace palomir::test;

namespace {

// Titles file given to the shared server, and the source of the answers expected in
// titleSearchFromFile_data. The ids are mixed on purpose, two numbers and one string, because a
// search must return each in the type it has here. The series carries seasons, which a search
// leaves out and a lookup by series_id returns.
const char* kTitles = R"([
 {"id": 603, "tipo": "filme", "titulo": "Matriz", "ano": "1999", "descricao": "Um hacker.", "capa": "c1.jpg", "rating": 8.2},
 {"id": 604, "tipo": "filme", "titulo": "Matriz Recarregada", "ano": "2003", "descricao": "", "capa": "", "rating": 7},
 {"id": "77", "tipo": "serie", "titulo": "Érica Investiga", "ano": "2020", "descricao": "Série.", "capa": "c2.jpg", "rating": 7.5,
  "seasons": [{"season_number": 1, "episode_count": 8}, {"season_number": 2, "episode_count": 10}]}
])";

// Stands in for the public title database, which cannot be reached from here.
class FakeTitleApi {
public:
    // Routes are registered and the port is bound before the thread starts, so port() is valid as
    // soon as the constructor returns.
    FakeTitleApi() {
        m_server.Get("/3/search/movie", [this](const httplib::Request& req,
                                               httplib::Response& res) {
            // Runs on the fake server's thread. A test reads these two strings after its own
            // search has been answered, and they then hold what that search sent.
            m_authorization = req.get_header_value("Authorization");
            m_query = req.get_param_value("query");
            // The second result has no release_date, a null overview and poster, and a rating that
            // is text. The server must turn these into empty strings and a null rating instead of
            // failing.
            res.set_content(
                R"({"results":[{"id":11,"title":"Guerra nas Estrelas","release_date":"1977-05-25","overview":"Uma galáxia.","poster_path":"/p.jpg","vote_average":8.2},
                                             {"id":12,"title":"Sem Data","overview":null,"poster_path":null,"vote_average":"x"}]})",
                "application/json");
        });
        // Season 0 is listed although the totals count 2 seasons; titleSearchFromApi expects both
        // listed entries to come through.
        m_server.Get("/3/tv/77", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(
                R"({"number_of_seasons":2,"number_of_episodes":18,"seasons":[{"season_number":0,"episode_count":3},{"season_number":1,"episode_count":8}]})",
                "application/json");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~FakeTitleApi() {
        // The thread sits in listen_after_bind until the server is stopped, so joining first would
        // wait forever. Leaving the thread unjoined would end the process when its std::thread is
        // destroyed.
        m_server.stop();
        m_thread.join();
    }
    int port() const { return m_port; }
    std::string authorization() const { return m_authorization; }
    std::string query() const { return m_query; }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::string m_authorization, m_query;
};

} // namespace

// Checks the server functions over HTTP against one server process and one account, both made in
// initTestCase. Qt Test runs the slots in the order declared, and that order matters:
// pedidoStatuses expects exactly three stored requests for the shared account, so it must come
// before the slots that store more. Later tests compare counts before and after instead of
// absolute ones. Tests that need other server options, or none, start a server of their own.
class TestServerFunctions : public QObject {
    Q_OBJECT

private slots:
    // Qt Test recognises this name and runs it last, wherever it is declared.
    void cleanupTestCase();
    void initTestCase();
    void pedidoStatuses();
    void pedidoRefusesMalformedRequests_data();
    void pedidoRefusesMalformedRequests();
    void pedidoTextsAreBounded_data();
    void pedidoTextsAreBounded();
    void pedidosPerAccountPerDay();
    void textsWithNulAreRefused_data();
    void textsWithNulAreRefused();
    void requestsListEscapesControlCharacters();
    void titleSearchFromFile_data();
    void titleSearchFromFile();
    void titleSearchFromApi();
    void titleSearchUnconfigured();
    void functionsNeedASession();
    void unknownFunctionsAndMissingLists();

private:
    // Declared before the server so that it is destroyed after it: the titles file lives in this
    // directory.
    QTemporaryDir m_dir;
    std::unique_ptr<ServerProcess> m_server;
    std::unique_ptr<Api> m_api;
    std::string m_token;
};

// A failed check here makes Qt Test skip the tests and go straight to cleanupTestCase.
void TestServerFunctions::initTestCase() {
    QFile titles(m_dir.filePath("titles.json"));
    QVERIFY(titles.open(QIODevice::WriteOnly));
    titles.write(kTitles);
    // Closing flushes the titles to disk before the server process is started on them.
    titles.close();
    m_server = std::make_unique<ServerProcess>(QStringList{"--title-db", titles.fileName()});
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    m_api = std::make_unique<Api>(m_server->port());
    m_token = m_api->signUp("pedidos@palomir.test")["access_token"];
}

// Walks through what makes a request a repeat. Another action, other series details or another
// account makes it new; the same title id written as a number does not.
void TestServerFunctions::pedidoStatuses() {
    json request = {{"tmdb_id", "603"},     {"tipo", "filme"},      {"titulo", "Matriz"},
                    {"ano", "1999"},        {"capa", "c1.jpg"},     {"descricao", "Um hacker."},
                    {"acao", "adicionar"},  {"detalhes_serie", ""}, {"observacao", ""},
                    {"profile_name", "Ana"}};
    auto send = [&](const json& body, const std::string& token) {
        return m_api->post("/functions/v1/pedido", body, token);
    };
    auto first = send(request, m_token);
    QCOMPARE(first.status, 200);
    QCOMPARE(first.body["status"], "enviado");
    QVERIFY(first.body["message"].is_string());
    QCOMPARE(send(request, m_token).body["status"], "duplicado");

    json report = request;
    report["acao"] = "error";
    QCOMPARE(send(report, m_token).body["status"], "enviado");
    json season = request;
    season["detalhes_serie"] = "Temporada 2";
    QCOMPARE(send(season, m_token).body["status"], "enviado");
    // The number 603 must match the stored text "603"; otherwise one title could be requested
    // twice.
    json numericId = request;
    numericId["tmdb_id"] = 603;
    QCOMPARE(send(numericId, m_token).body["status"], "duplicado");
    std::string other = m_api->signUp("outra@palomir.test")["access_token"];
    QCOMPARE(send(request, other).body["status"], "enviado");

    auto mine = m_api->get("/rest/v1/content_requests?select=titulo,acao,detalhes_serie,status,"
                           "profile_name&order=created_at.desc.nullslast&limit=100",
                           m_token);
    QCOMPARE(mine.status, 200);
    // Three rows are the first request, the error report and the season request. The two
    // duplicates stored nothing, and the other account's request is not listed here.
    QCOMPARE(mine.body.size(), 3u);
    for (const auto& row : mine.body) {
        QCOMPARE(row["status"], "pendente");
        QCOMPARE(row["profile_name"], "Ana");
    }
    // Newest first, so the season request, stored last for this account, leads.
    QCOMPARE(mine.body[0]["detalhes_serie"], "Temporada 2");

    // Two identical requests at the same moment still record one.
    json twin = request;
    // An id not used before, so that neither answer can be a duplicate of an earlier request.
    twin["tmdb_id"] = "999";
    std::string results[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            // Each thread has its own client and writes its own element of results, so the two
            // share nothing they change. The index is captured by value because the loop goes on
            // changing it.
            Api api(m_server->port());
            results[i] = api.post("/functions/v1/pedido", twin, m_token).body.value("status", "");
        });
    for (auto& t : threads)
        t.join();
    // Either thread may win, so the answers are compared as a set. Two "enviado" would collapse to
    // one element and fail. The outer parentheses keep the macro from splitting its argument at
    // the comma inside the braces.
    QCOMPARE(
        QSet<QString>({QString::fromStdString(results[0]), QString::fromStdString(results[1])}),
        (QSet<QString>{"enviado", "duplicado"}));
}

void TestServerFunctions::pedidoRefusesMalformedRequests_data() {
    QTest::addColumn<QString>("body");
    QTest::newRow("no title id") << R"({"acao":"adicionar"})";
    QTest::newRow("unknown action") << R"({"tmdb_id":"1","acao":"apagar"})";
    QTest::newRow("not an object") << R"([1,2])";
    QTest::newRow("not JSON") << R"({"tmdb_id":)";
}

void TestServerFunctions::pedidoRefusesMalformedRequests() {
    QFETCH(QString, body);
    // Sends the text as it stands; the broken row could not be built as a json value for post().
    auto r = m_api->request("POST", "/functions/v1/pedido", body.toStdString(), m_token);
    QCOMPARE(r.status, 400);
    QVERIFY(r.body.is_object());
    QVERIFY(r.body.contains("status") || r.body.contains("error"));
}

namespace {

// How many requests an account has stored.
size_t storedRequests(Api& api, const std::string& token) {
    auto r = api.get("/rest/v1/content_requests?select=id", token);
    // A failed read counts as 0 instead of stopping the test.
    return r.status == 200 ? r.body.size() : 0;
}

} // namespace

void TestServerFunctions::pedidoTextsAreBounded_data() {
    // The bounds REST puts on the same columns of content_requests.
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<bool>("stored");
    // The 8000 and 8001 rows sit on either side of the limit, as do 500 and 501 for the profile
    // name. The remaining rows check the refusing side.
    QTest::newRow("description of 8000 bytes") << "descricao" << 8000 << true;
    QTest::newRow("description of 8001 bytes") << "descricao" << 8001 << false;
    QTest::newRow("description of 900000 bytes") << "descricao" << 900000 << false;
    QTest::newRow("profile name of 500 bytes") << "profile_name" << 500 << true;
    QTest::newRow("profile name of 501 bytes") << "profile_name" << 501 << false;
    QTest::newRow("title of 501 bytes") << "titulo" << 501 << false;
    QTest::newRow("series details of 8001 bytes") << "detalhes_serie" << 8001 << false;
    QTest::newRow("note of 8001 bytes") << "observacao" << 8001 << false;
    QTest::newRow("cover of 2049 bytes") << "capa" << 2049 << false;
    QTest::newRow("title id of 501 bytes") << "tmdb_id" << 501 << false;
}

void TestServerFunctions::pedidoTextsAreBounded() {
    QFETCH(QString, field);
    QFETCH(int, bytes);
    QFETCH(bool, stored);
    const std::string& token = m_token;
    const size_t before = storedRequests(*m_api, token);
    // The row's name goes into the title id, so an accepted row is a new request and answers
    // "enviado", not "duplicado".
    json request = {{"tmdb_id", "limite-" + std::string(QTest::currentDataTag())},
                    {"tipo", "filme"},
                    {"titulo", "Limite"},
                    {"acao", "adicionar"},
                    {"profile_name", "Ana"}};
    // One 'x' is one byte in UTF-8, so the length is the byte count. This replaces the field's
    // default or adds the field, and for tmdb_id it overwrites the id built above.
    request[field.toStdString()] = std::string(static_cast<size_t>(bytes), 'x');
    auto r = m_api->post("/functions/v1/pedido", request, token);
    QCOMPARE(r.status, stored ? 200 : 400);
    QCOMPARE(r.body["status"], stored ? "enviado" : "erro");
    QVERIFY(r.body["message"].is_string());
    // A refusal must store nothing, not even a shortened text.
    QCOMPARE(storedRequests(*m_api, token), before + (stored ? 1 : 0));
}

// Uses its own server with a limit of 3, so the limit does not touch the requests of the other
// tests.
void TestServerFunctions::pedidosPerAccountPerDay() {
    ServerProcess server({"--requests-per-day", "3"});
    Api api(server.port());
    auto session = api.signUp("diario@palomir.test");
    std::string token = session["access_token"];
    auto ask = [&](const std::string& id, const std::string& token) {
        return api.post("/functions/v1/pedido", {{"tmdb_id", id}, {"acao", "adicionar"}}, token);
    };
    for (auto id : {"1", "2", "3"})
        QCOMPARE(ask(id, token).body["status"], "enviado");
    // A repeated request records nothing, so it does not count; a fourth new one is refused.
    QCOMPARE(ask("1", token).body["status"], "duplicado");
    // Ids 1, 2 and 3 fill the limit, so 4 is refused and not recorded. That is why the same id can
    // still answer "enviado" further down.
    auto over = ask("4", token);
    QCOMPARE(over.status, 429);
    QCOMPARE(over.body["status"], "erro");
    QVERIFY(over.body["message"].is_string());
    QCOMPARE(storedRequests(api, token), 3u);
    // Another account has its own count.
    std::string other = api.signUp("vizinho@palomir.test")["access_token"];
    QCOMPARE(ask("4", other).body["status"], "enviado");
    // A day later the oldest have left the window.
    QVERIFY(runSql(server.dataDir(),
                   "UPDATE content_requests SET created_at = '2000-01-01T00:00:00.000000+00:00' "
                   "WHERE user_id = '" +
                       session["user"]["id"].get<std::string>() + "' AND tmdb_id = '1'"));
    // With id 1 moved to the year 2000, only 2 and 3 are left in the window. Id 4 takes the third
    // place and 5 is over the limit again.
    QCOMPARE(ask("4", token).body["status"], "enviado");
    QCOMPARE(ask("5", token).status, 429);
}

void TestServerFunctions::textsWithNulAreRefused_data() {
    QTest::addColumn<QString>("function");
    QTest::addColumn<QString>("body");
    QTest::newRow("request title")
        << "pedido"
        << R"({"tmdb_id":"nulo","acao":"adicionar","titulo":"Ana\u0000<b>"})";
    QTest::newRow("request profile")
        << "pedido"
        << R"({"tmdb_id":"nulo","acao":"adicionar","profile_name":"\u0000"})";
    QTest::newRow("request title id") << "pedido"
                                      << R"({"tmdb_id":"7\u0000","acao":"adicionar"})";
    // The NUL is in a key that the other requests here do not use, two levels down, so checking
    // just the known text fields would miss it.
    QTest::newRow("request in a nested value")
        << "pedido"
        << R"({"tmdb_id":"nulo","acao":"adicionar","extra":{"a":["\u0000"]}})";
    QTest::newRow("search") << "tmdb-search"
                            << R"({"query":"Matriz\u0000","type":"movie"})";
    QTest::newRow("episodes") << "catalog-episodes"
                              << R"({"external_id":"series:1\u0000"})";
    QTest::newRow("link") << "connect"
                          << R"({"username":"demo\u0000","password":"demo"})";
}

void TestServerFunctions::textsWithNulAreRefused() {
    QFETCH(QString, function);
    QFETCH(QString, body);
    const size_t before = storedRequests(*m_api, m_token);
    auto r = m_api->request("POST", "/functions/v1/" + function.toStdString(), body.toStdString(),
                            m_token);
    QCOMPARE(r.status, 400);
    QVERIFY(r.body["error"].is_string());
    // The rows for the other functions go through the same check, where the count simply stays as
    // it was.
    QCOMPARE(storedRequests(*m_api, m_token), before);
}

void TestServerFunctions::requestsListEscapesControlCharacters() {
    // What an account writes must not reach the administrator's terminal as control sequences:
    // a title that retitles the window and clears the screen, a profile name with line breaks and
    // tabs that would fake lines and columns, and a C1 control (CSI) in the details.
    std::string token = m_api->signUp("terminal@palomir.test")["access_token"];
    auto r = m_api->post("/functions/v1/pedido",
                         {{"tmdb_id", "esc"},
                          {"acao", "adicionar"},
                          {"titulo", "Filme\x1b]0;tomado\x07\x1b[2J\x7f"},
                          {"profile_name", "Ana\r\nfalso\tcampo"},
                          {"detalhes_serie", "T1 \u009b31m\u202e"}},
                         token);
    QCOMPARE(r.body["status"], "enviado");
    QString out;
    QCOMPARE(m_server->admin({"requests", "list"}, &out), 0);
    const QByteArray bytes = out.toUtf8();
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // Tab and newline are allowed because the list itself uses them between columns and lines.
        QVERIFY2(b >= 0x20 || b == '\t' || b == '\n', qPrintable(QString::number(b)));
        QVERIFY(b != 0x7f);
    }
    // In UTF-8 these two become bytes of 0x80 and above, which the byte loop lets through, so they
    // are looked for in the decoded text.
    QVERIFY(!out.contains(QChar(0x9b)) && !out.contains(QChar(0x202e)));
    QStringList line;
    for (const QString& l : out.split('\n'))
        if (l.contains("terminal@palomir.test"))
            line = l.split('\t');
    // Nine columns show that the tab in the profile name added none. If the account's line was not
    // found the size is 0, and the test stops here before at() is reached.
    QCOMPARE(line.size(), 9);
    QCOMPARE(line.at(3), QString(R"(Ana\r\nfalso\tcampo)"));
    QCOMPARE(line.at(6), QString(R"(Filme\x1b]0;tomado\x07\x1b[2J\x7f)"));
    QCOMPARE(line.at(7), QString(R"(T1 \u009b31m\u202e)"));
}

void TestServerFunctions::titleSearchFromFile_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("expected");
    QTest::newRow("movies, any case") << R"({"query":"MATRIZ","type":"movie"})"
                                      << R"({"results":[
        {"id":603,"tipo":"filme","titulo":"Matriz","ano":"1999","descricao":"Um hacker.","capa":"c1.jpg","rating":8.2},
        {"id":604,"tipo":"filme","titulo":"Matriz Recarregada","ano":"2003","descricao":"","capa":"","rating":7}]})";
    // Lower-case "érica" must find "Érica", so ignoring case has to work beyond ASCII letters.
    QTest::newRow("series with accents") << R"({"query":"érica","type":"tv"})"
                                         << R"({"results":[
        {"id":"77","tipo":"serie","titulo":"Érica Investiga","ano":"2020","descricao":"Série.","capa":"c2.jpg","rating":7.5}]})";
    QTest::newRow("type keeps kinds apart") << R"({"query":"Érica","type":"movie"})"
                                            << R"({"results":[]})";
    // The totals are not in the titles file but worked out from its seasons: two entries, and 8 +
    // 10 = 18 episodes.
    QTest::newRow("series details") << R"({"series_id":"77"})"
                                    << R"({"number_of_seasons":2,"number_of_episodes":18,
        "seasons":[{"season_number":1,"episode_count":8},{"season_number":2,"episode_count":10}]})";
    // An unknown id is answered with zeros and status 200, not an error, and the id may be a
    // number.
    QTest::newRow("unknown series")
        << R"({"series_id":5})"
        << R"({"number_of_seasons":0,"number_of_episodes":0,"seasons":[]})";
}

void TestServerFunctions::titleSearchFromFile() {
    QFETCH(QString, body);
    QFETCH(QString, expected);
    auto r = m_api->request("POST", "/functions/v1/tmdb-search", body.toStdString(), m_token);
    QCOMPARE(r.status, 200);
    // Compared as parsed JSON, so key order and spacing do not matter, but the order of the
    // results does.
    QCOMPARE(r.body, json::parse(expected.toStdString()));
}

void TestServerFunctions::titleSearchFromApi() {
    // Declared before the server so that it is destroyed after it and stays reachable while the
    // server runs.
    FakeTitleApi fake;
    QTemporaryDir dir;
    QFile key(dir.filePath("key"));
    QVERIFY(key.open(QIODevice::WriteOnly));
    // The file ends in a newline, which must not reach the Authorization header checked below.
    key.write("chave-secreta\n");
    key.close();
    ServerProcess server({"--tmdb-url", QString("http://127.0.0.1:%1/3").arg(fake.port()),
                          "--tmdb-key-file", key.fileName(), "--tmdb-image-base",
                          "http://img.test/w500"});
    Api api(server.port());
    std::string token = api.signUp("api@palomir.test")["access_token"];
    // The ampersand and spaces must be escaped in the outgoing address. Unescaped, the fake would
    // read the query as ending before "&".
    auto r = api.post("/functions/v1/tmdb-search", {{"query", "guerra & paz"}, {"type", "movie"}},
                      token);
    QCOMPARE(r.status, 200);
    QCOMPARE(fake.authorization(), "Bearer chave-secreta");
    QCOMPARE(fake.query(), "guerra & paz");
    // The year is the start of release_date, 1977-05-25 giving "1977", and the cover is the image
    // base followed by poster_path. In JSON \/ is just a slash.
    QCOMPARE(r.body, json::parse(R"({"results":[
        {"id":11,"tipo":"filme","titulo":"Guerra nas Estrelas","ano":"1977","descricao":"Uma galáxia.","capa":"http:\/\/img.test\/w500\/p.jpg","rating":8.2},
        {"id":12,"tipo":"filme","titulo":"Sem Data","ano":"","descricao":"","capa":"","rating":null}]})"));
    auto series = api.post("/functions/v1/tmdb-search", {{"series_id", 77}}, token);
    QCOMPARE(series.body["number_of_seasons"], 2);
    QCOMPARE(series.body["seasons"].size(), 2u);
    // The series id becomes part of the path asked of the title database, so one with slashes and
    // dots could lead to another path. It must be refused.
    auto injected = api.post("/functions/v1/tmdb-search", {{"series_id", "77/../../x"}}, token);
    QCOMPARE(injected.status, 400);
}

void TestServerFunctions::titleSearchUnconfigured() {
    ServerProcess server;
    Api api(server.port());
    std::string token = api.signUp("sem@palomir.test")["access_token"];
    auto r = api.post("/functions/v1/tmdb-search", {{"query", "Matriz"}, {"type", "movie"}}, token);
    QCOMPARE(r.status, 200);
    // With no title source the search still succeeds and finds nothing, so a client needs no
    // special case.
    QCOMPARE(r.body, json::parse(R"({"results":[]})"));
}

void TestServerFunctions::functionsNeedASession() {
    for (auto name : {"pedido", "tmdb-search", "connect", "catalog-episodes"}) {
        // No token is passed. The empty body also lacks the fields these functions use, so a 401
        // shows that the session is checked before the body.
        auto r = m_api->post(std::string("/functions/v1/") + name, json::object());
        QCOMPARE(r.status, 401);
        QCOMPARE(r.body, json::parse(R"({"code":401,"message":"Invalid JWT"})"));
    }
}

void TestServerFunctions::unknownFunctionsAndMissingLists() {
    // This server knows no list provider and the account has no list.
    auto connect =
        m_api->post("/functions/v1/connect", {{"username", "a"}, {"password", "b"}}, m_token);
    QCOMPARE(connect.status, 503);
    QCOMPARE(connect.body["error"], "Nenhum servidor de lista configurado.");
    auto episodes =
        m_api->post("/functions/v1/catalog-episodes", {{"external_id", "series:1"}}, m_token);
    QCOMPARE(episodes.status, 404);
    QVERIFY(episodes.body["error"].is_string());
    // An external_id of the wrong type is a malformed request, 400, and is told apart from the
    // missing list, 404, just above.
    QCOMPARE(m_api->post("/functions/v1/catalog-episodes", {{"external_id", 5}}, m_token).status,
             400);
    QCOMPARE(m_api->post("/functions/v1/nada", json::object(), m_token).status, 404);
}

void TestServerFunctions::cleanupTestCase() {
    // Null when initTestCase stopped before starting the server, as when the titles file could not
    // be opened.
    if (!m_server)
        return;
    // Stopped explicitly to check the exit code: a server that ends badly fails the run and its
    // error output is shown.
    int code = m_server->stop();
    QVERIFY2(code == 0, qPrintable(m_server->errorOutput()));
}

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestServerFunctions)
#include "tst_server_functions.moc"
