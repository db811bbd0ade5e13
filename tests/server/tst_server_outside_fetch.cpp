// Fetching a list by an address a viewer typed: addresses refused before any connection, at the
// start or after a redirect; bodies plain or gzip however they are marked; redirects and the
// address they end at; the bounds of size and time; and what logs may show of an address.
#include "outside_fetch.h"

#include <QtTest>

#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

using namespace palomir::server;

namespace {

const std::string kList = [] {
    std::string s = "#EXTM3U\n";
    for (int i = 0; i < 200; ++i)
        s += "#EXTINF:-1 tvg-id=\"canal" + std::to_string(i) +
             ".br\" group-title=\"Abertos\",Canal " + std::to_string(i) +
             "\nhttp://cdn.example/live/" + std::to_string(i) + ".ts\n";
    return s;
}();

std::string gzip(const std::string& plain) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, plain.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Only the test's own server, on 127.0.0.1, among the addresses outside the public internet.
bool isFixture(const sockaddr& a) {
    return a.sa_family == AF_INET &&
           ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) == INADDR_LOOPBACK;
}

OutsidePolicy fixturePolicy() {
    OutsidePolicy p;
    p.allowAddress = isFixture;
    return p;
}

// The lists, redirects and misbehaving answers the fetches meet, on 127.0.0.1.
class ListServer {
public:
    ListServer() : m_bomb(gzip(std::string(16 << 20, '#'))) {
        using Req = httplib::Request;
        using Res = httplib::Response;
        m_server.set_pre_routing_handler([this](const Req& req, Res&) {
            std::lock_guard lock(m_mutex);
            ++m_hits[req.path];
            return httplib::Server::HandlerResponse::Unhandled;
        });
        m_server.Get(R"(.*/list)",
                     [](const Req&, Res& res) { res.set_content(kList, "audio/x-mpegurl"); });
        m_server.Get("/one", [](const Req&, Res& res) { res.set_content("#", "audio/x-mpegurl"); });
        m_server.Get("/empty",
                     [](const Req&, Res& res) { res.set_content("", "audio/x-mpegurl"); });
        m_server.Get("/gz", [](const Req&, Res& res) {
            res.set_content(gzip(kList), "application/octet-stream");
        });
        m_server.Get("/encoded", [](const Req&, Res& res) {
            res.set_header("Content-Encoding", "gzip");
            res.set_content(gzip(kList), "application/octet-stream");
        });
        m_server.Get("/double", [](const Req&, Res& res) {
            res.set_header("Content-Encoding", "gzip");
            res.set_content(gzip(gzip(kList)), "application/octet-stream");
        });
        m_server.Get("/members", [](const Req&, Res& res) {
            const auto half = kList.size() / 2;
            res.set_content(gzip(kList.substr(0, half)) + gzip(kList.substr(half)),
                            "application/octet-stream");
        });
        m_server.Get("/bytewise", [](const Req&, Res& res) {
            res.set_chunked_content_provider(
                "application/octet-stream",
                [body = gzip(kList), sent = size_t(0)](size_t, httplib::DataSink& sink) mutable {
                    sink.write(body.data() + sent++, 1);
                    if (sent == body.size())
                        sink.done();
                    return true;
                });
        });
        m_server.Get("/corrupt", [](const Req&, Res& res) {
            res.set_header("Content-Encoding", "gzip");
            res.set_content("isto não é gzip", "application/octet-stream");
        });
        m_server.Get("/truncated", [](const Req&, Res& res) {
            const auto packed = gzip(kList);
            res.set_content(packed.substr(0, packed.size() / 2), "application/octet-stream");
        });
        m_server.Get("/brotli", [](const Req&, Res& res) {
            res.set_header("Content-Encoding", "br");
            res.set_content(kList, "application/octet-stream");
        });
        m_server.Get("/bomb", [this](const Req&, Res& res) {
            res.set_content(m_bomb, "application/octet-stream");
        });
        m_server.Get(R"(/big/(\d+))", [](const Req& req, Res& res) {
            res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "audio/x-mpegurl");
        });
        m_server.Get(R"(/status/(\d+))", [](const Req& req, Res& res) {
            res.status = std::stoi(req.matches[1]);
            res.set_content("erro", "text/plain");
        });
        m_server.Get("/nolocation", [](const Req&, Res& res) { res.status = 302; });
        // Location as the query's `to` gives it; without one, the list.
        m_server.Get(R"(.*/redirect)", [](const Req& req, Res& res) {
            if (!req.has_param("to"))
                return res.set_content(kList, "audio/x-mpegurl");
            res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 302;
            res.set_header("Location", req.get_param_value("to"));
        });
        m_server.Get(R"(/hops/(\d+))", [](const Req& req, Res& res) {
            const int left = std::stoi(req.matches[1]);
            if (left == 0)
                return res.set_content("fim", "audio/x-mpegurl");
            res.status = 302;
            res.set_header("Location", "/hops/" + std::to_string(left - 1));
        });
        m_server.Get("/echo", [](const Req& req, Res& res) {
            std::string s = "Hosts=" + std::to_string(req.get_header_value_count("Host")) + "\n";
            for (auto name : {"Host", "User-Agent", "Referer", "Accept-Encoding", "Authorization"})
                s += std::string(name) + "=" + req.get_header_value(name) + "\n";
            res.set_content(s, "application/octet-stream");
        });
        // The start of a list, then nothing more.
        m_server.Get("/stall", [this](const Req&, Res& res) {
            res.set_chunked_content_provider(
                "application/octet-stream",
                [this, started = false](size_t, httplib::DataSink& sink) mutable {
                    if (!started)
                        sink.write("#EXTM3U\n", 8);
                    started = true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    return !m_closing.load();
                });
        });
        // A byte every tenth of a second, for ever.
        m_server.Get("/trickle", [this](const Req&, Res& res) {
            res.set_chunked_content_provider(
                "application/octet-stream", [this](size_t, httplib::DataSink& sink) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    sink.write("#", 1);
                    return !m_closing.load();
                });
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ListServer() {
        m_closing = true;
        m_server.stop();
        m_thread.join();
    }

    int port() const { return m_port; }
    // A path of this server; anything else is an address as it is.
    std::string url(const QString& target) const {
        return target.startsWith('/')
                   ? "http://127.0.0.1:" + std::to_string(m_port) + target.toStdString()
                   : target.toStdString();
    }
    int hits(const std::string& path) {
        std::lock_guard lock(m_mutex);
        return m_hits[path];
    }

private:
    const std::string m_bomb;
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_closing{false};
    std::mutex m_mutex;
    std::map<std::string, int> m_hits;
};

// Takes connections into its queue and never answers them.
class SilentListener {
public:
    SilentListener() : m_fd(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), size) != 0 || listen(m_fd, 8) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
            qFatal("cannot listen on 127.0.0.1");
        m_port = ntohs(a.sin_port);
    }
    ~SilentListener() { close(m_fd); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return m_port; }

private:
    int m_fd;
    int m_port = 0;
};

struct Fetched {
    std::string body;
    std::string final;
    std::string atBody; // what the download said its body's address was
    int piecesBeforeAddress = -1;
    QString error;
    int status = 0;
    int pieces = 0;
};

Fetched fetch(const std::string& url, const OutsidePolicy& policy,
              const std::atomic<bool>* stop = nullptr, const ProviderHeaders* headers = nullptr) {
    Fetched f;
    try {
        f.final = fetchOutside(
            url, policy,
            [&f](std::string_view s) {
                f.body.append(s);
                ++f.pieces;
                return true;
            },
            stop, headers,
            [&f](const std::string& address) {
                f.atBody = address;
                f.piecesBeforeAddress = f.pieces;
            });
    } catch (const OutsideFetchError& e) {
        f.error = QString::fromUtf8(e.what());
        f.status = e.status;
    }
    return f;
}

const QString kInternal = "rede interna";
const QString kScheme = "http:// ou https://";

} // namespace

class TestServerOutsideFetch : public QObject {
    Q_OBJECT

private slots:
    void addressKinds_data();
    void addressKinds();
    void refused_data();
    void refused();
    void bodies_data();
    void bodies();
    void redirects_data();
    void redirects();
    void failures_data();
    void failures();
    void timeBounds_data();
    void timeBounds();
    void requestHeaders_data();
    void requestHeaders();
    void sinkEndsTheDownload();
    void redacted_data();
    void redacted();

private:
    ListServer m_server;
};

void TestServerOutsideFetch::addressKinds_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("isPublic");
    for (auto a : {"8.8.8.8", "1.1.1.1", "100.63.255.255", "100.128.0.1", "172.15.255.255",
                   "172.32.0.1", "192.169.0.1", "169.253.255.255", "2001:4860:4860::8888",
                   "::ffff:8.8.8.8", "2002:808:808::1", "64:ff9b::808:808"})
        QTest::newRow(a) << a << true;
    for (auto a : {"0.0.0.0",
                   "0.1.2.3",
                   "127.0.0.1",
                   "127.255.255.254",
                   "10.1.2.3",
                   "100.64.0.1",
                   "100.127.255.255",
                   "169.254.169.254",
                   "172.16.0.1",
                   "172.31.255.255",
                   "192.168.0.1",
                   "192.0.2.1",
                   "198.18.0.1",
                   "224.0.0.251",
                   "239.255.255.250",
                   "240.0.0.1",
                   "255.255.255.255",
                   "::",
                   "::1",
                   "::127.0.0.1",
                   "fe80::1",
                   "febf::1",
                   "fc00::1",
                   "fd12:3456::1",
                   "ff02::1",
                   "::ffff:127.0.0.1",
                   "::ffff:10.0.0.1",
                   "::ffff:169.254.169.254",
                   "64:ff9b::a00:1",
                   "2002:a00:1::1",
                   "2001:db8::1",
                   "2001::1"})
        QTest::newRow(a) << a << false;
}

void TestServerOutsideFetch::addressKinds() {
    QFETCH(QString, address);
    QFETCH(bool, isPublic);
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    QCOMPARE(getaddrinfo(address.toUtf8().constData(), nullptr, &hints, &found), 0);
    const bool answer = isPublicAddress(*found->ai_addr);
    freeaddrinfo(found);
    QCOMPARE(answer, isPublic);
}

void TestServerOutsideFetch::refused_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("fixtureAllowed");
    QTest::addColumn<QString>("reason");
    const auto port = QString::number(m_server.port());
    auto row = [](const char* name, const QString& url, bool allowed, const QString& reason) {
        QTest::newRow(name) << url << allowed << reason;
    };
    row("loopback without the option", "http://ana:segredo@127.0.0.1:" + port + "/list", false,
        kInternal);
    row("loopback by name", "http://localhost:" + port + "/list", false, kInternal);
    row("loopback written as one number", "http://2130706433:" + port + "/list", false, kInternal);
    row("IPv4-mapped loopback", "http://[::ffff:127.0.0.1]:" + port + "/list", false, kInternal);
    row("IPv6 loopback", "http://[::1]:" + port + "/list", true, kInternal);
    row("zero address", "http://0.0.0.0:" + port + "/list", true, kInternal);
    row("private 10/8", "http://ana:segredo@10.1.2.3/get.php?password=segredo", true, kInternal);
    row("private 192.168/16", "http://192.168.0.1/list.m3u", true, kInternal);
    row("shared 100.64/10", "http://100.64.0.1/list.m3u", true, kInternal);
    row("cloud metadata", "http://169.254.169.254/latest/meta-data/", true, kInternal);
    row("file", "file:///etc/passwd", true, kScheme);
    row("ftp", "ftp://x/list.m3u", true, kScheme);
    row("gopher", "gopher://x:70/_segredo", true, kScheme);
    row("no scheme", "127.0.0.1:" + port + "/list", true, kScheme);
    // The first hop is allowed: the second is checked as the first was.
    row("redirect to a private address", "/redirect?to=http://ana:segredo@10.1.2.3/list.m3u", true,
        kInternal);
    row("redirect to cloud metadata", "/redirect?status=307&to=http://169.254.169.254/latest/",
        true, kInternal);
    row("redirect to IPv6 loopback", "/redirect?to=http://[::1]:" + port + "/list", true,
        kInternal);
    row("redirect to a file", "/redirect?status=301&to=file:///etc/passwd", true, kScheme);
    row("six redirects", "/hops/6", true, "redirecionou mais de 5 vezes");
}

void TestServerOutsideFetch::refused() {
    QFETCH(QString, url);
    QFETCH(bool, fixtureAllowed);
    QFETCH(QString, reason);
    OutsidePolicy policy;
    if (fixtureAllowed)
        policy.allowAddress = isFixture;
    const int listHits = m_server.hits("/list");
    auto f = fetch(m_server.url(url), policy);
    QVERIFY2(f.error.contains(reason), qPrintable(f.error));
    QCOMPARE(f.pieces, 0);
    QCOMPARE(m_server.hits("/list"), listHits); // refused before connecting
    // The address, and the password it may hold, stay out of the viewer's text.
    for (auto secret : {"segredo", "127.0", "10.1", "169.254", "::1", "localhost", "etc"})
        QVERIFY2(!f.error.contains(secret), qPrintable(f.error));
}

void TestServerOutsideFetch::bodies_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<qulonglong>("maxBytes");
    QTest::addColumn<QByteArray>("expected");
    const auto list = QByteArray::fromStdString(kList);
    const qulonglong unbounded = 1ull << 30;
    QTest::newRow("plain") << "/list" << unbounded << list;
    QTest::newRow("gzip without headers") << "/gz" << unbounded << list;
    QTest::newRow("Content-Encoding gzip") << "/encoded" << unbounded << list;
    QTest::newRow("gzip file sent with Content-Encoding gzip") << "/double" << unbounded << list;
    QTest::newRow("gzip one byte per chunk") << "/bytewise" << unbounded << list;
    QTest::newRow("gzip in two members") << "/members" << unbounded << list;
    QTest::newRow("empty") << "/empty" << unbounded << QByteArray();
    QTest::newRow("one byte") << "/one" << unbounded << QByteArray("#");
    QTest::newRow("exactly the bound")
        << "/big/1048576" << qulonglong(1 << 20) << QByteArray(1 << 20, 'x');
}

void TestServerOutsideFetch::bodies() {
    QFETCH(QString, target);
    QFETCH(qulonglong, maxBytes);
    QFETCH(QByteArray, expected);
    auto policy = fixturePolicy();
    policy.maxBytes = maxBytes;
    auto f = fetch(m_server.url(target), policy);
    QVERIFY2(f.error.isEmpty(), qPrintable(f.error));
    QCOMPARE(QByteArray::fromStdString(f.body), expected);
    QCOMPARE(f.final, m_server.url(target));
}

void TestServerOutsideFetch::redirects_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("finalTarget");
    QTest::addColumn<QByteArray>("expected");
    const auto port = QString::number(m_server.port());
    const auto list = QByteArray::fromStdString(kList);
    QTest::newRow("absolute") << "/redirect?to=http://127.0.0.1:" + port + "/a/list"
                              << "/a/list" << list;
    QTest::newRow("absolute path") << "/a/b/redirect?to=/c/list"
                                   << "/c/list" << list;
    QTest::newRow("relative") << "/a/b/redirect?to=list"
                              << "/a/b/list" << list;
    QTest::newRow("dot segments") << "/a/b/redirect?to=../../c/./list"
                                  << "/c/list" << list;
    QTest::newRow("query only") << "/a/redirect?to=%3Fpage%3D2"
                                << "/a/redirect?page=2" << list;
    QTest::newRow("scheme-relative") << "/redirect?to=//127.0.0.1:" + port + "/d/list"
                                     << "/d/list" << list;
    QTest::newRow("fragment dropped") << "/redirect?to=/list%23meio"
                                      << "/list" << list;
    QTest::newRow("301") << "/redirect?status=301&to=/list"
                         << "/list" << list;
    QTest::newRow("303") << "/redirect?status=303&to=/list"
                         << "/list" << list;
    QTest::newRow("308") << "/redirect?status=308&to=/list"
                         << "/list" << list;
    QTest::newRow("five redirects, the most allowed") << "/hops/5"
                                                      << "/hops/0" << QByteArray("fim");
}

void TestServerOutsideFetch::redirects() {
    QFETCH(QString, target);
    QFETCH(QString, finalTarget);
    QFETCH(QByteArray, expected);
    auto f = fetch(m_server.url(target), fixturePolicy());
    QVERIFY2(f.error.isEmpty(), qPrintable(f.error));
    QCOMPARE(QByteArray::fromStdString(f.body), expected);
    QCOMPARE(f.final, m_server.url(finalTarget));
    // Known before the first bytes: a playlist's relative entries resolve against it.
    QCOMPARE(f.atBody, f.final);
    QCOMPARE(f.piecesBeforeAddress, 0);
}

void TestServerOutsideFetch::failures_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<qulonglong>("maxBytes");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("status");
    const qulonglong unbounded = 1ull << 30, oneMb = 1 << 20;
    QTest::newRow("404") << "/status/404" << unbounded << "erro HTTP 404" << 404;
    QTest::newRow("500") << "/status/500" << unbounded << "erro HTTP 500" << 500;
    QTest::newRow("redirect that leads nowhere")
        << "/nolocation" << unbounded << "erro HTTP 302" << 302;
    QTest::newRow("plain past the bound") << "/big/1048577" << oneMb << "limite de 1 MB" << 0;
    QTest::newRow("gzip bomb") << "/bomb" << oneMb << "limite de 1 MB" << 0;
    QTest::newRow("Content-Encoding gzip on plain text")
        << "/corrupt" << unbounded << "corrompida" << 0;
    QTest::newRow("gzip cut short") << "/truncated" << unbounded << "corrompida" << 0;
    QTest::newRow("unknown Content-Encoding")
        << "/brotli" << unbounded << "formato compactado" << 0;
    QTest::newRow("nothing listens")
        << "http://127.0.0.1:1/list" << unbounded << "Não foi possível conectar" << 0;
}

void TestServerOutsideFetch::failures() {
    QFETCH(QString, target);
    QFETCH(qulonglong, maxBytes);
    QFETCH(QString, reason);
    QFETCH(int, status);
    auto policy = fixturePolicy();
    policy.maxBytes = maxBytes;
    auto f = fetch(m_server.url(target), policy);
    QVERIFY2(f.error.contains(reason), qPrintable(f.error));
    QCOMPARE(f.status, status);
    QVERIFY(f.body.size() <= maxBytes);
}

void TestServerOutsideFetch::timeBounds_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("totalSeconds");
    QTest::addColumn<int>("stopAfterMs");
    QTest::addColumn<QString>("reason");
    const QString stalled = "ficou mais de 1 s sem enviar dados";
    QTest::newRow("stalls after the first bytes") << "/stall" << 60 << -1 << stalled;
    QTest::newRow("never answers") << "silent" << 60 << -1 << stalled;
    QTest::newRow("a byte now and then, past the total")
        << "/trickle" << 1 << -1 << "levou mais de 1 s";
    QTest::newRow("stopped") << "/trickle" << 60 << 200 << "interrompido";
}

void TestServerOutsideFetch::timeBounds() {
    QFETCH(QString, target);
    QFETCH(int, totalSeconds);
    QFETCH(int, stopAfterMs);
    QFETCH(QString, reason);
    SilentListener silent;
    auto policy = fixturePolicy();
    policy.total = std::chrono::seconds(totalSeconds);
    policy.stall = std::chrono::seconds(1);
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        if (stopAfterMs < 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(stopAfterMs));
        stop = true;
    });
    const auto url = target == "silent"
                         ? "http://127.0.0.1:" + std::to_string(silent.port()) + "/list"
                         : m_server.url(target);
    auto f = fetch(url, policy, &stop);
    stopper.join();
    QVERIFY2(f.error.contains(reason), qPrintable(f.error));
}

void TestServerOutsideFetch::requestHeaders_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("userAgent");
    QTest::addColumn<QString>("referer");
    QTest::addColumn<QString>("expected");
    const auto port = QString::number(m_server.port());
    const auto own = QString::fromStdString(defaultUserAgent());
    // By name: the connection goes to the address checked, the Host header keeps the name.
    QTest::newRow("by name, the server's own agent")
        << "http://localhost:" + port + "/echo" << QString() << QString()
        << "Hosts=1\nHost=localhost:" + port + "\nUser-Agent=" + own +
               "\nReferer=\nAccept-Encoding=gzip\nAuthorization=\n";
    QTest::newRow("the list's agent and referer, credentials in the address")
        << "http://ana:se%20gredo@127.0.0.1:" + port + "/echo"
        << "Lista/3.0"
        << "http://painel.example/"
        << "Hosts=1\nHost=127.0.0.1:" + port +
               "\nUser-Agent=Lista/3.0\nReferer=http://painel.example/\nAccept-Encoding=gzip\n"
               "Authorization=Basic " +
               QString::fromLatin1(QByteArray("ana:se gredo").toBase64()) + "\n";
}

void TestServerOutsideFetch::requestHeaders() {
    QFETCH(QString, url);
    QFETCH(QString, userAgent);
    QFETCH(QString, referer);
    QFETCH(QString, expected);
    OutsidePolicy policy;
    policy.allowPrivate = true;
    ProviderHeaders headers;
    if (!userAgent.isEmpty())
        headers.userAgent = userAgent.toStdString();
    if (!referer.isEmpty())
        headers.referer = referer.toStdString();
    auto f = fetch(url.toStdString(), policy, nullptr, &headers);
    QVERIFY2(f.error.isEmpty(), qPrintable(f.error));
    QCOMPARE(QString::fromStdString(f.body), expected);
}

void TestServerOutsideFetch::sinkEndsTheDownload() {
    int pieces = 0;
    const auto url = m_server.url("/big/4194304");
    std::string final;
    try {
        final = fetchOutside(url, fixturePolicy(), [&pieces](std::string_view) {
            ++pieces;
            return false;
        });
    } catch (const OutsideFetchError& e) {
        QFAIL(e.what());
    }
    QCOMPARE(pieces, 1);
    QCOMPARE(final, url);
}

void TestServerOutsideFetch::redacted_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected");
    QTest::newRow("credentials, path and query")
        << "http://ana:segredo@painel.example:8080/get.php?username=ana&password=segredo"
        << "http://painel.example:8080/…";
    QTest::newRow("host in capitals") << "HTTPS://Lista.Example/x.m3u"
                                      << "https://lista.example/…";
    QTest::newRow("IPv6") << "http://[2001:db8::1]:81/a#b"
                          << "http://[2001:db8::1]:81/…";
    QTest::newRow("other scheme") << "file:///etc/passwd"
                                  << "<invalid address>";
    QTest::newRow("no scheme") << "ana:segredo@painel.example/get.php"
                               << "<invalid address>";
}

void TestServerOutsideFetch::redacted() {
    QFETCH(QString, url);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(redactedAddress(url.toStdString())), expected);
}

QTEST_GUILESS_MAIN(TestServerOutsideFetch)
#include "tst_server_outside_fetch.moc"
