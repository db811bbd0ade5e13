#include "list_import.h"

#include "catalog_counts.h"
#include "crypto.h"
#include "metrics.h"
#include "outside_fetch.h"
#include "playlist_import.h"
#include "provider_answers.h"
#include "provider_client.h"
#include "schema.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace palomir::server {

namespace fs = std::filesystem;

namespace {

// Rows staged in one write; their texts, at most so many bytes.
constexpr size_t kBatch = 5000;
constexpr size_t kBatchBytes = 8 << 20;
// Rows merged into the catalog in one write: about half a second on SQLite, where the catalog's
// indexes make each row costly, and few enough commits not to slow the whole merge.
constexpr size_t kMergeRange = 10000;
// Titles that left the list, removed in one write.
constexpr size_t kRemoveBatch = 5000;
// Each statement of an import: far more than a batch or a range takes, and still a bound on one
// kept waiting on the locks of an instance that died while writing.
constexpr std::chrono::seconds kStatementBudget(60);

Value opt(const std::optional<long long>& v) {
    return v ? Value(*v) : Value();
}
Value opt(const std::optional<double>& v) {
    return v ? Value(*v) : Value();
}

size_t textBytes(const std::vector<Value>& row) {
    size_t n = 0;
    for (const auto& v : row)
        if (auto text = std::get_if<std::string>(&v))
            n += text->size();
    return n;
}

// A list's categories by id, each with its name and place in the provider's order; an id listed
// twice keeps its first. Sorted once read: a map would take several times the answer's size.
class Categories {
public:
    struct Entry {
        std::string id, name;
        long long order;
    };
    void add(std::string id, std::string name, long long order) {
        m_entries.push_back({std::move(id), std::move(name), order});
    }
    void seal() {
        std::stable_sort(m_entries.begin(), m_entries.end(),
                         [](const Entry& a, const Entry& b) { return a.id < b.id; });
        m_entries.erase(std::unique(m_entries.begin(), m_entries.end(),
                                    [](const Entry& a, const Entry& b) { return a.id == b.id; }),
                        m_entries.end());
        m_entries.shrink_to_fit();
    }
    const Entry* find(const std::string& id) const {
        auto it = std::lower_bound(m_entries.begin(), m_entries.end(), id,
                                   [](const Entry& e, const std::string& k) { return e.id < k; });
        return it != m_entries.end() && it->id == id ? &*it : nullptr;
    }

private:
    std::vector<Entry> m_entries;
};

// A failure path must not throw again: the list would stay "importando".
void removeQuietly(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
}

// Staged rows carry the list and its category order first, then the content columns.
// The SET list of an upsert of content rows: every column but the key takes the new row's value.
const std::string& takeExcluded() {
    static const std::string updates = [] {
        std::string updates = "category_order = excluded.category_order";
        for (const auto& c : catalogContentColumns())
            if (c != "external_id")
                updates += ", " + c + " = excluded." + c;
        return updates;
    }();
    return updates;
}

const std::vector<std::string>& stagingColumns() {
    static const std::vector<std::string> columns = [] {
        std::vector<std::string> out{"playlist_id", "category_order"};
        out.insert(out.end(), catalogContentColumns().begin(), catalogContentColumns().end());
        return out;
    }();
    return columns;
}

const std::string& stagingInsert() {
    static const std::string sql = [] {
        std::string marks;
        for (size_t i = 0; i < stagingColumns().size(); ++i)
            marks += i ? ", ?" : "?";
        // A title listed twice keeps its last entry.
        return "INSERT INTO catalog_staging (" + columnJoin(stagingColumns()) + ") VALUES (" +
               marks + ") ON CONFLICT (playlist_id, external_id) DO UPDATE SET " + takeExcluded();
    }();
    return sql;
}

// The staged titles of a range of external ids (?2, ?3] into the catalog: ids of titles still
// listed are kept, and a title that did not change is left out before the insert (PostgreSQL
// would lock and log it even with nothing to change): a refresh then costs reads only. A new
// title's id starts with ?4, the time of its range as a UUIDv7 does, so that new ids go at the
// end of the id index instead of all over it.
std::string stagingMerge(const Dialect& dialect, bool postgres) {
    std::vector<std::string> compared{"category_order"};
    for (const auto& c : catalogContentColumns())
        if (c != "external_id")
            compared.push_back(c);
    return "INSERT INTO catalog (id, playlist_id, category_order, " +
           columnJoin(catalogContentColumns()) + ") SELECT CAST(?4 AS text) || '-7' || substr(" +
           dialect.newUuid() + ", 16), s.playlist_id, s.category_order, " +
           columnJoin(catalogContentColumns(), "s.") +
           " FROM catalog_staging s WHERE s.playlist_id = ?1 AND s.external_id > ?2 AND "
           "s.external_id <= ?3 AND NOT EXISTS (SELECT 1 FROM catalog c WHERE c.playlist_id = "
           "?1 AND c.external_id = s.external_id AND (" +
           columnJoin(compared, "c.") + (postgres ? ") IS NOT DISTINCT FROM (" : ") IS (") +
           columnJoin(compared, "s.") + ")) ON CONFLICT(playlist_id, external_id) DO UPDATE SET " +
           takeExcluded();
}

// The leading 48 bits of a UUIDv7 ("xxxxxxxx-xxxx"): the time in milliseconds, later than
// `last` in any case so that ranges merged within one millisecond still follow each other.
std::string timePrefix(long long& last) {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    last = std::max<long long>(now, last + 1);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%012llx", static_cast<unsigned long long>(last));
    return std::string(hex, 8) + "-" + std::string(hex + 8, 4);
}

// A range of external ids (after, upper].
struct Range {
    std::string after, upper;
};

// The list's rows of `table` (catalog or catalog_staging) as ranges of external ids of
// kMergeRange rows, in order. Read before any range is written.
std::vector<Range> rangesOf(Connection& conn, const std::string& table,
                            const std::string& playlistId) {
    Statement bound(conn, "SELECT external_id FROM " + table +
                              " WHERE playlist_id = ?1 AND external_id > ?2 ORDER BY external_id "
                              "LIMIT 1 OFFSET " +
                              std::to_string(kMergeRange - 1));
    Statement last(conn, "SELECT MAX(external_id) FROM " + table +
                             " WHERE playlist_id = ?1 AND external_id > ?2");
    std::vector<Range> ranges;
    std::string after; // sorts before every id
    while (true) {
        StatementDeadline budget(kStatementBudget);
        std::optional<std::string> upper;
        for (Statement* find : {&bound, &last}) {
            find->bindAll({playlistId, after});
            if (find->step() && !find->isNull(0))
                upper = find->text(0);
            find->reset(); // a read left open would keep an old snapshot under the write
            if (upper)
                break;
        }
        if (!upper)
            return ranges;
        ranges.push_back({after, *upper});
        after = *upper;
    }
}

// Runs `sql` on each range of `ranges` from `next` on, each in a write of its own: no write
// holds the store for long, whatever the size of the list. The statement takes the list as ?1
// and the range as (?2, ?3], then what `more` answers for the range. Several connections may
// share the ranges: `next` hands each range out once, under `mutex` like `more`. Ends early
// once `failed` holds the failure of another.
void runRanges(Connection& conn, const std::string& playlistId, const std::string& sql,
               const std::vector<Range>& ranges, size_t& next, std::mutex& mutex,
               std::exception_ptr& failed, const std::function<std::vector<Value>()>& more = {}) {
    try {
        Statement step(conn, sql);
        while (true) {
            std::vector<Value> values;
            size_t i = 0;
            {
                std::lock_guard lock(mutex);
                if (failed || next == ranges.size())
                    return;
                i = next++;
                values = {playlistId, ranges[i].after, ranges[i].upper};
                if (more)
                    for (auto& v : more())
                        values.push_back(std::move(v));
            }
            StatementDeadline budget(kStatementBudget);
            Transaction tx(conn);
            step.bindAll(values);
            step.step();
            step.reset();
            tx.commit();
        }
    } catch (...) {
        std::lock_guard lock(mutex);
        if (!failed)
            failed = std::current_exception();
    }
}

// Runs `sql` on the list's rows of `table` a range at a time, as runRanges does.
void inRanges(Connection& conn, const std::string& table, const std::string& playlistId,
              const std::string& sql) {
    auto ranges = rangesOf(conn, table, playlistId);
    size_t next = 0;
    std::mutex mutex;
    std::exception_ptr failed;
    runRanges(conn, playlistId, sql, ranges, next, mutex, failed);
    if (failed)
        std::rethrow_exception(failed);
}

// The staged list into the catalog. On PostgreSQL a second connection shares the ranges: the
// work is the database's, and its second backend takes another core. On SQLite writes take turns
// anyway.
void mergeStaged(Database& db, Connection& conn, const std::string& playlistId) {
    auto ranges = rangesOf(conn, "catalog_staging", playlistId);
    const std::string sql = stagingMerge(conn.dialect(), db.postgres());
    size_t next = 0;
    std::mutex mutex;
    std::exception_ptr failed;
    long long lastPrefix = 0;
    auto prefix = [&] { return std::vector<Value>{timePrefix(lastPrefix)}; };
    std::optional<Database::Lease> other;
    if (db.postgres() && ranges.size() > 1) {
        try {
            other.emplace(db.acquire());
        } catch (const SqlError& e) {
            std::cerr << "a list merges on one connection: " << e.what() << "\n";
        }
    }
    std::thread helper;
    if (other)
        helper = std::thread(
            [&] { runRanges(**other, playlistId, sql, ranges, next, mutex, failed, prefix); });
    runRanges(conn, playlistId, sql, ranges, next, mutex, failed, prefix);
    if (helper.joinable())
        helper.join();
    if (failed)
        std::rethrow_exception(failed);
}

// Removes the rows of the list that `find` answers (id, external id) in the order of their
// external ids, a batch at a time. They are looked for by a read, which on SQLite holds no lock:
// a list with nothing to remove takes no write at all. `find` takes the list as ?1 and the
// external id to go on after as ?2.
void removeFound(Connection& conn, const std::string& playlistId, const std::string& find) {
    Statement read(conn, find + " ORDER BY c.external_id LIMIT " + std::to_string(kRemoveBatch));
    Statement remove(conn, "DELETE FROM catalog WHERE id IN (SELECT value FROM " +
                               conn.dialect().jsonTextArray("d") + ")");
    std::string after;
    while (true) {
        StatementDeadline budget(kStatementBudget);
        json ids = json::array();
        read.bindAll({playlistId, after});
        while (read.step()) {
            ids.push_back(read.text(0));
            after = read.text(1);
        }
        read.reset(); // a read left open would keep an old snapshot under the write
        if (ids.empty())
            return;
        Transaction tx(conn);
        remove.bind(1, ids.dump());
        remove.step();
        remove.reset();
        tx.commit();
    }
}

// SQLite's page cache holds 2 MB by default, and each range of the merge touches pages of every
// index of the catalog: a cache that keeps them (160 MB hold most of those a list of a million
// titles changes) spares reading them again at each range, a third of such an import. And
// each range's commit writes the pages it changed to the log, which is copied into the database
// (and synced) once it passes 1000 pages: at every range of a big merge. Checkpoints every 64 MB
// copy a page changed by several ranges once, and sync far less often. Both given back once the
// merge is over.
class MergeCache {
public:
    MergeCache(Connection& conn, bool sqlite) : m_conn(conn) {
        if (!sqlite)
            return; // PostgreSQL's buffers and log are the server's own
        auto setting = [&](const char* name) {
            Statement st(conn, std::string("PRAGMA ") + name);
            long long value = st.step() ? st.integer(0) : 0;
            st.reset();
            return value;
        };
        m_size = setting("cache_size");
        m_checkpoint = setting("wal_autocheckpoint");
        conn.exec("PRAGMA cache_size = -163840; PRAGMA wal_autocheckpoint = 16384");
    }
    ~MergeCache() {
        if (!m_size)
            return;
        try {
            m_conn.exec("PRAGMA cache_size = " + std::to_string(*m_size) +
                        "; PRAGMA wal_autocheckpoint = " + std::to_string(m_checkpoint) +
                        "; PRAGMA shrink_memory");
        } catch (const SqlError& e) {
            std::cerr << "restoring the page cache after an import failed: " << e.what() << "\n";
        }
    }
    MergeCache(const MergeCache&) = delete;
    MergeCache& operator=(const MergeCache&) = delete;

private:
    Connection& m_conn;
    std::optional<long long> m_size;
    long long m_checkpoint = 0;
};

// On SQLite the staged list lives in the importing connection's own temporary store: its rows
// never go through the shared store's log, nor back out of it once merged, and a crash leaves
// nothing behind. The table has the shape of the shared one, which it hides on this connection.
void stageOnConnection(Connection& conn) {
    std::string ddl;
    {
        Statement shape(conn, "SELECT sql FROM main.sqlite_master WHERE type = 'table' AND "
                              "name = 'catalog_staging'");
        if (!shape.step())
            return;
        ddl = shape.text(0);
    }
    const std::string_view created = "CREATE TABLE catalog_staging";
    if (!ddl.starts_with(created))
        return;
    // A page cache of its own for it: a playlist's titles arrive in no order of their keys, and
    // the default cache would send most of their inserts to the temporary file.
    conn.exec("CREATE TEMP TABLE IF NOT EXISTS catalog_staging" + ddl.substr(created.size()) +
              "; PRAGMA temp.cache_size = -65536");
}

} // namespace

fs::path importDownload(const std::string& dataDir, const std::string& playlistId) {
    return fs::path(dataDir) / ("import-" + playlistId + ".json");
}

std::optional<std::string> downloadedList(const fs::path& file) {
    const std::string name = file.filename().string();
    constexpr std::string_view prefix = "import-", suffix = ".json";
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix))
        return std::nullopt;
    return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
}

void clearStaging(Connection& conn, const std::string& playlistId) {
    inRanges(conn, "catalog_staging", playlistId,
             "DELETE FROM catalog_staging WHERE playlist_id = ?1 AND external_id > ?2 AND "
             "external_id <= ?3");
}

ProviderAccount providerAccount(Context& ctx, Connection& conn, const std::string& playlistId) {
    Statement st(conn, "SELECT user_id, host, username, password, user_agent, http_referer, "
                       "source, playlist_url, playlist_guide_url FROM user_playlists WHERE id = ?");
    st.bind(1, playlistId);
    if (!st.step())
        throw ImportError("Lista não encontrada.");
    ProviderAccount a{st.text(0), st.text(1), st.text(2), "", {st.optText(4), st.optText(5)},
                      {},         {}};
    if (st.text(6) == "m3u") {
        a.playlistUrl = crypto::open(st.text(7), ctx.atRestKey, a.userId);
        if (!a.playlistUrl || a.playlistUrl->empty())
            throw ImportError("O endereço da lista não pôde ser lido; ligue-a de novo.");
        if (!st.isNull(8))
            if (auto guide = crypto::open(st.text(8), ctx.atRestKey, a.userId);
                guide && !guide->empty())
                a.guideUrl = std::move(guide);
        return a;
    }
    auto plain = crypto::open(st.text(3), ctx.atRestKey, a.userId);
    if (!plain || a.host.empty())
        throw ImportError("A conta da lista não está completa; ligue-a de novo.");
    a.password = *plain;
    return a;
}

std::optional<std::string> importList(Context& ctx, const std::string& playlistId,
                                      const std::atomic<bool>& stop, const ListCategories* known) {
    auto conn = ctx.db.acquire();
    if (!ctx.db.postgres())
        stageOnConnection(*conn);
    auto setFailed = [&](const std::string& reason) {
        // What was staged goes too: the catalog stays as the last good import left it.
        clearStaging(*conn, playlistId);
        StatementDeadline budget(kStatementBudget);
        Statement st(*conn, "UPDATE user_playlists SET status = 'erro', error = ?, "
                            "import_starts = 0, updated_at = ? WHERE id = ?");
        st.bindAll({reason, isoNow(), playlistId});
        st.step();
        return reason;
    };
    // A stop is no failure of the import: it does not count towards the bound on starts.
    auto stopped = [&] {
        StatementDeadline budget(kStatementBudget);
        Statement st(*conn, "UPDATE user_playlists SET import_starts = CASE WHEN import_starts > 0 "
                            "THEN import_starts - 1 ELSE 0 END "
                            "WHERE id = ?");
        st.bind(1, playlistId);
        st.step();
        return std::string("parada do servidor");
    };
    const fs::path tmp = importDownload(ctx.config.dataDir, playlistId);
    try {
        std::optional<StatementDeadline> budget(std::in_place, kStatementBudget);
        ProviderAccount account = providerAccount(ctx, *conn, playlistId);
        // A ready list stays "pronto", its catalog on screen, while a refresh runs; only a first
        // import (or a new link) shows "importando" and the count of titles as they arrive.
        bool refresh = false;
        {
            Statement status(*conn, "SELECT status FROM user_playlists WHERE id = ?");
            status.bind(1, playlistId);
            refresh = status.step() && status.text(0) == "pronto";
        }
        {
            // Counted before any provider data is read, so that an import that takes the
            // process down is not started forever.
            Statement st(*conn, refresh
                                    ? "UPDATE user_playlists SET import_starts = import_starts + 1 "
                                      "WHERE id = ?2"
                                    : "UPDATE user_playlists SET status = 'importando', "
                                      "imported_titles = 0, import_starts = import_starts + 1, "
                                      "updated_at = ?1 WHERE id = ?2");
            st.bindAll({isoNow(), playlistId});
            st.step();
        }
        budget.reset();
        clearStaging(*conn, playlistId);
        bool hasAdult = false;
        std::optional<std::string> guideAddress; // a playlist's url-tvg
        long long order = 0;
        long long received = 0;
        Statement ins(*conn, stagingInsert());
        // Written with each batch, inside its transaction: one write per few thousand titles.
        Statement progress(*conn, "UPDATE user_playlists SET imported_titles = ? WHERE id = ?");
        // Rows wait here and go in together, in a write of their own: the store is never held
        // while the list is read (on SQLite every other writer, sign-ins too, would wait).
        std::vector<std::vector<Value>> pending;
        size_t pendingBytes = 0;
        auto write = [&](bool copy) {
            Transaction batch(*conn);
            if (copy) {
                conn->copyRows("catalog_staging", stagingColumns(), pending);
            } else {
                for (const auto& row : pending) {
                    ins.bindAll(row);
                    ins.step();
                    ins.reset();
                }
            }
            if (!refresh) {
                progress.bindAll({received, playlistId});
                progress.step();
                progress.reset();
            }
            batch.commit();
        };
        auto flush = [&] {
            if (pending.empty())
                return;
            StatementDeadline budget(kStatementBudget);
            try {
                write(true);
            } catch (const SqlError& e) {
                // A title listed twice, in this batch or an earlier one: the batch goes in again
                // a row at a time, each keeping the last entry of its title.
                if (e.fault != SqlFault::Unique)
                    throw;
                write(false);
            }
            pending.clear();
            pendingBytes = 0;
        };
        if (account.playlistUrl) {
            PlaylistRows rows(playlistId, [&](PlaylistRows::Row&& row) {
                pendingBytes += textBytes(row);
                pending.push_back(std::move(row));
                ++received;
                if (pending.size() >= kBatch || pendingBytes >= kBatchBytes)
                    flush();
            });
            m3u::Reader reader(*account.playlistUrl, [&](m3u::Entry&& entry) { rows.add(entry); });
            try {
                fetchOutside(
                    *account.playlistUrl, outsidePolicy(ctx.config),
                    [&](std::string_view bytes) {
                        reader.feed(bytes);
                        return !stop;
                    },
                    &stop, &account.headers,
                    [&](const std::string& address) { reader.rebase(address); });
                if (stop)
                    return stopped();
                reader.finish();
                if (!reader.guideUrls().empty())
                    guideAddress = reader.guideUrls().front();
            } catch (const OutsideFetchError& e) {
                throw ImportError(e.what());
            } catch (const m3u::ParseError& e) {
                throw ImportError(e.what());
            }
            flush();
            hasAdult = rows.hasAdult();
            if (auto skipped = reader.skipped() + rows.skipped())
                std::cerr << "list " << playlistId << ": " << skipped
                          << " playlist entries left out\n";
        }
        struct Kind {
            const char* categories;
            const char* streams;
            const char* type;
        };
        std::optional<ProviderClient> client;
        if (!account.playlistUrl) {
            client.emplace(account.host, account.username, account.password, ctx.config.limits,
                           account.headers);
            client->setStop(stop);
        }
        for (auto kind : {Kind{"get_vod_categories", "get_vod_streams", "filme"},
                          Kind{"get_series_categories", "get_series", "serie"},
                          Kind{"get_live_categories", "get_live_streams", "canal"}}) {
            if (!client)
                break;
            Categories categories;
            if (known && known->contains(kind.categories)) {
                for (const auto& [id, name] : known->at(kind.categories))
                    categories.add(id, name, order++);
            } else {
                auto answer = client->getForImport(kind.categories);
                readCategories(answer.status, answer.body, [&](std::string id, std::string name) {
                    categories.add(std::move(id), std::move(name), order++);
                });
            }
            categories.seal();
            int status = client->download(kind.streams, tmp, stop);
            if (stop)
                return stopped(); // resumed at the next start
            if (status == 0)
                throw ImportError("Não foi possível falar com o servidor da lista.");
            if (status != 200)
                throw ImportError("O provedor recusou a lista (erro " + std::to_string(status) +
                                  ").");

            std::string type = kind.type;
            std::ifstream list(tmp, std::ios::binary);
            readList(list, [&](const json& item) {
                auto t = readListedTitle(item, type);
                std::optional<std::string> category;
                std::optional<long long> position;
                if (t.categoryId)
                    if (auto c = categories.find(*t.categoryId)) {
                        category = c->name;
                        position = c->order;
                    }
                bool adult = t.adult || (category && isAdultName(*category));
                hasAdult = hasAdult || adult;
                if (!t.externalId)
                    return;
                pending.push_back({playlistId,
                                   opt(position),
                                   catalogText("title", t.title),
                                   type,
                                   catalogText("category", category),
                                   catalogText("cover_url", t.cover),
                                   catalogText("backdrop_url", t.backdrop),
                                   catalogText("external_id", t.externalId),
                                   catalogText("stream_ext", t.streamExt),
                                   adult ? 1LL : 0LL,
                                   catalogText("series_key", t.seriesKey),
                                   Value(),
                                   Value(),
                                   catalogText("description", t.description),
                                   opt(t.rating),
                                   opt(t.year),
                                   opt(t.duration),
                                   opt(t.channelNum),
                                   catalogText("epg_channel_id", t.epgChannelId),
                                   t.archive ? 1LL : 0LL,
                                   opt(t.archiveDays),
                                   Value()});
                pendingBytes += textBytes(pending.back());
                ++received;
                if (pending.size() >= kBatch || pendingBytes >= kBatchBytes)
                    flush();
            });
            flush();
            if (stop)
                return stopped();
        }
        fs::remove(tmp);

        // The merge, then the titles that left go, then their episodes: in ranges, so that the
        // store is never held for long. Titles of the list change in place meanwhile.
        MergeCache cache(*conn, !ctx.db.postgres());
        if (ctx.db.postgres()) {
            // The planner's view of the staged list, which was empty a moment ago: with it the
            // merge and the anti-join below walk the staging key instead of sorting the list.
            StatementDeadline budget(kStatementBudget);
            conn->exec("ANALYZE catalog_staging");
        }
        mergeStaged(ctx.db, *conn, playlistId);
        // An anti-join walking both lists in the order of their external ids, each step an
        // index lookup: no plan that needs the whole staged list in memory.
        removeFound(*conn, playlistId,
                    "SELECT c.id, c.external_id FROM catalog c WHERE c.playlist_id = ?1 AND "
                    "c.external_id > ?2 AND NOT EXISTS (SELECT 1 FROM catalog_staging s WHERE "
                    "s.playlist_id = ?1 AND s.external_id > ?2 AND s.external_id = "
                    "c.external_id) AND c.content_type <> 'episodio'");
        removeFound(*conn, playlistId,
                    "SELECT c.id, c.external_id FROM catalog c WHERE c.playlist_id = ?1 AND "
                    "c.external_id > ?2 AND c.content_type = 'episodio' AND (c.series_key IS "
                    "NULL OR NOT EXISTS (SELECT 1 FROM catalog s WHERE s.playlist_id = ?1 AND "
                    "s.series_key = c.series_key AND s.content_type = 'serie'))");
        std::vector<CategoryCount> counts;
        {
            // Read before the write that ends the import: the list changes no more meanwhile
            // but for episodes asked for, which count their category again themselves.
            StatementDeadline budget(kStatementBudget);
            counts = countCategories(*conn, playlistId);
        }
        {
            StatementDeadline budget(kStatementBudget);
            Transaction tx(*conn);
            Statement count(*conn, "UPDATE user_playlists SET imported_titles = (SELECT COUNT(*) "
                                   "FROM catalog_staging WHERE playlist_id = ?1) WHERE id = ?1");
            count.bind(1, playlistId);
            count.step();
            Statement done(*conn, "UPDATE user_playlists SET status = 'pronto', error = NULL, "
                                  "has_adult = ?, imported_at = ?, import_starts = 0, "
                                  "updated_at = ? WHERE id = ?");
            done.bindAll({hasAdult ? 1LL : 0LL, ctx.now(), isoNow(), playlistId});
            done.step();
            if (account.playlistUrl) {
                // It may hold the list's password, as the playlist's own address does.
                Statement guide(*conn,
                                "UPDATE user_playlists SET playlist_guide_url = ? WHERE id = ?");
                guide.bindAll({guideAddress ? Value(crypto::seal(*guideAddress, ctx.atRestKey,
                                                                 account.userId))
                                            : Value(),
                               playlistId});
                guide.step();
            }
            keepCounts(*conn, playlistId, counts);
            tx.commit();
        }
        clearStaging(*conn, playlistId);
        // The catalog is in and ready: the upkeep after it only helps the planner, and its
        // failure must not mark the list as failed.
        try {
            StatementDeadline budget(kStatementBudget);
            conn->exec(conn->dialect().afterCatalogLoad());
        } catch (const SqlError& e) {
            std::cerr << "catalog upkeep after an import failed: " << e.what() << "\n";
        }
        metrics::registry().listImportRows.add(static_cast<uint64_t>(received));
        return std::nullopt;
    } catch (const ImportError& e) {
        removeQuietly(tmp);
        if (stop)
            return stopped(); // the provider was cut off by the stop
        return setFailed(e.what());
    } catch (const SqlError& e) {
        removeQuietly(tmp);
        return setFailed(std::string("Erro ao gravar a lista: ") + e.what());
    } catch (const std::exception& e) {
        // Anything else too: a list left "importando" would be retried forever.
        removeQuietly(tmp);
        return setFailed(std::string("Erro ao importar a lista: ") + e.what());
    }
}

size_t importEpisodes(Context& ctx, const std::string& playlistId,
                      const std::string& seriesExternalId) {
    auto conn = ctx.db.acquire();
    Value seriesKey, category, order, adult;
    ProviderAccount account;
    {
        StatementDeadline budget(kStatementBudget);
        // Ended before the write below: a read left open would hold an older snapshot, and on
        // SQLite its write would fail at once, without waiting, once another writer committed.
        Statement find(*conn,
                       "SELECT series_key, category, category_order, is_adult FROM catalog WHERE "
                       "playlist_id = ? AND external_id = ? AND content_type = 'serie'");
        find.bindAll({playlistId, seriesExternalId});
        if (!find.step())
            throw std::invalid_argument("Série não encontrada na sua lista.");
        seriesKey = find.value(0);
        category = find.value(1);
        order = find.value(2);
        adult = find.value(3);
        find.reset();
        account = providerAccount(ctx, *conn, playlistId);
    }
    auto seriesId = seriesExternalId.substr(seriesExternalId.find(':') + 1);
    ProviderClient client(account.host, account.username, account.password, ctx.config.limits,
                          account.headers);
    auto episodes = readSeriesInfo(
        client.getForImport("get_series_info&series_id=" + encodeQueryValue(seriesId)).body,
        ctx.config.limits.maxSeriesEpisodes);
    if (episodes.empty())
        return 0;
    StatementDeadline budget(kStatementBudget);
    Transaction tx(*conn);
    Statement up(*conn,
                 "INSERT INTO catalog (id, playlist_id, title, content_type, category, "
                 "category_order, cover_url, external_id, stream_ext, is_adult, series_key, "
                 "season_number, episode_number, description, duration_min) VALUES (?, ?, ?, "
                 "'episodio', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(playlist_id, "
                 "external_id) DO UPDATE SET title = excluded.title, cover_url = "
                 "excluded.cover_url, stream_ext = excluded.stream_ext, season_number = "
                 "excluded.season_number, episode_number = excluded.episode_number, "
                 "description = excluded.description, duration_min = excluded.duration_min");
    size_t count = 0;
    for (const auto& e : episodes) {
        up.bindAll({crypto::uuidV4(), playlistId, catalogText("title", e.title), category, order,
                    catalogText("cover_url", e.cover),
                    catalogText("external_id", "series:" + e.id + ":" + seriesId),
                    catalogText("stream_ext", e.streamExt), adult, seriesKey, opt(e.season),
                    opt(e.episodeNum), catalogText("description", e.plot),
                    e.durationSecs ? Value(*e.durationSecs / 60) : Value()});
        up.step();
        up.reset();
        ++count;
    }
    recountCategory(*conn, playlistId, order, category, "episodio");
    tx.commit();
    return count;
}

} // namespace palomir::server
