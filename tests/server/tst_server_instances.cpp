// Several palomir-server instances on one PostgreSQL database: sessions, rate limits and list
// imports belong to the database, so any instance answers for any other.
#include "fixture_panel.h"
#include "server_fixture.h"

#include <QElapsedTimer>
#include <QtTest>

#include <map>
#include <thread>

using namespace palomir::test;

namespace {

const char* kLogin = R"({"user_info":{"auth":"1","status":"Active","exp_date":1767225600,
    "max_connections":"3","active_cons":1}})";

// A panel with one movie category and `count` movies ("Filme 1", … with stream ids 1, …).
void listOf(FixturePanel& panel, int count) {
    json movies = json::array();
    for (int i = 1; i <= count; ++i)
        movies.push_back(
            {{"name", "Filme " + std::to_string(i)}, {"stream_id", i}, {"category_id", "1"}});
    panel.set("", kLogin);
    panel.set("get_vod_categories", R"([{"category_id":"1","category_name":"Ação"}])");
    panel.set("get_series_categories", "[]");
    panel.set("get_live_categories", "[]");
    panel.set("get_vod_streams", movies.dump());
    panel.set("get_series", "[]");
    panel.set("get_live_streams", "[]");
}

json listRow(Api& api, const std::string& token) {
    auto r = api.get("/rest/v1/user_playlists?select=status,error,imported_titles", token);
    return r.body.is_array() && !r.body.empty() ? r.body[0] : json::object();
}

// Polls the list's row until `until` holds for it or `seconds` pass; answers the last row.
json waitForList(Api& api, const std::string& token, const std::function<bool(const json&)>& until,
                 int seconds = 60) {
    QElapsedTimer timer;
    timer.start();
    json row = listRow(api, token);
    while (!until(row) && timer.elapsed() < seconds * 1000) {
        QThread::msleep(50);
        row = listRow(api, token);
    }
    return row;
}

bool imported(const json& row, int titles) {
    return row.value("status", "") == "pronto" && row.value("imported_titles", -1) == titles;
}

// external_id → id of the account's catalog; also fails on a title held twice.
std::map<std::string, std::string> catalogIds(Api& api, const std::string& token) {
    std::map<std::string, std::string> ids;
    auto r = api.get("/rest/v1/catalog?select=id,external_id", token);
    if (r.status != 200 || !r.body.is_array())
        return {{"error", r.raw}};
    for (const auto& row : r.body)
        if (!ids.emplace(row["external_id"].get<std::string>(), row["id"].dump()).second)
            return {{"twice", row["external_id"].get<std::string>()}};
    return ids;
}

Reply refresh(Api& api, const json& token) {
    return api.post("/auth/v1/token?grant_type=refresh_token", {{"refresh_token", token}});
}

std::string errorCode(const Reply& r) {
    return r.body.value("error_code", std::string());
}

// Two instances on one fresh database, handed the same secrets as an operator would.
struct Instances {
    explicit Instances(const QStringList& args = {}) {
        const QStringList all = args + sharedSecretArgs(secrets.path());
        a = std::make_unique<ServerProcess>(all);
        if (a->running())
            b = std::make_unique<ServerProcess>(all, QString(), 0, a->database());
    }
    bool running() const { return a->running() && b && b->running(); }
    QString error() const { return a->startError() + (b ? b->startError() : QString()); }

    QTemporaryDir secrets;
    // b goes first: a's database goes with a.
    std::unique_ptr<ServerProcess> a, b;
};

} // namespace

class TestServerInstances : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void sessionMovesBetweenInstances();
    void reusedRefreshTokenIsRefusedOnTheOther();
    void limitsHoldAcrossInstances_data();
    void limitsHoldAcrossInstances();
    void sameListImportedOnce_data();
    void sameListImportedOnce();
    void killedImportIsFinishedByTheOther_data();
    void killedImportIsFinishedByTheOther();
    void killedInstanceRemovesItsDownloadAtItsNextStart();
    void schemaChangedUnderARepeatedRead();
};

void TestServerInstances::initTestCase() {
    if (!onPostgres())
        QSKIP("several instances share a PostgreSQL database: set PALOMIR_TEST_DATABASE_URL to a "
              "cluster's maintenance database (scripts/pg-cluster start DIR makes one)");
}

void TestServerInstances::sessionMovesBetweenInstances() {
    Instances servers;
    QVERIFY2(servers.running(), qPrintable(servers.error()));
    Api a(servers.a->port()), b(servers.b->port());
    json s0 = a.signUp("viaja@palomir.test");
    QVERIFY(s0.contains("refresh_token"));
    const std::string access0 = s0["access_token"];

    // Signed in on one, the session is good on the other.
    auto user = b.get("/auth/v1/user", access0);
    QCOMPARE(user.status, 200);
    QCOMPARE(user.body["id"], s0["user"]["id"]);
    QCOMPARE(b.get("/rest/v1/profiles?select=id", access0).status, 200);

    // Refreshed on the other, and the new tokens are good on the first.
    auto r1 = refresh(b, s0["refresh_token"]);
    QCOMPARE(r1.status, 200);
    QVERIFY(r1.body["refresh_token"] != s0["refresh_token"]);
    QCOMPARE(r1.body["user"]["id"], s0["user"]["id"]);
    QCOMPARE(a.get("/auth/v1/user", r1.body["access_token"]).status, 200);

    // A reply lost in transit: the parent presented on the first answers the same session.
    auto again = refresh(a, s0["refresh_token"]);
    QCOMPARE(again.status, 200);
    QCOMPARE(again.body["refresh_token"], r1.body["refresh_token"]);

    // Signed out on one, the session cannot be refreshed on the other.
    QCOMPARE(a.post("/auth/v1/logout?scope=local", json::object(), r1.body["access_token"]).status,
             204);
    auto gone = refresh(b, r1.body["refresh_token"]);
    QCOMPARE(gone.status, 400);
    QCOMPARE(errorCode(gone), "refresh_token_not_found");
}

void TestServerInstances::reusedRefreshTokenIsRefusedOnTheOther() {
    Instances servers;
    QVERIFY2(servers.running(), qPrintable(servers.error()));
    Api a(servers.a->port()), b(servers.b->port());
    json s0 = a.signUp("reusa@palomir.test");
    auto r1 = refresh(a, s0["refresh_token"]);
    QCOMPARE(r1.status, 200);
    auto r2 = refresh(a, r1.body["refresh_token"]);
    QCOMPARE(r2.status, 200);

    // s0 is no longer the current token's parent: presenting it anywhere is a theft sign.
    auto stale = refresh(b, s0["refresh_token"]);
    QCOMPARE(stale.status, 400);
    QCOMPARE(errorCode(stale), "refresh_token_already_used");
    // And the whole session ends, on both instances.
    QCOMPARE(refresh(a, r2.body["refresh_token"]).status, 400);
    QCOMPARE(refresh(b, r2.body["refresh_token"]).status, 400);
}

void TestServerInstances::limitsHoldAcrossInstances_data() {
    QTest::addColumn<QString>("limit");
    QTest::newRow("sign-ups per address") << "signups";
    QTest::newRow("connects per account") << "connects";
}

void TestServerInstances::limitsHoldAcrossInstances() {
    QFETCH(QString, limit);
    const bool signups = limit == "signups";
    // Without a provider each connect answers 503, and still counts.
    Instances servers(signups ? QStringList{"--signups-per-hour", "2"}
                              : QStringList{"--connects-per-account", "2"});
    QVERIFY2(servers.running(), qPrintable(servers.error()));
    Api a(servers.a->port()), b(servers.b->port());
    std::string token;
    if (!signups) {
        token = a.signUp("limite@palomir.test").value("access_token", "");
        QVERIFY(!token.empty());
    }
    int n = 0;
    auto attempt = [&](Api& api) {
        ++n;
        if (signups)
            return api
                .post("/auth/v1/signup", {{"email", "conta" + std::to_string(n) + "@palomir.test"},
                                          {"password", "segredo123"}})
                .status;
        return api.post("/functions/v1/connect", {{"username", "u"}, {"password", "p"}}, token)
            .status;
    };
    const int allowed = signups ? 200 : 503;
    // Each instance alone has room for a second attempt; the two together have had their two.
    QCOMPARE(attempt(a), allowed);
    QCOMPARE(attempt(b), allowed);
    QCOMPARE(attempt(a), 429);
    QCOMPARE(attempt(b), 429);
}

void TestServerInstances::sameListImportedOnce_data() {
    QTest::addColumn<bool>("atStart"); // the weekly refresh, or the viewer linking the list
    QTest::newRow("weekly refresh due when both start") << true;
    QTest::newRow("list linked on both at once") << false;
}

void TestServerInstances::sameListImportedOnce() {
    QFETCH(bool, atStart);
    FixturePanel panel;
    listOf(panel, 2);
    QTemporaryDir secrets, data;
    const QStringList args = QStringList{"--provider-host", QString::fromStdString(panel.url())} +
                             sharedSecretArgs(secrets.path());
    std::string token;
    std::map<std::string, std::string> before;
    {
        ServerProcess first(args, data.path());
        QVERIFY2(first.running(), qPrintable(first.startError()));
        Api api(first.port());
        token = api.signUp("duas@palomir.test").value("access_token", "");
        QCOMPARE(
            api.post("/functions/v1/connect", {{"username", "u"}, {"password", "p"}}, token).status,
            200);
        QVERIFY(imported(waitForList(api, token, [](const json& r) { return imported(r, 2); }), 2));
        before = catalogIds(api, token);
        QCOMPARE(before.size(), 2u);
        QCOMPARE(first.stop(), 0);
    }
    if (atStart)
        QVERIFY(runSql(data.path(), "UPDATE user_playlists SET imported_at = 0"));
    listOf(panel, 3);
    panel.hold("get_vod_streams");
    const int asked = panel.asked("get_vod_streams");

    ServerProcess a(args, data.path());
    ServerProcess b(args, QString(), 0, a.database());
    QVERIFY2(a.running() && b.running(), qPrintable(a.startError() + b.startError()));
    Api onA(a.port()), onB(b.port());
    if (!atStart) {
        int status[2] = {};
        std::thread other([&] {
            Api api(b.port());
            status[1] =
                api.post("/functions/v1/connect", {{"username", "u"}, {"password", "p"}}, token)
                    .status;
        });
        status[0] =
            onA.post("/functions/v1/connect", {{"username", "u"}, {"password", "p"}}, token).status;
        other.join();
        QCOMPARE(status[0], 200);
        QCOMPARE(status[1], 200);
    }
    QVERIFY(panel.waitAsked("get_vod_streams", asked + 1));
    panel.release();
    auto after = waitForList(onB, token, [](const json& r) { return imported(r, 3); });
    QVERIFY2(imported(after, 3), after.dump().c_str());

    auto ids = catalogIds(onA, token);
    QCOMPARE(ids.size(), 3u);
    for (const auto& [externalId, id] : before)
        QCOMPARE(ids[externalId], id);
    QCOMPARE(a.stop(), 0);
    QCOMPARE(b.stop(), 0);
    if (atStart) // the refresh ran once for the list, not once per instance
        QCOMPARE(panel.asked("get_vod_streams"), asked + 1);
}

void TestServerInstances::killedImportIsFinishedByTheOther_data() {
    QTest::addColumn<bool>("gently");
    QTest::newRow("killed") << false;
    // A deploy: the instance is asked to stop, and ends cleanly with the import half way.
    QTest::newRow("stopped") << true;
}

void TestServerInstances::killedImportIsFinishedByTheOther() {
    QFETCH(bool, gently);
    FixturePanel panel;
    listOf(panel, 2);
    panel.hold("get_vod_streams");
    QTemporaryDir secrets;
    const QStringList args = QStringList{"--provider-host", QString::fromStdString(panel.url())} +
                             sharedSecretArgs(secrets.path());
    ServerProcess a(args);
    QVERIFY2(a.running(), qPrintable(a.startError()));
    Api onA(a.port());
    const std::string token = onA.signUp("cai@palomir.test").value("access_token", "");
    QCOMPARE(
        onA.post("/functions/v1/connect", {{"username", "u"}, {"password", "p"}}, token).status,
        200);
    // Only the first instance exists yet, so the import half way is its own.
    QVERIFY(panel.waitAsked("get_vod_streams", 1));

    ServerProcess b(args, QString(), 0, a.database());
    QVERIFY2(b.running(), qPrintable(b.startError()));
    Api onB(b.port());
    QCOMPARE(listRow(onB, token)["status"], "importando");
    if (gently)
        QCOMPARE(a.stop(), 0);
    else
        a.kill();
    panel.release();

    // The survivor notices the import has lost its instance and finishes it.
    auto row = waitForList(
        onB, token, [](const json& r) { return imported(r, 2); }, 300);
    QVERIFY2(imported(row, 2), row.dump().c_str());
    QCOMPARE(catalogIds(onB, token).size(), 2u);
    QCOMPARE(b.stop(), 0);
}

void TestServerInstances::killedInstanceRemovesItsDownloadAtItsNextStart() {
    FixturePanel panel;
    listOf(panel, 2);
    panel.hold("get_vod_streams");
    QTemporaryDir secrets, dataA;
    const QStringList args = QStringList{"--provider-host", QString::fromStdString(panel.url())} +
                             sharedSecretArgs(secrets.path());
    auto a = std::make_unique<ServerProcess>(args, dataA.path());
    QVERIFY2(a->running(), qPrintable(a->startError()));
    const QString database = a->database();
    Api onA(a->port());
    const std::string token = onA.signUp("sobra@palomir.test").value("access_token", "");
    QCOMPARE(
        onA.post("/functions/v1/connect", {{"username", "u"}, {"password", "p"}}, token).status,
        200);
    QVERIFY(panel.waitAsked("get_vod_streams", 1));
    const QStringList download = QDir(dataA.path()).entryList({"import-*"}, QDir::Files);
    QCOMPARE(download.size(), 1);

    // The other instance finishes the list after the first dies half way through its download.
    ServerProcess b(args, QString(), 0, database);
    QVERIFY2(b.running(), qPrintable(b.startError()));
    a->kill();
    a.reset();
    panel.release();
    Api onB(b.port());
    auto row = waitForList(
        onB, token, [](const json& r) { return imported(r, 2); }, 300);
    QVERIFY2(imported(row, 2), row.dump().c_str());
    QCOMPARE(QDir(dataA.path()).entryList({"import-*"}, QDir::Files), download);

    // Started again on its data folder, the first removes what it had downloaded.
    ServerProcess again(args, dataA.path(), 0, database);
    QVERIFY2(again.running(), qPrintable(again.startError()));
    QCOMPARE(QDir(dataA.path()).entryList({"import-*"}, QDir::Files), QStringList());
    QCOMPARE(catalogIds(onB, token).size(), 2u);
}

void TestServerInstances::schemaChangedUnderARepeatedRead() {
    // Reads that repeat are prepared on their connection; a migration run by another instance
    // can change what such a read answers.
    ServerProcess server;
    QVERIFY2(server.running(), qPrintable(server.startError()));
    QVERIFY(runSql(server.dataDir(), "INSERT INTO app_release (platform, latest, url, notes) "
                                     "VALUES ('linux', '2.0.0', 'http://x/p', 'novidades')"));
    Api api(server.port());
    const std::string read = "/rest/v1/app_release?select=platform,notes";
    for (int i = 0; i < 3; ++i)
        QCOMPARE(api.get(read).status, 200);
    QVERIFY(runSql(server.dataDir(), "ALTER TABLE app_release ALTER COLUMN notes TYPE varchar"));
    for (int i = 0; i < 3; ++i) {
        auto r = api.get(read);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.body, json::parse(R"([{"platform":"linux","notes":"novidades"}])"));
    }
}

QTEST_GUILESS_MAIN(TestServerInstances)
#include "tst_server_instances.moc"
