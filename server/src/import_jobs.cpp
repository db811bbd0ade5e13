#include "import_jobs.h"

#include "guide_import.h"
#include "list_import.h"
#include "metrics.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <vector>

namespace palomir::server {

namespace {

// More would only wait on each other for the store and the network.
constexpr size_t kMaxImportThreads = 32;

// Held by the instance importing the list, for as long as it runs.
std::string importLock(const std::string& playlistId) {
    return "import:" + playlistId;
}

} // namespace

ImportJobs::ImportJobs(Context& ctx) : m_ctx(ctx) {
    try {
        removeLeftDownloads();
    } catch (const std::exception& e) {
        std::cerr << "removing downloads of earlier imports failed: " << e.what() << "\n";
    }
    const size_t threads =
        std::clamp<size_t>(ctx.config.limits.importThreads, 1, kMaxImportThreads);
    for (size_t i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { worker(); });
    m_guideThread = std::thread([this] { guideWorker(); });
    m_scheduler = std::thread([this] {
        using Clock = std::chrono::steady_clock;
        // On a shared store, imports that another instance left when it stopped are looked for
        // often, so that a list is not left half imported for long.
        const auto pause = m_ctx.db.shared() ? std::chrono::seconds(3) : kRefreshCheck;
        std::optional<Clock::time_point> refreshed;
        bool first = true;
        std::unique_lock lock(m_mutex);
        while (!m_stopping) {
            lock.unlock();
            try {
                if (first || m_ctx.db.shared())
                    resume(first);
            } catch (const std::exception& e) {
                std::cerr << "resuming list imports failed: " << e.what() << "\n";
            }
            try {
                if (!refreshed || Clock::now() - *refreshed >= kRefreshCheck) {
                    refreshed = Clock::now();
                    refreshStale();
                }
            } catch (const std::exception& e) {
                std::cerr << "list refresh check failed: " << e.what() << "\n";
            }
            first = false;
            lock.lock();
            m_wake.wait_for(lock, pause, [this] { return m_stopping.load(); });
        }
    });
}

ImportJobs::~ImportJobs() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& t : m_threads)
        t.join();
    m_guideThread.join();
    m_scheduler.join();
}

void ImportJobs::schedule(const std::string& playlistId, ListCategories categories) {
    {
        std::lock_guard lock(m_mutex);
        m_pending.insert(playlistId);
        if (!categories.empty())
            m_known[playlistId] = {std::move(categories), std::chrono::steady_clock::now()};
    }
    m_wake.notify_all();
}

void ImportJobs::scheduleGuide(const std::string& playlistId) {
    {
        std::lock_guard lock(m_mutex);
        m_guidesPending.insert(playlistId);
    }
    m_wake.notify_all();
}

void ImportJobs::guideWorker() {
    std::unique_lock lock(m_mutex);
    while (true) {
        m_wake.wait(lock, [this] { return m_stopping || !m_guidesPending.empty(); });
        if (m_stopping)
            return;
        auto id = *m_guidesPending.begin();
        m_guidesPending.erase(m_guidesPending.begin());
        m_guideRunning = id;
        lock.unlock();
        try {
            guideClaimed(id);
        } catch (const std::exception& e) {
            std::cerr << "guide import failed: " << e.what() << "\n";
        }
        lock.lock();
        m_guideRunning.clear();
    }
}

void ImportJobs::guideClaimed(const std::string& playlistId) {
    auto holder = m_ctx.db.connect();
    if (!holder->tryLock("guide:" + playlistId))
        return; // another instance reads it now
    {
        // Read under the lock: another instance may have read it in the meantime.
        Statement st(*holder,
                     "SELECT 1 FROM user_playlists WHERE id = ? AND host IS NOT NULL AND "
                     "status = 'pronto' AND (guide_checked_at IS NULL OR "
                     "guide_checked_at < ? OR guide_checked_at < COALESCE(imported_at, 0))");
        st.bindAll({playlistId, m_ctx.now() - kGuideRefreshSeconds});
        if (!st.step())
            return;
    }
    auto& counts = metrics::registry();
    const metrics::GaugeHold running(counts.guideImportsRunning);
    if (auto error = importGuide(m_ctx, playlistId, m_stopping)) {
        if (!m_stopping) // a stop leaves the guide due, no failure
            counts.guideImportsFailed.add();
        std::cerr << "guide import failed: " << *error << "\n";
    } else {
        counts.guideImportsFinished.add();
    }
}

void ImportJobs::removeLeftDownloads() {
    namespace fs = std::filesystem;
    std::unique_ptr<Connection> holder;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(m_ctx.config.dataDir, ec)) {
        auto list = downloadedList(entry.path());
        if (!list)
            continue;
        const std::string lock = importLock(*list);
        if (!holder)
            holder = m_ctx.db.connect();
        if (!holder->tryLock(lock))
            continue;
        std::error_code ignored;
        fs::remove(entry.path(), ignored);
        holder->unlock(lock);
    }
}

void ImportJobs::worker() {
    std::unique_lock lock(m_mutex);
    while (true) {
        // A list already being imported waits for that import to end.
        auto next = m_pending.end();
        m_wake.wait(lock, [&] {
            next = std::find_if(m_pending.begin(), m_pending.end(),
                                [this](const std::string& id) { return !m_running.contains(id); });
            return m_stopping || next != m_pending.end();
        });
        if (m_stopping)
            return;
        auto id = *next;
        m_pending.erase(next);
        m_running.insert(id);
        lock.unlock();
        try {
            importClaimed(id);
        } catch (const std::exception& e) {
            std::cerr << "list import failed: " << e.what() << "\n";
        }
        lock.lock();
        m_running.erase(id);
        m_wake.notify_all();
    }
}

void ImportJobs::importClaimed(const std::string& playlistId) {
    // The lock lives on a connection of its own: when this process dies the connection closes,
    // the lock goes with it, and another instance takes the list over.
    auto holder = m_ctx.db.connect();
    if (!holder->tryLock(importLock(playlistId)))
        return; // another instance imports it now
    // Read under the lock: another instance may have finished it in the meantime.
    std::string status;
    long long starts = 0, importedAt = 0;
    {
        Statement st(*holder, "SELECT status, import_starts, COALESCE(imported_at, 0) FROM "
                              "user_playlists WHERE id = ? AND host IS NOT NULL");
        st.bind(1, playlistId);
        if (!st.step())
            return;
        status = st.text(0);
        starts = st.integer(1);
        importedAt = st.integer(2);
    }
    auto& counts = metrics::registry();
    if (starts >= kMaxImportStarts) {
        // An import that kept dying with its process (a crash on its data) is not run again.
        counts.listImportsFailed.add();
        Statement give(*holder, "UPDATE user_playlists SET status = 'erro', error = ?, "
                                "import_starts = 0, updated_at = ? WHERE id = ?");
        give.bindAll({"A importação da lista foi interrompida " + std::to_string(kMaxImportStarts) +
                          " vezes sem terminar; ligue a lista de novo para tentar outra vez.",
                      isoNow(), playlistId});
        give.step();
        clearStaging(*holder, playlistId);
        return;
    }
    bool stale = status == "pronto" && importedAt < m_ctx.now() - kRefreshAfterSeconds;
    if (status != "importando" && starts == 0 && !stale)
        return;
    std::optional<ListCategories> known;
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_known.find(playlistId); it != m_known.end()) {
            // Older ones may have changed at the provider since.
            if (std::chrono::steady_clock::now() - it->second.at < kKnownFor)
                known = std::move(it->second.categories);
            m_known.erase(it);
        }
    }
    const metrics::GaugeHold running(counts.listImportsRunning);
    if (auto error = importList(m_ctx, playlistId, m_stopping, known ? &*known : nullptr)) {
        if (!m_stopping) // a stop leaves the list due, no failure
            counts.listImportsFailed.add();
        std::cerr << "list import failed: " << *error << "\n";
    } else {
        counts.listImportsFinished.add();
        if (!m_stopping)
            scheduleGuide(playlistId); // the guide follows each import of the catalog
    }
}

void ImportJobs::resume(bool atStart) {
    std::vector<std::string> due;
    {
        auto conn = m_ctx.db.acquire();
        // Failing imports clean up after themselves; what a crash left is cleaned once.
        if (atStart) {
            std::vector<std::string> failed;
            {
                Statement st(*conn, "SELECT id FROM user_playlists p WHERE status = 'erro' AND "
                                    "EXISTS (SELECT 1 FROM catalog_staging s WHERE "
                                    "s.playlist_id = p.id)");
                while (st.step())
                    failed.push_back(st.text(0));
            }
            for (const auto& id : failed)
                clearStaging(*conn, id);
        }
        Statement st(*conn,
                     "SELECT id FROM user_playlists WHERE host IS NOT NULL AND (import_starts > 0 "
                     "OR status = 'importando')");
        while (st.step())
            due.push_back(st.text(0));
    }
    {
        std::lock_guard lock(m_mutex);
        for (const auto& id : due)
            if (!m_running.contains(id))
                m_pending.insert(id);
    }
    if (!due.empty())
        m_wake.notify_all();
}

void ImportJobs::refreshStale() {
    std::vector<std::string> due;
    {
        auto conn = m_ctx.db.acquire();
        Statement st(*conn,
                     "SELECT id FROM user_playlists WHERE host IS NOT NULL AND status = 'pronto' "
                     "AND COALESCE(imported_at, 0) < ?");
        st.bind(1, m_ctx.now() - kRefreshAfterSeconds);
        while (st.step())
            due.push_back(st.text(0));
    }
    std::vector<std::string> guides;
    {
        auto conn = m_ctx.db.acquire();
        Statement st(*conn, "SELECT id FROM user_playlists WHERE host IS NOT NULL AND status = "
                            "'pronto' AND (guide_checked_at IS NULL OR guide_checked_at < ? OR "
                            "guide_checked_at < COALESCE(imported_at, 0))");
        st.bind(1, m_ctx.now() - kGuideRefreshSeconds);
        while (st.step())
            guides.push_back(st.text(0));
    }
    std::lock_guard lock(m_mutex);
    for (const auto& id : due)
        if (!m_running.contains(id)) // a refresh takes a while: the next check must not queue it
            m_pending.insert(id);
    for (const auto& id : guides)
        if (id != m_guideRunning)
            m_guidesPending.insert(id);
    if (!due.empty() || !guides.empty())
        m_wake.notify_all();
}

} // namespace palomir::server
