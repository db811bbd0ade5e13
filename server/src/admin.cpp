/*
 * Carries out the operator's work on the store: announcing releases, handling viewers' requests,
 * replacing an account's catalog and comparing its channels with the guide. Each function runs
 * prepared statements on a connection acquired from the Database. Those that check before they
 * write do both inside one Transaction and commit at the end, so an early return or an exception
 * leaves nothing half done. The catalog load is the long path: it finds the account, makes or
 * reuses its list, upserts the rows, deletes what the input lacked and recounts the categories.
 */
#include "admin.h"

#include "catalog_counts.h"
#include "crypto.h"
#include "guide_store.h"
#include "schema.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

namespace palomir::server {

// The platform is the conflict key, so a second call for it overwrites the other four fields.
// Empty notes replace the old ones rather than keeping them.
void setRelease(Database& db, const std::string& platform, const std::string& latest,
                const std::string& minVersion, const std::string& url, const std::string& notes) {
    auto conn = db.acquire();
    Statement st(*conn,
                 "INSERT INTO app_release (platform, latest, min_version, url, notes) VALUES "
                 "(?, ?, ?, ?, ?) ON CONFLICT(platform) DO UPDATE SET latest = excluded.latest, "
                 "min_version = excluded.min_version, url = excluded.url, notes = excluded.notes");
    st.bindAll({platform, latest, minVersion, url, notes});
    st.step();
}

// Built once, on the first call. Both the check below and setRequestStatus rely on this list, so a
// status added here is accepted at once; the comparison is exact, and "Enviado" is refused.
const std::vector<std::string>& requestStatuses() {
    static const std::vector<std::string> statuses = {"pendente", "enviado", "duplicado", "erro"};
    return statuses;
}

bool isRequestStatus(const std::string& status) {
    const auto& all = requestStatuses();
    return std::find(all.begin(), all.end(), status) != all.end();
}

// The LEFT JOIN keeps requests that have no matching user, with an empty e-mail. NULL columns also
// come back as empty texts, and the id breaks ties between equal times so that the order stays
// stable.
std::vector<RequestRow> listRequests(Database& db, const std::optional<std::string>& status) {
    auto conn = db.acquire();
    Statement st(
        *conn,
        "SELECT r.id, COALESCE(u.email, ''), COALESCE(r.profile_name, ''), "
        "COALESCE(r.titulo, ''), COALESCE(r.tipo, ''), COALESCE(r.acao, ''), "
        "COALESCE(r.detalhes_serie, ''), r.status, r.created_at FROM content_requests r "
        "LEFT JOIN users u ON u.id = r.user_id WHERE CAST(?1 AS TEXT) IS NULL OR r.status = ?1 "
        "ORDER BY r.created_at DESC, r.id");
    // One bind fills both uses of ?1: NULL makes the first test true for every row, while a text
    // leaves the decision to the status comparison. An unknown status gives an empty list here,
    // not an exception.
    st.bind(1, status ? Value(*status) : Value(std::monostate{}));
    std::vector<RequestRow> rows;
    while (st.step())
        rows.push_back({st.text(0), st.text(1), st.text(2), st.text(3), st.text(4), st.text(5),
                        st.text(6), st.text(7), st.text(8)});
    return rows;
}

bool setRequestStatus(Database& db, const std::string& id, const std::string& status) {
    if (!isRequestStatus(status))
        throw std::invalid_argument("unknown status " + status);
    auto conn = db.acquire();
    // The lookup and the update share a transaction, so true means that the row found is the row
    // changed. The early return has written nothing.
    Transaction tx(*conn);
    Statement find(*conn, "SELECT 1 FROM content_requests WHERE id = ?");
    find.bind(1, id);
    if (!find.step())
        return false;
    Statement up(*conn, "UPDATE content_requests SET status = ? WHERE id = ?");
    up.bindAll({status, id});
    up.step();
    tx.commit();
    return true;
}

size_t loadCatalog(Context& ctx, const std::string& email, const json& rows,
                   const ListAccount& account) {
    if (!rows.is_array())
        throw std::runtime_error("the catalog file must hold a JSON array of rows");
    // The order of this list fixes the columns of the INSERT, its markers and the bound values
    // alike. If external_id stood at index 2, its value would be binds[5], after the three leading
    // ones.
    const auto& columns = catalogContentColumns();
    const Table& catalog = *findTable("catalog");
    // id, playlist_id and category_order come first in each row's values
    const size_t kExternalIdBind =
        3 + (std::find(columns.begin(), columns.end(), "external_id") - columns.begin());

    auto conn = ctx.db.acquire();
    Transaction tx(*conn);
    Statement user(*conn, "SELECT id FROM users WHERE email = ?");
    user.bind(1, email);
    if (!user.step())
        throw std::runtime_error("no account with the e-mail " + email);
    auto userId = user.text(0);

    // An existing list keeps its id, which its catalog rows refer to; a new UUID serves just an
    // account without a list.
    std::string playlistId;
    {
        Statement find(*conn, "SELECT id FROM user_playlists WHERE user_id = ?");
        find.bind(1, userId);
        playlistId = find.step() ? find.text(0) : crypto::uuidV4();
    }
    // One row with a JSON true is enough; 1 or "true" does not count. Rows that are not objects
    // are passed over here and refused in the main loop.
    bool hasAdult = false;
    for (const auto& row : rows)
        hasAdult = hasAdult || (row.is_object() && row.value("is_adult", json(false)) == true);
    {
        Statement up(*conn,
                     "INSERT INTO user_playlists (id, user_id, status, has_adult, updated_at) "
                     "VALUES (?1, ?2, 'pronto', ?3, ?4) ON CONFLICT(user_id) DO UPDATE SET "
                     "status = 'pronto', has_adult = ?3, error = NULL, updated_at = ?4");
        up.bindAll({playlistId, userId, hasAdult ? 1LL : 0LL, isoNow()});
        up.step();
    }
    // A column name cannot be a bound parameter, so it is joined into the SQL and must be a
    // literal from this code. No value leaves the column alone, but an empty text is written.
    auto setAccount = [&](const char* column, const std::optional<std::string>& v) {
        if (!v)
            return;
        Statement st(*conn,
                     std::string("UPDATE user_playlists SET ") + column + " = ? WHERE id = ?");
        st.bindAll({*v, playlistId});
        st.step();
    };
    setAccount("host", account.host);
    setAccount("username", account.username);
    if (account.password)
        setAccount("password", crypto::seal(*account.password, ctx.atRestKey, userId));

    // A temporary table lasts as long as its connection, so it may be there already, and it is
    // emptied before use.
    conn->exec("CREATE TEMP TABLE IF NOT EXISTS seen (external_id TEXT PRIMARY KEY); "
               "DELETE FROM seen;");
    std::string cols = "id, playlist_id, category_order";
    std::string marks = "?, ?, ?";
    // The update list leaves out id and playlist_id. A title already stored therefore keeps its
    // id, and the UUID made for its row is dropped.
    std::string updates = "category_order = excluded.category_order";
    for (const auto& c : columns) {
        cols += ", " + c;
        marks += ", ?";
        updates += ", " + c + " = excluded." + c;
    }
    Statement ins(*conn, "INSERT INTO catalog (" + cols + ") VALUES (" + marks +
                             ") ON CONFLICT(playlist_id, external_id) DO UPDATE SET " + updates);
    Statement seen(*conn, "INSERT INTO seen (external_id) VALUES (?) ON CONFLICT DO NOTHING");
    std::map<std::string, long long> categoryOrder;
    size_t index = 0;
    for (const auto& row : rows) {
        ++index;
        if (!row.is_object())
            throw std::runtime_error("row " + std::to_string(index) + " is not an object");
        std::vector<Value> binds = {crypto::uuidV4(), playlistId, std::monostate{}};
        for (const auto& name : columns) {
            json v = row.value(name, json(nullptr));
            // A row without an id is known by its position: the third becomes "row:3". Moving it
            // in the input makes it update another title.
            if (name == "external_id" && v.is_null())
                v = "row:" + std::to_string(index);
            if (name == "content_type" && v.is_null())
                v = "filme";
            if (name == "title" && v.is_null())
                v = "";
            if ((name == "is_adult" || name == "tv_archive") && v.is_null())
                v = false;
            try {
                binds.push_back(valueFromJson(*catalog.column(name), v));
                checkLength(*catalog.column(name), binds.back());
            } catch (const std::runtime_error& e) { // a wrong type or a text too long
                throw std::runtime_error("row " + std::to_string(index) + ", " + name + ": " +
                                         e.what());
            }
        }
        // Categories are numbered by first appearance: A, B, A gives 0, 1, 0, because try_emplace
        // returns the entry already there. Without a text category the order stays NULL.
        if (row.contains("category") && row["category"].is_string())
            binds[2] = categoryOrder
                           .try_emplace(row["category"].get<std::string>(),
                                        static_cast<long long>(categoryOrder.size()))
                           .first->second;
        ins.bindAll(binds);
        ins.step();
        ins.reset();
        seen.bind(1, binds[kExternalIdBind]);
        seen.step();
        seen.reset();
    }
    // This must wait until every row is recorded in seen. An empty array empties the whole
    // catalog, and a NULL among the seen ids would make NOT IN match nothing, which the fallback
    // ids prevent.
    Statement drop(*conn, "DELETE FROM catalog WHERE playlist_id = ? AND external_id NOT "
                          "IN (SELECT external_id FROM seen)");
    drop.bind(1, playlistId);
    drop.step();
    conn->exec("DELETE FROM seen");
    // Recounted before the commit, so that the counts and the rows they describe change together.
    recountCategories(*conn, playlistId);
    tx.commit();
    // Fresh statistics let the planner pick the browsing indexes for lists of any size.
    conn->exec(conn->dialect().afterCatalogLoad());
    // Counts the input rows, so two rows with the same external_id count twice although the later
    // one overwrites the earlier.
    return rows.size();
}

std::string playlistOf(Database& db, const std::string& email) {
    auto conn = db.acquire();
    Statement st(*conn, "SELECT p.id FROM user_playlists p JOIN users u ON u.id = p.user_id "
                        "WHERE u.email = ?");
    st.bind(1, email);
    if (!st.step())
        throw std::runtime_error("no list linked to the account " + email);
    return st.text(0);
}

GuideReport guideReport(Database& db, const std::string& email) {
    const std::string playlistId = playlistOf(db, email);
    auto conn = db.acquire();
    auto state = guideState(*conn, playlistId);
    if (!state)
        throw std::runtime_error("no list linked to the account " + email);
    GuideReport r;
    {
        Statement st(*conn, "SELECT COALESCE(guide_status, ''), COALESCE(guide_error, '') FROM "
                            "user_playlists WHERE id = ?");
        st.bind(1, playlistId);
        if (st.step()) {
            r.status = st.text(0);
            r.error = st.text(1);
        }
    }
    // Keeps duplicates, because the counts are per channel. With ids a, a, b and one empty, and a
    // guide that matches only a, the report says 4 channels, 1 without id, 2 matched, and b
    // lacking.
    std::vector<std::string> ids;
    {
        Statement st(*conn, "SELECT epg_channel_id FROM catalog WHERE playlist_id = ? AND "
                            "content_type = 'canal'");
        st.bind(1, playlistId);
        while (st.step()) {
            ++r.channels;
            if (st.isNull(0) || st.text(0).empty())
                ++r.withoutId;
            else
                ids.push_back(st.text(0));
        }
    }
    // All matched at once, as the guide's queries match them.
    const auto matched = matchGuideChannels(*conn, *state, ids);
    // The set lists a missing id once, in sorted order, however many channels share it.
    std::set<std::string> lacking;
    for (const auto& id : ids) {
        if (matched.contains(id))
            ++r.matched;
        else
            lacking.insert(id);
    }
    r.lacking.assign(lacking.begin(), lacking.end());
    return r;
}

} // namespace palomir::server
