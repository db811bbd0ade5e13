// palomir-server's HTTP front over loopback: how requests are framed, and that clients sending
// slowly or holding many connections cannot keep others from being answered.
#include "raw_client.h"
#include "server_fixture.h"

#include <QtTest>

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

using namespace palomir::test;

namespace {

// Ends with its line break, so it can be placed among header lines as it is; the blank line that
// closes the head is left to each test.
const std::string kKeyLine = std::string("apikey: ") + kTestKey + "\r\n";

// The status lines of every answer in `text`, in order.
std::vector<int> statuses(const std::string& text) {
    // The marker is nine characters long, so in "HTTP/1.1 200 OK" the code starts at offset 9 and
    // takes three digits. Interim answers such as 100 are counted as well, and text without a
    // status line gives an empty list.
    std::vector<int> out;
    for (size_t at = text.find("HTTP/1.1 "); at != std::string::npos;
         at = text.find("HTTP/1.1 ", at + 1))
        out.push_back(std::stoi(text.substr(at + 9, 3)));
    return out;
}

// QCOMPARE needs the same type on both sides, and the expected codes come from the data table as a
// QList<int>.
QList<int> toList(const std::vector<int>& v) {
    return QList<int>(v.begin(), v.end());
}

} // namespace

// Works mostly on raw sockets, since an HTTP library would not send broken framing or half a
// request. The tests share one server started up front; the one that stops a server while requests
// are arriving starts its own.
class TestServerFront : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void framing_data();
    void framing();
    void chunkedBodyReachesTheHandler();
    void slowBodiesDoNotHoldWorkers_data();
    void slowBodiesDoNotHoldWorkers();
    void fullQueueMakesRoomForOtherAddresses();
    void healthChecks();
    void stopFinishesRequestsUnderWay();

private:
    std::unique_ptr<ServerProcess> m_server;
};

void TestServerFront::initTestCase() {
    // Many connections at once in one test: the soft limit of open files is often 1024.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // A process may raise its soft limit up to the hard one without special rights. The largest
    // test holds 1152 sockets at once, more than 1024. This has to come before the server is
    // started, because a child process inherits the limits of its parent.
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    m_server = std::make_unique<ServerProcess>();
    QVERIFY2(m_server->running(), qPrintable(m_server->startError()));
}

void TestServerFront::cleanupTestCase() {
    if (!m_server)
        return;
    int code = m_server->stop();
    QVERIFY2(code == 0, qPrintable(m_server->errorOutput()));
}

// Each row gives the exact status codes expected on the connection. Where a row sends more bytes
// after a refused request, a single code shows that those bytes were not taken as another request.
void TestServerFront::framing_data() {
    QTest::addColumn<QString>("head"); // header lines after the request line and the key
    QTest::addColumn<QString>("rest"); // after the blank line
    QTest::addColumn<QList<int>>("answers");
    const QString app = "GET /rest/v1/app_release HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    QTest::newRow("a plain request") << ""
                                     << "" << QList<int>{200};
    // The first request asks to keep the connection and the second to close it, so both answers
    // arrive before the stream ends.
    QTest::newRow("two in one write, answered in order")
        << "Connection: keep-alive\r\n"
        << "GET /rest/v1/app_release HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
               QString::fromStdString(kKeyLine) + "\r\n"
        << QList<int>{200, 200};
    // Repeated but equal lengths leave no doubt about where the body ends, so they are accepted,
    // unlike the differing ones below.
    QTest::newRow("the same length twice") << "Content-Length: 0\r\nContent-Length: 0\r\n"
                                           << "" << QList<int>{200};
    // Smuggling: a proxy reading the length one way would forward the second request as a body.
    QTest::newRow("length beside chunked")
        << "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"
        << "0\r\n\r\n" + app + QString::fromStdString(kKeyLine) + "\r\n"
        << QList<int>{400};
    QTest::newRow("two differing lengths") << "Content-Length: 0\r\nContent-Length: 5\r\n"
                                           << "abcde" << QList<int>{400};
    QTest::newRow("a length in hex") << "Content-Length: 0x10\r\n"
                                     << "" << QList<int>{400};
    QTest::newRow("a list of lengths") << "Content-Length: 0, 5\r\n"
                                       << "abcde" << QList<int>{400};
    QTest::newRow("a negative length") << "Content-Length: -1\r\n"
                                       << "" << QList<int>{400};
    QTest::newRow("a signed length") << "Content-Length: +0\r\n"
                                     << "" << QList<int>{400};
    // Too large for 64 bits: it has to be refused as malformed and not wrap round to some small
    // length.
    QTest::newRow("a length past any integer") << "Content-Length: 99999999999999999999999\r\n"
                                               << "" << QList<int>{400};
    // No body follows, so the server has to refuse on the announced length alone, before it reads
    // anything.
    QTest::newRow("a body past the bound") << "Content-Length: 99999999\r\n"
                                           << "" << QList<int>{413};
    QTest::newRow("a coding other than chunked") << "Transfer-Encoding: gzip, chunked\r\n"
                                                 << "0\r\n\r\n"
                                                 << QList<int>{501};
    QTest::newRow("chunked twice") << "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"
                                   << "0\r\n\r\n"
                                   << QList<int>{501};
    QTest::newRow("a chunk size not in hex") << "Transfer-Encoding: chunked\r\n"
                                             << "zz\r\n\r\n"
                                             << QList<int>{400};
    // After the two bytes "ab" a line break must follow, but "c" stands there.
    QTest::newRow("a chunk longer than its size") << "Transfer-Encoding: chunked\r\n"
                                                  << "2\r\nabc\r\n0\r\n\r\n"
                                                  << QList<int>{400};
    // Hexadecimal 100001 is 1048577, one byte over 1 MiB. The size line is enough for the refusal,
    // as no data is sent after it.
    QTest::newRow("chunks past the bound") << "Transfer-Encoding: chunked\r\n"
                                           << "100001\r\n"
                                           << QList<int>{413};
    QTest::newRow("a folded header line") << "X-A: 1\r\n  continued\r\n"
                                          << "" << QList<int>{400};
    QTest::newRow("a bare LF inside the head") << "X-A: 1\nX-B: 2\r\n"
                                               << "" << QList<int>{400};
    QTest::newRow("a header line without a colon") << "X-A 1\r\n"
                                                   << "" << QList<int>{400};
    // 100-continue is the one expectation HTTP defines, so any other is answered with 417.
    QTest::newRow("an unknown expectation") << "Expect: 200-ok\r\n"
                                            << "" << QList<int>{417};
}

void TestServerFront::framing() {
    QFETCH(QString, head);
    QFETCH(QString, rest);
    QFETCH(QList<int>, answers);
    RawClient c(m_server->port());
    // readAll waits for the server to close, so each exchange has to end with "Connection: close".
    // A row that sets its own Connection header puts the closing one in its second request.
    QVERIFY(c.send("GET /rest/v1/app_release HTTP/1.1\r\nHost: x\r\n" + kKeyLine +
                   head.toStdString() +
                   (head.contains("Connection:") ? "" : "Connection: close\r\n") + "\r\n" +
                   rest.toStdString()));
    // Refused requests close the connection: one answer, whatever follows it.
    QCOMPARE(toList(statuses(c.readAll())), answers);
}

void TestServerFront::chunkedBodyReachesTheHandler() {
    // Split in uneven chunks, one with an extension, and a trailer that must not become a header.
    std::string body = R"({"email":"chunked@palomir.test","password":"segredo123"})";
    // Chunk sizes are in hexadecimal: 7, 1c = 28 and 15 = 21, which add up to 56.
    std::string chunked = "7;ext=1\r\n" + body.substr(0, 7) + "\r\n" + "1c\r\n" +
                          body.substr(7, 28) + "\r\n" + "15\r\n" + body.substr(35) +
                          "\r\n0\r\nX-Trailer: 1\r\n\r\n";
    // Guards the sizes above: if the JSON is edited, they have to be worked out again.
    QCOMPARE(body.size(), 56u);
    RawClient c(m_server->port());
    QVERIFY(c.send("POST /auth/v1/signup HTTP/1.1\r\nHost: x\r\n" + kKeyLine +
                   "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                   "Expect: 100-continue\r\nConnection: close\r\n\r\n" +
                   chunked));
    auto answer = c.readAll();
    auto answers = toList(statuses(answer));
    answers.removeAll(100); // when the body came apart from the head
    QCOMPARE(answers, QList<int>{200});
    QVERIFY(answer.find("chunked@palomir.test") != std::string::npos);
    // The password lies wholly in the last chunk, so signing in shows that the body was joined
    // correctly up to its end.
    QVERIFY(!Api(m_server->port()).signIn("chunked@palomir.test").empty());
}

// None of these bodies is ever completed: the chunked one gets no closing zero chunk, a thousand
// bytes at one per 300 ms would take five minutes, and the last row sends nothing.
void TestServerFront::slowBodiesDoNotHoldWorkers_data() {
    QTest::addColumn<QString>("head");   // the slow request's header lines
    QTest::addColumn<QString>("drip");   // sent again and again, slowly
    QTest::addColumn<bool>("continues"); // the client is told "100 Continue" at once
    QTest::newRow("chunked, a chunk at a time") << "Transfer-Encoding: chunked\r\n"
                                                << "1\r\na\r\n"
                                                << false;
    QTest::newRow("a body a byte at a time") << "Content-Length: 1000\r\n"
                                             << "a" << false;
    QTest::newRow("waiting for 100 Continue") << "Content-Length: 1000\r\nExpect: 100-continue\r\n"
                                              << "" << true;
}

void TestServerFront::slowBodiesDoNotHoldWorkers() {
    QFETCH(QString, head);
    QFETCH(QString, drip);
    QFETCH(bool, continues);
    // More slow clients than the server has workers.
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 24; ++i) {
        slow.push_back(std::make_unique<RawClient>(m_server->port()));
        QVERIFY(slow.back()->send("POST /auth/v1/signup HTTP/1.1\r\nHost: x\r\n" + kKeyLine +
                                  head.toStdString() + "\r\n"));
    }
    // Written here and read by the trickle thread, hence atomic.
    std::atomic<bool> done = false;
    std::thread trickle([&] {
        // With nothing to drip, as in the row that waits for 100 Continue, the thread ends at
        // once.
        while (!done && !drip.isEmpty()) {
            for (auto& c : slow)
                c->send(drip.toStdString());
            QThread::msleep(300);
        }
    });
    // Others are answered, and refusals made, while the slow bodies are still arriving.
    Api api(m_server->port());
    for (int i = 0; i < 3; ++i)
        QCOMPARE(api.get("/rest/v1/app_release").status, 200);
    // Sent without a key, yet the answer is 413 and not 401: the length is judged from the head
    // before the key is looked at.
    QCOMPARE(rawStatus(m_server->port(), "POST /auth/v1/signup HTTP/1.1\r\nHost: x\r\n"
                                         "Content-Length: 99999999\r\n\r\n"),
             413);
    done = true;
    // The thread has to be finished before the sockets it writes to are inspected below.
    trickle.join();
    for (auto& c : slow) {
        if (continues) {
            // The interim answer may take a moment to arrive, so this polls. Reading it off the
            // socket then lets the check after it see whether a final answer came, which must not
            // happen while the body is unfinished.
            QTRY_VERIFY(c->answered());
            char buf[64] = {};
            auto n = ::recv(c->fd(), buf, sizeof buf, 0);
            QCOMPARE(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))),
                     std::string("HTTP/1.1 100 Continue\r\n\r\n"));
        }
        QVERIFY(!c->answered());
    }
}

void TestServerFront::fullQueueMakesRoomForOtherAddresses() {
    // 128 connections from each of 8 addresses, one byte each: more than the server keeps waiting.
    std::vector<std::unique_ptr<RawClient>> held;
    for (int a = 2; a < 10; ++a) {
        auto from = "127.0.0." + std::to_string(a);
        for (int i = 0; i < 128; ++i) {
            held.push_back(std::make_unique<RawClient>(m_server->port(), from.c_str()));
            QVERIFY(held.back()->connected());
            QVERIFY(held.back()->send("G"));
        }
    }
    // A client from another address is answered, and keeps being answered.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(rawStatus(m_server->port(),
                           "GET /rest/v1/app_release HTTP/1.1\r\nHost: x\r\n" + kKeyLine +
                               "Connection: close\r\n\r\n",
                           "127.0.0.1"),
                 200);
    // An address holding its share gets no more.
    for (int i = 0; i < 128; ++i) {
        held.push_back(std::make_unique<RawClient>(m_server->port(), "127.0.0.10"));
        QVERIFY(held.back()->send("G"));
    }
    // One more than the 128 this address already holds. It is closed without any answer, so the
    // result of send() is not checked: the connection may be gone by then.
    RawClient extra(m_server->port(), "127.0.0.10");
    extra.send("GET /rest/v1/app_release HTTP/1.1\r\nHost: x\r\n" + kKeyLine +
               "Connection: close\r\n\r\n");
    QCOMPARE(extra.readAll(), std::string());
}

void TestServerFront::healthChecks() {
    // Asked every few seconds by every balancer in front: no key, and never refused for the rate.
    httplib::Client client("127.0.0.1", m_server->port());
    // 400 requests in quick succession from one address and without a key, so a rate limit or key
    // check on these paths would show.
    for (int i = 0; i < 200; ++i)
        for (auto path : {"/health/live", "/health/ready"}) {
            auto r = client.Get(path);
            QVERIFY(r);
            QCOMPARE(r->status, 200);
            QCOMPARE(json::parse(r->body)["status"], "ok");
        }
}

// Stopping must let requests that have begun arriving finish, drop connections that have sent
// nothing, and still end with exit code 0.
void TestServerFront::stopFinishesRequestsUnderWay() {
    ServerProcess server;
    QVERIFY2(server.running(), qPrintable(server.startError()));
    // Lacks the blank line that ends the head, so the server cannot answer yet; the "\r\n" sent
    // after the signal completes it.
    const std::string request =
        "GET /rest/v1/app_release HTTP/1.1\r\nHost: x\r\n" + kKeyLine + "Connection: close\r\n";
    std::vector<std::unique_ptr<RawClient>> arriving;
    for (int i = 0; i < 4; ++i) {
        arriving.push_back(std::make_unique<RawClient>(server.port()));
        QVERIFY(arriving.back()->send(request));
    }
    RawClient idle(server.port());
    QVERIFY(idle.connected());
    // Gives the server time to read the partial heads, so that it knows these connections have
    // begun a request while `idle` has not.
    QThread::msleep(200);
    // A deploy asks the server to stop while these requests are still arriving.
    QCOMPARE(::kill(static_cast<pid_t>(server.pid()), SIGTERM), 0);
    // Lets the signal take effect first, so the requests are completed while the server is already
    // stopping.
    QThread::msleep(300);
    for (auto& c : arriving) {
        QVERIFY(c->send("\r\n"));
        QCOMPARE(toList(statuses(c->readAll())), QList<int>{200});
    }
    // Closed without an answer, so a silent connection does not hold up the stop.
    QCOMPARE(idle.readAll(), std::string());
    QCOMPARE(server.stop(), 0);
}

QTEST_GUILESS_MAIN(TestServerFront)
#include "tst_server_front.moc"
