#include "context.h"

#include "crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace palomir::server {

namespace fs = std::filesystem;

bool RateLimiter::admit(const std::vector<Rule>& rules, long long windowSeconds, long long now) {
    std::lock_guard lock(m_mutex);
    if (++m_sinceSweep >= 1000)
        sweep(windowSeconds, now);
    for (const auto& r : rules) {
        auto it = m_events.find(r.key);
        if (it == m_events.end())
            continue;
        auto& q = it->second;
        while (!q.empty() && q.front() <= now - windowSeconds)
            q.pop_front();
        if (q.size() >= r.limit)
            return false;
    }
    for (const auto& r : rules)
        m_events[r.key].push_back(now);
    return true;
}

void RateLimiter::forget(const std::string& key) {
    std::lock_guard lock(m_mutex);
    auto it = m_events.find(key);
    if (it != m_events.end() && !it->second.empty())
        it->second.pop_back();
}

// Keeps the map from growing with every key ever seen. Keys of other windows are swept with
// this one's: a key whose newest event is older than the window it was counted in goes too.
void RateLimiter::sweep(long long windowSeconds, long long now) {
    m_sinceSweep = 0;
    for (auto it = m_events.begin(); it != m_events.end();)
        if (it->second.empty() || it->second.back() <= now - std::max(windowSeconds, 3600LL))
            it = m_events.erase(it);
        else
            ++it;
}

Context::Context(Config c)
    : config(std::move(c)), db((fs::path(config.dataDir) / "palomir.db").string()) {}

long long Context::now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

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
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create " + p.string());
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    if (!ok)
        throw std::runtime_error("cannot write " + p.string());
}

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

} // namespace

void loadSecrets(Context& ctx) {
    fs::path dir = ctx.config.dataDir;
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    auto b64 = [](size_t n) {
        return [n] { return crypto::base64UrlEncode(crypto::randomBytes(n)); };
    };
    ctx.jwtSecret = secret(dir / "jwt_secret", b64(48), nullptr);
    auto atRest = crypto::base64UrlDecode(secret(dir / "at_rest_key", b64(32), nullptr));
    if (!atRest || atRest->size() != 32)
        throw std::runtime_error("the at-rest key in the data folder is damaged");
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
    auto key = secret(
        dir / "publishable_key", [] { return "palomir_pk_" + crypto::randomAlnum(35); }, &created);
    return {key, created};
}

} // namespace palomir::server
