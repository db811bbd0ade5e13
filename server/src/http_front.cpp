#include "http_front.h"

#include "metrics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>

namespace palomir::server {

namespace {

constexpr auto kIdle = std::chrono::seconds(5);         // a kept-alive connection with no request
constexpr auto kWriteTimeout = std::chrono::seconds(5); // the client must take the answer
constexpr auto kDrain = std::chrono::seconds(2);        // reading what follows a refused request
constexpr auto kStopGrace = std::chrono::seconds(5);    // for requests arriving when asked to stop
constexpr size_t kDrainBytes = 4u << 20;
constexpr size_t kRequestsPerConnection = 100;
constexpr size_t kMaxWaiting = 1000;          // connections waiting for a whole request
constexpr size_t kMaxWaitingPerAddress = 128; // of them from one client address
// Bytes of requests still arriving, in all: past it, bodies are read no further until some
// finish or time out.
constexpr size_t kMaxBuffered = 256u << 20;
constexpr size_t kReadChunk = 16 * 1024;

// When the request a worker serves had arrived whole; its answer's time is counted from there.
thread_local std::chrono::steady_clock::time_point t_arrived;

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

// What the per-address bound counts by: the IPv4 address, or the IPv6 /64 (one household's or
// one machine's block: its addresses cost an attacker nothing).
std::string clientGroup(const sockaddr_storage& a, const std::string& text) {
    if (a.ss_family != AF_INET6)
        return text;
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
        return text;
    in6_addr prefix = v6->sin6_addr;
    std::fill(prefix.s6_addr + 8, prefix.s6_addr + 16, 0);
    char out[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &prefix, out, sizeof out);
    return std::string(out) + "/64";
}

// Best effort: the socket is closed right after. Counted as a request with no route: it was
// refused before routing.
void sendRefusal(int fd, int status, const char* reason, const std::string& message) {
    metrics::registry().requests.add(metrics::Route::Other, status);
    std::string body =
        R"({"code":"PGRST000","message":")" + message + R"(","details":null,"hint":null})";
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                       "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    [[maybe_unused]] auto sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

} // namespace

struct FrontServer::Connection {
    explicit Connection(const FramingLimits& limits) : framer(limits) {}
    ~Connection() {
        if (fd >= 0)
            closeSocket(fd);
    }

    int fd = -1;
    std::string peer, local, group;
    int peerPort = 0, localPort = 0;
    std::string received; // bytes not yet framed into a request
    std::string request;  // the framed request a worker reads
    RequestFramer framer;
    bool started = false;  // a byte of the current request has arrived
    bool draining = false; // refused: reading what the client still sends, then closing
    size_t drained = 0;
    Clock::time_point deadline;
    Clock::time_point since; // when it began to wait
    Clock::time_point whole; // when the current request had arrived whole
    size_t served = 0;

    void nextRequest(Clock::time_point now) {
        framer.reset();
        request.clear();
        started = false;
        deadline = now + kIdle;
        since = now;
    }

    // Answers the refusal and lets the client finish sending before the socket closes: closing
    // with unread bytes resets the connection, and the client would lose the answer.
    void refuse(int status, const char* reason, const std::string& message) {
        sendRefusal(fd, status, reason, message);
        ::shutdown(fd, SHUT_WR);
        draining = true;
        received.clear();
        received.shrink_to_fit();
        deadline = Clock::now() + kDrain;
    }
};

// The stream a handler reads its request from: the whole request, framed by the collector. It
// never waits on the client; only answers wait, a bounded time per write.
class FrontStream : public httplib::Stream {
public:
    explicit FrontStream(FrontServer::Connection& c) : m_c(c) {}

    bool is_readable() const override { return m_pos < m_c.request.size(); }
    bool is_writable() const override { return waitWritable(); }

    ssize_t read(char* ptr, size_t size) override {
        size_t n = std::min(size, m_c.request.size() - m_pos);
        std::copy_n(m_c.request.data() + m_pos, n, ptr);
        m_pos += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        size_t done = 0;
        while (done < size) {
            if (!waitWritable())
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

private:
    bool waitWritable() const {
        auto now = std::chrono::steady_clock::now();
        auto until = now + kWriteTimeout;
        while (now < until) {
            pollfd p{m_c.fd, POLLOUT, 0};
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
    : m_limits(limits), m_framing{limits.maxHeaderBytes, limits.maxHeaderCount, maxBody} {
    if (::pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0)
        throw std::runtime_error("cannot create the wake-up pipe");
    // The waiting connections alone may outnumber the usual soft limit of 1024 open files.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    new_task_queue = [this] { return new InlineQueue(*this); };
    set_socket_options([this](socket_t sock) {
        listenAlone(sock);
        m_listenSocket = sock;
    });
    set_payload_max_length(maxBody);
    // Called once an answer is written: its status is final.
    set_logger([](const httplib::Request& req, const httplib::Response& res) {
        metrics::countRequest(req.path, res.status, Clock::now() - t_arrived);
    });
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
    [[maybe_unused]] auto w = ::write(m_wake[1], "x", 1);
    if (m_collector.joinable())
        m_collector.join();
    {
        std::lock_guard lock(m_mutex);
        m_collected = true;
    }
    m_readyChanged.notify_all();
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
    auto c = std::make_unique<Connection>(m_framing);
    c->fd = sock;
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        std::tie(c->peer, c->peerPort) = address(a);
        c->group = clientGroup(a, c->peer);
    }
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

void FrontServer::collect() {
    std::vector<std::unique_ptr<Connection>> waiting;
    std::map<std::string, size_t> perGroup;
    std::vector<std::string> groups; // beside `waiting`: a connection handed on is gone from it
    auto drop = [&](size_t i) {
        if (--perGroup[groups[i]] == 0)
            perGroup.erase(groups[i]);
        waiting[i] = std::move(waiting.back());
        waiting.pop_back();
        groups[i] = std::move(groups.back());
        groups.pop_back();
    };
    // Makes room for a newcomer from `group` when the group holding the most holds more than it:
    // the oldest of that group's connections goes. Answers whether there is room.
    auto makeRoom = [&](const std::string& group) {
        auto most =
            std::max_element(perGroup.begin(), perGroup.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
        auto mine = perGroup.find(group);
        size_t own = mine == perGroup.end() ? 0 : mine->second;
        if (most == perGroup.end() || most->second <= own + 1)
            return false;
        size_t oldest = waiting.size();
        for (size_t i = 0; i < waiting.size(); ++i)
            if (groups[i] == most->first &&
                (oldest == waiting.size() || waiting[i]->since < waiting[oldest]->since))
                oldest = i;
        drop(oldest);
        return true;
    };
    // Answers whether the connection left the waiting list (handed on or closed).
    auto advance = [&](std::unique_ptr<Connection>& c) {
        if (c->received.empty() || c->draining)
            return false;
        if (!c->started) {
            c->started = true;
            c->deadline = Clock::now() + std::chrono::seconds(m_limits.requestTimeoutSeconds);
        }
        switch (c->framer.feed(c->received)) {
        case RequestFramer::State::More:
            if (c->framer.continueWanted()) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                [[maybe_unused]] auto sent =
                    ::send(c->fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                c->framer.continueSent();
            }
            return false;
        case RequestFramer::State::Refused:
            if (c->framer.status() == 431) {
                // A flood of header lines: nothing worth reading follows.
                sendRefusal(c->fd, 431, c->framer.reason(), c->framer.message());
                c.reset();
                return true;
            }
            c->refuse(c->framer.status(), c->framer.reason(), c->framer.message());
            return false;
        case RequestFramer::State::Ready:
            c->request = c->framer.takeRequest();
            c->received.erase(0, c->framer.consumed());
            c->whole = Clock::now();
            {
                std::lock_guard lock(m_mutex);
                m_ready.push_back(std::move(c));
                metrics::registry().frontRequestsQueued.set(static_cast<int64_t>(m_ready.size()));
            }
            m_readyChanged.notify_one();
            return true;
        }
        return false;
    };
    std::vector<pollfd> fds;
    std::optional<Clock::time_point> stopBy;
    while (true) {
        std::vector<std::unique_ptr<Connection>> incoming;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping && !stopBy)
                stopBy = Clock::now() + kStopGrace;
            incoming.swap(m_incoming);
        }
        if (stopBy) {
            // Stopping: requests already arriving may finish, within a bound; idle and refused
            // connections go now.
            for (size_t i = waiting.size(); i-- > 0;)
                if (!waiting[i]->started || waiting[i]->draining)
                    drop(i);
            if ((waiting.empty() && incoming.empty()) || Clock::now() >= *stopBy)
                break;
        }
        for (auto& c : incoming) {
            auto known = perGroup.find(c->group);
            if (known != perGroup.end() && known->second >= kMaxWaitingPerAddress)
                continue; // closed: the client may try again later
            if (waiting.size() >= kMaxWaiting && !makeRoom(c->group))
                continue;
            ++perGroup[c->group];
            groups.push_back(c->group);
            waiting.push_back(std::move(c));
            if (advance(waiting.back()))
                drop(waiting.size() - 1);
        }
        metrics::registry().frontConnectionsWaiting.set(static_cast<int64_t>(waiting.size()));
        auto now = Clock::now();
        auto next = now + std::chrono::seconds(1);
        size_t buffered = 0;
        for (const auto& c : waiting)
            buffered += c->received.size();
        fds.assign(1, pollfd{m_wake[0], POLLIN, 0});
        for (const auto& c : waiting) {
            // Over the bound, requests past their head wait; the head's own bound still holds.
            bool throttled =
                buffered > kMaxBuffered && c->received.size() > m_limits.maxHeaderBytes;
            fds.push_back(pollfd{c->fd, static_cast<short>(throttled ? 0 : POLLIN), 0});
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
                if (n > 0 && c->draining) {
                    c->drained += static_cast<size_t>(n);
                    if (c->drained > kDrainBytes) {
                        drop(i);
                        continue;
                    }
                } else if (n > 0) {
                    c->received.append(chunk, static_cast<size_t>(n));
                    if (advance(c)) {
                        drop(i);
                        continue;
                    }
                }
            }
            if (now >= c->deadline) {
                if (c->started && !c->draining)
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
            // Requests framed while the server stops are served too.
            m_readyChanged.wait(lock, [this] { return m_collected || !m_ready.empty(); });
            if (m_ready.empty())
                return;
            c = std::move(m_ready.front());
            m_ready.pop_front();
            metrics::registry().frontRequestsQueued.set(static_cast<int64_t>(m_ready.size()));
        }
        const metrics::GaugeHold active(metrics::registry().frontRequestsActive);
        serve(std::move(c));
    }
}

void FrontServer::serve(std::unique_ptr<Connection> c) {
    bool last = ++c->served >= kRequestsPerConnection;
    bool closed = false;
    FrontStream stream(*c);
    t_arrived = c->whole;
    bool ok = process_request(stream, last, closed, nullptr);
    if (!ok || closed || last)
        return;
    c->nextRequest(Clock::now());
    receive(std::move(c));
}

} // namespace palomir::server
