/*
 * Sets up what the server shares between requests: the database, the rate limiter that fits it,
 * the clock and the secrets, along with helpers for UTC times and JSON answers. The constructor
 * opens the store and chooses the limiter, while the secrets stay empty until loadSecrets runs.
 * Both limiters check the rules in one pass and record events in a second, so a refused attempt
 * adds nothing to the counts of its other keys.
 */
#include "context.h"

#include "crypto.h"
#include "metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace palomir::server {

namespace fs = std::filesystem;

bool MemoryRateLimiter::admit(const std::vector<Rule>& rules, long long windowSeconds,
                              long long now) {
    std::lock_guard lock(m_mutex);
    // Sweeping comes before the loops below look up their queues, because it may erase entries of
    // the map.
    if (++m_sinceSweep >= 1000)
        sweep(windowSeconds, now);
    for (const auto& r : rules) {
        auto it = m_events.find(r.key);
        if (it == m_events.end())
            continue;
        auto& q = it->second;
        // New events go to the back, so dropping from the front stops at the first one still
        // inside the window. With a window of 600 at now 10000, an event at 9400 goes and one at
        // 9401 stays.
        while (!q.empty() && q.front() <= now - windowSeconds)
            q.pop_front();
        if (q.size() >= r.limit) {
            metrics::registry().rateLimitRefusals.add();
            return false;
        }
    }
    for (const auto& r : rules)
        m_events[r.key].push_back(now);
    return true;
}

// Removes the newest event, which with parallel attempts may be another request's; what counts is
// the number of events in the window. An emptied queue stays in the map until a sweep.
void MemoryRateLimiter::forget(const std::string& key) {
    std::lock_guard lock(m_mutex);
    auto it = m_events.find(key);
    if (it != m_events.end() && !it->second.empty())
        it->second.pop_back();
}

// Keeps the map from growing with every key ever seen. Keys of other windows are swept with
// this one's: a key whose newest event is older than the window it was counted in goes too.
void MemoryRateLimiter::sweep(long long windowSeconds, long long now) {
    // Runs under the mutex admit already holds, so it must not lock it again. The floor of one
    // hour keeps a call with a 600-second window from erasing keys counted over an hour.
    m_sinceSweep = 0;
    for (auto it = m_events.begin(); it != m_events.end();)
        if (it->second.empty() || it->second.back() <= now - std::max(windowSeconds, 3600LL))
            it = m_events.erase(it);
        else
            ++it;
}

bool StoreRateLimiter::admit(const std::vector<Rule>& rules, long long windowSeconds,
                             long long now) {
    auto conn = m_db.acquire();
    Transaction tx(*conn);
    // Keys are locked in one order, so that two requests sharing keys cannot deadlock.
    std::vector<std::string> keys;
    for (const auto& r : rules)
        keys.push_back(r.key);
    std::sort(keys.begin(), keys.end());
    // The locks turn counting and inserting into one step across servers: without them, two
    // requests could both read 9 events against a limit of 10 and both insert.
    for (const auto& k : keys)
        conn->lockInTransaction("rate:" + k);
    for (const auto& r : rules) {
        Statement count(*conn, "SELECT COUNT(*) FROM rate_events WHERE key = ? AND at > ?");
        count.bindAll({r.key, now - windowSeconds});
        if (count.step() && static_cast<size_t>(count.integer(0)) >= r.limit) {
            metrics::registry().rateLimitRefusals.add();
            return false;
        }
    }
    Statement add(*conn, "INSERT INTO rate_events (key, at) VALUES (?, ?)");
    for (const auto& r : rules) {
        add.bindAll({r.key, now});
        add.step();
        add.reset();
    }
    // Events older than every window go now and then.
    if (++m_sinceSweep % 1000 == 0) {
        Statement sweep(*conn, "DELETE FROM rate_events WHERE at <= ?");
        sweep.bind(1, now - std::max(windowSeconds, 3600LL));
        sweep.step();
    }
    tx.commit();
    return true;
}

// For a key without events MAX gives null, which equals no id, so nothing is deleted.
void StoreRateLimiter::forget(const std::string& key) {
    auto conn = m_db.acquire();
    Statement st(*conn, "DELETE FROM rate_events WHERE id = (SELECT MAX(id) FROM rate_events "
                        "WHERE key = ?)");
    st.bind(1, key);
    st.step();
}

// Members are built in the order they are declared: config first, since db reads it, and db before
// limiter, since StoreRateLimiter keeps a reference to db and must be destroyed before it.
Context::Context(Config c)
    : config(std::move(c)),
      db(config.databaseUrl.empty()
             ? Database((fs::path(config.dataDir) / "palomir.db").string())
             : Database(PostgresTarget{config.databaseUrl, config.databasePooled,
                                       config.databaseDirectUrl})) {
    if (db.shared())
        limiter = std::make_unique<StoreRateLimiter>(db);
    else
        limiter = std::make_unique<MemoryRateLimiter>();
    if (const char* pinned = std::getenv("PALOMIR_SERVER_NOW")) {
        long long v = 0;
        const std::string_view text(pinned);
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // The whole text must be a number: 1700000000s stops at the s and an empty value parses
        // nothing, and both end the start with an error.
        if (ec != std::errc() || p != text.data() + text.size())
            throw std::runtime_error("PALOMIR_SERVER_NOW must be epoch seconds");
        m_pinnedNow = v;
    }
}

long long Context::now() const {
    if (m_pinnedNow)
        return *m_pinnedNow;
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Reads the system clock itself, so a pinned now() does not affect it. 1700000000000042
// microseconds become 2023-11-14T22:13:20.000042+00:00.
std::string isoNow() {
    auto now = std::chrono::system_clock::now();
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(micros / 1000000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(micros % 1000000));
    return buf;
}

std::string isoFromUnix(long long seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// By default dump throws on a string that is not valid UTF-8; replace writes U+FFFD for the bad
// bytes, so the answer still goes out.
std::string dumpJson(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

void sendJson(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(dumpJson(body), "application/json; charset=utf-8");
}

void sendPgError(httplib::Response& res, int status, const std::string& code,
                 const std::string& message, const json& details, const json& hint) {
    sendJson(res, status,
             {{"code", code}, {"message", message}, {"details", details}, {"hint", hint}});
}

namespace {

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates the file with owner-only permissions before any secret byte is written.
void writeSecret(const fs::path& p, const std::string& content) {
    // O_EXCL refuses a file that already exists, so a secret in use is not overwritten; of two
    // processes creating it together, the later one fails here.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create " + p.string());
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    if (!ok)
        throw std::runtime_error("cannot write " + p.string());
}

// created is set only when the secret is made now and is left untouched otherwise, so the caller
// must start it at false.
std::string secret(const fs::path& p, const std::function<std::string()>& make, bool* created) {
    if (fs::exists(p)) {
        auto s = readFile(p);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return s;
    }
    auto s = make();
    writeSecret(p, s);
    if (created)
        *created = true;
    return s;
}

// A secret file named on the command line: it must exist, since every instance needs the same.
std::string givenSecret(const fs::path& p) {
    if (!fs::exists(p))
        throw std::runtime_error("cannot read " + p.string());
    auto s = readFile(p);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    if (s.empty())
        throw std::runtime_error(p.string() + " is empty");
    return s;
}

} // namespace

void loadSecrets(Context& ctx) {
    fs::path dir = ctx.config.dataDir;
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    // Yields a generator rather than a value, so random bytes are drawn only if the file is
    // absent. 48 bytes become 64 characters and 32 bytes become 43.
    auto b64 = [](size_t n) {
        return [n] { return crypto::base64UrlEncode(crypto::randomBytes(n)); };
    };
    // Files an operator gives every instance take the place of the data folder's own.
    ctx.jwtSecret = ctx.config.tokenSecretFile.empty()
                        ? secret(dir / "jwt_secret", b64(48), nullptr)
                        : givenSecret(ctx.config.tokenSecretFile);
    if (ctx.jwtSecret.size() < 32)
        throw std::runtime_error("the token secret must have at least 32 characters");
    // The at-rest key is decoded to its raw 32 bytes, as seal and open demand, whereas the token
    // secret is used as the text it is.
    auto atRest = crypto::base64UrlDecode(ctx.config.atRestKeyFile.empty()
                                              ? secret(dir / "at_rest_key", b64(32), nullptr)
                                              : givenSecret(ctx.config.atRestKeyFile));
    if (!atRest || atRest->size() != 32)
        throw std::runtime_error(ctx.config.atRestKeyFile.empty()
                                     ? "the at-rest key in the data folder is damaged"
                                     : "the at-rest key file must hold 32 bytes in base64url");
    ctx.atRestKey = *atRest;
    if (!ctx.config.tmdbKeyFile.empty()) {
        ctx.tmdbKey = readFile(ctx.config.tmdbKeyFile);
        while (!ctx.tmdbKey.empty() && std::isspace(static_cast<unsigned char>(ctx.tmdbKey.back())))
            ctx.tmdbKey.pop_back();
    }
}

std::pair<std::string, bool> publishableKey(Context& ctx) {
    fs::path dir = ctx.config.dataDir;
    if (!ctx.config.publishableKey.empty())
        return {ctx.config.publishableKey, false};
    bool created = false;
    // A generated key is the 11-character prefix plus 35 random characters, 46 in all. The data
    // folder must exist by now; loadSecrets creates it.
    auto key = secret(
        dir / "publishable_key", [] { return "palomir_pk_" + crypto::randomAlnum(35); }, &created);
    return {key, created};
}

} // namespace palomir::server
