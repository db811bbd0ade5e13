// The list imports a server runs in the background: a few workers take lists side by side (one
// slow provider holds only its own list back), a lock in the store keeps a list to one importing
// instance, and a scheduler resumes imports cut short and refreshes lists imported long ago. The
// import itself is in list_import.
#pragma once

#include "context.h"
#include "provider_client.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace palomir::server {

class ImportJobs {
public:
    explicit ImportJobs(Context& ctx);
    ~ImportJobs();

    // Imports in the background; a second request for the same list while one waits is merged.
    // Categories the caller has just read are used instead of asking the provider again.
    void schedule(const std::string& playlistId, ListCategories categories = {});
    // Reads the list's programme guide in the background, on a worker of its own so that a big
    // guide does not hold catalog imports back; one instance reads a list's guide at a time.
    void scheduleGuide(const std::string& playlistId);

    // Imports that a stop or a crash cut short are resumed, at most kMaxImportStarts times each;
    // a list that reaches the bound is marked failed instead. Runs at start and, on a shared
    // store, every few seconds for imports another instance left.
    void resume(bool atStart);
    // Lists imported more than a week ago are imported again, and guides read more than 12 hours
    // ago (or before the list's last import) are read again.
    void refreshStale();
    static constexpr long long kRefreshAfterSeconds = 7 * 24 * 3600;
    static constexpr long long kMaxImportStarts = 3;
    static constexpr std::chrono::minutes kRefreshCheck{10};
    static constexpr std::chrono::minutes kKnownFor{10}; // categories a link read stay usable

private:
    // Removes the downloads that imports of this data folder left when their process died; one
    // whose list another process sharing the folder imports now stays.
    void removeLeftDownloads();
    void worker();
    void guideWorker();
    // Imports the list if no other process is importing it and it still needs it.
    void importClaimed(const std::string& playlistId);
    // The same for the list's guide.
    void guideClaimed(const std::string& playlistId);

    Context& m_ctx;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::set<std::string> m_pending;
    std::set<std::string> m_running; // the lists being imported now
    struct Known {
        ListCategories categories;
        std::chrono::steady_clock::time_point at;
    };
    std::map<std::string, Known> m_known; // categories read by a link, until its import starts
    std::set<std::string> m_guidesPending;
    std::string m_guideRunning;
    std::atomic<bool> m_stopping{false};
    std::vector<std::thread> m_threads;
    std::thread m_guideThread;
    std::thread m_scheduler;
};

} // namespace palomir::server
