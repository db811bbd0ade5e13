/*
 * Keeps a register of running stream answers and sends live channels as paced, endless TS, with
 * failures that can be switched on per request. Connections::open adds a Connection and that
 * object's destructor removes it through Connections::closed, so the shared pointer held by
 * serveEndless's content provider keeps a live answer counted. The registry's one mutex guards the
 * tallies, the list and the setting of the cut flag; its one condition variable wakes both a
 * sleeping connection that was cut and a newcomer waiting for room. Tokens stands apart, with its
 * own lock and expiry times.
 */
#include "streams.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <random>

namespace palomir::provider {

using Clock = std::chrono::steady_clock;

namespace {

// Digits only, so signs and spaces are refused; at most six of them, so the largest value is
// 999999 and stoi cannot overflow.
std::optional<int> count(const std::string& text) {
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != text.npos)
        return std::nullopt;
    return std::stoi(text);
}

std::string lower(std::string s) {
    // tolower is undefined for negative values, hence the unsigned char parameter for bytes above
    // 0x7F.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The numeric address and port of one end of a socket.
std::optional<std::pair<std::string, int>> endOf(int fd, bool peer) {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    auto at = reinterpret_cast<sockaddr*>(&addr);
    if ((peer ? getpeername(fd, at, &length) : getsockname(fd, at, &length)) != 0 ||
        (addr.ss_family != AF_INET && addr.ss_family != AF_INET6))
        return std::nullopt;
    char host[NI_MAXHOST], port[NI_MAXSERV];
    if (getnameinfo(at, length, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return std::nullopt;
    return std::pair{std::string(host), std::atoi(port)};
}

} // namespace

// Works on a copy, so the modes set at start stay as they are. Unknown keys are ignored whatever
// their value, and drop=0 or stall=0 switches off a default.
std::optional<StreamModes> StreamModes::with(const httplib::Request& req) const {
    StreamModes m = *this;
    for (const auto& [key, value] : req.params) {
        if (key == "refuse_agent") {
            // An empty text would be found in every User-Agent and refuse them all.
            if (value.empty())
                return std::nullopt;
            // Added to the agents already refused, whereas a number replaces the earlier one.
            m.refusedAgents.push_back(value);
            continue;
        }
        int* target = key == "drop"              ? &m.dropSeconds
                      : key == "stall"           ? &m.stallSeconds
                      : key == "max_connections" ? &m.maxConnections
                                                 : nullptr;
        auto n = count(value);
        if (target) {
            if (!n)
                return std::nullopt;
            *target = *n;
        } else if (key == "redirect") {
            if (!n || *n > 1)
                return std::nullopt;
            m.redirect = *n == 1;
        }
    }
    return m;
}

bool StreamModes::refuses(const std::string& userAgent) const {
    const auto agent = lower(userAgent);
    return std::any_of(refusedAgents.begin(), refusedAgents.end(), [&](const std::string& text) {
        return agent.find(lower(text)) != std::string::npos;
    });
}

Connection::~Connection() {
    // This takes the registry's mutex, so the last reference must not be released while that mutex
    // is held, and the registry must outlive its connections.
    m_owner.closed(*this);
}

bool Connection::clientGone() const {
    // With no known socket the client is taken to be still there.
    if (m_socket < 0)
        return false;
    pollfd p{m_socket, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR))
        return true;
    char byte;
    // Peeking leaves a waiting byte for the server to read; only a result of 0, the end of the
    // stream, means the client has gone.
    return ::recv(m_socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void Connection::wait(Clock::duration d) const {
    // open() sets m_cut under this same mutex, so a cut cannot slip in between the check of the
    // flag and the start of the sleep.
    std::unique_lock lock(m_owner.m_mutex);
    m_owner.m_changed.wait_for(lock, d, [this] { return m_cut.load(); });
}

void Connections::arrived(const std::string& account, const httplib::Request& req) {
    const auto agent = req.get_header_value("User-Agent");
    const auto referer = req.get_header_value("Referer");
    std::lock_guard lock(m_mutex);
    for (Tally* t : {&m_all, &m_accounts[account]}) {
        ++t->byUserAgent[agent];
        t->lastUserAgent = agent;
        t->lastReferer = referer;
    }
}

std::shared_ptr<Connection> Connections::open(const std::string& account,
                                              const httplib::Request& req, int maxConnections) {
    // Looked up before locking, so the walk through the descriptors does not hold up other
    // connections.
    const int socket = socketOf(req);
    std::unique_lock lock(m_mutex);
    if (maxConnections > 0) {
        // With 2 open and a limit of 2 this is 2 + 1 - 2 = 1, so one connection has to make room;
        // the list runs from the oldest.
        int excess = m_accounts[account].open + 1 - maxConnections;
        for (Connection* c : m_open) {
            if (excess <= 0)
                break;
            if (c->m_account != account || c->m_cut)
                continue;
            c->m_cut = true;
            // Unblocks a write to a client that reads nothing; the socket is still the
            // connection's own, since httplib closes it only after the connection has left.
            if (c->m_socket >= 0)
                ::shutdown(c->m_socket, SHUT_RDWR);
            --excess;
        }
        m_changed.notify_all();
        // Waiting releases the mutex, which the leaving connections need in closed(). After 3
        // seconds the new one is registered even if they are still there.
        m_changed.wait_for(lock, std::chrono::seconds(3),
                           [&] { return m_accounts[account].open + 1 <= maxConnections; });
    }
    // A connection its client has closed may not have noticed yet (a stalled answer looks ten
    // times a second): it is not counted as open beside the new one.
    int alive = 0, aliveOfAccount = 0;
    for (const Connection* open : m_open)
        if (!open->clientGone()) {
            ++alive;
            aliveOfAccount += open->m_account == account ? 1 : 0;
        }
    std::shared_ptr<Connection> c(new Connection(*this, account, socket, ++m_serial));
    m_open.push_back(c.get());
    // open counts registered connections, while maxOpen counts only those whose client is still
    // there. With 2 registered, one of them abandoned, open becomes 3 but the peak is compared
    // with 1 + 1 = 2.
    for (auto [t, before] :
         {std::pair{&m_all, alive}, std::pair{&m_accounts[account], aliveOfAccount}}) {
        ++t->opened;
        ++t->open;
        t->maxOpen = std::max(t->maxOpen, before + 1);
    }
    return c;
}

void Connections::closed(const Connection& c) {
    std::lock_guard lock(m_mutex);
    m_open.remove(const_cast<Connection*>(&c));
    --m_all.open;
    --m_accounts[c.m_account].open;
    m_changed.notify_all();
}

int Connections::openFor(const std::string& account) const {
    std::lock_guard lock(m_mutex);
    // find, not [], so that asking about an unknown account does not add it to the report.
    auto it = m_accounts.find(account);
    return it == m_accounts.end() ? 0 : it->second.open;
}

nlohmann::json Connections::Tally::json() const {
    return {{"open", open},
            {"max_open", maxOpen},
            {"opened", opened},
            {"by_user_agent", byUserAgent},
            {"last_user_agent", lastUserAgent},
            {"last_referer", lastReferer}};
}

nlohmann::json Connections::report() const {
    std::lock_guard lock(m_mutex);
    auto out = m_all.json();
    out["accounts"] = nlohmann::json::object();
    for (const auto& [account, tally] : m_accounts)
        out["accounts"][account] = tally.json();
    return out;
}

void Connections::reset() {
    std::lock_guard lock(m_mutex);
    // Connections still open will each subtract one when they close, so zeroing open would take it
    // below zero. With 2 open, a reset leaves open and maxOpen at 2 and opened at 0.
    auto restart = [](Tally& t) {
        const int open = t.open;
        t = Tally();
        t.open = t.maxOpen = open;
    };
    restart(m_all);
    for (auto& [account, tally] : m_accounts)
        restart(tally);
}

std::string Tokens::issue(Grant grant) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char text[33];
    // Two 64-bit numbers, zero-padded to 16 hex digits each, give 32 characters plus the
    // terminator.
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    const auto now = Clock::now();
    std::lock_guard lock(m_mutex);
    // Expired tokens are removed here, since find() only passes over them.
    std::erase_if(m_tokens, [&](const auto& t) { return t.second.second <= now; });
    m_tokens[text] = {std::move(grant), now + m_validity};
    return text;
}

// Returns a copy and leaves the token in place, so it can be used repeatedly until it expires.
std::optional<Tokens::Grant> Tokens::find(const std::string& token) const {
    std::lock_guard lock(m_mutex);
    auto it = m_tokens.find(token);
    if (it == m_tokens.end() || it->second.second <= Clock::now())
        return std::nullopt;
    return it->second.first;
}

// Compares each open descriptor's two ends with the request's. The listening socket shares the
// local port but has no peer, so it is passed over; if the directory cannot be opened, the loop
// does not run.
int socketOf(const httplib::Request& req) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        auto local = endOf(fd, false);
        if (!local || local->second != req.local_port)
            continue;
        auto peer = endOf(fd, true);
        if (peer && peer->second == req.remote_port && peer->first == req.remote_addr)
            return fd;
    }
    return -1;
}

void serveEndless(httplib::Response& res, const ArchiveLoop& loop,
                  std::shared_ptr<Connection> connection, const StreamModes& modes,
                  std::function<bool()> running) {
    struct State {
        size_t offset;
        double start;
        Clock::time_point opened = Clock::now();
    };
    // The segment on air by the clock, as the HLS window counts them.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    const size_t offset =
        loop.segmentOffset(seconds / Media::kSegmentSeconds % Media::kLiveSegments);
    // Shared because the provider outlives this function and is called once per piece. The loop is
    // captured by reference and must outlive the answer.
    auto state = std::make_shared<State>(State{offset, loop.secondsAt(offset)});
    // Without a length the answer ends when the connection does.
    res.set_header("Connection", "close");
    res.set_content_provider(
        "video/mp2t", [&loop, state, connection, modes, running](size_t, httplib::DataSink& sink) {
            // 64 whole TS packets of 188 bytes, 12032 bytes in all.
            constexpr size_t kPiece = 188 * 64;
            constexpr auto kTick = std::chrono::milliseconds(100);
            const auto deadline = [&](int secondsAfter) {
                // A mode set to 0 gives a moment that is never reached, so the comparisons below
                // need no special case.
                return secondsAfter > 0 ? state->opened + std::chrono::seconds(secondsAfter)
                                        : Clock::time_point::max();
            };
            const auto drop = deadline(modes.dropSeconds), stall = deadline(modes.stallSeconds);
            while (running() && !connection->cut()) {
                const auto now = Clock::now();
                if (now >= drop)
                    return false;
                if (now >= stall) {
                    // Open and silent; ends when the client gives up.
                    while (running() && !connection->cut() && !connection->clientGone())
                        connection->wait(kTick);
                    return false;
                }
                // The position the client should have been sent by now. Starting at 20 s, 2 s
                // after opening, it is 20 + 3 + 2 = 25: a piece at 24.5 s goes out at once, one at
                // 25.4 s is 0.4 s ahead and waits.
                const double due = state->start + kBurstSeconds +
                                   std::chrono::duration<double>(now - state->opened).count();
                const double ahead = loop.secondsAt(state->offset) - due;
                if (ahead <= 0) {
                    auto piece = loop.read(state->offset, kPiece);
                    if (!sink.write(piece.data(), piece.size()))
                        return false;
                    // The offset only grows and is not wrapped here, so the loop is asked for
                    // positions past its own length.
                    state->offset += piece.size();
                    return true;
                }
                const auto next = now + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(ahead));
                // Only a cut wakes this sleep early, so the tick bounds how long a change in
                // running() goes unseen. It also keeps the unreachable deadlines out of the
                // subtraction.
                connection->wait(std::min({next, drop, stall, now + kTick}) - now);
            }
            return false;
        });
}

} // namespace palomir::provider
