// The backend client against a real palomir-server: auth, session, refresh, queries, functions.
#include "client_fixture.h"
#include "platform/backend/backend_client.h"
#include "run_task.h"

#include <QSignalSpy>
#include <QtTest>

#include <thread>

using namespace palomir;
using namespace palomir::backend;
using palomir::test::json;
using palomir::test::runTask;
using palomir::test::ServerProcess;
using palomir::test::settingsFor;

namespace {

// Keeps the order and number of the rows: one without a title gives an empty string, not a gap.
QStringList titles(const QJsonArray& rows) {
    QStringList out;
    for (const auto& r : rows)
        out << r.toObject().value("title").toString();
    return out;
}

// Answers every request with a page that is not JSON.
class GarbageServer {
public:
    GarbageServer() {
        m_server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
            // The content type claims JSON, so the client gets as far as parsing the body and has
            // to fail there.
            res.set_content("<html>oops</html>", "application/json");
        });
        // Binding happens here and only the accept loop runs in the thread, so port() is valid as
        // soon as the constructor returns.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~GarbageServer() {
        // stop() makes listen_after_bind() return, which lets join() finish. Destroying a thread
        // that is still joinable would terminate the program.
        m_server.stop();
        m_thread.join();
    }
    int port() const { return m_port; }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
};

// Answers every refresh of a session with one fixed reply, and counts the refreshes.
class RefreshAnswer {
public:
    // The handler outlives this call, so it captures its own copies of the status and body.
    RefreshAnswer(int status, std::string body) {
        m_server.Post("/auth/v1/token",
                      [this, status, body](const httplib::Request&, httplib::Response& res) {
                          ++m_refreshes;
                          res.status = status;
                          res.set_content(body, "application/json");
                      });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~RefreshAnswer() {
        m_server.stop();
        m_thread.join();
    }
    QUrl url() const { return QUrl(QString("http://127.0.0.1:%1").arg(m_port)); }
    int refreshes() const { return m_refreshes; }

private:
    httplib::Server m_server;
    std::thread m_thread;
    // Incremented on the HTTP server's threads and read from the test's thread, hence atomic.
    std::atomic<int> m_refreshes = 0;
    int m_port = 0;
};

} // namespace

class TestBackendClient : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void acceptedAddresses_data();
    void acceptedAddresses();
    void signUpSignInSignOut();
    void savedSessionIsRestored();
    void unreadableSavedSessionIsDropped();
    void refreshRotatesTokens();
    void expiredTokenIsRetriedExactlyOnce();
    void expiredTokenRefreshedThenAnswered();
    void refusedRefreshSignsOut();
    void refreshAnswers_data();
    void refreshAnswers();
    void queryForms();
    void writes();
    void proceduresAndFunctions();
    void failuresAreReadable();

private:
    std::unique_ptr<ServerProcess> m_server;
    std::shared_ptr<MemoryStore> m_store;
    std::unique_ptr<BackendClient> m_client;
};

void TestBackendClient::initTestCase() {
    // Lets QSignalSpy store the event argument of authStateChanged and hand it back by value.
    qRegisterMetaType<AuthEvent>();
    m_server = std::make_unique<ServerProcess>();
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    m_store = std::make_shared<MemoryStore>();
    m_client = std::make_unique<BackendClient>(settingsFor(*m_server), m_store);
    runTask(m_client->initialize());
    runTask(m_client->signUp("cliente@palomir.test", "segredo123"));
    // Three known rows that later tests count and filter on. The third has neither category nor
    // rating, which the null ordering in queryForms relies on.
    QVERIFY(palomir::test::loadCatalog(*m_server, "cliente@palomir.test", json::parse(R"([
        {"external_id":"movie:1","title":"Ação Total","category":"Ação","rating":8.5},
        {"external_id":"movie:2","title":"C++ & Você","category":"Ação","rating":6.0},
        {"external_id":"live:3","title":"Canal #1?","content_type":"canal"}])")));
}

void TestBackendClient::cleanupTestCase() {
    // The client goes first, while the server it talks to is still running.
    m_client.reset();
    QCOMPARE(m_server->stop(), 0);
}

// https is accepted for a named host, while plain http is accepted only for loopback: 127.x.x.x,
// localhost and ::1. The host has to be judged whole, since 127.0.0.1.example.com begins like a
// loopback address but is an ordinary name.
void TestBackendClient::acceptedAddresses_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("https") << "https://api.palomir.example" << true;
    QTest::newRow("http loopback") << "http://127.0.0.1:5000" << true;
    QTest::newRow("http other loopback") << "http://127.8.9.10" << true;
    QTest::newRow("http localhost") << "http://localhost:5000" << true;
    QTest::newRow("http ipv6 loopback") << "http://[::1]:5000" << true;
    QTest::newRow("http lan") << "http://192.168.0.10" << false;
    QTest::newRow("http name") << "http://api.palomir.example" << false;
    QTest::newRow("http name starting like loopback") << "http://127.0.0.1.example.com" << false;
    QTest::newRow("no host") << "https://" << false;
    QTest::newRow("other scheme") << "ftp://127.0.0.1" << false;
}

void TestBackendClient::acceptedAddresses() {
    QFETCH(QString, url);
    QFETCH(bool, accepted);
    QCOMPARE(BackendClient::isAcceptableBaseUrl(QUrl(url)), accepted);
    // The constructor enforces the same rule as the static check, so a client for a refused
    // address can't come into being.
    if (!accepted)
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                 BackendClient({QUrl(url), "k"}, std::make_shared<MemoryStore>()));
}

void TestBackendClient::signUpSignInSignOut() {
    BackendClient client(settingsFor(*m_server), std::make_shared<MemoryStore>());
    // Attached before initialize(), because InitialSession is announced during that call even when
    // there is no session.
    QSignalSpy events(&client, &BackendClient::authStateChanged);
    runTask(client.initialize());
    QVERIFY(!client.currentSession());
    auto session = runTask(client.signUp("novo@palomir.test", "segredo123"));
    QVERIFY(session);
    QCOMPARE(client.currentUserId(), session->userId());
    runTask(client.signOut());
    QVERIFY(!client.currentSession());
    try {
        runTask(client.signInWithPassword("novo@palomir.test", "errada123"));
        QFAIL("a wrong password signed in");
    } catch (const AuthError& e) {
        QCOMPARE(QString(e.what()), QString("Invalid login credentials"));
        QCOMPARE(e.code, QString("invalid_credentials"));
        QCOMPARE(e.status, 400);
    }
    runTask(client.signInWithPassword("novo@palomir.test", "segredo123"));
    QVERIFY(client.currentSession());
    QList<AuthEvent> seen;
    for (const auto& e : events)
        seen << e.at(0).value<AuthEvent>();
    // Four events for five calls: the sign-in with the wrong password announces nothing, so
    // SignedOut is followed directly by the successful SignedIn.
    QCOMPARE(seen, (QList<AuthEvent>{AuthEvent::InitialSession, AuthEvent::SignedIn,
                                     AuthEvent::SignedOut, AuthEvent::SignedIn}));
}

// Three clients in turn share one store, as three runs of the program would. The first leaves its
// session there, the second restores it and signs out, and the third must find nothing.
void TestBackendClient::savedSessionIsRestored() {
    auto store = std::make_shared<MemoryStore>();
    QString userId;
    {
        BackendClient first(settingsFor(*m_server), store);
        runTask(first.initialize());
        // The client is destroyed at the end of this block without signing out, so the session
        // stays in the store.
        userId = runTask(first.signInWithPassword("cliente@palomir.test", "segredo123")).userId();
    }
    BackendClient second(settingsFor(*m_server), store);
    QSignalSpy events(&second, &BackendClient::authStateChanged);
    runTask(second.initialize());
    QCOMPARE(second.currentUserId(), std::optional<QString>(userId));
    QCOMPARE(events.size(), 1);
    // A restored session is reported as InitialSession alone, with no SignedIn after it.
    QCOMPARE(events[0][0].value<AuthEvent>(), AuthEvent::InitialSession);
    // The restored session works for data too.
    auto me = runTask(second.select(Query("profiles")));
    QVERIFY(me.isEmpty());
    runTask(second.signOut());
    BackendClient third(settingsFor(*m_server), store);
    runTask(third.initialize());
    QVERIFY(!third.currentSession());
}

void TestBackendClient::unreadableSavedSessionIsDropped() {
    auto store = std::make_shared<MemoryStore>();
    // This is the key under which the client keeps its session; the text is cut off, so it can't
    // be parsed.
    runTask(store->write("backend-session", "{not json"));
    BackendClient client(settingsFor(*m_server), store);
    runTask(client.initialize());
    QVERIFY(!client.currentSession());
    // The bad entry is also removed from the store, so the next start doesn't meet it again.
    QVERIFY(!runTask(store->read("backend-session")));
}

void TestBackendClient::refreshRotatesTokens() {
    BackendClient client(settingsFor(*m_server), std::make_shared<MemoryStore>());
    runTask(client.signInWithPassword("cliente@palomir.test", "segredo123"));
    // A copy, because the refresh replaces the client's current session and the old token is
    // needed for the comparison.
    auto before = *client.currentSession();
    QSignalSpy events(&client, &BackendClient::authStateChanged);
    runTask(client.refreshSession());
    QCOMPARE(events.size(), 1);
    QCOMPARE(events[0][0].value<AuthEvent>(), AuthEvent::TokenRefreshed);
    QVERIFY(client.currentSession()->refreshToken != before.refreshToken);
    QCOMPARE(client.currentUserId(), std::optional<QString>(before.userId()));
    // The new access token has to work for data as well: the catalog loaded in initTestCase has
    // three rows.
    QVERIFY(runTask(client.select(Query("catalog").select("id"))).size() == 3);
}

// Traces one request: the select gets 401, the client refreshes, the new token is expired too, and
// the second 401 is thrown to the caller. Without a limit on retries this would loop for ever.
void TestBackendClient::expiredTokenIsRetriedExactlyOnce() {
    // Every token this server issues is already expired.
    ServerProcess server({"--access-token-ttl", "-5"});
    BackendClient client(settingsFor(server), std::make_shared<MemoryStore>());
    runTask(client.signUp("expira@palomir.test", "segredo123"));
    QSignalSpy events(&client, &BackendClient::authStateChanged);
    try {
        runTask(client.select(Query("profiles")));
        QFAIL("an expired token was accepted");
    } catch (const BackendError& e) {
        QCOMPARE(e.status, 401);
        QCOMPARE(QString(e.what()), QString("JWT expired"));
    }
    // One TokenRefreshed event means one refresh, so the second 401 did not trigger another.
    QCOMPARE(events.size(), 1);
    QCOMPARE(events[0][0].value<AuthEvent>(), AuthEvent::TokenRefreshed);
    // The refresh itself succeeded, so an expired access token alone doesn't end the session.
    QVERIFY(client.currentSession());
}

void TestBackendClient::expiredTokenRefreshedThenAnswered() {
    // A session whose access token expired while its refresh token is still good: the same data
    // folder served first with instant expiry, then normally on the same port.
    QTemporaryDir data;
    // Starts a server on the shared data folder and returns it with its port. Port 0 lets the
    // system choose; the real number is read after the last colon of the first line printed, so a
    // line ending in ":5000" gives 5000. No output within ten seconds gives 0.
    auto start = [&](QStringList extra, int port) {
        auto p = std::make_unique<QProcess>();
        p->start(ServerProcess::binary(),
                 QStringList{"--listen", QString("127.0.0.1:%1").arg(port), "--data", data.path(),
                             "--publishable-key", palomir::test::kTestKey} +
                     extra);
        p->waitForReadyRead(10000);
        return std::make_pair(std::move(p),
                              QString::fromUtf8(p->readLine()).section(':', -1).toInt());
    };
    auto [expiring, port] = start({"--access-token-ttl", "-5"}, 0);
    QVERIFY(port > 0);
    BackendClient client({QUrl(QString("http://127.0.0.1:%1").arg(port)), palomir::test::kTestKey},
                         std::make_shared<MemoryStore>());
    runTask(client.signUp("renova@palomir.test", "segredo123"));
    // The first server has to be gone before the second starts, since both use the same port and
    // data folder.
    expiring->terminate();
    expiring->waitForFinished();
    // The client's address is fixed at construction, so the second server must take over the very
    // same port.
    auto [normal, samePort] = start({}, port);
    QCOMPARE(samePort, port);
    // The stored access token is expired, so this succeeds only if the client refreshes and
    // repeats the request. The account has no profiles, so the right answer is an empty list.
    auto rows = runTask(client.select(Query("profiles")));
    QVERIFY(rows.isEmpty());
    normal->terminate();
    normal->waitForFinished();
}

void TestBackendClient::refusedRefreshSignsOut() {
    BackendClient client(settingsFor(*m_server), std::make_shared<MemoryStore>());
    runTask(client.signInWithPassword("cliente@palomir.test", "segredo123"));
    // Another device signs the account out everywhere: this session's refresh token dies.
    BackendClient other(settingsFor(*m_server), std::make_shared<MemoryStore>());
    runTask(other.signInWithPassword("cliente@palomir.test", "segredo123"));
    runTask(other.signOut("global"));
    QSignalSpy events(&client, &BackendClient::authStateChanged);
    // Whether the select throws is left open here; what counts is the state of the session
    // afterwards.
    try {
        runTask(client.select(Query("profiles")));
    } catch (const BackendError&) {
    }
    QVERIFY(!client.currentSession());
    QCOMPARE(events.last()[0].value<AuthEvent>(), AuthEvent::SignedOut);
    // The global sign-out hit the same account that m_client uses, so it signs in again for the
    // tests that follow.
    runTask(m_client->signInWithPassword("cliente@palomir.test", "segredo123"));
}

// A refresh ends the session only when the answer says the refresh token itself is bad. The first
// three rows say so in different shapes: in error_code, in a textual code, and in error. The
// others must leave the user signed in, as they say nothing about the token.
void TestBackendClient::refreshAnswers_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("endsSession");
    QTest::newRow("token not found")
        << 400 << QByteArray(R"({"code":400,"error_code":"refresh_token_not_found",
                          "msg":"Invalid Refresh Token: Refresh Token Not Found"})")
        << true;
    QTest::newRow("token already used")
        << 400 << QByteArray(R"({"code":"refresh_token_already_used",
                          "message":"Invalid Refresh Token: Already Used"})")
        << true;
    QTest::newRow("older server, invalid grant") << 400 << QByteArray(R"({"error":"invalid_grant",
                          "error_description":"Invalid Refresh Token: Refresh Token Not Found"})")
                                                 << true;
    QTest::newRow("rate limit") << 429
                                << QByteArray(R"({"code":429,"error_code":"over_request_rate_limit",
                          "msg":"Request rate limit reached"})")
                                << false;
    // Has the same status 400 as the rows above but keeps the session, so the status alone can't
    // decide.
    QTest::newRow("refused request, token not judged")
        << 400 << QByteArray(R"({"code":400,"error_code":"validation_failed",
                          "msg":"refresh_token required"})")
        << false;
    QTest::newRow("4xx without a body") << 404 << QByteArray() << false;
    QTest::newRow("server error") << 503 << QByteArray("Service Unavailable") << false;
}

void TestBackendClient::refreshAnswers() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, endsSession);
    RefreshAnswer server(status, body.toStdString());
    auto store = std::make_shared<MemoryStore>();
    // An hour ahead, so the restored session counts as current and the only refresh is the one
    // asked for below.
    const qint64 expiresAt = QDateTime::currentSecsSinceEpoch() + 3600;
    runTask(store->write("backend-session",
                         QString(R"({"access_token":"a","refresh_token":"r","expires_in":3600,
                                     "expires_at":%1,"user":{"id":"u1"}})")
                             .arg(expiresAt)
                             .toUtf8()));
    BackendClient client({server.url(), "k"}, store);
    runTask(client.initialize());
    QVERIFY(client.currentSession());
    QSignalSpy events(&client, &BackendClient::authStateChanged);
    // Returns normally for every row of the table: a failed refresh shows in the session and the
    // events, not as an exception.
    runTask(client.refreshSession());
    QCOMPARE(server.refreshes(), 1);
    // One event is expected in either case, but its kind is checked only where the session ends.
    QCOMPARE(events.size(), 1);
    if (endsSession) {
        QVERIFY(!client.currentSession());
        QCOMPARE(events[0][0].value<AuthEvent>(), AuthEvent::SignedOut);
        // The saved copy must go as well, or the next start would restore a dead session.
        QVERIFY(!runTask(store->read("backend-session")));
        return;
    }
    // The session stays as it was, and a later refresh is tried again.
    QCOMPARE(client.currentUserId(), std::optional<QString>("u1"));
    QCOMPARE(client.currentSession()->refreshToken, QString("r"));
    QVERIFY(runTask(store->read("backend-session")));
    // One failure must not stop later attempts: the counter goes from 1 to 2 while the session is
    // still there.
    runTask(client.refreshSession());
    QCOMPARE(server.refreshes(), 2);
    QVERIFY(client.currentSession());
}

void TestBackendClient::queryForms() {
    auto& c = *m_client;
    QCOMPARE(titles(runTask(c.select(Query("catalog").select("title").eq("title", "C++ & Você")))),
             QStringList{"C++ & Você"});
    auto one =
        runTask(c.single(Query("catalog").select("title, rating").eq("external_id", "movie:1")));
    QCOMPARE(one.value("rating").toDouble(), 8.5);
    try {
        // movie:1 and movie:2 share this category, so single() finds two rows and must refuse
        // rather than pick one.
        runTask(c.single(Query("catalog").eq("category", "Ação")));
        QFAIL("two rows made a single object");
    } catch (const BackendError& e) {
        QCOMPARE(e.status, 406);
        QCOMPARE(e.code, QString("PGRST116"));
        QCOMPARE(e.details.toString(), QString("The result contains 2 rows"));
    }
    // No match is a normal outcome for maybeSingle() and gives an empty optional. Several matches
    // are still an error, as the isNull query below shows: no loaded row sets series_key, so more
    // than one matches.
    QVERIFY(!runTask(c.maybeSingle(Query("catalog").eq("title", "nada"))));
    QCOMPARE(runTask(c.maybeSingle(Query("catalog").select("title").eq("title", "Canal #1?")))
                 ->value("title")
                 .toString(),
             QString("Canal #1?"));
    QVERIFY_THROWS_EXCEPTION(BackendError,
                             runTask(c.maybeSingle(Query("catalog").isNull("series_key"))));
    // The filter keeps ratings 8.5 and null. Descending with nulls last puts 8.5 first, and
    // range(0, 0) includes both ends, so exactly one row remains.
    QCOMPARE(titles(runTask(c.select(Query("catalog")
                                         .select("title")
                                         .in("title", {"Ação Total", "Canal #1?"})
                                         .order("rating", false, Nulls::Last)
                                         .range(0, 0)))),
             QStringList{"Ação Total"});
}

// Creates, changes and removes its own profiles, so the shared account ends with none, as it
// began.
void TestBackendClient::writes() {
    auto& c = *m_client;
    auto created = runTask(
        c.insert("profiles", QJsonObject{{"name", "Ana"}, {"is_kids", false}}, Returning::Single));
    auto id = created.toObject().value("id").toString();
    QVERIFY(!id.isEmpty());
    auto minimal = runTask(c.insert("profiles", QJsonArray{QJsonObject{{"name", "Bia"}}}));
    // Without a Returning argument the insert hands back no rows, which shows as an undefined
    // value, not an empty array.
    QVERIFY(minimal.isUndefined());
    auto updated = runTask(c.update(Query("profiles").eq("id", id),
                                    QJsonObject{{"name", "Ana Maria"}}, Returning::Single));
    QCOMPARE(updated.toObject().value("name").toString(), QString("Ana Maria"));
    // No profile has this id, so there is no row to return as a single object, and the update
    // throws instead of passing silently.
    QVERIFY_THROWS_EXCEPTION(BackendError,
                             runTask(c.update(Query("profiles").eq("id", "nenhum"),
                                              QJsonObject{{"name", "x"}}, Returning::Single)));
    auto removed =
        runTask(c.remove(Query("profiles").in("name", {"Ana Maria", "Bia"}), Returning::Rows));
    QCOMPARE(removed.toArray().size(), 2);
    QVERIFY(runTask(c.select(Query("profiles"))).isEmpty());
}

void TestBackendClient::proceduresAndFunctions() {
    auto& c = *m_client;
    // The filter is passed as an explicit JSON null, not left out.
    auto categories = runTask(c.rpc("catalog_categories", {{"_content_type", QJsonValue()}}));
    QCOMPARE(categories.toArray().size(), 2);
    auto top = runTask(c.rpc("top_watched", {{"_limit", 1}}));
    QCOMPARE(titles(top.toArray()), QStringList{"Ação Total"});
    auto sent = runTask(c.invoke("pedido", {{"tmdb_id", "1"}, {"acao", "adicionar"}}));
    QCOMPARE(sent.status, 200);
    QCOMPARE(sent.body.toObject().value("status").toString(), QString("enviado"));
    // An error answer is handed back as it is, not thrown.
    auto refused = runTask(c.invoke("connect", {{"username", "u"}, {"password", "p"}}));
    QCOMPARE(refused.status, 503);
    QVERIFY(refused.body.toObject().value("error").isString());
}

// Two kinds of failure are kept apart: NetworkError when no usable answer came, whether from a
// body that isn't JSON or from a dead server, and BackendError when the server answered with an
// error of its own.
void TestBackendClient::failuresAreReadable() {
    {
        GarbageServer garbage;
        BackendClient client({QUrl(QString("http://127.0.0.1:%1").arg(garbage.port())), "k"},
                             std::make_shared<MemoryStore>());
        try {
            runTask(client.select(Query("catalog")));
            QFAIL("garbage was accepted");
        } catch (const NetworkError& e) {
            QVERIFY(QString(e.what()).contains("Resposta inválida"));
        }
    }
    // Started only to obtain settings with a real local port; once it is stopped, nothing should
    // answer there.
    ServerProcess gone;
    auto settings = settingsFor(gone);
    gone.stop();
    BackendClient client(settings, std::make_shared<MemoryStore>());
    try {
        runTask(client.signInWithPassword("x@palomir.test", "segredo123"));
        QFAIL("a stopped server answered");
    } catch (const NetworkError& e) {
        QVERIFY2(QString(e.what()).startsWith("Não foi possível falar com o servidor"), e.what());
    }
    try {
        // Uses the shared client and the live server, so the failure comes from the missing table
        // and carries a status and a code.
        runTask(m_client->select(Query("nada")));
        QFAIL("an unknown table answered");
    } catch (const BackendError& e) {
        QCOMPARE(e.status, 404);
        QCOMPARE(e.code, QString("PGRST205"));
    }
}

// Creates a QCoreApplication, which gives the event loop that networking needs without requiring a
// display.
QTEST_GUILESS_MAIN(TestBackendClient)
#include "tst_backend_client.moc"
