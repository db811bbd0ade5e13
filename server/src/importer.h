#pragma once

#include "context.h"

#include <atomic>
#include <condition_variable>
#include <optional>
#include <set>
#include <thread>

namespace palomir::server {

// What a list provider said about a username and password.
struct LoginCheck {
    enum class Result { Accepted, Refused, AccountProblem, Unreachable };
    Result result = Result::Unreachable;
    std::string host;
    std::string reason; // Portuguese, for the viewer
    // Read tolerantly from the provider's user_info.
    std::optional<long long> expDate; // unix seconds; none for a list that never expires
    std::optional<long long> maxConnections;
    std::optional<long long> activeCons;
};

// Talks to list providers: checks logins and imports lists into the catalog in the background.
class Importer {
public:
    explicit Importer(Context& ctx);
    ~Importer();

    // Each configured provider in turn until one accepts; a refused login is never retried.
    LoginCheck checkLogin(const std::string& username, const std::string& password) const;
    // Whether any category name of the list marks +18 content.
    bool listHasAdult(const std::string& host, const std::string& username,
                      const std::string& password) const;

    // Imports in the background; a second request for the same list while one runs is merged.
    void schedule(const std::string& playlistId);
    // The import itself, on the calling thread; answers the error text or nothing.
    std::optional<std::string> importNow(const std::string& playlistId);
    // One series' episodes; answers how many were written.
    size_t importEpisodes(const std::string& playlistId, const std::string& seriesExternalId);

    // Imports that a stop or a crash cut short are resumed, at most kMaxImportStarts times each;
    // a list that reaches the bound is marked failed instead. Runs at start and, on a shared
    // store, every few seconds for imports another instance left.
    void resume(bool atStart);
    // Lists imported more than a week ago are imported again.
    void refreshStale();
    static constexpr long long kRefreshAfterSeconds = 7 * 24 * 3600;
    static constexpr long long kMaxImportStarts = 3;
    static constexpr std::chrono::minutes kRefreshCheck{10};

private:
    void worker();
    // Imports the list if no other process is importing it and it still needs it.
    void importClaimed(const std::string& playlistId);

    Context& m_ctx;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::set<std::string> m_pending;
    std::string m_running; // the list being imported now
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
    std::thread m_scheduler;
};

// The name rule that marks +18 categories.
bool isAdultName(const std::string& name);

} // namespace palomir::server
