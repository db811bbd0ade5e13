// The programme guide's procedures of palomir-server over loopback: now and next, the grid, the
// archive's addresses, the owner's correction, and guides asked channel by channel.
#include "fixture_panel.h"
#include "server_fixture.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QtTest>

using namespace palomir::test;

namespace {

// The Z or numeric offset in the text fixes the instant. A text without one would be read in the
// machine's local zone and shift the results from one machine to another.
long long at(const char* iso) {
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toSecsSinceEpoch();
}

// The moment the guide's server is stopped at: late evening, so windows cross midnight.
const long long N = at("2026-12-15T23:30:00Z");

// The +00:00 is a quoted literal, which holds because the time is formatted in UTC. Some checks
// compare these texts directly with the server's, so the layout has to match character for
// character.
std::string iso(long long t) {
    return QDateTime::fromSecsSinceEpoch(t, Qt::UTC)
        .toString("yyyy-MM-dd'T'HH:mm:ss'+00:00'")
        .toStdString();
}

// Parsing to an instant makes comparisons independent of the offset the text is written in:
// 20:30-03:00 and 23:30Z give the same number.
long long epochOf(const json& text) {
    return QDateTime::fromString(QString::fromStdString(text.get<std::string>()), Qt::ISODate)
        .toSecsSinceEpoch();
}

// Wraps the text in single quotes and doubles each quote inside it, so d'Oeste becomes 'd''Oeste'
// and stays one SQL literal.
std::string sqlText(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// Returns one complete statement with its closing semicolon, so calls can be chained into a single
// script. ON CONFLICT DO NOTHING keeps the row already there when the same programme is inserted
// twice, and a null description is stored as SQL NULL rather than as empty text.
std::string programmeSql(const std::string& playlist, long long generation,
                         const std::string& channel, long long start, long long stop,
                         const std::string& title, const char* description = nullptr) {
    return "INSERT INTO guide_programmes (playlist_id, generation, channel_id, start, stop, title, "
           "description) VALUES (" +
           sqlText(playlist) + ", " + std::to_string(generation) + ", " + sqlText(channel) + ", " +
           std::to_string(start) + ", " + std::to_string(stop) + ", " + sqlText(title) + ", " +
           (description ? sqlText(description) : "NULL") + ") ON CONFLICT DO NOTHING;";
}

// Gives an empty string when the account has no list, so a caller that needs one has to check for
// it.
std::string playlistOf(const QString& dataDir, const std::string& email) {
    return sqlValue(dataDir, "SELECT p.id FROM user_playlists p JOIN users u ON u.id = p.user_id "
                             "WHERE u.email = " +
                                 sqlText(email))
        .value_or("");
}

// external_id → catalog id of the caller's list.
std::map<std::string, std::string> catalogIds(Api& api, const std::string& token) {
    // Two rows with the same external_id would collapse into one entry here, so the size of the
    // map can be smaller than the number of rows returned.
    std::map<std::string, std::string> ids;
    for (const auto& r : api.get("/rest/v1/catalog?select=id,external_id", token).body)
        ids[r["external_id"].get<std::string>()] = r["id"].get<std::string>();
    return ids;
}

// A server whose clock stands still at `now`.
std::unique_ptr<ServerProcess> serverAt(long long now, const QStringList& args = {},
                                        const QString& dataDir = {}) {
    // The server process takes its clock from this variable when it starts. It is set just around
    // the construction and removed again, so a ServerProcess built elsewhere in these tests runs
    // on the real clock.
    qputenv("PALOMIR_SERVER_NOW", QByteArray::number(now));
    // Passing a data directory lets a second server, with a later clock, open what an earlier one
    // stored; without one the fixture's own default is used.
    auto server = dataDir.isEmpty() ? std::make_unique<ServerProcess>(args)
                                    : std::make_unique<ServerProcess>(args, dataDir);
    qunsetenv("PALOMIR_SERVER_NOW");
    return server;
}

// "title@offset from N" of a programme, or "" for none.
QString shown(const json& p) {
    // The empty string compares equal to the "" written in the expected tables, so a missing
    // programme needs no separate check there.
    if (p.is_null())
        return {};
    // The offset is in seconds: a programme called Depois that starts half an hour after N reads
    // Depois@1800, and one that began an hour before N ends in @-3600.
    return QString::fromStdString(p["title"].get<std::string>()) + "@" +
           QString::number(epochOf(p["start"]) - N);
}

// Both values hold characters that cannot stand in a URL path as they are. An unescaped slash
// would add a path segment, and ? or # would cut the path short, so the archive addresses show
// whether each byte was percent-encoded.
const char* kUser = "us er/ü";
const char* kPassword = "p@ss/wörd?#";

// Channels 101, 105 and 107 share the guide id um.br but differ in archive and adult flags, so a
// difference between their answers comes from the channel and not the guide. The id of 102 has
// spaces and capitals and must still match dois.br. 104 names an id the guide lacks and 108 has
// none. The film carries um.br too, to show that a matching guide id does not make it a channel.
json catalogAna() {
    return json::parse(R"([
 {"external_id":"live:101","title":"Canal Um","content_type":"canal","epg_channel_id":"um.br","tv_archive":true,"tv_archive_duration":3},
 {"external_id":"live:102","title":"Canal Dois","content_type":"canal","epg_channel_id":" DOIS.br "},
 {"external_id":"live:103","title":"Canal Três","content_type":"canal","epg_channel_id":"tres.br"},
 {"external_id":"live:104","title":"Canal Sem Guia","content_type":"canal","epg_channel_id":"nada.br"},
 {"external_id":"live:105","title":"Canal Adulto","content_type":"canal","category":"Adultos +18","is_adult":true,"epg_channel_id":"um.br","tv_archive":true,"tv_archive_duration":3},
 {"external_id":"live:106","title":"Canal Arquivo","content_type":"canal","epg_channel_id":"arq.br","tv_archive":true,"tv_archive_duration":365},
 {"external_id":"live:107","title":"Canal Sem Arquivo","content_type":"canal","epg_channel_id":"um.br"},
 {"external_id":"live:108","title":"Canal Sem Id","content_type":"canal"},
 {"external_id":"movie:1","title":"Filme","content_type":"filme","epg_channel_id":"um.br"}
])");
}

} // namespace

// Runs the guide procedures against real server processes. Qt Test calls the slots in the order
// declared, feeding each from its _data twin where there is one. The earlier tests share the
// server, accounts and guide seeded by initTestCase, so a test that changes the correction or the
// zone has to put it back through a scope guard. The perChannel tests start servers of their own
// and leave the shared one alone.
class TestServerGuideRpc : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void nowNextBoundaries();
    void correctionMovesProgrammes_data();
    void correctionMovesProgrammes();
    void grid_data();
    void grid();
    void gridRefusals_data();
    void gridRefusals();
    void programmeUrl_data();
    void programmeUrl();
    void programmeUrlRefusals_data();
    void programmeUrlRefusals();
    void correctionBounds_data();
    void correctionBounds();
    void perChannelGuideIsFetchedHourly();
    void perChannelFetchesSendTheListsHeaders();
    void perChannelFetchStopsAtItsBudget();
    void perChannelGuideFromTheDemoProvider();

private:
    // An empty token means Ana's here, so a call without any login cannot be made through this
    // helper and has to go to m_api directly.
    Reply rpc(const std::string& fn, const json& body, const std::string& token = {}) {
        return m_api->post("/rest/v1/rpc/" + fn, body, token.empty() ? m_ana : token);
    }
    // Writes to the server's database directly while it is running, past the API and its rules.
    bool sql(const std::string& text) { return runSql(m_server->dataDir(), text); }
    // Throws for an external id that is not in Ana's list, so a mistyped name in a table stops the
    // test instead of sending an empty id.
    std::string id(const std::string& external) { return m_ids.at(external); }

    // Declared before the client, so that if the fixture is destroyed without cleanup the client
    // goes first.
    std::unique_ptr<ServerProcess> m_server;
    std::unique_ptr<Api> m_api;
    // Ana has the full list and the seeded guide, Bia a list with one channel and no guide, and
    // Caio no list at all. m_playlist is the id of Ana's list.
    std::string m_ana, m_bia, m_caio, m_playlist;
    std::map<std::string, std::string> m_ids;
    // The catalog id of Bia's own live:101, used to ask for a channel that belongs to someone
    // else.
    std::string m_biaChannel;
};

// The accounts have to exist before the catalogs are loaded, because loadCatalog finds its list's
// owner by e-mail. The catalog ids and the playlist id can be read only after that, and the guide
// rows need the playlist id.
void TestServerGuideRpc::initTestCase() {
    m_server = serverAt(N);
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    m_api = std::make_unique<Api>(m_server->port());
    m_ana = m_api->signUp("ana@palomir.test")["access_token"];
    m_bia = m_api->signUp("bia@palomir.test")["access_token"];
    m_caio = m_api->signUp("caio@palomir.test")["access_token"];
    QVERIFY(!m_ana.empty() && !m_bia.empty() && !m_caio.empty());

    const QString passwordFile = m_server->dataDir() + "/list-password";
    QFile f(passwordFile);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(kPassword);
    // Closing writes out the buffered bytes, so the password is complete on disk before its path
    // is handed to loadCatalog.
    f.close();
    QVERIFY(loadCatalog(*m_server, "ana@palomir.test", catalogAna(),
                        {"--host", "http://panel.example:8080/", "--username", kUser,
                         "--password-file", passwordFile}));
    // Bia's channel has the same external_id and the same guide id as one of Ana's. If either were
    // enough to find a programme, Ana's guide would leak into Bia's answers.
    QVERIFY(loadCatalog(*m_server, "bia@palomir.test",
                        json::parse(R"([{"external_id":"live:101","title":"Canal Um da Bia",
                         "content_type":"canal","epg_channel_id":"um.br"}])")));
    m_ids = catalogIds(*m_api, m_ana);
    // All nine rows must have arrived with distinct external ids, or later lookups by name would
    // throw.
    QCOMPARE(m_ids.size(), size_t(9));
    m_biaChannel = catalogIds(*m_api, m_bia).at("live:101");
    m_playlist = playlistOf(m_server->dataDir(), "ana@palomir.test");
    QVERIFY(!m_playlist.empty());

    // Generation 3 is the current guide; 2 is one being replaced and must not show.
    std::string seed = "UPDATE user_playlists SET guide_status = 'pronto', guide_generation = 3, "
                       "guide_zone = 'America/Sao_Paulo', imported_at = " +
                       std::to_string(N) + ", guide_checked_at = " + std::to_string(N) +
                       " WHERE id = " + sqlText(m_playlist) + ";";
    // nada.br is left out on purpose, so channel 104 points at nothing. arq.br gets its channel
    // row here but no programmes; programmeUrl adds those as it needs them.
    for (const char* channel : {"um.br", "dois.br", "tres.br", "arq.br"})
        seed += "INSERT INTO guide_channels (playlist_id, generation, channel_id, channel_key) "
                "VALUES (" +
                sqlText(m_playlist) + ", 3, " + sqlText(channel) + ", " + sqlText(channel) + ");";
    // Times are given as seconds from N, and the rows go into generation 3, the one the list is
    // set to use.
    auto add = [&](const char* channel, long long from, long long to, const char* title,
                   const char* description = nullptr) {
        seed += programmeSql(m_playlist, 3, channel, N + from, N + to, title, description);
    };
    // With an archive of three days, this programme began a day too early to be replayed, while
    // the next one began exactly 3 * 86400 = 259200 seconds ago and sits on the last moment that
    // still counts.
    add("um.br", -4 * 86400, -4 * 86400 + 3600, "Fora do Arquivo");
    add("um.br", -3 * 86400, -3 * 86400 + 3600, "Borda do Arquivo");
    // These four run back to back, one ending and the next starting at N itself, so an off-by-one
    // comparison at either end would name the wrong programme.
    add("um.br", -3600, 0, "Acabou Agora");
    add("um.br", 0, 1800, "Começa Agora", "Ao vivo.");
    add("um.br", 1800, 3600, "Depois");
    add("um.br", 3600, 9000, "Madrugada");
    // The second programme starts at 300, before the first ends at 600, and a gap from 900 to 1200
    // precedes the third. That makes the third the expected next one.
    add("dois.br", -1800, 600, "Em Curso");
    add("dois.br", 300, 900, "Sobreposto");
    add("dois.br", 1200, 2400, "Após o Intervalo");
    // Nothing is on from 0 to 900, so at N this channel has no current programme but does have a
    // next one.
    add("tres.br", -7200, 0, "Antes do Intervalo");
    add("tres.br", 900, 2700, "Depois do Intervalo");
    seed +=
        "INSERT INTO guide_channels (playlist_id, generation, channel_id, channel_key) VALUES (" +
        sqlText(m_playlist) + ", 2, 'um.br', 'um.br');";
    // This one spans N, from 100 seconds before to 100 after, so it would compete for the current
    // programme if the generation were ignored.
    seed += programmeSql(m_playlist, 2, "um.br", N - 100, N + 100, "Geração Antiga");
    QVERIFY(sql(seed));
}

// The client is dropped before the server is stopped, and stop must report 0. The pointer is
// checked because this slot also runs when initTestCase failed early.
void TestServerGuideRpc::cleanupTestCase() {
    m_api.reset();
    if (m_server)
        QCOMPARE(m_server->stop(), 0);
}

void TestServerGuideRpc::nowNextBoundaries() {
    // Asked in this order, with ids that are not channels of the caller's list among them.
    json asked = {id("live:102"), m_biaChannel,   id("live:101"), id("movie:1"),
                  id("live:103"), id("live:104"), id("live:105"), id("live:108"),
                  id("live:101"), "nem-um-uuid",  id("live:107")};
    // Eleven ids go in and seven rows come out. Bia's channel, the film, the text that is no id
    // and the second live:101 are left out without failing the call, and the rest keep the order
    // in which they were first asked.
    auto r = rpc("guide_now_next", {{"catalog_ids", asked}});
    QCOMPARE(r.status, 200);
    // The two programmes are written in the form that shown gives, with an empty string for none.
    struct Expected {
        const char* channel;
        QString now, next;
    };
    // A programme ending exactly now is over; one starting now is on; after a gap comes the
    // first one starting later; one starting before the current one ends is skipped.
    const std::vector<Expected> expected = {
        {"live:102", "Em Curso@-1800", "Após o Intervalo@1200"},
        {"live:101", "Começa Agora@0", "Depois@1800"},
        {"live:103", "", "Depois do Intervalo@900"},
        {"live:104", "", ""},
        {"live:105", "Começa Agora@0", "Depois@1800"},
        {"live:108", "", ""},
        {"live:107", "Começa Agora@0", "Depois@1800"},
    };
    // The sizes are compared first because a failed comparison leaves the test, which keeps the
    // loop from reading past the rows received.
    QCOMPARE(r.body.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const json& row = r.body[i];
        QCOMPARE(row["catalog_id"], id(expected[i].channel));
        QCOMPARE(shown(row["now"]), expected[i].now);
        QCOMPARE(shown(row["next"]), expected[i].next);
    }
    // Row 1 is live:101. Comparing the whole object also catches an extra or renamed field. The
    // archive flag is false although the channel keeps an archive, because the programme is still
    // on the air.
    const json& now = r.body[1]["now"];
    QCOMPARE(now, json({{"title", "Começa Agora"},
                        {"description", "Ao vivo."},
                        {"start", iso(N)},
                        {"stop", iso(N + 1800)},
                        {"archive", false}}));
    // This programme was seeded with a NULL description, which must not turn into empty text on
    // the way out.
    QCOMPARE(r.body[1]["next"]["description"], nullptr);

    // Another account sees its own channel only, and the list's guide is not its guide.
    r = rpc("guide_now_next", {{"catalog_ids", {m_biaChannel, id("live:101")}}}, m_bia);
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body.size(), size_t(1));
    QCOMPARE(r.body[0]["catalog_id"], m_biaChannel);
    QCOMPARE(r.body[0]["now"], nullptr);
    // An account without a list has no channels.
    r = rpc("guide_now_next", {{"catalog_ids", {id("live:101")}}}, m_caio);
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body, json::array());
    // Sent without a token, and so through m_api. The empty id list is otherwise acceptable, which
    // leaves the missing login as the reason for the 401.
    QCOMPARE(m_api->post("/rest/v1/rpc/guide_now_next", {{"catalog_ids", json::array()}}).status,
             401);
}

// A positive correction moves programmes later. The expected texts therefore hold the shifted
// starts and, for the larger shifts, different programmes.
void TestServerGuideRpc::correctionMovesProgrammes_data() {
    QTest::addColumn<int>("minutes");
    QTest::addColumn<QStringList>("expected"); // Canal Um now, next; Canal Três now, next
    QTest::newRow("none") << 0
                          << QStringList{"Começa Agora@0", "Depois@1800", "",
                                         "Depois do Intervalo@900"};
    // Thirty minutes add 1800 seconds. Acabou Agora moves from -3600..0 to -1800..1800 and is on
    // again at N, and Começa Agora now starts at 1800. On Canal Três the earlier programme moves
    // to -5400..1800 and fills what was a gap.
    QTest::newRow("half an hour later")
        << 30
        << QStringList{"Acabou Agora@-1800", "Começa Agora@1800", "Antes do Intervalo@-5400",
                       "Depois do Intervalo@2700"};
    // Depois moves from 1800..3600 to 0..1800 and starts exactly at N. On Canal Três the last
    // programme moves to -900..900, so it is on the air and nothing follows it.
    QTest::newRow("half an hour earlier")
        << -30 << QStringList{"Depois@0", "Madrugada@1800", "Depois do Intervalo@-900", ""};
}

void TestServerGuideRpc::correctionMovesProgrammes() {
    QFETCH(int, minutes);
    QFETCH(QStringList, expected);
    // A failed comparison returns from the test at once, and the guard still sets the correction
    // back to 0 for the tests that share this list.
    auto reset = qScopeGuard([&] { rpc("guide_correction", {{"minutes", 0}}); });
    auto r = rpc("guide_correction", {{"minutes", minutes}});
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body, json({{"guide_correction_min", minutes}}));
    r = rpc("guide_now_next", {{"catalog_ids", {id("live:101"), id("live:103")}}});
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body.size(), size_t(2));
    QStringList got{shown(r.body[0]["now"]), shown(r.body[0]["next"]), shown(r.body[1]["now"]),
                    shown(r.body[1]["next"])};
    QCOMPARE(got, expected);
    // The grid and the archive read the same corrected times.
    r = rpc("guide_grid",
            {{"catalog_ids", {id("live:101")}}, {"from", iso(N)}, {"to", iso(N + 1)}});
    // The window is the single second from N to N + 1, so the one programme it can overlap is the
    // one on the air, and the grid must agree with the first expected text.
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body.size(), size_t(1));
    QCOMPARE(shown(r.body[0]), expected[0]);
}

// A programme belongs to the window when it stops after from and starts before to. The last field
// is the archive flag, 1 for a past programme that its channel can still replay.
void TestServerGuideRpc::grid_data() {
    QTest::addColumn<QStringList>("channels");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QStringList>("expected"); // channel|title@offset|archive
    auto text = [](long long t) { return QString::fromStdString(iso(t)); };
    // The window runs from -3600 to 3600. Antes do Intervalo began earlier but stops at 0, so it
    // is listed, while Madrugada starts at 3600 and is not. Sobreposto appears here although now
    // and next skip it, because the grid lists overlapping programmes as they are.
    QTest::newRow("by asked channel, then start")
        << QStringList{"live:103", "live:101", "live:102"} << text(N - 3600) << text(N + 3600)
        << QStringList{"live:103|Antes do Intervalo@-7200|0",
                       "live:103|Depois do Intervalo@900|0",
                       "live:101|Acabou Agora@-3600|1",
                       "live:101|Começa Agora@0|0",
                       "live:101|Depois@1800|0",
                       "live:102|Em Curso@-1800|0",
                       "live:102|Sobreposto@300|0",
                       "live:102|Após o Intervalo@1200|0"};
    QTest::newRow("ends at from, starts at to: outside")
        << QStringList{"live:101"} << text(N) << text(N + 1800)
        << QStringList{"live:101|Começa Agora@0|0"};
    // 19:00-03:00 is 22:00Z, or N - 5400, and 23:00-03:00 is 02:00Z the next day, or N + 9000.
    // Dropping the offset would move the window three hours and change the list.
    QTest::newRow("across midnight, written in another offset")
        << QStringList{"live:101"} << "2026-12-15T19:00:00-03:00"
        << "2026-12-15T23:00:00-03:00"
        << QStringList{"live:101|Acabou Agora@-3600|1", "live:101|Começa Agora@0|0",
                       "live:101|Depois@1800|0", "live:101|Madrugada@3600|0"};
    // The programme is still listed once it has left the archive; it just loses the flag. The
    // offset is -4 * 86400 = -345600.
    QTest::newRow("older than the archive")
        << QStringList{"live:101"} << text(N - 4 * 86400 - 600) << text(N - 4 * 86400 + 7200)
        << QStringList{"live:101|Fora do Arquivo@-345600|0"};
    // Channels 107 and 101 show the same programme from the same guide id, and the flag differs
    // because 107 keeps no archive. Channel 104 has no guide and adds no rows.
    QTest::newRow("archive's first day; a channel without archive")
        << QStringList{"live:107", "live:101", "live:104"} << text(N - 3 * 86400)
        << text(N - 3 * 86400 + 3600)
        << QStringList{"live:107|Borda do Arquivo@-259200|0",
                       "live:101|Borda do Arquivo@-259200|1"};
}

void TestServerGuideRpc::grid() {
    QFETCH(QStringList, channels);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QStringList, expected);
    json ids = json::array();
    // Maps the generated catalog ids back to the external names, so the received rows can be
    // compared with a fixed table and a failure is readable.
    std::map<std::string, QString> names;
    for (const auto& c : channels) {
        ids.push_back(id(c.toStdString()));
        names[id(c.toStdString())] = c;
    }
    auto r = rpc("guide_grid",
                 {{"catalog_ids", ids}, {"from", from.toStdString()}, {"to", to.toStdString()}});
    QCOMPARE(r.status, 200);
    QStringList got;
    for (const auto& row : r.body) {
        got << names[row["catalog_id"].get<std::string>()] + "|" + shown(row) + "|" +
                   (row["archive"].get<bool>() ? "1" : "0");
        QVERIFY(epochOf(row["stop"]) > epochOf(row["start"]));
        // The key has to be present even for programmes without a description; contains tells a
        // missing key from one that is null.
        QVERIFY(row.contains("description"));
    }
    QCOMPARE(got, expected);
}

void TestServerGuideRpc::gridRefusals_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    // The channel list is empty in these bodies, so a refusal can come from the window alone.
    auto window = [](long long from, long long to) {
        return QString::fromStdString(
            json({{"catalog_ids", json::array()}, {"from", iso(from)}, {"to", iso(to)}}).dump());
    };
    QTest::newRow("empty window") << window(N, N) << 400 << "22023"
                                  << "O fim da janela do guia deve vir depois do início.";
    QTest::newRow("backwards") << window(N, N - 60) << 400 << "22023"
                               << "O fim da janela do guia deve vir depois do início.";
    // The limit includes its end: 86401 seconds are refused here, and exactly 86400 are accepted
    // by the next row.
    QTest::newRow("a day and a second") << window(N, N + 86401) << 400 << "22023"
                                        << "A janela do guia pode ter no máximo 24 horas.";
    QTest::newRow("a whole day") << window(N, N + 86400) << 200 << ""
                                 << "";
    // An empty message means that the text is not compared, just the status and the code.
    QTest::newRow("not a time")
        << R"({"catalog_ids":[],"from":"amanhã","to":"2026-12-16T00:00:00Z"})" << 400 << "22007"
        << "";
    // A missing argument is answered as a function that does not exist with those arguments, in
    // the manner of PostgREST, so it is a 404 and the message names the arguments that were sent.
    QTest::newRow("no end") << R"({"catalog_ids":[],"from":"2026-12-16T00:00:00Z"})" << 404
                            << "PGRST202"
                            << "Could not find the function public.guide_grid(catalog_ids, from) "
                               "in the schema cache";
    QTest::newRow("ids not a list")
        << R"({"catalog_ids":"a","from":"2026-12-16T00:00:00Z","to":"2026-12-16T01:00:00Z"})" << 400
        << "22P02"
        << "";
    // These ids match no channel, which does not matter for the count. The bodies have no from, so
    // gridRefusals sends them to guide_now_next.
    json many = json::array();
    for (int i = 0; i < 501; ++i)
        many.push_back("id-" + std::to_string(i));
    QTest::newRow("501 channels") << QString::fromStdString(json({{"catalog_ids", many}}).dump())
                                  << 400 << "54000"
                                  << "O guia atende até 500 canais por pedido.";
    // Dropping one id gives exactly 500, the largest request accepted. The unknown ids are then
    // ignored and the answer is 200.
    many.erase(many.size() - 1);
    QTest::newRow("500 channels") << QString::fromStdString(json({{"catalog_ids", many}}).dump())
                                  << 200 << ""
                                  << "";
}

void TestServerGuideRpc::gridRefusals() {
    QFETCH(QString, body);
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(QString, message);
    json b = json::parse(body.toStdString());
    // The channel count is the same rule for both procedures that take channels.
    const std::string fn = b.contains("from") ? "guide_grid" : "guide_now_next";
    auto r = rpc(fn, b);
    QCOMPARE(r.status, status);
    // Accepted rows carry no error fields, and their code and message columns are just fillers.
    if (status != 200) {
        QCOMPARE(QString::fromStdString(r.body["code"].get<std::string>()), code);
        if (!message.isEmpty())
            QCOMPARE(QString::fromStdString(r.body["message"].get<std::string>()), message);
    }
}

// The expected address starts two minutes before the programme, in the panel's local time cut to
// the minute, and its length includes those two minutes and is rounded up. The rows vary the zone,
// the daylight saving change, the seconds and the correction one at a time.
void TestServerGuideRpc::programmeUrl_data() {
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("zone");  // IANA name, or empty for a fixed offset
    QTest::addColumn<int>("offsetMin"); // the panel's clock offset when it names no zone
    QTest::addColumn<int>("correctionMin");
    QTest::addColumn<QString>("start"); // as the viewer got it: corrected
    QTest::addColumn<QString>("stop");
    QTest::addColumn<QString>("expected"); // minutes/start
    // 20:00Z is 17:00 in São Paulo, and two minutes earlier is 16-58. The length is 60 + 2 = 62.
    QTest::newRow("panel three hours behind")
        << "live:106"
        << "America/Sao_Paulo" << 0 << 0 << "2026-12-15T20:00:00Z"
        << "2026-12-15T21:00:00Z"
        << "62/2026-12-15:16-58";
    // Lisbon is an hour ahead of UTC in July, so 12:00Z is 13:00 and the address says 12-58. The
    // winter row starts at the same UTC hour and gets 11-58, so the offset has to be that of the
    // programme's date.
    QTest::newRow("summer time") << "live:106"
                                 << "Europe/Lisbon" << 0 << 0 << "2026-07-10T12:00:00Z"
                                 << "2026-07-10T12:45:00Z"
                                 << "47/2026-07-10:12-58";
    QTest::newRow("winter time") << "live:106"
                                 << "Europe/Lisbon" << 0 << 0 << "2026-12-10T12:00:00Z"
                                 << "2026-12-10T13:30:00Z"
                                 << "92/2026-12-10:11-58";
    // Lisbon's clocks jump from 01:00 to 02:00 at 01:00Z on this day. The margin has to come off
    // in UTC: 01:01Z less two minutes is 00:59Z, which is 00-59 locally. Subtracting from the
    // local 02:01 would give 01:59, a time that does not exist that day.
    QTest::newRow("margin before the clocks go forward")
        << "live:106"
        << "Europe/Lisbon" << 0 << 0 << "2026-03-29T01:01:00Z"
        << "2026-03-29T02:00:00Z"
        << "61/2026-03-29:00-59";
    // Here 01:05Z less two minutes is 01:03Z, still after the jump, so the local time is 02-03.
    // The length is 55 + 2 = 57.
    QTest::newRow("margin after the clocks go forward")
        << "live:106"
        << "Europe/Lisbon" << 0 << 0 << "2026-03-29T01:05:00Z"
        << "2026-03-29T02:00:00Z"
        << "57/2026-03-29:02-03";
    // 09:58Z plus 330 minutes is 15:28. The programme lasts 30 minutes and a second, which with
    // the margin is 32:01 and rounds up to 33; rounding down would cut off the end.
    QTest::newRow("fixed offset, a second past the minute")
        << "live:106"
        << "" << 330 << 0 << "2026-12-14T10:00:00Z"
        << "2026-12-14T10:30:01Z"
        << "33/2026-12-14:15-28";
    // The programme starts at 00:01 local time, so the margin takes both the hour and the date
    // back to the previous day.
    QTest::newRow("margin into the day before")
        << "live:106"
        << "America/Sao_Paulo" << 0 << 0 << "2026-12-15T03:01:00Z"
        << "2026-12-15T04:00:00Z"
        << "61/2026-12-14:23-59";
    // 18:30:30Z less two minutes is 15:28:30 local time, cut to 15-28. From there to the stop at
    // 15:31 is three minutes.
    QTest::newRow("start off the minute, half a minute long")
        << "live:106"
        << "America/Sao_Paulo" << 0 << 0 << "2026-12-13T18:30:30Z"
        << "2026-12-13T18:31:00Z"
        << "3/2026-12-13:15-28";
    // The viewer sees 10:00Z, while the stored start is ten minutes earlier. The address follows
    // the corrected time: 10:00Z is 07:00 local, less the margin 06-58.
    QTest::newRow("corrected guide") << "live:106"
                                     << "America/Sao_Paulo" << 0 << 10 << "2026-12-12T10:00:00Z"
                                     << "2026-12-12T11:00:00Z"
                                     << "62/2026-12-12:06-58";
    // This is Começa Agora, which starts at N and lasts 1800 seconds, so 30 + 2 = 32. A programme
    // still on the air has an address as soon as it has begun.
    QTest::newRow("on the air: starts over")
        << "live:101"
        << "America/Sao_Paulo" << 0 << 0 << "2026-12-15T23:30:00Z"
        << ""
        << "32/2026-12-15:20-28";
    // The start is exactly three days before N, the oldest that channel 101 may replay. It names
    // Borda do Arquivo, an hour long, so the length is 62.
    QTest::newRow("first day of the archive")
        << "live:101"
        << "America/Sao_Paulo" << 0 << 0 << "2026-12-12T23:30:00Z"
        << ""
        << "62/2026-12-12:20-28";
}

void TestServerGuideRpc::programmeUrl() {
    QFETCH(QString, channel);
    QFETCH(QString, zone);
    QFETCH(int, offsetMin);
    QFETCH(int, correctionMin);
    QFETCH(QString, start);
    QFETCH(QString, stop);
    QFETCH(QString, expected);
    // The table holds the times as the viewer sees them. The stored row gets them with the
    // correction taken off, so that the server arrives back at the same start when it adds it.
    const long long begins = at(qPrintable(start));
    // Rows without a stop name a programme seeded for every test.
    if (!stop.isEmpty())
        QVERIFY(sql(programmeSql(m_playlist, 3, "arq.br", begins - correctionMin * 60,
                                 at(qPrintable(stop)) - correctionMin * 60, "Reprise")));
    // Set before the update below, so the shared list gets back its zone and loses its offset and
    // correction even if a later check fails.
    auto reset = qScopeGuard([&] {
        sql("UPDATE user_playlists SET guide_zone = 'America/Sao_Paulo', guide_offset_min = NULL, "
            "guide_correction_min = 0 WHERE id = " +
            sqlText(m_playlist));
    });
    // An empty zone is stored as NULL, which leaves the fixed offset to decide. The rows that name
    // a zone store an offset of 0, so using it instead of the zone would give UTC times.
    QVERIFY(sql("UPDATE user_playlists SET guide_zone = " +
                (zone.isEmpty() ? std::string("NULL") : sqlText(zone.toStdString())) +
                ", guide_offset_min = " + std::to_string(offsetMin) + ", guide_correction_min = " +
                std::to_string(correctionMin) + " WHERE id = " + sqlText(m_playlist)));
    // The start as the other procedures write it.
    auto r = rpc("guide_programme_url",
                 {{"catalog_id", id(channel.toStdString())}, {"start", iso(begins)}});
    QCOMPARE(r.status, 200);
    // Drops the five characters of live: so that live:106 becomes 106, the number the panel's
    // address uses.
    const std::string stream = channel.toStdString().substr(5);
    // The configured host ends in a slash, which must not be doubled, and the user name and
    // password appear encoded as UTF-8 bytes, with their own slashes as %2F.
    QCOMPARE(r.body["url"].get<std::string>(),
             "http://panel.example:8080/timeshift/us%20er%2F%C3%BC/p%40ss%2Fw%C3%B6rd%3F%23/" +
                 expected.toStdString() + "/" + stream + ".ts");
}

void TestServerGuideRpc::programmeUrlRefusals_data() {
    QTest::addColumn<QString>("channel");
    QTest::addColumn<int>("start"); // from N
    QTest::addColumn<QString>("message");
    const QString notFound = "Programa não encontrado no guia.";
    // A programme does start at -3600 in the guide this channel shares with 101, so the refusal
    // comes from the channel having no archive.
    QTest::newRow("channel without archive")
        << "live:107" << -3600 << "Este canal não guarda programas passados.";
    QTest::newRow("older than the archive")
        << "live:101" << -4 * 86400 << "Este programa já saiu do arquivo do canal.";
    // Acabou Agora is running at that moment, from -3600 to 0, but a programme is found by its
    // exact start and not by a time inside it.
    QTest::newRow("no programme starts then") << "live:101" << -1800 << notFound;
    QTest::newRow("yet to come") << "live:101" << 1800 << "Este programa ainda não começou.";
    // The answer is the same as for a programme that does not exist, so it does not reveal that
    // the channel belongs to another account.
    QTest::newRow("another account's channel") << "bia" << -3600 << notFound;
    // The film carries um.br, and that guide has a programme at -3600. The row shows that the
    // content type is checked and not just the guide id.
    QTest::newRow("not a channel") << "movie:1" << -3600 << notFound;
}

void TestServerGuideRpc::programmeUrlRefusals() {
    QFETCH(QString, channel);
    QFETCH(int, start);
    QFETCH(QString, message);
    // The word bia in the table is not an external id and would throw in id(), so it is exchanged
    // here for the id of Bia's channel.
    const std::string catalogId = channel == "bia" ? m_biaChannel : id(channel.toStdString());
    auto r = rpc("guide_programme_url", {{"catalog_id", catalogId}, {"start", iso(N + start)}});
    QCOMPARE(r.status, 400);
    // These refusals share one code, so the message is what tells them apart.
    QCOMPARE(r.body["code"], "P0001");
    QCOMPARE(QString::fromStdString(r.body["message"].get<std::string>()), message);
}

// The stored column is the correction the list must hold afterwards. The test first sets it to 5,
// so 5 means that the refused call changed nothing.
void TestServerGuideRpc::correctionBounds_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("stored");
    QTest::newRow("twelve hours later") << R"({"minutes":720})" << 200 << "" << 720;
    QTest::newRow("twelve hours earlier") << R"({"minutes":-720})" << 200 << "" << -720;
    QTest::newRow("past twelve hours") << R"({"minutes":721})" << 400 << "22023" << 5;
    QTest::newRow("before twelve hours") << R"({"minutes":-721})" << 400 << "22023" << 5;
    // A fraction is refused, not rounded, while a whole number written as text is accepted by the
    // next row.
    QTest::newRow("part of a minute") << R"({"minutes":30.5})" << 400 << "22P02" << 5;
    QTest::newRow("whole minutes as text") << R"({"minutes":"-15"})" << 200 << "" << -15;
    QTest::newRow("words") << R"({"minutes":"meia hora"})" << 400 << "22P02" << 5;
    // A null argument counts as a bad value and gets 400, whereas leaving the argument out
    // altogether gets the 404 of an unknown function.
    QTest::newRow("null") << R"({"minutes":null})" << 400 << "22P02" << 5;
    QTest::newRow("missing") << "{}" << 404 << "PGRST202" << 5;
}

void TestServerGuideRpc::correctionBounds() {
    QFETCH(QString, body);
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(int, stored);
    auto reset = qScopeGuard([&] { rpc("guide_correction", {{"minutes", 0}}); });
    // Starting from a value other than 0 makes a refused call that resets the correction visible.
    QCOMPARE(rpc("guide_correction", {{"minutes", 5}}).status, 200);
    auto r = rpc("guide_correction", json::parse(body.toStdString()));
    QCOMPARE(r.status, status);
    if (status != 200)
        QCOMPARE(QString::fromStdString(r.body["code"].get<std::string>()), code);
    // Read back through the API rather than from the reply, to see what was really stored.
    auto row = m_api->get("/rest/v1/user_playlists?select=guide_correction_min", m_ana).body;
    QCOMPARE(row[0]["guide_correction_min"], stored);
    // The list row itself stays closed to writes.
    QCOMPARE(m_api->patch("/rest/v1/user_playlists?id=eq." + m_playlist,
                          {{"guide_correction_min", 1}}, m_ana)
                     .status /
                 100,
             4);
    // Without a list there is nothing to correct.
    r = rpc("guide_correction", {{"minutes", 10}}, m_caio);
    // Caio's ten minutes are within bounds, so the refusal comes from the missing list.
    QCOMPARE(r.status, 400);
    QCOMPARE(r.body["code"], "P0001");
}

namespace {

// A list whose panel has no whole guide, its channels live:201..204 asked one by one.
struct PerChannelList {
    // The server is declared before its client, so the client is destroyed first.
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<Api> api;
    std::string token, playlist;
    std::map<std::string, std::string> ids;

    bool sql(const std::string& text) const { return runSql(server->dataDir(), text); }
    std::optional<std::string> value(const std::string& text) const {
        return sqlValue(server->dataDir(), text);
    }
    // The ids go out in the order given, and the tests read the answer's rows by that same
    // position. A name outside 201 to 204 throws.
    Reply nowNext(const std::vector<std::string>& channels) {
        json asked = json::array();
        for (const auto& c : channels)
            asked.push_back(ids.at(c));
        return api->post("/rest/v1/rpc/guide_now_next", {{"catalog_ids", asked}}, token);
    }
    // Returns -1 when the channel has no recorded fetch. Channels asked one by one are stored
    // under stream: and their number, and the query needs no playlist because this database holds
    // a single list.
    long long fetchedAt(const std::string& stream) const {
        auto v = value("SELECT fetched_at FROM guide_fetches WHERE channel_id = 'stream:" + stream +
                       "'");
        return v ? std::stoll(*v) : -1;
    }
    // A count is 0 or more, so -1 stands for a query that gave no value and cannot be mistaken for
    // an empty guide.
    long long rows(const std::string& stream) const {
        return std::stoll(value("SELECT COUNT(*) FROM guide_programmes WHERE channel_id = "
                                "'stream:" +
                                stream + "'")
                              .value_or("-1"));
    }
};

// Reports failure through its result because the QVERIFY macros return without a value and cannot
// be used in a function that returns bool. The caller has to keep the panel and the data directory
// alive longer than the list, so the tests declare them first.
bool perChannelList(PerChannelList& list, const FixturePanel& panel, const QString& dataDir,
                    long long now) {
    list.server = serverAt(now, {}, dataDir);
    if (!list.server->running())
        return false;
    list.api = std::make_unique<Api>(list.server->port());
    list.token = list.api->signUp("dani@palomir.test")["access_token"];
    QFile password(dataDir + "/list-password");
    if (!password.open(QIODevice::WriteOnly))
        return false;
    password.write("p");
    password.close();
    json rows = json::array();
    // The channels carry no epg_channel_id, so their stream number is all there is to ask the
    // panel by.
    for (int stream = 201; stream <= 204; ++stream)
        rows.push_back({{"external_id", "live:" + std::to_string(stream)},
                        {"title", "Canal " + std::to_string(stream)},
                        {"content_type", "canal"}});
    if (!loadCatalog(*list.server, "dani@palomir.test", rows,
                     {"--host", QString::fromStdString(panel.url()), "--username", "u",
                      "--password-file", password.fileName()}))
        return false;
    list.ids = catalogIds(*list.api, list.token);
    // The script that follows marks the list as having no whole guide and gives 203 and 204 a
    // programme spanning now, both fetched 7200 seconds ago. If an old row survives a refresh of
    // 203 it would show up as the current programme.
    list.playlist = playlistOf(dataDir, "dani@palomir.test");
    // What an earlier hour left: 203 is due again, 204 is not asked for.
    return list.sql("UPDATE user_playlists SET guide_status = 'por_canal', guide_generation = 5, "
                    "guide_zone = 'America/Sao_Paulo', imported_at = " +
                    std::to_string(now) + ", guide_checked_at = " + std::to_string(now) +
                    " WHERE id = " + sqlText(list.playlist) + ";" +
                    programmeSql(list.playlist, 5, "stream:203", now - 600, now + 600, "Antigo") +
                    programmeSql(list.playlist, 5, "stream:204", now - 600, now + 600, "Outro") +
                    "INSERT INTO guide_fetches (playlist_id, channel_id, fetched_at) VALUES (" +
                    sqlText(list.playlist) + ", 'stream:203', " + std::to_string(now - 7200) +
                    "), (" + sqlText(list.playlist) + ", 'stream:204', " +
                    std::to_string(now - 7200) + ");");
}

std::string base64(const QByteArray& bytes) {
    return bytes.toBase64().toStdString();
}

// "YYYY-MM-DD HH:MM:SS" three hours behind UTC, as a panel in São Paulo writes its times.
std::string saoPaulo(long long utc) {
    // Subtracts the three hours and formats the result as if it were UTC, so N, 23:30Z, comes out
    // as 2026-12-15 20:30:00 without depending on the machine's zone.
    return QDateTime::fromSecsSinceEpoch(utc - 3 * 3600, Qt::UTC)
        .toString("yyyy-MM-dd HH:mm:ss")
        .toStdString();
}

} // namespace

void TestServerGuideRpc::perChannelFetchesSendTheListsHeaders() {
    FixturePanel panel;
    QTemporaryDir dir;
    PerChannelList list;
    QVERIFY(perChannelList(list, panel, dir.path(), N));
    QCOMPARE(list.api
                 ->patch("/rest/v1/user_playlists?id=eq." + list.playlist,
                         {{"user_agent", "Caixa/7"}, {"http_referer", "http://painel.example/"}},
                         list.token)
                 .status,
             204);
    // Channel 201 has no recorded fetch, so this call makes the server ask the panel. The headers
    // were stored on the list beforehand, and no listing is prepared because the request is what
    // is being checked.
    QCOMPARE(list.nowNext({"live:201"}).status, 200);
    // Exactly one request was made, so the headers read next belong to that one.
    QCOMPARE(panel.asked("get_simple_data_table"), 1);
    QCOMPARE(panel.headersOf("get_simple_data_table").userAgent, std::string("Caixa/7"));
    QCOMPARE(panel.headersOf("get_simple_data_table").referer,
             std::string("http://painel.example/"));
}

void TestServerGuideRpc::perChannelGuideIsFetchedHourly() {
    FixturePanel panel;
    std::string title = base64(QString("Jornal da Noite").toUtf8());
    // The decoder has to skip the line break, or the title would come out cut short or still
    // encoded.
    title.insert(8, "\n"); // panels wrap their base64
    // Timestamps arrive both as text and as a number, and both have to be understood. The start
    // text in the year 2000 contradicts its timestamp, and using it would give the programme a
    // wrong start.
    panel.set("get_simple_data_table:201",
              json({{"epg_listings",
                     {{{"title", title},
                       {"description", base64(QString("Notícias do dia").toUtf8())},
                       {"start_timestamp", std::to_string(N - 1800)},
                       {"stop_timestamp", N + 1800},
                       {"start", "2000-01-01 00:00:00"}}, // the timestamp wins
                      {{"title", base64("Filme")},
                       {"start_timestamp", std::to_string(N + 1800)},
                       {"stop_timestamp", std::to_string(N + 5400)}}}}})
                  .dump());
    // Times only as the panel's local texts; a title not in base64, one in Latin-1.
    panel.set("get_simple_data_table:202",
              json({{"epg_listings",
                     {{{"title", "Sessão da Tarde"},
                       {"start", saoPaulo(N - 600)},
                       {"end", saoPaulo(N + 600)}},
                      {{"title", base64(QString("Futebol é bom").toLatin1())},
                       {"description", ""},
                       {"start", saoPaulo(N + 600)},
                       {"end", saoPaulo(N + 4200)}}}}})
                  .dump());
    // A valid answer without listings, which is different from no answer: it must clear the old
    // programme of 203 and count as a fetch.
    panel.set("get_simple_data_table:203", R"({"epg_listings":[]})");
    QTemporaryDir dir;
    PerChannelList list;
    QVERIFY(perChannelList(list, panel, dir.path(), N));

    // Channels 201 and 202 have no recorded fetch and 203's is two hours old, so all three are
    // fetched within this one call.
    auto r = list.nowNext({"live:201", "live:202", "live:203"});
    QCOMPARE(r.status, 200);
    QCOMPARE(shown(r.body[0]["now"]), QString("Jornal da Noite@-1800"));
    QCOMPARE(r.body[0]["now"]["description"], "Notícias do dia");
    QCOMPARE(shown(r.body[0]["next"]), QString("Filme@1800"));
    QCOMPARE(shown(r.body[1]["now"]), QString("Sessão da Tarde@-600"));
    QCOMPARE(shown(r.body[1]["next"]), QString("Futebol é bom@600"));
    // The panel sent an empty description, which is given out as null.
    QCOMPARE(r.body[1]["next"]["description"], nullptr);
    // An empty answer replaces what there was, and counts as asked.
    QCOMPARE(r.body[2]["now"], nullptr);
    QCOMPARE(list.rows("203"), 0);
    QCOMPARE(panel.asked("get_simple_data_table"), 3);
    for (const char* stream : {"201", "202", "203"})
        QCOMPARE(list.fetchedAt(stream), N);
    // The fetch of 204 is just as old as that of 203, but it was not among the channels asked for,
    // so its time and its old programme stay.
    QCOMPARE(list.fetchedAt("204"), N - 7200);
    QCOMPARE(list.rows("204"), 1);

    // Within the hour nothing is asked again, by either procedure.
    QCOMPARE(list.nowNext({"live:201", "live:202", "live:203"}).status, 200);
    // The window holds both programmes of 201, which come from the stored rows: the panel's
    // request count stays at 3.
    r = list.api->post("/rest/v1/rpc/guide_grid",
                       {{"catalog_ids", {list.ids.at("live:201")}},
                        {"from", iso(N - 3600)},
                        {"to", iso(N + 3600)}},
                       list.token);
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body.size(), size_t(2));
    QCOMPARE(panel.asked("get_simple_data_table"), 3);

    // An hour later the panel's new listings replace the old ones.
    list.server.reset();
    // The panel's answer is changed while no server is running. The new programme runs from N +
    // 3000 to N + 7000, so it is on the air at the next server's clock.
    panel.set("get_simple_data_table:201", json({{"epg_listings",
                                                  {{{"title", base64("Jornal Atualizado")},
                                                    {"start_timestamp", N + 3000},
                                                    {"stop_timestamp", N + 7000}}}}})
                                               .dump());
    // A server's clock stands still, so time passes by starting another one on the same data
    // directory. 3601 seconds is one more than the hour since the fetch at N.
    list.server = serverAt(N + 3601, {}, dir.path());
    QVERIFY2(list.server->running(), qPrintable(list.server->startError()));
    // The new process has its own port, so it needs a new client. The account is already in the
    // data directory, hence signIn and not signUp.
    list.api = std::make_unique<Api>(list.server->port());
    list.token = list.api->signIn("dani@palomir.test")["access_token"];
    r = list.nowNext({"live:201"});
    QCOMPARE(r.status, 200);
    QCOMPARE(shown(r.body[0]["now"]), QString("Jornal Atualizado@3000"));
    // The two earlier programmes of 201 are gone and one row is left, so a refresh replaces the
    // channel's guide and does not add to it.
    QCOMPARE(list.rows("201"), 1);
    QCOMPARE(list.fetchedAt("201"), N + 3601);
    QCOMPARE(panel.asked("get_simple_data_table"), 4);
}

void TestServerGuideRpc::perChannelFetchStopsAtItsBudget() {
    FixturePanel panel;
    panel.set("get_simple_data_table:201", json({{"epg_listings",
                                                  {{{"title", base64("Jornal")},
                                                    {"start_timestamp", N - 60},
                                                    {"stop_timestamp", N + 60}}}}})
                                               .dump());
    QTemporaryDir dir;
    PerChannelList list;
    QVERIFY(perChannelList(list, panel, dir.path(), N));
    // Held after the list is set up, so that nothing but the guide requests below has to wait.
    panel.hold("get_simple_data_table");
    QElapsedTimer timer;
    timer.start();
    auto r = list.nowNext({"live:201", "live:202"});
    const auto elapsed = timer.elapsed();
    QCOMPARE(r.status, 200);
    // The lower bound shows that the call did wait for the panel, and the upper one that it gave
    // up while the panel was still holding its answers. A slow panel therefore costs time but
    // still gives a 200.
    QVERIFY2(elapsed >= 4500 && elapsed < 9000, qPrintable(QString::number(elapsed)));
    QCOMPARE(r.body[0]["now"], nullptr);
    // What did not arrive is asked again next time.
    QCOMPARE(list.fetchedAt("201"), -1);
    // With the panel answering again, the next call fetches 201 at once; the attempt that ran out
    // of time does not start the hour's wait.
    panel.release();
    r = list.nowNext({"live:201"});
    QCOMPARE(r.status, 200);
    QCOMPARE(shown(r.body[0]["now"]), QString("Jornal@-60"));
    // The recorded time is N, although real seconds have passed, because the server's clock stands
    // still.
    QCOMPARE(list.fetchedAt("201"), N);
}

void TestServerGuideRpc::perChannelGuideFromTheDemoProvider() {
    ProviderProcess provider({"--guide-missing"});
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    // Built directly and not through serverAt, so it runs on the real clock, against which the
    // provider's listings are compared below.
    ServerProcess server({"--provider-host", QString::fromStdString(provider.baseUrl())});
    QVERIFY2(server.running(), qPrintable(server.startError()));
    Api api(server.port());
    std::string token = api.signUp("demo@palomir.test")["access_token"];
    QCOMPARE(api.post("/functions/v1/connect", {{"username", "demo"}, {"password", "demo"}}, token)
                 .status,
             200);
    // The import runs, then finds no whole guide.
    QElapsedTimer timer;
    // The import goes on after connect has answered, so its state is polled every 50 ms for up to
    // two minutes. If it does not get there in time, the comparison after the loop fails.
    timer.start();
    json list;
    while (timer.elapsed() < 120000) {
        list = api.get("/rest/v1/user_playlists?select=status,guide_status", token).body;
        if (list.is_array() && !list.empty() && list[0]["guide_status"] == "por_canal")
            break;
        QThread::msleep(50);
    }
    QCOMPARE(list[0]["guide_status"], "por_canal");

    auto channels =
        api.get("/rest/v1/catalog?content_type=eq.canal&select=id,external_id&order=channel_num"
                "&limit=12",
                token)
            .body;
    QVERIFY(channels.size() >= 4);
    json ids = json::array();
    for (const auto& c : channels)
        ids.push_back(c["id"]);
    // The server reads its clock somewhere between these two moments, so any programme on the air
    // within that span may be the right answer.
    const long long before = QDateTime::currentSecsSinceEpoch();
    auto r = api.post("/rest/v1/rpc/guide_now_next", {{"catalog_ids", ids}}, token);
    const long long after = QDateTime::currentSecsSinceEpoch();
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body.size(), channels.size());

    // Each answer is the provider's own programme on the air then, decoded.
    httplib::Client direct(provider.baseUrl());
    // Counts the channels whose programme was really compared, since the loop also passes over
    // channels with nothing on or with two possible answers.
    int onAir = 0;
    for (size_t i = 0; i < channels.size(); ++i) {
        const std::string stream = channels[i]["external_id"].get<std::string>().substr(5);
        auto answer = direct.Get("/player_api.php?username=demo&password=demo&action=get_simple_"
                                 "data_table&stream_id=" +
                                 stream);
        QVERIFY(answer && answer->status == 200);
        json match;
        int matches = 0;
        const json listings = json::parse(answer->body)["epg_listings"];
        for (const auto& l : listings) {
            // Keeps programmes that overlap the span from before to after. With before 100 and
            // after 101, one stopping at 101 and another starting at 101 both count, and the
            // channel is then skipped as undecided.
            const long long start = std::stoll(l["start_timestamp"].get<std::string>());
            const long long stop = std::stoll(l["stop_timestamp"].get<std::string>());
            if (start > after || stop <= before)
                continue;
            ++matches;
            match = {{"title", QByteArray::fromBase64(
                                   QByteArray::fromStdString(l["title"].get<std::string>()))
                                   .toStdString()},
                     {"start", iso(start)},
                     {"stop", iso(stop)}};
        }
        const json& now = r.body[i]["now"];
        QCOMPARE(r.body[i]["catalog_id"], channels[i]["id"]);
        if (matches > 1)
            continue; // a programme ended while the call ran: either may be the answer
        // When the provider has nothing on at that moment, the server must say so with null and
        // not offer some other programme.
        if (match.is_null()) {
            QVERIFY2(now.is_null(), now.dump().c_str());
            continue;
        }
        ++onAir;
        QCOMPARE(now["title"], match["title"]);
        QCOMPARE(now["start"], match["start"]);
        QCOMPARE(now["stop"], match["stop"]);
        QVERIFY(!r.body[i]["next"].is_null());
        // Expects the provider's programmes to follow one another without a gap, so the next one
        // starts when the current one stops.
        QCOMPARE(r.body[i]["next"]["start"], now["stop"]);
    }
    // Without this the test could pass having compared no programme at all.
    QVERIFY(onAir >= 2);
    // One fetch is recorded for each channel asked, including those with nothing on the air, so
    // those are not asked again within the hour either.
    QCOMPARE(sqlValue(server.dataDir(), "SELECT COUNT(*) FROM guide_fetches"),
             std::optional<std::string>(std::to_string(channels.size())));
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included
// because the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestServerGuideRpc)
#include "tst_server_guide_rpc.moc"
