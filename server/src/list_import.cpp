#include "list_import.h"

#include "crypto.h"
#include "provider_answers.h"
#include "provider_client.h"
#include "schema.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

namespace palomir::server {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBatch = 5000;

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

// The staged list into the catalog: ids of titles still listed are kept.
std::string stagingMerge(const Dialect& dialect) {
    return "INSERT INTO catalog (id, playlist_id, category_order, " +
           columnJoin(catalogContentColumns()) + ") SELECT " + dialect.newUuid() +
           ", s.playlist_id, s.category_order, " + columnJoin(catalogContentColumns(), "s.") +
           " FROM catalog_staging s WHERE s.playlist_id = ?1 ON CONFLICT(playlist_id, "
           "external_id) DO UPDATE SET " +
           takeExcluded();
}

} // namespace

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
                                      const std::atomic<bool>& stop) {
    auto conn = ctx.db.acquire();
    auto setFailed = [&](const std::string& reason) {
        // What was staged goes too: the catalog stays as the last good import left it.
        Statement clean(*conn, "DELETE FROM catalog_staging WHERE playlist_id = ?");
        clean.bind(1, playlistId);
        clean.step();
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
    fs::path tmp = fs::path(ctx.config.dataDir) / ("import-" + playlistId + ".json");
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
            Statement clean(*conn, "DELETE FROM catalog_staging WHERE playlist_id = ?");
            clean.bind(1, playlistId);
            clean.step();
        }
        ProviderClient client(account.host, account.username, account.password, ctx.config.limits,
                              account.headers);
        bool hasAdult = false;
        long long order = 0;
        long long received = 0;
        // Written with each batch, inside its transaction: one write per few thousand titles.
        Statement progress(*conn, "UPDATE user_playlists SET imported_titles = ? WHERE id = ?");
        auto commitBatch = [&](Transaction& batch) {
            if (!refresh) {
                progress.bindAll({received, playlistId});
                progress.step();
                progress.reset();
            }
            batch.commit();
        };
        struct Kind {
            const char* categories;
            const char* streams;
            const char* type;
        };
        for (auto kind : {Kind{"get_vod_categories", "get_vod_streams", "filme"},
                          Kind{"get_series_categories", "get_series", "serie"},
                          Kind{"get_live_categories", "get_live_streams", "canal"}}) {
            std::map<std::string, std::pair<std::string, long long>> categories;
            auto answer = client.getForImport(kind.categories);
            for (const auto& [id, name] : readCategories(answer.status, answer.body))
                categories.try_emplace(id, name, order++);
            int status = client.download(kind.streams, tmp, stop);
            if (stop)
                return stopped(); // resumed at the next start
            if (status == 0)
                throw ImportError("Não foi possível falar com o servidor da lista.");
            if (status != 200)
                throw ImportError("O provedor recusou a lista (erro " + std::to_string(status) +
                                  ").");

            std::string type = kind.type;
            size_t inBatch = 0;
            std::unique_ptr<Transaction> tx = std::make_unique<Transaction>(*conn);
            Statement ins(*conn, stagingInsert());
            std::ifstream list(tmp, std::ios::binary);
            readList(list, [&](const json& item) {
                auto t = readListedTitle(item, type);
                std::optional<std::string> category;
                std::optional<long long> position;
                if (t.categoryId)
                    if (auto it = categories.find(*t.categoryId); it != categories.end()) {
                        category = it->second.first;
                        position = it->second.second;
                    }
                bool adult = t.adult || (category && isAdultName(*category));
                hasAdult = hasAdult || adult;
                if (!t.externalId)
                    return;
                ins.bindAll({playlistId,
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
                ins.step();
                ins.reset();
                ++received;
                if (++inBatch >= kBatch) {
                    commitBatch(*tx);
                    tx = std::make_unique<Transaction>(*conn);
                    inBatch = 0;
                }
            });
            commitBatch(*tx);
            if (stop)
                return stopped();
        }
        fs::remove(tmp);

        // The merge, then the titles that left go.
        Transaction tx(*conn);
        Statement merge(*conn, stagingMerge(conn->dialect()));
        merge.bind(1, playlistId);
        merge.step();
        for (auto sql : {"DELETE FROM catalog WHERE playlist_id = ?1 AND content_type <> "
                         "'episodio' AND external_id NOT IN (SELECT external_id FROM "
                         "catalog_staging WHERE playlist_id = ?1)",
                         "DELETE FROM catalog WHERE playlist_id = ?1 AND content_type = 'episodio' "
                         "AND (series_key IS NULL OR series_key NOT IN (SELECT series_key FROM "
                         "catalog WHERE playlist_id = ?1 AND content_type = 'serie' AND "
                         "series_key IS NOT NULL))",
                         "UPDATE user_playlists SET imported_titles = (SELECT COUNT(*) FROM "
                         "catalog_staging WHERE playlist_id = ?1) WHERE id = ?1",
                         "DELETE FROM catalog_staging WHERE playlist_id = ?1"}) {
            Statement st(*conn, sql);
            st.bind(1, playlistId);
            st.step();
        }
        Statement done(*conn,
                       "UPDATE user_playlists SET status = 'pronto', error = NULL, has_adult = ?, "
                       "imported_at = ?, import_starts = 0, updated_at = ? WHERE id = ?");
        done.bindAll({hasAdult ? 1LL : 0LL, ctx.now(), isoNow(), playlistId});
        done.step();
        tx.commit();
        // The catalog is in and ready: the upkeep after it only helps the planner, and its
        // failure must not mark the list as failed.
        try {
            conn->exec(conn->dialect().afterCatalogLoad());
        } catch (const SqlError& e) {
            std::cerr << "catalog upkeep after an import failed: " << e.what() << "\n";
        }
        return std::nullopt;
    } catch (const ImportError& e) {
        removeQuietly(tmp);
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
    auto r = client.getForImport("get_series_info&series_id=" + encodeQueryValue(seriesId));
    auto episodes = readSeriesInfo(r.body);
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
    tx.commit();
    return count;
}

} // namespace palomir::server
