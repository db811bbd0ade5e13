#pragma once

#include "bounds.h"
#include "db.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace palomir::server {

using nlohmann::json;

struct Config {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string dataDir;
    std::string databaseUrl;       // PostgreSQL; empty: the SQLite file in the data folder
    bool databasePooled = false;   // databaseUrl is a pooler in transaction mode
    std::string databaseDirectUrl; // the database itself, for locks; empty: databaseUrl
    // Secrets every instance on one database shares; empty: kept in the data folder.
    std::string tokenSecretFile;
    std::string atRestKeyFile;
    std::string publishableKey; // empty: read or generate in the data folder
    std::vector<std::string> providerHosts;
    std::string titleDb;
    std::string tmdbUrl;
    std::string tmdbKeyFile;
    std::string tmdbImageBase = "https://image.tmdb.org/t/p/w500";
    bool confirmEmail = false;
    long long accessTokenTtl = 3600;
    // Lists fetched by the address a viewer typed may lead into the server's own network.
    bool allowPrivateAddresses = false;
    Limits limits;
};

// Counts events per key in a sliding window; used to slow down guessing and floods.
class RateLimiter {
public:
    struct Rule {
        std::string key;
        size_t limit;
    };
    virtual ~RateLimiter() = default;
    // Counts one event under every key, unless a key is at its limit: then counts none and
    // answers false. Checking and counting are one step, so parallel attempts cannot all pass.
    virtual bool admit(const std::vector<Rule>& rules, long long windowSeconds, long long now) = 0;
    // Takes back one event of the key (an attempt that, as it turned out, does not count).
    virtual void forget(const std::string& key) = 0;
};

// The counts of one process, for a store no other process uses.
class MemoryRateLimiter : public RateLimiter {
public:
    bool admit(const std::vector<Rule>& rules, long long windowSeconds, long long now) override;
    void forget(const std::string& key) override;

private:
    void sweep(long long windowSeconds, long long now);

    std::mutex m_mutex;
    std::map<std::string, std::deque<long long>> m_events;
    size_t m_sinceSweep = 0;
};

// The counts kept in a shared store, so that they hold across every server using it.
class StoreRateLimiter : public RateLimiter {
public:
    explicit StoreRateLimiter(Database& db) : m_db(db) {}
    bool admit(const std::vector<Rule>& rules, long long windowSeconds, long long now) override;
    void forget(const std::string& key) override;

private:
    Database& m_db;
    std::atomic<size_t> m_sinceSweep{0};
};

struct Caller {
    std::string userId;
    std::string email;
    std::string sessionId;
    bool signedIn() const { return !userId.empty(); }
};

class ImportJobs;

struct Context {
    Config config;
    std::string jwtSecret;
    std::string atRestKey;
    std::string tmdbKey;
    json titleDb; // parsed --title-db file, or null
    Database db;
    std::unique_ptr<RateLimiter> limiter;
    ImportJobs* imports = nullptr; // set once the server runs

    explicit Context(Config c);
    // Epoch seconds of the server's clock; the environment's PALOMIR_SERVER_NOW (epoch seconds)
    // stops it at that instant, so tests can put the server at the moment they need.
    long long now() const;

private:
    std::optional<long long> m_pinnedNow;
};

// Timestamps as the backend writes them: UTC with microseconds.
std::string isoNow();
std::string isoFromUnix(long long seconds);

void sendJson(httplib::Response& res, int status, const json& body);
// REST-style error body {code, message, details, hint}.
void sendPgError(httplib::Response& res, int status, const std::string& code,
                 const std::string& message, const json& details = nullptr,
                 const json& hint = nullptr);
std::string dumpJson(const json& j);

// Reads the data folder's secrets, creating them with mode 0600 on first start.
void loadSecrets(Context& ctx);
// The publishable key given on the command line, or the one kept in the data folder (generated
// on first start); answers whether it was generated now.
std::pair<std::string, bool> publishableKey(Context& ctx);

} // namespace palomir::server
