#include "list_import.h"

#include "catalog_counts.h"
#include "crypto.h"
#include "metrics.h"
#include "provider_answers.h"
#include "provider_client.h"
#include "schema.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string_view>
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

// A provider's text cut to what the catalog column stores.
Value clip(const char* column, const std::optional<std::string>& v) {
    static const Table& catalog = *findTable("catalog");
    return v ? Value(clipped(*catalog.column(column), *v)) : Value();
}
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

const std::string& stagingInsert() {
    static const std::string sql = [] {
        std::string marks;
        for (size_t i = 0; i < catalogContentColumns().size() + 2; ++i)
            marks += i ? ", ?" : "?";
        // A title listed twice keeps its last entry.
        return "INSERT INTO catalog_staging (playlist_id, category_order, " +
               columnJoin(catalogContentColumns()) + ") VALUES (" + marks +
               ") ON CONFLICT (playlist_id, external_id) DO UPDATE SET " + takeExcluded();
    }();
    return sql;
}

// The staged titles of a range of external ids (?2, ?3] into the catalog: ids of titles still
// listed are kept.
std::string stagingMerge(const Dialect& dialect) {
    return "INSERT INTO catalog (id, playlist_id, category_order, " +
           columnJoin(catalogContentColumns()) + ") SELECT " + dialect.newUuid() +
           ", s.playlist_id, s.category_order, " + columnJoin(catalogContentColumns(), "s.") +
           " FROM catalog_staging s WHERE s.playlist_id = ?1 AND s.external_id > ?2 AND "
           "s.external_id <= ?3 ON CONFLICT(playlist_id, external_id) DO UPDATE SET " +
           takeExcluded();
}

// Runs `sql` on the list's rows of `table` (catalog or catalog_staging) a range of external ids
// at a time, each range in a write of its own: no write holds the store for long, whatever the
// size of the list. The statement takes the list as ?1 and the range as (?2, ?3].
void inRanges(Connection& conn, const std::string& table, const std::string& playlistId,
              const std::string& sql) {
    Statement bound(conn, "SELECT external_id FROM " + table +
                              " WHERE playlist_id = ?1 AND external_id > ?2 ORDER BY external_id "
                              "LIMIT 1 OFFSET " +
                              std::to_string(kMergeRange - 1));
    Statement last(conn, "SELECT MAX(external_id) FROM " + table +
                             " WHERE playlist_id = ?1 AND external_id > ?2");
    Statement step(conn, sql);
    std::string after; // sorts before every id
    while (true) {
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
            return;
        Transaction tx(conn);
        step.bindAll({playlistId, after, *upper});
        step.step();
        step.reset();
        tx.commit();
        after = *upper;
    }
}

// SQLite's page cache holds 2 MB by default, and each range of the merge touches pages of every
// index of the catalog: a cache that keeps them spares rewriting them at each range. Given back
// once the merge is over.
class MergeCache {
public:
    MergeCache(Connection& conn, bool sqlite) : m_conn(conn) {
        if (!sqlite)
            return; // PostgreSQL's buffers are the server's own
        Statement size(conn, "PRAGMA cache_size");
        if (size.step())
            m_size = size.integer(0);
        size.reset();
        conn.exec("PRAGMA cache_size = -32768");
    }
    ~MergeCache() {
        if (!m_size)
            return;
        try {
            m_conn.exec("PRAGMA cache_size = " + std::to_string(*m_size) +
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
};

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
    Statement st(conn, "SELECT user_id, host, username, password, user_agent, http_referer FROM "
                       "user_playlists WHERE id = ?");
    st.bind(1, playlistId);
    if (!st.step())
        throw ImportError("Lista não encontrada.");
    ProviderAccount a{st.text(0), st.text(1), st.text(2), "", {st.optText(4), st.optText(5)}};
    auto plain = crypto::open(st.text(3), ctx.atRestKey, a.userId);
    if (!plain || a.host.empty())
        throw ImportError("A conta da lista não está completa; ligue-a de novo.");
    a.password = *plain;
    return a;
}

std::optional<std::string> importList(Context& ctx, const std::string& playlistId,
                                      const std::atomic<bool>& stop, const ListCategories* known) {
    auto conn = ctx.db.acquire();
    auto setFailed = [&](const std::string& reason) {
        // What was staged goes too: the catalog stays as the last good import left it.
        clearStaging(*conn, playlistId);
        Statement st(*conn, "UPDATE user_playlists SET status = 'erro', error = ?, "
                            "import_starts = 0, updated_at = ? WHERE id = ?");
        st.bindAll({reason, isoNow(), playlistId});
        st.step();
        return reason;
    };
    // A stop is no failure of the import: it does not count towards the bound on starts.
    auto stopped = [&] {
        Statement st(*conn, "UPDATE user_playlists SET import_starts = CASE WHEN import_starts > 0 "
                            "THEN import_starts - 1 ELSE 0 END "
                            "WHERE id = ?");
        st.bind(1, playlistId);
        st.step();
        return std::string("parada do servidor");
    };
    const fs::path tmp = importDownload(ctx.config.dataDir, playlistId);
    try {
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
        clearStaging(*conn, playlistId);
        ProviderClient client(account.host, account.username, account.password, ctx.config.limits,
                              account.headers);
        client.setStop(stop);
        bool hasAdult = false;
        long long order = 0;
        long long received = 0;
        Statement ins(*conn, stagingInsert());
        // Written with each batch, inside its transaction: one write per few thousand titles.
        Statement progress(*conn, "UPDATE user_playlists SET imported_titles = ? WHERE id = ?");
        // Rows wait here and go in together, in a write of their own: the store is never held
        // while the list is read (on SQLite every other writer, sign-ins too, would wait).
        std::vector<std::vector<Value>> pending;
        size_t pendingBytes = 0;
        auto flush = [&] {
            if (pending.empty())
                return;
            Transaction batch(*conn);
            for (const auto& row : pending) {
                ins.bindAll(row);
                ins.step();
                ins.reset();
            }
            if (!refresh) {
                progress.bindAll({received, playlistId});
                progress.step();
                progress.reset();
            }
            batch.commit();
            pending.clear();
            pendingBytes = 0;
        };
        struct Kind {
            const char* categories;
            const char* streams;
            const char* type;
        };
        for (auto kind : {Kind{"get_vod_categories", "get_vod_streams", "filme"},
                          Kind{"get_series_categories", "get_series", "serie"},
                          Kind{"get_live_categories", "get_live_streams", "canal"}}) {
            Categories categories;
            if (known && known->contains(kind.categories)) {
                for (const auto& [id, name] : known->at(kind.categories))
                    categories.add(id, name, order++);
            } else {
                auto answer = client.getForImport(kind.categories);
                readCategories(answer.status, answer.body, [&](std::string id, std::string name) {
                    categories.add(std::move(id), std::move(name), order++);
                });
            }
            categories.seal();
            int status = client.download(kind.streams, tmp, stop);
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
                                   clip("title", t.title),
                                   type,
                                   clip("category", category),
                                   clip("cover_url", t.cover),
                                   clip("backdrop_url", t.backdrop),
                                   clip("external_id", t.externalId),
                                   clip("stream_ext", t.streamExt),
                                   adult ? 1LL : 0LL,
                                   clip("series_key", t.seriesKey),
                                   Value(),
                                   Value(),
                                   clip("description", t.description),
                                   opt(t.rating),
                                   opt(t.year),
                                   opt(t.duration),
                                   opt(t.channelNum),
                                   clip("epg_channel_id", t.epgChannelId),
                                   t.archive ? 1LL : 0LL,
                                   opt(t.archiveDays)});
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
        inRanges(*conn, "catalog_staging", playlistId, stagingMerge(conn->dialect()));
        inRanges(*conn, "catalog", playlistId,
                 "DELETE FROM catalog WHERE playlist_id = ?1 AND external_id > ?2 AND "
                 "external_id <= ?3 AND content_type <> 'episodio' AND NOT EXISTS (SELECT 1 FROM "
                 "catalog_staging s WHERE s.playlist_id = ?1 AND s.external_id = "
                 "catalog.external_id)");
        inRanges(*conn, "catalog", playlistId,
                 "DELETE FROM catalog WHERE playlist_id = ?1 AND external_id > ?2 AND "
                 "external_id <= ?3 AND content_type = 'episodio' AND (series_key IS NULL OR NOT "
                 "EXISTS (SELECT 1 FROM catalog s WHERE s.playlist_id = ?1 AND s.series_key = "
                 "catalog.series_key AND s.content_type = 'serie'))");
        {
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
            recountCategories(*conn, playlistId);
            tx.commit();
        }
        clearStaging(*conn, playlistId);
        // The catalog is in and ready: the upkeep after it only helps the planner, and its
        // failure must not mark the list as failed.
        try {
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
    {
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
    }
    auto seriesId = seriesExternalId.substr(seriesExternalId.find(':') + 1);
    ProviderAccount account = providerAccount(ctx, *conn, playlistId);
    ProviderClient client(account.host, account.username, account.password, ctx.config.limits,
                          account.headers);
    auto episodes = readSeriesInfo(
        client.getForImport("get_series_info&series_id=" + encodeQueryValue(seriesId)).body,
        ctx.config.limits.maxSeriesEpisodes);
    if (episodes.empty())
        return 0;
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
        up.bindAll(
            {crypto::uuidV4(), playlistId, clip("title", e.title), category, order,
             clip("cover_url", e.cover), clip("external_id", "series:" + e.id + ":" + seriesId),
             clip("stream_ext", e.streamExt), adult, seriesKey, opt(e.season), opt(e.episodeNum),
             clip("description", e.plot), e.durationSecs ? Value(*e.durationSecs / 60) : Value()});
        up.step();
        up.reset();
        ++count;
    }
    recountCategory(*conn, playlistId, order, category, "episodio");
    tx.commit();
    return count;
}

} // namespace palomir::server
