#include "http_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>

namespace palomir::server {

namespace {

constexpr auto kIdle = std::chrono::seconds(5);         // a kept-alive connection with no request
constexpr auto kWriteTimeout = std::chrono::seconds(5); // the client must take the answer
constexpr size_t kRequestsPerConnection = 100;
constexpr size_t kMaxWaiting = 1000;          // connections waiting for a whole request
constexpr size_t kMaxWaitingPerAddress = 128; // of them from one client address
constexpr size_t kReadChunk = 16 * 1024;

void closeSocket(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

std::pair<std::string, int> address(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return {text, ntohs(v4->sin_port)};
    }
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return {text, ntohs(v6->sin6_port)};
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Best effort: the socket is closed right after.
void sendRefusal(int fd, int status, const char* reason, const std::string& message) {
    std::string body =
        R"({"code":"PGRST000","message":")" + message + R"(","details":null,"hint":null})";
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                       "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    [[maybe_unused]] auto sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

} // namespace

struct FrontServer::Connection {
    int fd = -1;
    std::string peer, local;
    int peerPort = 0, localPort = 0;
    std::string buffer;   // received and not yet read by a handler
    size_t scanned = 0;   // bytes of the head already searched for its end
    size_t lines = 0;     // line ends among them
    size_t headEnd = 0;   // where the head ends, once it has arrived
    size_t needed = 0;    // bytes the request needs before a worker takes it
    bool started = false; // a byte of the current request has arrived
    Clock::time_point deadline;
    size_t served = 0;

    ~Connection() {
        if (fd >= 0)
            closeSocket(fd);
    }

    void nextRequest(Clock::time_point now) {
        scanned = lines = headEnd = needed = 0;
        started = false;
        deadline = now + kIdle;
    }
};

// The stream a handler reads the request from: what the collector received first, then the socket
// until the request's deadline.
class FrontStream : public httplib::Stream {
public:
    FrontStream(FrontServer::Connection& c, std::chrono::steady_clock::time_point deadline)
        : m_c(c), m_deadline(deadline) {}

    bool is_readable() const override { return m_pos < m_c.buffer.size() || waitFor(POLLIN); }
    bool is_writable() const override { return waitFor(POLLOUT); }

    ssize_t read(char* ptr, size_t size) override {
        if (m_pos >= m_c.buffer.size()) {
            m_c.buffer.clear();
            m_pos = 0;
            if (!waitFor(POLLIN))
                return -1;
            char chunk[kReadChunk];
            ssize_t n = ::recv(m_c.fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return n;
            m_c.buffer.assign(chunk, static_cast<size_t>(n));
        }
        size_t n = std::min(size, m_c.buffer.size() - m_pos);
        std::copy_n(m_c.buffer.data() + m_pos, n, ptr);
        m_pos += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        size_t done = 0;
        while (done < size) {
            if (!waitFor(POLLOUT))
                return -1;
            ssize_t n = ::send(m_c.fd, ptr + done, size - done, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return -1;
            if (n > 0)
                done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = m_c.peer;
        port = m_c.peerPort;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = m_c.local;
        port = m_c.localPort;
    }
    socket_t socket() const override { return m_c.fd; }

    // Bytes received past the request that was answered (a pipelined next request).
    void keepUnread() { m_c.buffer.erase(0, m_pos); }

private:
    // Reading waits until the request's deadline; writing waits a fixed time per write.
    bool waitFor(short events) const {
        auto now = std::chrono::steady_clock::now();
        auto until = events == POLLIN ? m_deadline : now + kWriteTimeout;
        while (now < until) {
            pollfd p{m_c.fd, events, 0};
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
            int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(ms, 1)));
            if (r > 0)
                return true;
            if (r < 0 && errno != EINTR)
                return false;
            now = std::chrono::steady_clock::now();
        }
        return false;
    }

    FrontServer::Connection& m_c;
    std::chrono::steady_clock::time_point m_deadline;
    size_t m_pos = 0;
};

// httplib hands each accepted socket to a task queue; this one passes it on at once to the
// collector, so the accepting thread never waits on a client.
class FrontServer::InlineQueue : public httplib::TaskQueue {
public:
    explicit InlineQueue(FrontServer& s) : m_server(s) {}
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override { m_server.shutdownFront(); }

private:
    FrontServer& m_server;
};

FrontServer::FrontServer(const Limits& limits, size_t maxBody, size_t workers)
    : m_limits(limits), m_maxBody(maxBody) {
    if (::pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0)
        throw std::runtime_error("cannot create the wake-up pipe");
    new_task_queue = [this] { return new InlineQueue(*this); };
    set_socket_options([this](socket_t sock) {
        httplib::default_socket_options(sock);
        m_listenSocket = sock;
    });
    set_payload_max_length(maxBody);
    m_collector = std::thread([this] { collect(); });
    for (size_t i = 0; i < workers; ++i)
        m_workers.emplace_back([this] { work(); });
}

FrontServer::~FrontServer() {
    shutdownFront();
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

void FrontServer::shutdownFront() {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping && !m_collector.joinable())
            return;
        m_stopping = true;
    }
    m_readyChanged.notify_all();
    [[maybe_unused]] auto w = ::write(m_wake[1], "x", 1);
    if (m_collector.joinable())
        m_collector.join();
    for (auto& t : m_workers)
        if (t.joinable())
            t.join();
    std::lock_guard lock(m_mutex);
    m_incoming.clear();
    m_ready.clear();
}

int FrontServer::bindListening(const std::string& host, int port) {
    m_listenSocket = INVALID_SOCKET;
    int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
    if (bound < 0)
        return -1;
    // The library listens with a queue of 5, fixed in its compiled part: a burst of clients
    // beyond that had connections reset. Listening again on the socket only deepens the queue.
    if (m_listenSocket == INVALID_SOCKET || ::listen(m_listenSocket, kListenBacklog) != 0)
        return -1;
    return bound;
}

bool FrontServer::process_and_close_socket(socket_t sock) {
    auto c = std::make_unique<Connection>();
    c->fd = sock;
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        std::tie(c->peer, c->peerPort) = address(a);
    len = sizeof a;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        std::tie(c->local, c->localPort) = address(a);
    c->nextRequest(Clock::now());
    receive(std::move(c));
    return true;
}

void FrontServer::receive(std::unique_ptr<Connection> c) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        m_incoming.push_back(std::move(c));
    }
    [[maybe_unused]] auto w = ::write(m_wake[1], "x", 1);
}

namespace {

enum class Progress { More, Ready, TooLarge, BadName };

// A header field name as HTTP defines it: one or more token characters.
bool isToken(std::string_view name) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) ||
               extra.find(ch) != std::string_view::npos;
    });
}

// Looks at what has arrived of the current request: whether its head (and body, when a worker
// would otherwise wait for it) is complete, or its head is over the bounds.
Progress progress(FrontServer::Connection& c, const Limits& limits, size_t maxBody) {
    if (c.headEnd == 0) {
        size_t from = c.scanned >= 3 ? c.scanned - 3 : 0;
        auto end = c.buffer.find("\r\n\r\n", from);
        size_t upto = end == std::string::npos ? c.buffer.size() : end + 4;
        c.lines += static_cast<size_t>(std::count(
            c.buffer.begin() + static_cast<std::ptrdiff_t>(c.scanned),
            c.buffer.begin() + static_cast<std::ptrdiff_t>(std::max(upto, c.scanned)), '\n'));
        c.scanned = std::max(upto, c.scanned);
        // Lines: the request line, the headers and the blank line that ends them.
        if (std::min(upto, c.buffer.size()) > limits.maxHeaderBytes ||
            c.lines > limits.maxHeaderCount + 2)
            return Progress::TooLarge;
        if (end == std::string::npos)
            return Progress::More;
        c.headEnd = upto;
        // A body the handler reads itself: chunked, announced too large (answered 413), or
        // awaiting "100 Continue".
        size_t length = 0;
        bool readsItself = false;
        std::vector<size_t> ranges; // where Range header names start
        std::string_view head(c.buffer.data(), c.headEnd);
        size_t pos = head.find('\n') + 1;
        while (pos < head.size()) {
            auto eol = head.find('\n', pos);
            std::string_view line = head.substr(pos, eol - pos);
            size_t start = pos;
            pos = eol + 1;
            auto colon = line.find(':');
            if (colon == std::string_view::npos)
                continue;
            auto name = line.substr(0, colon);
            if (!isToken(name))
                return Progress::BadName;
            if (equalsNoCase(name, "Range"))
                ranges.push_back(start);
            auto value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
                value.remove_suffix(1);
            if (equalsNoCase(name, "Content-Length")) {
                auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
                if (ec != std::errc() || length > maxBody)
                    readsItself = true;
            } else if (equalsNoCase(name, "Transfer-Encoding") || equalsNoCase(name, "Expect")) {
                readsItself = true;
            }
        }
        // Renamed from the last, so that the positions before each stay right.
        for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
            c.buffer.replace(*it, 5, kRowRangeHeader);
            c.headEnd += kRowRangeHeader.size() - 5;
        }
        c.scanned = c.headEnd;
        c.needed = c.headEnd + (readsItself ? 0 : length);
    }
    return c.buffer.size() >= c.needed ? Progress::Ready : Progress::More;
}

} // namespace

void FrontServer::collect() {
    std::vector<std::unique_ptr<Connection>> waiting;
    std::map<std::string, size_t> perAddress;
    std::vector<std::string> peers; // beside `waiting`: a connection handed on is gone from it
    auto drop = [&](size_t i) {
        if (--perAddress[peers[i]] == 0)
            perAddress.erase(peers[i]);
        waiting[i] = std::move(waiting.back());
        waiting.pop_back();
        peers[i] = std::move(peers.back());
        peers.pop_back();
    };
    // Answers whether the connection left the waiting list (handed on or closed).
    auto advance = [&](std::unique_ptr<Connection>& c) {
        if (c->buffer.empty())
            return false;
        if (!c->started) {
            c->started = true;
            c->deadline = Clock::now() + std::chrono::seconds(m_limits.requestTimeoutSeconds);
        }
        switch (progress(*c, m_limits, m_maxBody)) {
        case Progress::More:
            return false;
        case Progress::TooLarge:
            sendRefusal(c->fd, 431, "Request Header Fields Too Large",
                        "Request headers are larger than " +
                            std::to_string(m_limits.maxHeaderBytes) + " bytes or more than " +
                            std::to_string(m_limits.maxHeaderCount) + " fields");
            c.reset();
            return true;
        case Progress::BadName:
            sendRefusal(c->fd, 400, "Bad Request", "A header field name is not a token");
            c.reset();
            return true;
        case Progress::Ready: {
            std::lock_guard lock(m_mutex);
            m_ready.push_back(std::move(c));
        }
            m_readyChanged.notify_one();
            return true;
        }
        return false;
    };
    std::vector<pollfd> fds;
    while (true) {
        std::vector<std::unique_ptr<Connection>> incoming;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                break;
            incoming.swap(m_incoming);
        }
        for (auto& c : incoming) {
            auto known = perAddress.find(c->peer);
            if (waiting.size() >= kMaxWaiting ||
                (known != perAddress.end() && known->second >= kMaxWaitingPerAddress))
                continue; // closed: the client may try again later
            ++perAddress[c->peer];
            peers.push_back(c->peer);
            waiting.push_back(std::move(c));
            if (advance(waiting.back()))
                drop(waiting.size() - 1);
        }
        auto now = Clock::now();
        auto next = now + std::chrono::seconds(1);
        fds.assign(1, pollfd{m_wake[0], POLLIN, 0});
        for (const auto& c : waiting) {
            fds.push_back(pollfd{c->fd, POLLIN, 0});
            next = std::min(next, c->deadline);
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(ms, 0, 1000)));
        if (fds[0].revents) {
            char sink[64];
            while (::read(m_wake[0], sink, sizeof sink) > 0) {
            }
        }
        now = Clock::now();
        // Backwards, so that dropping (which moves the last entry into the gap) skips nothing.
        for (size_t i = waiting.size(); i-- > 0;) {
            auto& c = waiting[i];
            short events = fds[i + 1].revents;
            if (events & (POLLIN | POLLHUP | POLLERR)) {
                char chunk[kReadChunk];
                ssize_t n = ::recv(c->fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    drop(i);
                    continue;
                }
                if (n > 0) {
                    c->buffer.append(chunk, static_cast<size_t>(n));
                    if (advance(c)) {
                        drop(i);
                        continue;
                    }
                }
            }
            if (now >= c->deadline) {
                if (c->started)
                    sendRefusal(c->fd, 408, "Request Timeout",
                                "The request did not arrive within " +
                                    std::to_string(m_limits.requestTimeoutSeconds) + " seconds");
                drop(i);
            }
        }
    }
}

void FrontServer::work() {
    while (true) {
        std::unique_ptr<Connection> c;
        {
            std::unique_lock lock(m_mutex);
            m_readyChanged.wait(lock, [this] { return m_stopping || !m_ready.empty(); });
            if (m_ready.empty())
                return;
            c = std::move(m_ready.front());
            m_ready.pop_front();
        }
        serve(std::move(c));
    }
}

void FrontServer::serve(std::unique_ptr<Connection> c) {
    bool last = ++c->served >= kRequestsPerConnection;
    bool closed = false;
    FrontStream stream(*c, c->deadline);
    bool ok = process_request(stream, last, closed, nullptr);
    if (!ok || closed || last)
        return;
    stream.keepUnread();
    c->nextRequest(Clock::now());
    receive(std::move(c));
}

} // namespace palomir::server
