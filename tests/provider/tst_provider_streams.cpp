// The demo provider's live streams and the ways real panels make them fail: endless TS at real
// time, drops, stalls, banned User-Agents, token redirects, one connection per account; the
// connection counts tests read; the channel and film with several tracks.
#include "server_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QtTest>

#include <cerrno>
#include <chrono>
#include <thread>

using namespace palomir::test;
using Clock = std::chrono::steady_clock;

namespace {

// Seconds on the steady clock, so a change of the system time during a test can't shift any
// measurement.
double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// One GET over a raw socket, its answer noted as it arrives: when bytes came, when it closed.
class Watch {
public:
    // Connects and sends the whole request before returning; the answer is read only later by
    // take(). When connecting or sending fails, only `closed` is set: `closedAt` stays empty,
    // status() gives 0, and the test fails on its first check instead of crashing.
    Watch(int port, const std::string& path, const std::string& headers = {}) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        // Taken before connecting, so every time given by secondsTo() includes the connection
        // itself.
        started = Clock::now();
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
            closed = true;
        // Each line in `headers` must end with its own CRLF, because the CRLF added last is the
        // blank line that ends the request.
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
        // MSG_NOSIGNAL makes a send to a closed peer return an error; otherwise SIGPIPE would end
        // the whole test program.
        if (!closed && ::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) < 0)
            closed = true;
    }
    ~Watch() { close(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // May be called twice, since the destructor calls it again after a test has. It leaves
    // `closed` alone: that flag tells what the connection did, not that the test hung up.
    void close() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // Reads what has come; false once nothing more can come.
    bool take(Clock::time_point at) {
        char buf[65536];
        for (;;) {
            // The socket itself is blocking, so MSG_DONTWAIT is what lets the loop drain
            // everything that has come and then stop at EAGAIN instead of waiting for more.
            ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                if (!firstAt)
                    firstAt = at;
                lastAt = at;
                m_raw.append(buf, static_cast<size_t>(n));
                continue;
            }
            // Zero bytes means the provider ended the connection in order; an error such as a
            // reset counts as closed as well. EAGAIN only means that nothing more is here yet.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                closed = true;
                closedAt = at;
            }
            return !closed;
        }
    }

    // Reads for `seconds` or until the answer ends.
    void readFor(double seconds) { pump({this}, seconds); }
    // Reads until the status line and headers are in, at most `seconds`.
    void readHead(double seconds = 5) {
        // The limit runs from `started`, not from this call. Reading in slices of 20 ms returns
        // soon after the headers come, which matters where the answer holds a token that is
        // already ageing. Some of the body may be read along with them.
        while (m_raw.find("\r\n\r\n") == std::string::npos && !closed && since(started) < seconds)
            readFor(0.02);
    }

    // Reads every watch for `seconds`, noting events with one clock.
    static void pump(std::vector<Watch*> watches, double seconds) {
        // The cast is needed because `seconds` is a fraction while the steady clock counts whole
        // ticks.
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(seconds));
        while (Clock::now() < end) {
            std::vector<pollfd> fds;
            std::vector<Watch*> open;
            // The list is rebuilt on each turn to leave out ended watches: a socket at its end
            // always polls as readable and would turn the wait into a busy loop. `open` runs
            // parallel to `fds`, so the same index gives the watch of a descriptor.
            for (auto w : watches)
                if (!w->closed && w->m_fd >= 0) {
                    fds.push_back({w->m_fd, POLLIN, 0});
                    open.push_back(w);
                }
            // With every watch ended the call returns early, so a generous time limit costs
            // nothing once the stream has closed.
            if (fds.empty())
                return;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            // At least 1 ms: the remaining time is cut to whole milliseconds, so 0.4 ms would
            // become 0 and spin, and a negative timeout would make poll wait without limit.
            if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(1, left.count()))) <=
                0)
                continue;
            // One time for all watches found ready by the same poll, so events seen together
            // compare as equal whatever order they are read in.
            const auto at = Clock::now();
            for (size_t i = 0; i < fds.size(); ++i)
                if (fds[i].revents)
                    open[i]->take(at);
        }
    }

    // "HTTP/1.1 " is nine characters long, so the code stands at 9 to 11: "HTTP/1.1 302 Found"
    // gives 302. Gives 0 while nothing has arrived.
    int status() const {
        return m_raw.starts_with("HTTP/1.1 ") ? std::stoi(m_raw.substr(9, 3)) : 0;
    }
    // Keeps the closing blank line, which header() needs to match the last header. Before that
    // line has come, npos + 4 wraps round to 3, so at most three characters come back and no
    // header is found.
    std::string head() const { return m_raw.substr(0, m_raw.find("\r\n\r\n") + 4); }
    // The bytes after the headers just as they came, with no transfer coding undone; probeTs()
    // gets them in this form.
    std::string body() const {
        auto end = m_raw.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : m_raw.substr(end + 4);
    }
    // The leading CRLF in the pattern ties the name to the start of a line, so neither the status
    // line nor the end of a longer header name can match. A missing header and an empty one both
    // give an empty string.
    std::string header(const std::string& name) const {
        QRegularExpression re("\\r\\n" + QRegularExpression::escape(QString::fromStdString(name)) +
                                  ": ([^\\r]*)\\r\\n",
                              QRegularExpression::CaseInsensitiveOption);
        return re.match(QString::fromStdString(head())).captured(1).toStdString();
    }
    // Gives -1 for an event that hasn't happened, which fails the lower bound of the range checks
    // in the tests.
    double secondsTo(std::optional<Clock::time_point> t) const {
        return t ? std::chrono::duration<double>(*t - started).count() : -1;
    }

    Clock::time_point started;
    // `firstAt` and `lastAt` are the arrival of the first and the latest bytes, headers included;
    // `closedAt` is set only when take() sees the end.
    std::optional<Clock::time_point> firstAt, lastAt, closedAt;
    bool closed = false;

private:
    int m_fd = -1;
    std::string m_raw;
};

// An empty name gives no header at all, not a header with an empty value, which is how the "no
// agent" row is made.
std::string agent(const std::string& a) {
    return a.empty() ? std::string() : "User-Agent: " + a + "\r\n";
}

// ffprobe's JSON about a file or address; null when it fails.
json probe(const QString& what, const QStringList& entries) {
    QProcess p;
    p.start("ffprobe", QStringList{"-v", "error", "-of", "json"} + entries + QStringList{what});
    // Also false when ffprobe can't be started, so a machine without it on the PATH gets null
    // here.
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return json();
    // Parsing without exceptions gives a discarded value for bad output, so callers test
    // is_object(), which is false for that and for null alike.
    return json::parse(p.readAllStandardOutput().toStdString(), nullptr, false);
}

// What ffprobe makes of TS bytes: their length in time and the video's decode times in order.
struct Probed {
    // Stays at -1 when ffprobe can't tell a duration, so every lower bound checked on it fails.
    double seconds = -1;
    std::vector<double> videoDts;
};

Probed probeTs(const std::string& bytes) {
    QTemporaryFile file;
    if (!file.open())
        return {};
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
    // Closing flushes the bytes to disk for ffprobe to read; the file itself remains until `file`
    // is destroyed at the end of the function.
    file.close();
    Probed out;
    auto format = probe(file.fileName(), {"-show_entries", "format=duration"});
    if (format.is_object() && format["format"].contains("duration"))
        out.seconds = std::stod(format["format"]["duration"].get<std::string>());
    auto packets =
        probe(file.fileName(), {"-select_streams", "v", "-show_entries", "packet=dts_time"});
    if (packets.is_object())
        for (const auto& p : packets["packets"])
            if (p.contains("dts_time"))
                out.videoDts.push_back(std::stod(p["dts_time"].get<std::string>()));
    return out;
}

// Null when the request fails, so a comparison with an expected count fails too. The tests rely on
// this request not showing up in the counts it returns.
json connections(const ProviderProcess& provider) {
    httplib::Client c("127.0.0.1", provider.port());
    auto r = c.Get("/_demo/connections");
    return r && r->status == 200 ? json::parse(r->body, nullptr, false) : json();
}

void resetConnections(const ProviderProcess& provider) {
    httplib::Client c("127.0.0.1", provider.port());
    c.Post("/_demo/connections/reset");
}

// Waits up to `seconds` for the number of open stream connections to become `n`.
bool openBecomes(const ProviderProcess& provider, int n, double seconds = 3) {
    const auto start = Clock::now();
    // Asks at least once, then every 50 ms: the provider may notice a client's departure only some
    // time after the socket was closed, so one immediate look could still see the old count.
    do {
        if (connections(provider)["open"] == n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (since(start) < seconds);
    return false;
}

// The query goes into the address as it is, so callers must pass it already encoded. A failed
// request gives null, whose size() is 0.
json api(const ProviderProcess& provider, const std::string& query) {
    httplib::Client c("127.0.0.1", provider.port());
    auto r = c.Get("/player_api.php?" + query);
    return r && r->status == 200 ? json::parse(r->body, nullptr, false) : json();
}

// The first match wins. Every item must have a "name", since the list is const and a missing key
// can't be looked up in it.
std::optional<int> idNamed(const json& list, const std::string& name) {
    for (const auto& item : list)
        if (item["name"] == name)
            return item["stream_id"].get<int>();
    return std::nullopt;
}

// Carries no query, so tests append theirs, such as "?drop=2".
const std::string kLive = "/live/demo/demo/5000.ts";

} // namespace

// Each test starts its own provider, and does so anew for each data row, so options and connection
// counts never carry over. Qt Test calls a slot once per row of the slot with the same name plus
// _data. Most checks measure real time, so their windows leave slack for a slow machine, and a row
// takes about as long as the stream behaviour it watches.
class TestProviderStreams : public QObject {
    Q_OBJECT

private slots:
    void liveRunsAtRealTime();
    void drop_data();
    void drop();
    void stall_data();
    void stall();
    void refusedAgents_data();
    void refusedAgents();
    void redirect_data();
    void redirect();
    void connectionsPerAccount_data();
    void connectionsPerAccount();
    void connectionCounts();
    void multiTrack_data();
    void multiTrack();
    void multiTrackOnlyWhenAsked();
};

// A burst of a few seconds at once, then real time, past the loop's end with its clock running on.
void TestProviderStreams::liveRunsAtRealTime() {
    ProviderProcess provider;
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    Watch live(provider.port(), kLive);
    live.readFor(0.6);
    QCOMPARE(live.status(), 200);
    QCOMPARE(live.header("Content-Type"), std::string("video/mp2t"));
    // After only 0.6 s of reading, more than 2.3 s of media can't have come at real time, so this
    // measures the burst alone.
    auto burst = probeTs(live.body());
    QVERIFY2(burst.seconds > 2.3 && burst.seconds < 4, qPrintable(QString::number(burst.seconds)));

    // Ten seconds from the connection, not from here, so the time ffprobe took above is counted
    // in.
    live.readFor(10 - since(live.started));
    QVERIFY(!live.closed);
    const double elapsed = since(live.started);
    auto whole = probeTs(live.body());
    // More than the 12 s loop, at most the burst ahead of the clock.
    QVERIFY2(whole.seconds > 12.2 && whole.seconds < elapsed + 3.5,
             qPrintable(QString("%1 s of media in %2 s").arg(whole.seconds).arg(elapsed)));
    QVERIFY(whole.videoDts.size() > 25 * 12);
    // If the second pass of the loop began its timestamps anew, the decode time would fall back at
    // the seam.
    for (size_t i = 1; i < whole.videoDts.size(); ++i)
        QVERIFY2(whole.videoDts[i] > whole.videoDts[i - 1],
                 qPrintable(QString("decode time back at packet %1").arg(i)));
    QVERIFY(whole.videoDts.back() - whole.videoDts.front() > 12);
}

void TestProviderStreams::drop_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("after"); // seconds; 0: not dropped
    QTest::newRow("start option") << QStringList{"--live-drop", "2"} << "" << 2;
    QTest::newRow("asked by the address") << QStringList{} << "?drop=2" << 2;
    // Here and in the next row the address overrides the option, whether it asks for an earlier
    // drop or for none.
    QTest::newRow("address sooner than the option")
        << QStringList{"--live-drop", "5"} << "?drop=1" << 1;
    QTest::newRow("address turns the option off")
        << QStringList{"--live-drop", "1"} << "?drop=0" << 0;
}

// The connection closes mid-stream after about that long, having sent that much media and the
// burst.
void TestProviderStreams::drop() {
    QFETCH(QStringList, args);
    QFETCH(QString, query);
    QFETCH(int, after);
    ProviderProcess provider(args);
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    Watch live(provider.port(), kLive + query.toStdString());
    // The two extra seconds are only a limit, as reading ends with the connection. Where no drop
    // is expected, 3 s is well past the 1 s the option would have set.
    live.readFor(after > 0 ? after + 2 : 3);
    QCOMPARE(live.status(), 200);
    if (after == 0) {
        QVERIFY(!live.closed);
        return;
    }
    QVERIFY(live.closed);
    const double closedAt = live.secondsTo(live.closedAt);
    // For a drop after 2 s the close must come between 1.8 and 2.8 s.
    QVERIFY2(closedAt > after - 0.2 && closedAt < after + 0.8,
             qPrintable(QString::number(closedAt)));
    auto media = probeTs(live.body());
    // For a drop after 2 s this allows 4 to 6.2 s of media: the 2 s played at real time plus a
    // burst of about 3.
    QVERIFY2(media.seconds > after + 2 && media.seconds < after + 4.2,
             qPrintable(QString::number(media.seconds)));
    // `live` still holds its end of the socket here, so the count must fall because the provider
    // closed, not because the client left.
    QVERIFY(openBecomes(provider, 0));
}

void TestProviderStreams::stall_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("query");
    QTest::newRow("start option") << QStringList{"--live-stall", "1"} << "";
    QTest::newRow("asked by the address") << QStringList{} << "?stall=1";
}

// No byte after the stall, the socket open until the client goes; a stalled answer neither
// outlives its client nor holds up the provider's stop.
void TestProviderStreams::stall() {
    QFETCH(QStringList, args);
    QFETCH(QString, query);
    ProviderProcess provider(args);
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    {
        Watch live(provider.port(), kLive + query.toStdString());
        // Long enough to leave about 2.5 s of silence after the stall at 1 s, so the last byte's
        // time can't just be the end of the reading.
        live.readFor(3.5);
        QCOMPARE(live.status(), 200);
        QVERIFY(!live.closed);
        const double last = live.secondsTo(live.lastAt);
        QVERIFY2(last > 0.7 && last < 1.4, qPrintable(QString::number(last)));
        // A stalled stream still counts as open. The query has to come inside this block, whose
        // end destroys `live` and closes its socket.
        QCOMPARE(connections(provider)["open"], json(1));
    }
    QVERIFY(openBecomes(provider, 0));

    Watch stalled(provider.port(), kLive + query.toStdString());
    // Reads past the 1 s mark, so that the provider is stopped while this answer is already
    // stalled.
    stalled.readFor(1.5);
    QVERIFY(stalled.status() == 200 && !stalled.closed);
    QElapsedTimer timer;
    timer.start();
    provider.stop();
    QVERIFY2(timer.elapsed() < 5000, qPrintable(QString("stopped in %1 ms").arg(timer.elapsed())));
    QVERIFY(!provider.running());
    // The client never hung up, so `closed` can only come from the provider's side ending.
    stalled.readFor(1);
    QVERIFY(stalled.closed);
}

void TestProviderStreams::refusedAgents_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("agent");
    QTest::addColumn<int>("status");
    const QStringList option{"--refuse-agent", "libmpv"};
    const QString live = QString::fromStdString(kLive);
    QTest::newRow("the banned agent") << option << live << "libmpv" << 403;
    QTest::newRow("within another, any case") << option << live << "LibMPV/0.35.1" << 403;
    QTest::newRow("another agent") << option << live << "Lavf/59.27.100" << 200;
    QTest::newRow("no agent") << option << live << "" << 200;
    QTest::newRow("its playlist") << option << "/live/demo/demo/5000.m3u8"
                                  << "libmpv" << 403;
    QTest::newRow("a film") << option << "/movie/demo/demo/1000.mp4"
                            << "libmpv" << 403;
    QTest::newRow("asked by the address") << QStringList{} << live + "?refuse_agent=VLC"
                                          << "VLC/3.0.18 LibVLC/3.0.18" << 403;
    QTest::newRow("asked by the address, another agent")
        << QStringList{} << live + "?refuse_agent=VLC"
        << "Kodi/20.1" << 200;
    // Unlike the drop settings, the address doesn't replace the option here: asking to refuse VLC
    // leaves libmpv refused.
    QTest::newRow("option and address add up") << option << live + "?refuse_agent=VLC"
                                               << "libmpv" << 403;
}

void TestProviderStreams::refusedAgents() {
    QFETCH(QStringList, args);
    QFETCH(QString, path);
    QFETCH(QString, agent);
    QFETCH(int, status);
    ProviderProcess provider(args);
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    // The local `agent` made by QFETCH hides the helper function, hence the leading colons.
    Watch w(provider.port(), path.toStdString(), ::agent(agent.toStdString()));
    w.readFor(0.5);
    QCOMPARE(w.status(), status);
    auto counts = connections(provider);
    // Agents are noted for refused requests too, and a request without the header is filed under
    // the empty string.
    QCOMPARE(counts["last_user_agent"], json(agent.toStdString()));
    QCOMPARE(counts["by_user_agent"][agent.toStdString()], json(1));
    // A refused request is no connection.
    QCOMPARE(counts["opened"], json(status == 403 ? 0 : 1));
}

void TestProviderStreams::redirect_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("drop");
    QTest::newRow("start option") << QStringList{"--live-redirect", "--token-seconds", "2"} << ""
                                  << 0;
    QTest::newRow("asked by the address")
        << QStringList{"--token-seconds", "2"} << "?redirect=1" << 0;
    // The pattern in redirect() allows no query on the token address, so the drop can only reach
    // the stream through what the provider keeps with the token.
    QTest::newRow("the token keeps what was asked")
        << QStringList{"--token-seconds", "2"} << "?redirect=1&drop=1" << 1;
}

// 302 to a token address that plays at once and answers 404 once it expired; the channel's address
// keeps handing out new ones.
void TestProviderStreams::redirect() {
    QFETCH(QStringList, args);
    QFETCH(QString, query);
    QFETCH(int, drop);
    ProviderProcess provider(args);
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    // The base address is escaped because its dots would match any character. Only the path is
    // captured, as Watch takes a path and connects to the port itself.
    const QRegularExpression tokenAddress(
        QString("^%1(/live/token/[0-9a-f]{32}/5000\\.ts)$")
            .arg(QRegularExpression::escape(QString::fromStdString(provider.baseUrl()))));
    std::string first;
    // The second round shows that the channel's address still works after its first token expired,
    // and that the new token differs from the old one.
    for (int round = 0; round < 2; ++round) {
        Watch asked(provider.port(), kLive + query.toStdString());
        asked.readHead();
        QCOMPARE(asked.status(), 302);
        auto match = tokenAddress.match(QString::fromStdString(asked.header("Location")));
        QVERIFY2(match.hasMatch(), asked.header("Location").c_str());
        const auto token = match.captured(1).toStdString();
        QVERIFY(token != first);
        first = token;

        Watch played(provider.port(), token);
        // Ends inside the token's 2 s life, yet after the 1 s drop, so `closed` below tells the
        // two kinds of row apart.
        played.readFor(1.6);
        QCOMPARE(played.status(), 200);
        QVERIFY(probeTs(played.body()).seconds > 2);
        QCOMPARE(played.closed, drop > 0);
        played.close();

        // Waits until 2.3 s after the channel was asked, just past the token's 2 s. Playing and
        // probing have used up part of that; if they took longer, the difference is negative and
        // the sleep returns at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(2300) -
                                    (Clock::now() - asked.started));
        Watch late(provider.port(), token);
        late.readFor(1);
        QCOMPARE(late.status(), 404);
    }
    Watch unknown(provider.port(), "/live/token/00000000000000000000000000000000/5000.ts");
    unknown.readFor(1);
    QCOMPARE(unknown.status(), 404);
}

void TestProviderStreams::connectionsPerAccount_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("query"); // of the newer connection
    QTest::addColumn<bool>("cut");
    QTest::newRow("start option") << QStringList{"--max-connections", "1"} << "" << true;
    // The older connection asked for no limit, so this row shows that a limit in the newer address
    // also applies to streams the account already has open.
    QTest::newRow("asked by the newer address") << QStringList{} << "?max_connections=1" << true;
    QTest::newRow("no limit") << QStringList{} << "" << false;
}

// With one connection per account the older stream closes before the newer sends a byte; another
// account's stream plays on.
void TestProviderStreams::connectionsPerAccount() {
    QFETCH(QStringList, args);
    QFETCH(QString, query);
    QFETCH(bool, cut);
    ProviderProcess provider(args + QStringList{"--accounts", "demo:demo,ana:ana"});
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    Watch older(provider.port(), kLive);
    Watch other(provider.port(), "/live/ana/ana/5001.ts");
    Watch::pump({&older, &other}, 1);
    QVERIFY(older.status() == 200 && other.status() == 200);
    // Done while both streams run, so "opened" below counts only the newer one and "max_open"
    // starts again from what is open now.
    resetConnections(provider);

    Watch newer(provider.port(), kLive + query.toStdString());
    // All three are read in one pump, so that the close of one and the first byte of another are
    // timed by the same clock.
    Watch::pump({&older, &other, &newer}, 1.5);
    QCOMPARE(newer.status(), 200);
    QVERIFY(!other.closed);
    QCOMPARE(older.closed, cut);
    auto demo = connections(provider)["accounts"]["demo"];
    // A highest count of 1 means the older stream had left the count before the newer one entered
    // it; closing it afterwards would show 2.
    QCOMPARE(demo["max_open"], json(cut ? 1 : 2));
    QCOMPARE(demo["open"], json(cut ? 1 : 2));
    QCOMPARE(demo["opened"], json(1));
    if (cut)
        QVERIFY2(
            *older.closedAt <= *newer.firstAt,
            qPrintable(
                QString("closed %1 s after the newer began")
                    .arg(std::chrono::duration<double>(*older.closedAt - *newer.firstAt).count())));
}

// Open, highest open at once and opened, overall and per account, with the agent and referer;
// the login's active_cons; a reset.
void TestProviderStreams::connectionCounts() {
    ProviderProcess provider({"--accounts", "demo:demo,ana:ana"});
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    {
        httplib::Client c("127.0.0.1", provider.port());
        // The film is fetched whole before the live streams start, so it adds to "opened" but not
        // to "open" or "max_open".
        auto film = c.Get("/movie/demo/demo/1000.mp4", {{"User-Agent", "palomir/1.0"}});
        QVERIFY(film && film->status == 200 && film->body.size() > 100'000);
    }
    const std::string referer = "Referer: http://127.0.0.1/canais\r\n";
    Watch mine(provider.port(), kLive, agent("palomir/1.0") + referer);
    Watch hers(provider.port(), "/live/ana/ana/5003.ts", agent("Kodi/20.1"));
    Watch::pump({&mine, &hers}, 0.5);
    QVERIFY(mine.status() == 200 && hers.status() == 200);

    auto counts = connections(provider);
    QCOMPARE(counts["open"], json(2));
    QCOMPARE(counts["max_open"], json(2));
    // The film and two live streams make 3, while the highest at once is 2.
    QCOMPARE(counts["opened"], json(3));
    // The nested pairs become a JSON object, since each begins with a string. The comparison is
    // exact, so the tests' own calls for counts must not appear among the agents.
    QCOMPARE(counts["by_user_agent"], json({{"palomir/1.0", 2}, {"Kodi/20.1", 1}}));
    auto demo = counts["accounts"]["demo"];
    QCOMPARE(demo["open"], json(1));
    QCOMPARE(demo["max_open"], json(1));
    QCOMPARE(demo["opened"], json(2));
    QCOMPARE(demo["last_user_agent"], json("palomir/1.0"));
    QCOMPARE(demo["last_referer"], json("http://127.0.0.1/canais"));
    QCOMPARE(counts["accounts"]["ana"]["last_referer"], json(""));
    QCOMPARE(api(provider, "username=ana&password=ana")["user_info"]["active_cons"], json("1"));

    mine.close();
    QVERIFY(openBecomes(provider, 1));
    QCOMPARE(api(provider, "username=demo&password=demo")["user_info"]["active_cons"], json("0"));
    resetConnections(provider);
    // A reset clears the history but not the present: her stream is still open, so the overall
    // maximum restarts at 1, while the demo account, with nothing open, goes to 0.
    counts = connections(provider);
    QCOMPARE(counts["open"], json(1));
    QCOMPARE(counts["max_open"], json(1));
    QCOMPARE(counts["opened"], json(0));
    QCOMPARE(counts["by_user_agent"], json::object());
    QCOMPARE(counts["accounts"]["demo"]["max_open"], json(0));
}

void TestProviderStreams::multiTrack_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    // codec type:codec:language:default, in stream order
    QTest::addColumn<QStringList>("streams");
    // The entry "video:h264::0" has an empty language and no default flag. The TS row expects 0
    // for every stream, whereas the MKV row expects the video and the Portuguese audio to be
    // marked default.
    QTest::newRow("live TS") << "get_live_streams"
                             << "Canal Multi Áudio"
                             << "live/demo/demo/%1.ts"
                             << QStringList{"video:h264::0", "audio:aac:por:0", "audio:aac:eng:0"};
    QTest::newRow("film MKV") << "get_vod_streams"
                              << "Filme Multi Áudio (2024)"
                              << "movie/demo/demo/%1.mkv"
                              << QStringList{"video:h264::1", "audio:aac:por:1", "audio:aac:eng:0",
                                             "subtitle:subrip:por:0"};
}

// Portuguese audio first (and default where the container says so), English second, Portuguese
// subtitles in the film.
void TestProviderStreams::multiTrack() {
    QFETCH(QString, list);
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QStringList, streams);
    ProviderProcess provider({"--multi-track"});
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    // The id is looked up by name in the list the provider gives, so the test doesn't depend on
    // which number the extra item gets.
    auto id = idNamed(api(provider, "username=demo&password=demo&action=" + list.toStdString()),
                      name.toStdString());
    QVERIFY(id);
    // ffprobe opens the address itself and stops once it knows the streams, so this returns even
    // for the endless live channel.
    auto probed = probe(QString::fromStdString(provider.baseUrl()) + "/" + kind.arg(*id),
                        {"-show_entries",
                         "stream=codec_type,codec_name:stream_tags=language:stream_disposition="
                         "default"});
    QVERIFY(probed.is_object());
    QStringList seen;
    // A stream without tags or language gives an empty field instead of an exception. Comparing
    // the whole list checks the order and number of streams as well as their properties.
    for (const auto& s : probed["streams"])
        seen << QString::fromStdString(s["codec_type"].get<std::string>() + ":" +
                                       s["codec_name"].get<std::string>() + ":" +
                                       s.value("tags", json::object()).value("language", "") + ":" +
                                       std::to_string(s["disposition"]["default"].get<int>()));
    QCOMPARE(seen, streams);
}

// The extra channel and film only when asked: other tests count the default lists.
void TestProviderStreams::multiTrackOnlyWhenAsked() {
    ProviderProcess provider;
    QVERIFY2(provider.running(), qPrintable(provider.startError()));
    auto channels = api(provider, "username=demo&password=demo&action=get_live_streams");
    auto films = api(provider, "username=demo&password=demo&action=get_vod_streams");
    // A failed request would give size 0, so these counts also prove that the lists came. With the
    // option each grows by exactly one, to 13 and 41.
    QCOMPARE(channels.size(), size_t(12));
    QCOMPARE(films.size(), size_t(40));
    QVERIFY(!idNamed(channels, "Canal Multi Áudio"));

    ProviderProcess asked({"--multi-track"});
    QVERIFY2(asked.running(), qPrintable(asked.startError()));
    QCOMPARE(api(asked, "username=demo&password=demo&action=get_live_streams").size(), size_t(13));
    QCOMPARE(api(asked, "username=demo&password=demo&action=get_vod_streams").size(), size_t(41));
}

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestProviderStreams)
#include "tst_provider_streams.moc"
