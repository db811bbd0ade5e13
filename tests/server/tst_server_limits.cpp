// Bounds on what clients can make palomir-server do: nesting, slow and oversized requests, long
// texts and patterns, slow statements, password hashing and rows per write, over loopback.
#include "raw_client.h"
#include "server_fixture.h"

#include <QtTest>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace palomir::test;

namespace {

// Gives valid JSON of exactly `depth` levels, the innermost array empty: nested(2) is "[[]]". A
// depth of 0 would give an empty string, which is no JSON value.
std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// The error code of an answer of any of the three APIs.
std::string codeOf(const Reply& r) {
    // A `code` that is not a string is passed over, so an answer with a numeric code is still told
    // by its `error_code`.
    if (r.body.contains("code") && r.body["code"].is_string())
        return r.body["code"];
    if (r.body.contains("error_code"))
        return r.body["error_code"];
    // Here the mere presence of `error` is reported, not its text. An answer with none of the
    // three keys, such as a list of rows, gives the empty string that the successful cases expect.
    return r.body.contains("error") ? "error" : "";
}

// How many connections the kernel queues for accepting on the TCP listener at `port` on
// 127.0.0.1, as the socket diagnostics report it; -1 when there is no such listener.
int acceptQueueLimit(int port) {
    // Netlink carries the query to the kernel itself, so the limit read is the one in force,
    // whatever number was passed to listen().
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return -1;
    // The kernel expects the request right behind the header, so the two go out as one block. The
    // zeroed rest names no port or address, and the dump lists every IPv4 listener; the match is
    // made on the answers.
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.req.sdiag_family = AF_INET;
    ask.req.sdiag_protocol = IPPROTO_TCP;
    // The field is a bit mask of TCP states, one bit per state number, so the listening state has
    // to be shifted into place.
    ask.req.idiag_states = 1U << TCP_LISTEN;
    int limit = -1;
    if (::send(fd, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask)) {
        // Aligned because the bytes are read in place as nlmsghdr. A dump may take several
        // datagrams, each holding several messages, so reading goes on until the kernel marks the
        // end.
        alignas(nlmsghdr) char buf[16384];
        bool done = false;
        while (!done) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            int left = static_cast<int>(n);
            // NLMSG_OK checks that a whole message fits in the bytes left, and NLMSG_NEXT both
            // moves on and lowers `left`; the two must work on the same counter.
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left);
                 h = NLMSG_NEXT(h, left)) {
                // An error message ends the dump as well: nothing follows it, and another recv
                // would block forever.
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                auto* msg = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
                // For a listener the send queue field holds the accept queue's limit.
                if (ntohs(msg->id.idiag_sport) == port && msg->id.idiag_src[0] == htonl(0x7f000001))
                    limit = static_cast<int>(msg->idiag_wqueue);
            }
        }
    }
    ::close(fd);
    return limit;
}

} // namespace

// Tests that can work under the default limits share one server and one account. Those that need a
// limit lowered by an option, or a memory peak of their own, start a separate server, so they
// neither use up the shared one's allowances nor disturb its figures.
class TestServerLimits : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void deepJsonInRequests_data();
    void deepJsonInRequests();
    void slowClientsDoNotStarveOthers();
    void burstsOfConnectionsAreQueued();
    void requestMustArriveInTime();
    void headerBounds_data();
    void headerBounds();
    void headerFloodIsCutShort();
    void headerNames_data();
    void headerNames();
    void textAndPatternBounds_data();
    void textAndPatternBounds();
    void slowStatementIsStopped();
    void signUpsPerAddress();
    void passwordHashingIsBounded();
    void rowsPerWriteAndPerAccount();
    void profilesPerAccount();

private:
    std::unique_ptr<ServerProcess> m_server;
    std::unique_ptr<Api> m_api;
    // The session of the shared account, and the id of a profile it owns, which gives the update
    // case a real row to aim at.
    std::string m_token, m_profile;
};

void TestServerLimits::initTestCase() {
    m_server = std::make_unique<ServerProcess>();
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
    m_api = std::make_unique<Api>(m_server->port());
    m_token = m_api->signUp("limites@palomir.test")["access_token"];
    QVERIFY(!m_token.empty());
    // The Prefer header makes the insert answer with the stored row, and the Accept header makes
    // that a single object instead of an array, so the id can be read straight from the body.
    auto p = m_api->post(
        "/rest/v1/profiles", {{"name", "Perfil"}}, m_token,
        {{"Prefer", "return=representation"}, {"Accept", "application/vnd.pgrst.object+json"}});
    QCOMPARE(p.status, 201);
    m_profile = p.body["id"];
}

// Stopping is itself a check: a server that ends with a code other than 0 after all these requests
// fails the run, and its error output is shown.
void TestServerLimits::cleanupTestCase() {
    if (!m_server)
        return;
    int code = m_server->stop();
    QVERIFY2(code == 0, qPrintable(m_server->errorOutput()));
}

void TestServerLimits::deepJsonInRequests_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("field"); // the body is {field: value nested this deep}
    QTest::addColumn<int>("depth");     // levels of the value; the body adds one
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    // Each call adds three rows around the bound of 400 levels. A value of 399 plus the body's own
    // object makes 400 and passes the parser; a value of 400 makes 401 and is refused. The last
    // row, far beyond the bound, must be refused in the same way.
    auto both = [](const char* name, QString m, QString p, QString f, int okStatus, QString okCode,
                   int deepStatus, QString deepCode) {
        QTest::newRow(qPrintable(QString(name) + ", 400 levels"))
            << m << p << f << 399 << okStatus << okCode;
        QTest::newRow(qPrintable(QString(name) + ", 401 levels"))
            << m << p << f << 400 << deepStatus << deepCode;
        QTest::newRow(qPrintable(QString(name) + ", 100000 levels"))
            << m << p << f << 100000 << deepStatus << deepCode;
    };
    // The shallower value reaches the code that copies and prints it (wrong type answers).
    both("profile insert", "POST", "/rest/v1/profiles", "name", 400, "22P02", 400, "PGRST102");
    // The path is left open at its end because the profile's id is not a constant; the test
    // appends it when it runs.
    both("update printing the value", "PATCH", "/rest/v1/profiles?id=eq.", "is_kids", 400, "22P02",
         400, "PGRST102");
    both("procedure argument", "POST", "/rest/v1/rpc/top_watched", "_limit", 400, "22P02", 400,
         "PGRST102");
    // A query of the wrong type is no error for this endpoint, so the shallower value answers 200
    // with no code.
    both("title search", "POST", "/functions/v1/tmdb-search", "query", 200, "", 400, "error");
    both("sign-up", "POST", "/auth/v1/signup", "email", 400, "validation_failed", 400, "bad_json");
}

void TestServerLimits::deepJsonInRequests() {
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QString, field);
    QFETCH(int, depth);
    QFETCH(int, status);
    QFETCH(QString, code);
    std::string target = path.toStdString();
    if (target.ends_with("id=eq."))
        target += m_profile;
    // The body is joined as text, so the test never has to build or print a JSON value 100000
    // levels deep itself.
    std::string body = "{\"" + field.toStdString() + "\":" + nested(depth) + "}";
    auto r = m_api->request(method.toStdString(), target, body, m_token);
    QCOMPARE(r.status, status);
    QCOMPARE(codeOf(r), code.toStdString());
    // A recursion that overran the stack would end the process, so the server has to be alive
    // after the answer too.
    QVERIFY(m_server->running());
}

void TestServerLimits::slowClientsDoNotStarveOthers() {
    // More slow clients than the server has workers, each sending its headers a byte at a time.
    std::vector<std::unique_ptr<RawClient>> slow;
    // The last header has no line end, so each request stays unfinished however many bytes follow.
    for (int i = 0; i < 24; ++i) {
        slow.push_back(std::make_unique<RawClient>(m_server->port()));
        QVERIFY(slow.back()->send("GET /rest/v1/app_release HTTP/1.1\r\nHost: x\r\nX-Slow: "));
    }
    // Atomic because this thread sets it while the trickling thread reads it.
    std::atomic<bool> done = false;
    std::thread trickle([&] {
        while (!done) {
            for (auto& c : slow)
                c->send("a");
            QThread::msleep(300);
        }
    });
    // Others are answered while the slow requests are still arriving.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(m_api->get("/rest/v1/app_release").status, 200);
    // The flag is set before the join, which would otherwise wait forever for the loop to end.
    // After the join no other thread touches the clients, so they can be examined here.
    done = true;
    trickle.join();
    // No answer to the slow requests means they were still open while the three reads succeeded,
    // which is what makes those reads a proof.
    for (auto& c : slow)
        QVERIFY(!c->answered());
}

// Asking the kernel for the limit keeps the result independent of thread timing, which a real
// burst would not. The kernel caps the value at net.core.somaxconn, so a host with that set below
// 1024 fails here; so does a missing listener, reported as -1.
void TestServerLimits::burstsOfConnectionsAreQueued() {
    // The HTTP library listens with a queue of 5: a burst beyond it, while the accepting thread
    // waited for a core, had connections reset before any answer.
    QVERIFY(acceptQueueLimit(m_server->port()) >= 1024);
}

void TestServerLimits::requestMustArriveInTime() {
    ServerProcess server({"--request-timeout", "1"});
    RawClient c(server.port());
    QVERIFY(c.send("GET /rest/v1/app_release HTTP/1.1\r\nHost: x\r\nX-Slow: "));
    // Each byte comes well within any per-read timeout; the whole request never arrives.
    for (int i = 0; i < 300 && !c.answered(); ++i) {
        // A failed send means the server has closed the connection; the loop ends, and the answer
        // is still read below. Without an answer or a close, 300 rounds of 100 ms end the wait
        // after about 30 seconds.
        if (!c.send("a"))
            break;
        QThread::msleep(100);
    }
    QVERIFY(c.readAll().starts_with("HTTP/1.1 408"));
    QCOMPARE(Api(server.port()).get("/rest/v1/app_release").status, 200);
}

// The first rows vary the number of fields with tiny values. The last two stay well under 100
// fields, so only their total size can decide: 59 added fields of about 1009 bytes pass, 66 of
// them do not.
void TestServerLimits::headerBounds_data() {
    QTest::addColumn<int>("count");    // header fields in all
    QTest::addColumn<int>("size");     // bytes of each added field's value
    QTest::addColumn<bool>("withKey"); // the publishable key among them
    QTest::addColumn<int>("status");
    QTest::newRow("100 fields") << 100 << 10 << true << 200;
    QTest::newRow("101 fields") << 101 << 10 << true << 431;
    QTest::newRow("101 fields, before the key is checked") << 101 << 10 << false << 431;
    QTest::newRow("60 KB of fields") << 62 << 1000 << true << 200;
    QTest::newRow("67 KB of fields") << 69 << 1000 << true << 431;
}

void TestServerLimits::headerBounds() {
    QFETCH(int, count);
    QFETCH(int, size);
    QFETCH(bool, withKey);
    QFETCH(int, status);
    std::string request = "GET /rest/v1/app_release HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    // Host and Connection are already in the request and count towards the total. With the key
    // that makes 3, so for a count of 100 the loop adds the fields numbered 3 to 99, 97 of them.
    int fields = 2;
    if (withKey) {
        request += std::string("apikey: ") + kTestKey + "\r\n";
        ++fields;
    }
    for (int i = fields; i < count; ++i)
        request += "X-F" + std::to_string(i) + ": " + std::string(size, 'v') + "\r\n";
    QCOMPARE(rawStatus(m_server->port(), request + "\r\n"), status);
}

void TestServerLimits::headerNames_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("status");
    QTest::newRow("a token") << "X-Ok_1.2~: v" << 200;
    // HTTP/1.1 allows no space between a field's name and its colon, and asks a server to answer
    // 400 to such a request.
    QTest::newRow("space before the colon") << "X-Bad : v" << 400;
    QTest::newRow("the name the front gives Range") << "@row-range: 0-0" << 400;
    QTest::newRow("Range in rows") << "Range: 0-0" << 200;
    // httplib would have cut the JSON answer at its second byte.
    QTest::newRow("Range in bytes, in any case") << "rAnGe: bytes=0-1" << 400;
}

// The request is put together as text so that malformed names can be sent exactly as the row gives
// them.
void TestServerLimits::headerNames() {
    QFETCH(QString, field);
    QFETCH(int, status);
    std::string request = "GET /rest/v1/app_release HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                          "apikey: " +
                          std::string(kTestKey) + "\r\n" + field.toStdString() + "\r\n\r\n";
    QCOMPARE(rawStatus(m_server->port(), request), status);
}

void TestServerLimits::headerFloodIsCutShort() {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer keeps freed memory in quarantine, which would count as the server's.
    const QByteArray options = qgetenv("ASAN_OPTIONS");
    // A process receives its environment when it starts, so the option is set just before the
    // server is launched and put back right after, leaving servers started later with the usual
    // options.
    qputenv("ASAN_OPTIONS", options + ":quarantine_size_mb=0");
#endif
    ServerProcess server;
#ifdef __SANITIZE_ADDRESS__
    qputenv("ASAN_OPTIONS", options);
#endif
    RawClient c(server.port());
    // No blank line ever ends these headers, so the server has to decide while they are still
    // arriving.
    QVERIFY(c.send("GET /rest/v1/app_release HTTP/1.1\r\nHost: x\r\n"));
    std::string chunk;
    // Each line is 12 bytes, so the chunk stops at 5462 lines, 65544 bytes.
    while (chunk.size() < 64 * 1024)
        chunk += "X-Flood: 1\r\n";
    // The reviewer's flood was 22 MB; the server must stop reading long before that.
    size_t sent = 0;
    // The loop normally ends when a send fails because the server has closed. The 32 MiB ceiling
    // makes it end against a server that reads without bound, and the check below then fails.
    while (sent < 32u << 20 && c.send(chunk))
        sent += chunk.size();
    // `sent` also counts bytes that were only waiting in socket buffers and were never read by the
    // server, hence 8 MiB allowed where the header bound itself is far smaller.
    QVERIFY2(sent < 8u << 20, qPrintable(QString::number(sent)));
    QVERIFY(server.peakKiB() < 100 * 1024);
    QCOMPARE(Api(server.port()).get("/rest/v1/app_release").status, 200);
}

// Names are measured in bytes and patterns in characters: 250 two-byte letters fill the 500 bytes
// of a name, while a pattern of 254 such letters and two asterisks passes as 256 characters
// although it takes 510 bytes.
void TestServerLimits::textAndPatternBounds_data() {
    QTest::addColumn<QString>("what"); // "name" (stored) or "pattern"
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::newRow("name of 500 bytes") << "name" << QString(500, 'a') << 201 << "";
    QTest::newRow("name of 250 two-byte letters") << "name" << QString(250, u'é') << 201 << "";
    QTest::newRow("name of 501 bytes") << "name" << QString(501, 'a') << 400 << "22001";
    QTest::newRow("name of a million bytes") << "name" << QString(1000000, 'a') << 400 << "22001";
    QTest::newRow("pattern of 256 characters") << "pattern"
                                               << "*" + QString(254, u'ç') + "*" << 200 << "";
    QTest::newRow("pattern of 257 characters") << "pattern"
                                               << "*" + QString(255, u'ç') + "*" << 400 << "54000";
}

void TestServerLimits::textAndPatternBounds() {
    QFETCH(QString, what);
    QFETCH(QString, text);
    QFETCH(int, status);
    QFETCH(QString, code);
    Reply r;
    if (what == "name") {
        r = m_api->post("/rest/v1/profiles", {{"name", text.toStdString()}}, m_token);
        // Deleted before anything is checked, since a failed check leaves the test at once. Stored
        // names would otherwise add up towards the shared account's limit of profiles. After a
        // refused insert this matches nothing.
        m_api->del("/rest/v1/profiles?name=eq." + encode(text.toStdString()), m_token);
    } else {
        r = m_api->get("/rest/v1/profiles?select=id&name=ilike." + encode(text.toStdString()),
                       m_token);
    }
    QCOMPARE(r.status, status);
    QCOMPARE(codeOf(r), code.toStdString());
}

void TestServerLimits::slowStatementIsStopped() {
    // Signed up and loaded with the usual budget: a sign-up's store work, after its password
    // hash, does not fit in a millisecond.
    QTemporaryDir data;
    std::string token;
    {
        // The inner scope ends this server before the next one opens the same data folder. The
        // folder and the token are declared outside because the second server uses both.
        ServerProcess setUp({}, data.path());
        Api api(setUp.port());
        QVERIFY(!api.signUp("lenta@palomir.test").empty());
        json rows = json::array();
        for (int i = 0; i < 50000; ++i)
            rows.push_back({{"external_id", "movie:" + std::to_string(i)},
                            {"title", "Um título bem comprido de número " + std::to_string(i)}});
        QVERIFY(loadCatalog(setUp, "lenta@palomir.test", rows));
        token = api.signIn("lenta@palomir.test")["access_token"];
    }
    ServerProcess server({"--statement-timeout", "1"}, data.path());
    Api api(server.port());
    // Names a single row by its external id, so it fits the budget that the search through all
    // 50000 titles cannot meet.
    const std::string quickRead = "/rest/v1/catalog?select=title&external_id=eq.movie:7";
    // A new PostgreSQL connection reads its own catalogs at its first statements, past a
    // millisecond: a few tries warm it.
    int warm = 0;
    for (int i = 0; i < 20 && warm != 200; ++i)
        warm = api.get(quickRead, token).status;
    QCOMPARE(warm, 200);
    // Every row is read and none matches: far more than a millisecond of work.
    auto slow = api.get("/rest/v1/catalog?select=id&title=ilike.*a_e*i_o*u_x*", token);
    QCOMPARE(slow.status, 503);
    // 57014 is PostgreSQL's code for a cancelled query.
    QCOMPARE(slow.body["code"], "57014");
    // Short statements run as before.
    auto quick = api.get(quickRead, token);
    // Run after the cancelled search, this also shows that one stopped statement does not spoil
    // those that follow.
    QCOMPARE(quick.status, 200);
    QCOMPARE(quick.body.size(), 1u);
}

void TestServerLimits::signUpsPerAddress() {
    ServerProcess server({"--signups-per-hour", "2"});
    Api api(server.port());
    auto signUp = [&](const std::string& email, const char* from) {
        std::string body = json{{"email", email}, {"password", "segredo123"}}.dump();
        return rawStatus(server.port(),
                         "POST /auth/v1/signup HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                         "apikey: " +
                             std::string(kTestKey) +
                             "\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body,
                         from);
    };
    QCOMPARE(signUp("um@palomir.test", "127.0.0.1"), 200);
    QCOMPARE(signUp("dois@palomir.test", "127.0.0.1"), 200);
    QCOMPARE(signUp("tres@palomir.test", "127.0.0.1"), 429);
    QCOMPARE(signUp("tres@palomir.test", "127.0.0.2"), 200);
    QVERIFY(!api.signIn("um@palomir.test").empty());
}

void TestServerLimits::passwordHashingIsBounded() {
    ServerProcess server;
    // Each check of a password takes 64 MiB while it runs; sixteen at once would take 1 GiB.
    std::vector<std::thread> clients;
    // Each thread has its own client, and takes `i` by value because the loop goes on changing it.
    // The answers are not looked at; the server's peak memory is what counts.
    for (int i = 0; i < 16; ++i)
        clients.emplace_back([&, i] {
            Api(server.port())
                .post("/auth/v1/token?grant_type=password",
                      {{"email", "n" + std::to_string(i) + "@palomir.test"},
                       {"password", "qualquer"}});
        });
    for (auto& t : clients)
        t.join();
    long long peak = server.peakKiB();
    // A failed measurement that gave 0 would pass the upper bound below.
    QVERIFY(peak > 0);
    // Eight hashes' worth, 524288 KiB or 512 MiB: half of what sixteen at once would need, with
    // the server's own memory included.
    QVERIFY2(peak < 8 * 64 * 1024, qPrintable(QString::number(peak)));
}

void TestServerLimits::rowsPerWriteAndPerAccount() {
    ServerProcess server({"--max-write-rows", "5", "--max-favorites", "3"});
    Api api(server.port());
    std::string token = api.signUp("cotas@palomir.test")["access_token"];
    json six = json::array();
    for (int i = 0; i < 6; ++i)
        six.push_back({{"name", "P" + std::to_string(i)}});
    auto tooMany = api.post("/rest/v1/profiles", six, token);
    QCOMPARE(tooMany.status, 400);
    QCOMPARE(tooMany.body["code"], "54000");
    // The write is refused as a whole: none of the six rows is stored, not even the five that the
    // limit would allow.
    QCOMPARE(api.get("/rest/v1/profiles?select=id", token).body.size(), 0u);
    six.erase(six.begin());
    QCOMPARE(api.post("/rest/v1/profiles", six, token).status, 201);

    auto favorite = [&](const std::string& movie) {
        return api.post("/rest/v1/my_list", {{"movie_id", movie}}, token);
    };
    // Two rows in one write count as two favorites, so "3" reaches the limit of 3 and "4" goes
    // past it.
    QCOMPARE(
        api.post("/rest/v1/my_list", json::array({{{"movie_id", "1"}}, {{"movie_id", "2"}}}), token)
            .status,
        201);
    QCOMPARE(favorite("3").status, 201);
    auto over = favorite("4");
    QCOMPARE(over.status, 400);
    QCOMPARE(over.body["code"], "54000");
    // The limit is on rows held now, not on rows ever added: removing one makes room for the "4"
    // that was just refused.
    QCOMPARE(api.del("/rest/v1/my_list?movie_id=eq.1", token).status, 204);
    QCOMPARE(favorite("4").status, 201);
    // Another account has its own count.
    std::string other = api.signUp("outra@palomir.test")["access_token"];
    QCOMPARE(api.post("/rest/v1/my_list", {{"movie_id", "1"}}, other).status, 201);
}

void TestServerLimits::profilesPerAccount() {
    // Ten by default: a household needs few, and each profile could otherwise be one more viewer.
    std::string token = m_api->signUp("casa@palomir.test")["access_token"];
    // Rows named P`from` onwards, so named(9, 2) is P9 and P10 and successive calls do not repeat
    // a name.
    auto named = [](int from, int count) {
        json rows = json::array();
        for (int i = from; i < from + count; ++i)
            rows.push_back({{"name", "P" + std::to_string(i)}});
        return rows;
    };
    auto count = [&](Api& api, const std::string& token) {
        return api.get("/rest/v1/profiles?select=id", token).body.size();
    };
    QCOMPARE(m_api->post("/rest/v1/profiles", named(0, 9), token).status, 201);
    // Nine stored and two more would make eleven. The whole write is refused, so the count stays
    // at nine and a single P9 still fits as the tenth.
    auto past = m_api->post("/rest/v1/profiles", named(9, 2), token);
    QCOMPARE(past.status, 400);
    QCOMPARE(past.body["code"], "54000");
    QCOMPARE(count(*m_api, token), 9u);
    QCOMPARE(m_api->post("/rest/v1/profiles", named(9, 1), token).status, 201);
    QCOMPARE(m_api->post("/rest/v1/profiles", named(10, 1), token).status, 400);
    // With ten held, P10 is refused until P0 is gone, and the total is then ten again.
    QCOMPARE(m_api->del("/rest/v1/profiles?name=eq.P0", token).status, 204);
    QCOMPARE(m_api->post("/rest/v1/profiles", named(10, 1), token).status, 201);
    QCOMPARE(count(*m_api, token), 10u);

    // The same rule with the limit set by option: two fit in one write, and the third is refused
    // with the same code.
    ServerProcess server({"--max-profiles", "2"});
    Api api(server.port());
    std::string small = api.signUp("pequena@palomir.test")["access_token"];
    QCOMPARE(api.post("/rest/v1/profiles", named(0, 2), small).status, 201);
    auto third = api.post("/rest/v1/profiles", named(2, 1), small);
    QCOMPARE(third.status, 400);
    QCOMPARE(third.body["code"], "54000");
    QCOMPARE(count(api, small), 2u);
}

// Runs the private slots in the order they are declared, with initTestCase before them and
// cleanupTestCase after, on a core application that needs no display.
QTEST_GUILESS_MAIN(TestServerLimits)
#include "tst_server_limits.moc"
