#pragma once

#include "archive.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace palomir::provider {

// How streams fail, as real panels' do: set by the start options for every stream and changed
// per request by query parameters (drop, stall, refuse_agent, redirect, max_connections).
struct StreamModes {
    int dropSeconds = 0;                    // a live TS closes this long after it opened
    int stallSeconds = 0;                   // a live TS sends nothing more after this long
    std::vector<std::string> refusedAgents; // a User-Agent containing one (any case) gets 403
    bool redirect = false;  // a live TS address answers 302 to a short-lived token address
    int maxConnections = 0; // per account: a new stream closes the oldest past it (0: no limit)

    // These modes as the request's query changes them; nothing when a value is malformed.
    std::optional<StreamModes> with(const httplib::Request& req) const;
    bool refuses(const std::string& userAgent) const;
};

class Connections;

// One stream answer being sent, from its handler until the answer is written; leaving the
// registry when it goes.
class Connection {
public:
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Closed by a newer connection of its account.
    bool cut() const { return m_cut; }
    // The client has closed its end (a stalled answer writes nothing that would tell).
    bool clientGone() const;
    // Sleeps up to `d`, waking at once when the connection is cut.
    void wait(std::chrono::steady_clock::duration d) const;

private:
    friend class Connections;
    Connection(Connections& owner, std::string account, int socket, long long serial)
        : m_owner(owner), m_account(std::move(account)), m_socket(socket), m_serial(serial) {}

    Connections& m_owner;
    std::string m_account;
    int m_socket; // -1 when not found
    long long m_serial;
    std::atomic<bool> m_cut = false;
};

// Counts the stream connections overall and per account, for tests to read at /_demo/connections.
class Connections {
public:
    // Notes a stream request's User-Agent and Referer, answered or refused.
    void arrived(const std::string& account, const httplib::Request& req);
    // Registers a stream answer. With a limit, first closes the account's oldest connections past
    // it and waits (briefly) until they are gone, so the new one never runs beside them.
    std::shared_ptr<Connection> open(const std::string& account, const httplib::Request& req,
                                     int maxConnections);
    int openFor(const std::string& account) const;
    nlohmann::json report() const;
    // Zeroes what was counted; the highest number open starts again from those open now.
    void reset();

private:
    friend class Connection;
    struct Tally {
        int open = 0, maxOpen = 0;
        long long opened = 0;
        std::map<std::string, long long> byUserAgent;
        std::string lastUserAgent, lastReferer;
        nlohmann::json json() const;
    };
    void closed(const Connection& c);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Tally m_all;
    std::map<std::string, Tally> m_accounts;
    std::list<Connection*> m_open; // oldest first
    long long m_serial = 0;
};

// Short-lived addresses that a live TS address redirects to: /live/token/TOKEN/NAME.ts
class Tokens {
public:
    struct Grant {
        std::string account, name;
        StreamModes modes; // those asked at the original address
    };
    explicit Tokens(std::chrono::milliseconds validity) : m_validity(validity) {}
    std::string issue(Grant grant);
    // Nothing once the token has expired (or was never given).
    std::optional<Grant> find(const std::string& token) const;

private:
    std::chrono::milliseconds m_validity;
    mutable std::mutex m_mutex;
    std::map<std::string, std::pair<Grant, std::chrono::steady_clock::time_point>> m_tokens;
};

// The socket of the request's connection, or -1.
int socketOf(const httplib::Request& req);

// A live channel as an endless TS: its loop with the clock running on, from the segment on air,
// a burst of kBurstSeconds and then real time, until the client goes, the connection is cut or
// dropped, or `running` turns false; stalled as the modes ask.
inline constexpr double kBurstSeconds = 3;
void serveEndless(httplib::Response& res, const ArchiveLoop& loop,
                  std::shared_ptr<Connection> connection, const StreamModes& modes,
                  std::function<bool()> running);

} // namespace palomir::provider
