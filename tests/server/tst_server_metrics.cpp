// palomir-server's metrics port: GET /metrics in the Prometheus text format, apart from the
// clients' port, and the counts, timings and gauges that requests and imports move.
#include "fixture_panel.h"
#include "raw_client.h"
#include "server_fixture.h"

#include <QElapsedTimer>
#include <QtTest>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

using namespace palomir::test;

namespace {

// palomir-server with --metrics-listen on a port the system picks. ServerProcess reads only the
// first line the server prints; the metrics port is on the second.
class MeteredServer {
public:
    // Builds the command line, starts the server and reads its two address lines. A failure isn't
    // thrown: it leaves text in m_error and a port at 0, so callers test running() and print
    // startError().
    explicit MeteredServer(const QStringList& extraArgs) {
        QStringList args = {"--listen", "127.0.0.1:0", "--metrics-listen",  "127.0.0.1:0",
                            "--data",   m_dir.path(),  "--publishable-key", kTestKey};
        if (onPostgres()) {
            const QString database = databaseOf(m_dir.path());
            // The process is never started on this path; both ports stay 0 and running() is false.
            if (database.isEmpty()) {
                m_error = "no test database";
                return;
            }
            args += {"--database", database};
        }
        // Port 0 in the arguments lets the system choose, so the real numbers are known only from
        // what the server prints.
        m_process.start(ServerProcess::binary(), args + extraArgs);
        // These two calls must follow the order the server prints in, as each one consumes a line.
        // If the first fails, the second returns 0 at once and the first error is kept.
        m_port = portOnLine("listening on http://127.0.0.1:");
        m_metricsPort = portOnLine("metrics listening on http://127.0.0.1:");
    }
    // Asks the server to stop and kills it after 10 s. This body runs before the members are
    // destroyed, so the process has been waited for by the time the data directory is removed.
    ~MeteredServer() {
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }

    bool running() const { return m_port > 0 && m_metricsPort > 0; }
    QString startError() const { return m_error; }
    int port() const { return m_port; }
    int metricsPort() const { return m_metricsPort; }
    qint64 pid() const { return m_process.processId(); }
    QString dataDir() const { return m_dir.path(); }

private:
    int portOnLine(const QString& prefix) {
        if (!m_error.isEmpty())
            return 0;
        // Both lines can arrive in one read. Looking in the buffer first matters then: waiting for
        // new output would run out of time although the second line is already here.
        while (!m_process.canReadLine())
            if (!m_process.waitForReadyRead(10000)) {
                // The server's standard error goes into the message, since it usually tells why no
                // line came.
                m_error = "no line " + prefix + ": " + m_process.readAllStandardError();
                return 0;
            }
        const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
        if (!line.startsWith(prefix)) {
            m_error = "unexpected line: " + line;
            return 0;
        }
        return line.mid(prefix.size()).toInt();
    }

    // Declared before m_process, hence destroyed after it: the directory outlives the process that
    // writes to it.
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0, m_metricsPort = 0;
    QString m_error;
};

// One reading of the metrics page. A status of 0 means that no answer came at all.
struct Scrape {
    int status = 0;
    std::string contentType;
    std::string text;
    std::map<std::string, double> samples; // series as written (name and labels) → value
    // A series that is not in the text reads as 0, so a label pair that first appears during a
    // test still gives a correct difference. A failed scrape reads as all zeros too; only `status`
    // tells the two apart.
    double operator[](const std::string& series) const {
        auto it = samples.find(series);
        return it == samples.end() ? 0 : it->second;
    }
};

Scrape scrape(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10);
    Scrape out;
    auto r = client.Get("/metrics");
    if (!r)
        return out;
    out.status = r->status;
    out.contentType = r->get_header_value("Content-Type");
    out.text = r->body;
    std::istringstream lines(r->body);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.starts_with('#'))
            continue;
        // The value follows the last space; searching from the end keeps a space inside a label
        // value in the name. `palomir_http_requests_total{route="rest",code="200"} 7` becomes that
        // series with 7.
        auto space = line.rfind(' ');
        out.samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return out;
}

// A request is counted once its answer is written, so its client may read the answer a moment
// before: this waits (a while at most) until no request is being handled, all counted.
Scrape settledScrape(int port) {
    QElapsedTimer timer;
    timer.start();
    Scrape s = scrape(port);
    // When the 10 s run out, the last scrape is returned as it is, with no sign that requests were
    // still active.
    while ((s["palomir_front_requests_active"] != 0 || s["palomir_front_requests_queued"] != 0) &&
           timer.elapsed() < 10000) {
        QThread::msleep(10);
        s = scrape(port);
    }
    return s;
}

// Builds the key under which scrape() stores the series. It must match the server's text exactly,
// label order included: with code before route the lookup would find nothing and read 0.
std::string requests(const std::string& route, int code) {
    return "palomir_http_requests_total{route=\"" + route + "\",code=\"" + std::to_string(code) +
           "\"}";
}
// The count of a route's duration histogram, which is the number of its requests that were timed.
std::string timed(const std::string& route) {
    return "palomir_http_request_duration_seconds_count{route=\"" + route + "\"}";
}
const std::string kStatements = "palomir_store_statement_duration_seconds_count";

// The sum of every series of the family `name` (its samples without a suffix).
double familySum(const Scrape& s, const std::string& name) {
    // The brace in the prefix keeps out families whose names merely begin the same way. Series
    // {route="rest",code="200"} at 5 and {route="auth",code="200"} at 2 give 7; a sample without
    // labels is not added.
    double sum = 0;
    for (const auto& [series, value] : s.samples)
        if (series.starts_with(name + "{"))
            sum += value;
    return sum;
}

// The loopback ports the process listens on (TCP, IPv4 and IPv6).
std::set<int> listeningPorts(qint64 pid) {
    namespace fs = std::filesystem;
    // The inodes of the sockets the process holds open. The tables read below cover the whole
    // network namespace, so these are needed to pick out this process's rows.
    std::set<std::string> sockets;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        auto target = fs::read_symlink(fd.path(), ec);
        // The link reads like "socket:[48213]": 8 characters come before the inode and one after
        // it, so substr(8, 14 - 9) gives "48213".
        if (!ec && target.string().starts_with("socket:["))
            sockets.insert(target.string().substr(8, target.string().size() - 9));
    }
    // A set, so a port found in both the IPv4 and the IPv6 table is there once.
    std::set<int> ports;
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line); // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, skip, inode;
            fields >> slot >> local >> remote >> state;
            // Five columns stand between the state and the inode: queues, timer, retransmits, user
            // and timeout.
            for (int i = 0; i < 5; ++i)
                fields >> skip;
            fields >> inode;
            // State 0A is LISTEN. The port is the hexadecimal part after the colon:
            // "0100007F:1F90" gives 8080. The address before it is not checked, so a port opened
            // on another interface would show up as well.
            if (state == "0A" && sockets.contains(inode))
                ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
        }
    }
    return ports;
}

// What one row of requests must move: exact changes of series, series that must grow, and
// values gauges must be back at once it is done.
struct Expected {
    // Differences between the scrapes before and after the step. An entry of 0 is a check too:
    // that series must not move.
    std::map<std::string, double> changes;
    // For series whose exact growth is not fixed, such as the number of statements a request runs.
    std::set<std::string> grows;
    // Absolute readings after the step, not differences.
    std::map<std::string, double> values;
    // Compared with the growth of the request counter over all routes and codes, which catches a
    // request counted under a series that `changes` does not name.
    int answered = 0; // requests answered in all, whatever their route
};

// What a step may use. Server and client are the shared ones of the test class, so whatever a step
// leaves behind is seen by the rows after it.
struct Env {
    MeteredServer& server;
    Api& api;
    std::string token;
};

using Step = std::function<Expected(Env&)>;

// A whole sign-up request as text, for rawStatus(), which can send it from another local address.
// "Connection: close" has the server end the connection after its answer.
std::string signUpRequest(const std::string& email) {
    const std::string body = json{{"email", email}, {"password", "segredo123"}}.dump();
    return "POST /auth/v1/signup HTTP/1.1\r\nHost: x\r\nConnection: close\r\napikey: " +
           std::string(kTestKey) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

const std::map<std::string, double> kIdle = {{"palomir_front_requests_active", 0},
                                             {"palomir_front_requests_queued", 0}};

} // namespace

// Lets a Step be a column of test data, for addColumn and QFETCH. The macro specialises a Qt
// template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Step)

class TestServerMetrics : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs initTestCase first, cleanupTestCase last and the tests between them in the
    // order declared here. A slot ending in _data supplies the rows of its namesake.
    void initTestCase();
    void cleanupTestCase();
    void exposition();
    void requestsMoveTheirCounts_data();
    void requestsMoveTheirCounts();
    void importOutcomes();
    void portsApart();
    void refusedMetricsListen_data();
    void refusedMetricsListen();

private:
    // Made in initTestCase rather than in a constructor, so that a failed start is reported as a
    // test failure.
    std::unique_ptr<ProviderProcess> m_provider;
    std::unique_ptr<MeteredServer> m_server;
    std::unique_ptr<Api> m_api;
    std::string m_token;
};

void TestServerMetrics::initTestCase() {
    // The provider comes first because its address is one of the server's arguments.
    m_provider = std::make_unique<ProviderProcess>();
    QVERIFY2(m_provider->running(), qPrintable(m_provider->startError()));
    // Sign-ups are limited low so that a burst from another address runs into the limit.
    m_server = std::make_unique<MeteredServer>(
        QStringList{"--provider-host", QString::fromStdString(m_provider->baseUrl()),
                    "--signups-per-hour", "3"});
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    m_api = std::make_unique<Api>(m_server->port());
    // This sign-up counts against the limit of three, as does the one in the "sign-up" row. Tests
    // that add more from the same address would soon be refused.
    m_token = m_api->signUp("metricas@palomir.test").value("access_token", "");
    QVERIFY(!m_token.empty());
}

// Takes things down in the reverse order of their start, so the server stops while its provider
// can still answer.
void TestServerMetrics::cleanupTestCase() {
    m_api.reset();
    m_server.reset();
    m_provider.reset();
}

void TestServerMetrics::exposition() {
    // Makes sure at least one health request has been timed, which the end of this test relies on
    // even when it is run alone.
    m_api->get("/health/live");
    const Scrape s = settledScrape(m_server->metricsPort());
    QCOMPARE(s.status, 200);
    QVERIFY2(s.contentType.starts_with("text/plain; version=0.0.4"), s.contentType.c_str());

    // Every sample belongs to a family announced before it, once, with its help and type.
    const std::map<std::string, std::string> families = {
        {"palomir_http_requests_total", "counter"},
        {"palomir_http_request_duration_seconds", "histogram"},
        {"palomir_store_statement_duration_seconds", "histogram"},
        {"palomir_store_connections_in_use", "gauge"},
        {"palomir_store_connections_idle", "gauge"},
        {"palomir_front_connections_waiting", "gauge"},
        {"palomir_front_requests_queued", "gauge"},
        {"palomir_front_requests_active", "gauge"},
        {"palomir_rate_limit_refusals_total", "counter"},
        {"palomir_list_imports_running", "gauge"},
        {"palomir_list_imports_finished_total", "counter"},
        {"palomir_list_imports_failed_total", "counter"},
        {"palomir_list_import_rows_total", "counter"},
        {"palomir_guide_imports_running", "gauge"},
        {"palomir_guide_imports_finished_total", "counter"},
        {"palomir_guide_imports_failed_total", "counter"}};
    // Both fill up as the text is read, so a check against them also checks order: help before
    // type, type before samples.
    std::map<std::string, std::string> typed;
    std::set<std::string> helped;
    // Stricter than the format itself: no timestamp after the value, no exponent such as 1e-05,
    // only lower-case label names. An empty line does not match either and fails the test.
    const QRegularExpression sampleLine(
        R"(^([a-z_]+)(\{[a-z]+="[^"]*"(,[a-z]+="[^"]*")*\})? (-?[0-9.]+|\+Inf)$)");
    std::istringstream lines(s.text);
    for (std::string line; std::getline(lines, line);) {
        const QString text = QString::fromStdString(line);
        if (line.starts_with("# HELP ")) {
            // Split at spaces, "# HELP name text" has the name as field 2 and the help from field
            // 3 on.
            auto name = text.section(' ', 2, 2).toStdString();
            // insert() reports false for a name already there, so a family announced twice fails
            // here.
            QVERIFY2(helped.insert(name).second, line.c_str());
            QVERIFY2(text.section(' ', 3).size() > 0, line.c_str());
            continue;
        }
        if (line.starts_with("# TYPE ")) {
            auto name = text.section(' ', 2, 2).toStdString();
            QVERIFY2(helped.contains(name), line.c_str());
            QVERIFY2(typed.emplace(name, text.section(' ', 3, 3).toStdString()).second,
                     line.c_str());
            continue;
        }
        auto m = sampleLine.match(text);
        QVERIFY2(m.hasMatch(), line.c_str());
        std::string name = m.captured(1).toStdString();
        // Histogram samples carry a suffix that their TYPE line lacks:
        // "palomir_http_request_duration_seconds_bucket" is looked up without "_bucket". A name
        // announced as it stands is left whole.
        if (!typed.contains(name))
            for (const char* suffix : {"_bucket", "_sum", "_count"})
                if (name.ends_with(suffix))
                    name.resize(name.size() - std::strlen(suffix));
        QVERIFY2(typed.contains(name), line.c_str());
    }
    // Equal in both directions: a family missing from the page fails, and so does a new one not
    // yet added to the list above.
    QCOMPARE(typed, families);

    // Buckets add up: each includes the ones below, the last is the count.
    for (const std::string route : {"rest", "rpc", "auth", "functions", "health", "other", ""}) {
        // The empty route stands for the statement histogram, which has no route label.
        const std::string family = route.empty() ? "palomir_store_statement_duration_seconds"
                                                 : "palomir_http_request_duration_seconds";
        // Ends in a comma because `le` follows, as in {route="rest",le="0.005"}.
        const std::string label = route.empty() ? "" : "route=\"" + route + "\",";
        double below = 0;
        int buckets = 0;
        for (const char* le :
             {"0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05",
              "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "+Inf"}) {
            auto it = s.samples.find(family + "_bucket{" + label + "le=\"" + le + "\"}");
            // The list holds the bounds of both histograms together, in rising order. A bound that
            // this one lacks is skipped here, and the number of buckets found is checked after the
            // loop.
            if (it == s.samples.end())
                continue;
            ++buckets;
            QVERIFY2(it->second >= below, it->first.c_str());
            below = it->second;
        }
        const std::string count =
            family + "_count" + (route.empty() ? "" : "{route=\"" + route + "\"}");
        // All 17 bounds for statements, 14 of them for requests. Routes that have had no request
        // yet must be written out with their buckets too.
        QCOMPARE(buckets, route.empty() ? 17 : 14);
        QCOMPARE(below, s[count]);
    }
    QVERIFY(s[timed("health")] >= 1);
    QVERIFY(s[kStatements] >= 1); // the migration, at least
}

void TestServerMetrics::requestsMoveTheirCounts_data() {
    // The rows only store their steps; each runs later, in requestsMoveTheirCounts(). The fields
    // of Expected are given in order: changes, grows, values, answered.
    QTest::addColumn<Step>("step");

    QTest::newRow("REST read") << Step([](Env& e) {
        e.api.get("/rest/v1/profiles?select=id", e.token);
        return Expected{{{requests("rest", 200), 1}, {timed("rest"), 1}}, {kStatements}, kIdle, 1};
    });
    QTest::newRow("procedure") << Step([](Env& e) {
        // The path lies under /rest/v1/ but counts as "rpc". The check on the total shows that it
        // is not counted as "rest" as well.
        e.api.post("/rest/v1/rpc/top_watched", json::object(), e.token);
        return Expected{{{requests("rpc", 200), 1}, {timed("rpc"), 1}}, {kStatements}, kIdle, 1};
    });
    QTest::newRow("sign-up") << Step([](Env& e) {
        // Still within the hourly limit, hence the 0 expected for refusals.
        e.api.post("/auth/v1/signup", {{"email", "nova@palomir.test"}, {"password", "segredo123"}});
        return Expected{{{requests("auth", 200), 1},
                         {timed("auth"), 1},
                         {"palomir_rate_limit_refusals_total", 0}},
                        {kStatements},
                        kIdle,
                        1};
    });
    QTest::newRow("bad key") << Step([](Env& e) {
        Api stranger(e.server.port(), "not-the-key");
        stranger.get("/rest/v1/profiles", e.token);
        // A request turned away for its key is still counted and timed under the route it asked
        // for. No statement is required of it.
        return Expected{{{requests("rest", 401), 1}, {timed("rest"), 1}}, {}, kIdle, 1};
    });
    QTest::newRow("health") << Step([](Env& e) {
        // An empty key, and both requests are still expected to be answered with 200.
        Api noKey(e.server.port(), "");
        noKey.get("/health/ready");
        noKey.get("/health/live");
        return Expected{
            {{requests("health", 200), 2}, {timed("health"), 2}}, {kStatements}, kIdle, 2};
    });
    QTest::newRow("unknown path") << Step([](Env& e) {
        e.api.get("/nowhere/at/all");
        return Expected{{{requests("other", 404), 1}, {timed("other"), 1}}, {}, kIdle, 1};
    });
    // Refused by the front before any route: counted, not timed.
    QTest::newRow("refused framing") << Step([](Env& e) {
        // "0x10" is not a decimal length, so this is sent as raw text. It counts as "other"
        // although the path is a REST one, and the two zeros make sure that neither route timed
        // it.
        rawStatus(e.server.port(),
                  "GET /rest/v1/profiles HTTP/1.1\r\nHost: x\r\nContent-Length: 0x10\r\n\r\n");
        return Expected{
            {{requests("other", 400), 1}, {timed("other"), 0}, {timed("rest"), 0}}, {}, kIdle, 1};
    });
    // Three sign-ups an hour from one address: the fourth is refused.
    QTest::newRow("rate-limited burst") << Step([](Env& e) {
        for (int i = 0; i < 4; ++i)
            rawStatus(e.server.port(),
                      signUpRequest("rajada" + std::to_string(i) + "@palomir.test"), "127.0.0.9");
        return Expected{{{requests("auth", 200), 3},
                         {requests("auth", 429), 1},
                         {timed("auth"), 4},
                         {"palomir_rate_limit_refusals_total", 1}},
                        {},
                        kIdle,
                        4};
    });
    // The link answers at once; the list's import, then its guide's, follow in the background.
    QTest::newRow("list import") << Step([](Env& e) {
        e.api.post("/functions/v1/connect", {{"username", "demo"}, {"password", "demo"}}, e.token);
        QElapsedTimer timer;
        timer.start();
        // Waits on the database, for up to 60 s, because the caller allows only 10 s for the
        // counts to arrive. Exactly one row must match, so no other step on this server may link a
        // list.
        const std::string done = "SELECT COUNT(*) FROM user_playlists WHERE status = 'pronto' "
                                 "AND guide_status IS NOT NULL";
        while (sqlValue(e.server.dataDir(), done) != "1" && timer.elapsed() < 60000)
            QThread::msleep(50);
        // The expected number of rows is what the import itself recorded, so it can be read only
        // after the wait above.
        const double titles =
            std::stod(sqlValue(e.server.dataDir(), "SELECT imported_titles FROM user_playlists")
                          .value_or("0"));
        return Expected{{{requests("functions", 200), 1},
                         {timed("functions"), 1},
                         {"palomir_list_imports_finished_total", 1},
                         {"palomir_list_imports_failed_total", 0},
                         {"palomir_list_import_rows_total", titles},
                         {"palomir_guide_imports_finished_total", 1},
                         {"palomir_guide_imports_failed_total", 0}},
                        {kStatements},
                        {{"palomir_list_imports_running", 0},
                         {"palomir_guide_imports_running", 0},
                         {"palomir_front_requests_active", 0}},
                        1};
    });
}

void TestServerMetrics::requestsMoveTheirCounts() {
    QFETCH(Step, step);
    const int port = m_server->metricsPort();
    // Settled first, or a request of the previous row that is counted late would be taken for one
    // of this row.
    const Scrape before = settledScrape(port);
    QCOMPARE(before.status, 200);
    Env env{*m_server, *m_api, m_token};
    // Sends the requests and, for the list import, waits in the background work too; what should
    // have moved is known only when it returns.
    const Expected expected = step(env);

    // The counts are read until they have arrived (imports run in the background; a while at
    // most), then compared exactly.
    auto arrived = [&](const Scrape& now) {
        // Tests for "less than", not "different": a series that moved too far ends the wait at
        // once, and the exact comparison below then reports it.
        for (const auto& [series, change] : expected.changes)
            if (now[series] - before[series] < change)
                return false;
        for (const auto& [series, value] : expected.values)
            if (now[series] != value)
                return false;
        return familySum(now, "palomir_http_requests_total") -
                   familySum(before, "palomir_http_requests_total") >=
               expected.answered;
    };
    QElapsedTimer timer;
    timer.start();
    // A plain scrape is enough, as arrived() looks at the gauges itself. If time runs out, the
    // checks below name the series that is off.
    Scrape after = scrape(port);
    while (!arrived(after) && timer.elapsed() < 10000) {
        QThread::msleep(20);
        after = scrape(port);
    }
    // Comparing doubles with == is sound here, since the counts are whole numbers.
    for (const auto& [series, change] : expected.changes)
        QVERIFY2(after[series] - before[series] == change,
                 qPrintable(QString("%1 moved by %2, not %3")
                                .arg(QString::fromStdString(series))
                                .arg(after[series] - before[series])
                                .arg(change)));
    for (const auto& [series, value] : expected.values)
        QVERIFY2(
            after[series] == value,
            qPrintable(QString("%1 is %2").arg(QString::fromStdString(series)).arg(after[series])));
    // Not part of arrived(), so these are judged on the scrape that ended the wait.
    for (const auto& series : expected.grows)
        QVERIFY2(after[series] > before[series], series.c_str());
    // Nothing else was counted: no request twice, none under another route or code.
    QCOMPARE(familySum(after, "palomir_http_requests_total") -
                 familySum(before, "palomir_http_requests_total"),
             double(expected.answered));
    // A request timed took some time.
    for (const auto& [series, change] : expected.changes)
        if (series.starts_with("palomir_http_request_duration_seconds_count") && change > 0) {
            // Takes the labels, such as {route="rest"}, over from the count to find the matching
            // sum.
            const std::string route = series.substr(series.find('{'));
            const std::string sum = "palomir_http_request_duration_seconds_sum" + route;
            QVERIFY2(after[sum] > before[sum], sum.c_str());
        }
}

// A list import held half way shows as running; the guide that follows fails on a login the
// panel now refuses; a list the panel breaks fails its import.
void TestServerMetrics::importOutcomes() {
    // A panel and a server of its own, so the import counters start at 0 and can be compared as
    // absolute values.
    FixturePanel panel;
    const char* login = R"({"user_info":{"auth":"1","status":"Active","exp_date":1767225600,
        "max_connections":"1","active_cons":0}})";
    panel.set("", login);
    panel.set("get_vod_categories", R"([{"category_id":"1","category_name":"Ação"}])");
    panel.set("get_series_categories", "[]");
    panel.set("get_live_categories", "[]");
    // Three titles, the last without a category. Series and live lists are empty, so these are the
    // 3 rows expected below.
    panel.set("get_vod_streams", R"([{"name":"Um","stream_id":1,"category_id":"1"},
        {"name":"Dois","stream_id":2,"category_id":"1"},{"name":"Três","stream_id":3}])");
    panel.set("get_series", "[]");
    panel.set("get_live_streams", "[]");
    // Set before the list is linked: the import then stops at this request until release().
    panel.hold("get_live_streams");
    MeteredServer server({"--provider-host", QString::fromStdString(panel.url())});
    QVERIFY2(server.running(), qPrintable(server.startError()));
    Api api(server.port());
    const std::string token = api.signUp("painel@palomir.test").value("access_token", "");
    QVERIFY(!token.empty());
    // Needed only for the count of "functions" requests at the end.
    const Scrape start = settledScrape(server.metricsPort());

    // Returns as soon as the link is answered, even while the panel holds the import.
    auto link = [&] {
        return api.post("/functions/v1/connect", {{"username", "u"}, {"password", "p"}}, token)
            .status;
    };
    // Polls until the condition holds, for 60 s at most, and returns the last scrape either way,
    // so the comparisons after it show what was wrong.
    auto waitFor = [&](const std::function<bool(const Scrape&)>& until) {
        QElapsedTimer timer;
        timer.start();
        Scrape s = scrape(server.metricsPort());
        while (!until(s) && timer.elapsed() < 60000) {
            QThread::msleep(20);
            s = scrape(server.metricsPort());
        }
        return s;
    };

    QCOMPARE(link(), 200);
    // Once the panel has been asked, the import is known to be at the held request, and the scrape
    // that follows cannot come too early.
    QVERIFY(panel.waitAsked("get_live_streams", 1));
    Scrape held = scrape(server.metricsPort());
    QCOMPARE(held["palomir_list_imports_running"], 1.0);
    QVERIFY(held["palomir_store_connections_in_use"] >= 1); // the import's own
    QCOMPARE(held["palomir_list_imports_finished_total"], 0.0);

    // Must come before release(): otherwise the guide's import could log in with the old answer
    // and succeed.
    panel.set("", R"({"user_info":{"auth":0}})");
    panel.release();
    // Waits for either outcome, so a guide that wrongly succeeds is reported at once instead of
    // after a minute.
    Scrape done = waitFor([](const Scrape& s) {
        return s["palomir_guide_imports_failed_total"] + s["palomir_guide_imports_finished_total"] >
                   0 &&
               s["palomir_guide_imports_running"] == 0;
    });
    QCOMPARE(done["palomir_list_imports_running"], 0.0);
    // The guide's failure does not undo the list's import: that one stays counted as finished,
    // with its rows.
    QCOMPARE(done["palomir_list_imports_finished_total"], 1.0);
    QCOMPARE(done["palomir_list_imports_failed_total"], 0.0);
    QCOMPARE(done["palomir_list_import_rows_total"], 3.0);
    QCOMPARE(done["palomir_guide_imports_failed_total"], 1.0);
    QCOMPARE(done["palomir_guide_imports_finished_total"], 0.0);

    // The list breaks off half way: the import fails and no guide follows.
    panel.set("", login);
    // JSON cut off inside a string. The login is accepted again, so the link still answers 200 and
    // the failure belongs to the import alone.
    panel.set("get_vod_streams", R"([{"name":"corta)");
    QCOMPARE(link(), 200);
    Scrape failed = waitFor([](const Scrape& s) {
        return s["palomir_list_imports_failed_total"] > 0 && s["palomir_list_imports_running"] == 0;
    });
    // The counters run over both imports: finished stays at 1 and rows at 3 from the first, and
    // the guide's failure stays at 1 because no second guide was started.
    QCOMPARE(failed["palomir_list_imports_failed_total"], 1.0);
    QCOMPARE(failed["palomir_list_imports_finished_total"], 1.0);
    QCOMPARE(failed["palomir_list_import_rows_total"], 3.0);
    QCOMPARE(failed["palomir_guide_imports_failed_total"], 1.0);
    QCOMPARE(failed["palomir_guide_imports_finished_total"], 0.0);
    QCOMPARE(failed[requests("functions", 200)] - start[requests("functions", 200)], 2.0);
}

void TestServerMetrics::portsApart() {
    // The metrics answer only on their own port; the clients' port knows nothing of them.
    Api onMain(m_server->port(), "");
    auto main = onMain.get("/metrics");
    QCOMPARE(main.status, 404);
    QVERIFY(main.raw.find("palomir_") == std::string::npos);
    QVERIFY(main.raw.find("# TYPE") == std::string::npos);
    Api onMetrics(m_server->metricsPort());
    // A path the clients' port does serve, sent with a valid token, so the 404 comes from the port
    // and not from the request.
    QCOMPARE(onMetrics.get("/rest/v1/profiles", m_token).status, 404);
    QCOMPARE(onMetrics.get("/health/live").status, 404);
    // Compares the whole set, so a further port opened by the server would fail here, whatever it
    // answers.
    QCOMPARE(listeningPorts(m_server->pid()),
             (std::set<int>{m_server->port(), m_server->metricsPort()}));

    // Without the option, the clients' port is all the server listens on.
    ServerProcess plain;
    QVERIFY2(plain.running() && plain.port() > 0, qPrintable(plain.startError()));
    QCOMPARE(listeningPorts(plain.pid()), std::set<int>{plain.port()});
    QCOMPARE(Api(plain.port(), "").get("/metrics").status, 404);
}

void TestServerMetrics::refusedMetricsListen_data() {
    // The option is given without its dashes. The address "taken" is replaced in the test by the
    // running server's own, and `told` is a piece of the expected error text.
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("told");
    // An address that cannot be used as written exits with 2; one whose port is already in use
    // exits with 1, as in the rows below.
    QTest::newRow("no port") << "metrics-listen"
                             << "127.0.0.1" << 2 << "metrics";
    // Taken: the server's own clients' port of the running one.
    QTest::newRow("port taken") << "metrics-listen"
                                << "taken" << 1 << "metrics";
    // Not shared with the running server either, as SO_REUSEPORT would.
    QTest::newRow("clients' port taken") << "listen"
                                         << "taken" << 1 << "cannot listen";
}

// A port that cannot be had stops the start: the operator would scrape nothing, or clients would
// reach another process.
void TestServerMetrics::refusedMetricsListen() {
    QFETCH(QString, option);
    QFETCH(QString, address);
    QFETCH(int, exitCode);
    QFETCH(QString, told);
    if (address == "taken")
        address = QString("127.0.0.1:%1").arg(m_server->port());
    QTemporaryDir dir;
    // Both options start out valid and only the one under test is replaced, so the refusal can
    // come from that option alone.
    QStringList args = {"--listen", "127.0.0.1:0", "--metrics-listen",  "127.0.0.1:0",
                        "--data",   dir.path(),    "--publishable-key", kTestKey};
    // The value stands right after its option: for "metrics-listen" at index 2, it is index 3 that
    // changes.
    args[args.indexOf("--" + option) + 1] = address;
    if (onPostgres())
        args += {"--database", databaseOf(dir.path())};
    QProcess p;
    p.start(ServerProcess::binary(), args);
    // A server that wrongly started would keep running, and this wait would fail after 30 s.
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitCode(), exitCode);
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    // Matches both lines, as "metrics listening on" contains it too: even when only the metrics
    // port is refused, the clients' port must not be announced.
    QVERIFY2(!out.contains("listening on"), qPrintable(out));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(err.contains(told), qPrintable(err));
}

// Runs the tests on a QCoreApplication, with no display needed. The include below it brings in the
// meta-object code, which a Q_OBJECT class defined in a .cpp file needs.
QTEST_GUILESS_MAIN(TestServerMetrics)
#include "tst_server_metrics.moc"
