#include "guide_rpc.h"

#include "guide_import.h"
#include "guide_store.h"
#include "list_import.h"
#include "provider_answers.h"
#include "provider_client.h"
#include "rest_access.h"
#include "rest_error.h"
#include "schema.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

namespace palomir::server::rest {

namespace {

constexpr size_t kMaxChannels = 500;        // channels one request asks about
constexpr long long kMaxWindow = 24 * 3600; // of a grid
constexpr long long kArchiveMargin = 120;   // panels refuse a catch-up whose first minute is gone
constexpr long long kMaxCorrectionMinutes = 720;
// Channel by channel guides: asked again after an hour, at most 8 at a time and 5 s per request.
constexpr long long kFetchAge = 3600;
constexpr size_t kFetchesInFlight = 8;
constexpr std::chrono::seconds kFetchBudget{5};
constexpr size_t kFetchAnswerBytes = 8 << 20;
constexpr size_t kMaxListings = 5000;
constexpr size_t kMaxText = 4096;

// A channel of the caller's list, as the guide sees it.
struct Channel {
    std::string catalogId;
    std::string streamId; // from external_id "live:N"; empty for a row without one
    std::string epgId;
    bool archive = false;
    long long archiveDays = 0;
    std::optional<std::string> guideId; // where its programmes are, when it has any
};

// A programme with its real times: the guide's plus the owner's correction.
struct Programme {
    long long start = 0, stop = 0;
    std::string title;
    std::optional<std::string> description;
};

[[noreturn]] void failValue(const std::string& message) {
    fail(400, "22023", message);
}

// A required parameter; without it the call names no function, as the procedures' host answers.
const json& required(const json& body, const char* name, const char* function) {
    auto it = body.find(name);
    if (it == body.end()) {
        std::string given;
        for (const auto& [k, v] : body.items())
            given += (given.empty() ? "" : ", ") + k;
        fail(404, "PGRST202",
             std::string("Could not find the function public.") + function + "(" + given +
                 ") in the schema cache");
    }
    return *it;
}

std::string textParam(const json& v) {
    if (!v.is_string())
        throw TypeMismatch("text", dumpJson(v));
    return v.get<std::string>();
}

long long timestampParam(const json& v) {
    auto t = parseTimestamp(textParam(v));
    if (!t)
        fail(400, "22007",
             "invalid input syntax for type timestamp with time zone: " + dumpJson(v));
    return *t;
}

// The asked ids, each once, in the order asked.
std::vector<std::string> catalogIds(const json& body, const char* function) {
    const json& ids = required(body, "catalog_ids", function);
    if (!ids.is_array())
        throw TypeMismatch("uuid[]", dumpJson(ids));
    if (ids.size() > kMaxChannels)
        failLimit("O guia atende até " + std::to_string(kMaxChannels) + " canais por pedido.",
                  kMaxChannels);
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& id : ids) {
        std::string text = textParam(id);
        if (seen.insert(text).second)
            out.push_back(std::move(text));
    }
    return out;
}

// The asked ids that are channels of the list, in the order asked.
std::vector<Channel> loadChannels(Connection& conn, const std::string& playlistId,
                                  const std::vector<std::string>& ids) {
    std::vector<Channel> out;
    if (ids.empty())
        return out;
    Statement st(conn, "SELECT c.id, c.external_id, c.epg_channel_id, CASE WHEN c.tv_archive "
                       "THEN 1 ELSE 0 END, c.tv_archive_duration FROM " +
                           conn.dialect().jsonTextArray("a") +
                           " JOIN catalog c ON c.id = a.value WHERE c.playlist_id = ? AND "
                           "c.content_type = 'canal'");
    st.bindAll({json(ids).dump(), playlistId});
    std::map<std::string, Channel> found;
    while (st.step()) {
        Channel c;
        c.catalogId = st.text(0);
        const std::string external = st.text(1);
        if (external.starts_with("live:"))
            c.streamId = external.substr(5);
        c.epgId = st.text(2);
        c.archive = st.integer(3) != 0;
        c.archiveDays = st.isNull(4) ? 0 : st.integer(4);
        found.emplace(c.catalogId, std::move(c));
    }
    for (const auto& id : ids)
        if (auto it = found.find(id); it != found.end())
            out.push_back(std::move(it->second));
    return out;
}

// Where each channel's programmes are: under its stream when the panel is asked channel by
// channel, else under the guide channel its id matches.
void resolveGuideIds(Connection& conn, const GuideState& state, std::vector<Channel>& channels) {
    if (state.status == guide_status::kPerChannel) {
        for (auto& c : channels)
            if (!c.streamId.empty())
                c.guideId = streamGuideId(c.streamId);
        return;
    }
    std::vector<std::string> epgIds;
    for (const auto& c : channels)
        epgIds.push_back(c.epgId);
    auto matched = matchGuideChannels(conn, state, epgIds);
    for (auto& c : channels)
        if (auto it = matched.find(c.epgId); it != matched.end())
            c.guideId = it->second;
}

bool inArchive(const Channel& c, const Programme& p, long long now) {
    return c.archive && c.archiveDays > 0 && p.stop <= now &&
           p.start >= now - c.archiveDays * 86400;
}

json programmeJson(const Programme& p, const Channel& c, long long now) {
    return {{"title", p.title},
            {"description", p.description ? json(*p.description) : json(nullptr)},
            {"start", isoUtc(p.start)},
            {"stop", isoUtc(p.stop)},
            {"archive", inArchive(c, p, now)}};
}

// The programme in columns first… (start, stop, title, description) of a row, at its real times.
Programme programmeAt(const Statement& st, int first, const GuideState& state) {
    return {st.integer(first) + state.correctionSeconds,
            st.integer(first + 1) + state.correctionSeconds, st.text(first + 2),
            st.optText(first + 3)};
}

// The programmes of the list's current guide. Each read takes every asked guide channel in one
// statement that walks the primary key per channel, so a request costs a few statements however
// many channels it asks about (one statement per channel made PostgreSQL answer in round trips).
class Programmes {
public:
    Programmes(Connection& conn, const GuideState& state) : m_conn(conn), m_state(state) {}

    // Per guide channel, the programme on the air at t (real time), and the next: the first
    // starting at or after the current one's end, or after t when nothing is on.
    std::pair<std::map<std::string, Programme>, std::map<std::string, Programme>>
    nowNext(const std::vector<std::string>& guideIds, long long t) {
        std::pair<std::map<std::string, Programme>, std::map<std::string, Programme>> out;
        if (guideIds.empty())
            return out;
        t -= m_state.correctionSeconds;
        const std::string ids = json(guideIds).dump();
        // The last programme starting by t, which is on unless it ended by then.
        const std::string last = "SELECT %s FROM guide_programmes c WHERE c.playlist_id = ? AND "
                                 "c.generation = ? AND c.channel_id = a.value AND c.start <= ? "
                                 "ORDER BY c.start DESC LIMIT 1";
        Statement now(m_conn, byChannel(withColumn(last, "c.start")));
        now.bindAll({m_state.playlistId, m_state.generation, t, ids, m_state.playlistId,
                     m_state.generation});
        while (now.step())
            if (now.integer(2) > t)
                out.first.emplace(now.text(0), row(now));
        Statement next(m_conn,
                       byChannel("SELECT q.start FROM guide_programmes q WHERE q.playlist_id = ? "
                                 "AND q.generation = ? AND q.channel_id = a.value AND q.start >= "
                                 "COALESCE((" +
                                 withColumn(last, "CASE WHEN c.stop > ? THEN c.stop ELSE ? END") +
                                 "), ?) ORDER BY q.start LIMIT 1"));
        next.bindAll({m_state.playlistId, m_state.generation, t + 1, t + 1, m_state.playlistId,
                      m_state.generation, t, t + 1, ids, m_state.playlistId, m_state.generation});
        while (next.step())
            out.second.emplace(next.text(0), row(next));
        return out;
    }

    // Per guide channel, every programme overlapping [from, to), by start.
    std::map<std::string, std::vector<Programme>>
    overlapping(const std::vector<std::string>& guideIds, long long from, long long to) {
        std::map<std::string, std::vector<Programme>> out;
        if (guideIds.empty())
            return out;
        from -= m_state.correctionSeconds;
        to -= m_state.correctionSeconds;
        // From the last programme starting by `from`: the one that may still be on then.
        Statement st(m_conn,
                     "SELECT x.ch, p.start, p.stop, p.title, p.description FROM (SELECT a.value "
                     "AS ch, COALESCE((SELECT q.start FROM guide_programmes q WHERE "
                     "q.playlist_id = ? AND q.generation = ? AND q.channel_id = a.value AND "
                     "q.start <= ? ORDER BY q.start DESC LIMIT 1), ?) AS s FROM " +
                         m_conn.dialect().jsonTextArray("a") +
                         ") x JOIN guide_programmes p ON p.playlist_id = ? AND p.generation = ? "
                         "AND p.channel_id = x.ch AND p.start >= x.s AND p.start < ? WHERE "
                         "p.stop > ? ORDER BY x.ch, p.start");
        st.bindAll({m_state.playlistId, m_state.generation, from, from, json(guideIds).dump(),
                    m_state.playlistId, m_state.generation, to, from});
        while (st.step())
            out[st.text(0)].push_back(row(st));
        return out;
    }

    std::optional<Programme> startingAt(const std::string& guideId, long long t) {
        Statement st(m_conn, "SELECT NULL, start, stop, title, description FROM guide_programmes "
                             "WHERE playlist_id = ? AND generation = ? AND channel_id = ? AND "
                             "start = ?");
        st.bindAll(
            {m_state.playlistId, m_state.generation, guideId, t - m_state.correctionSeconds});
        if (!st.step())
            return std::nullopt;
        return row(st);
    }

private:
    // The programme of each channel of a JSON array whose start `startOf` picks (a scalar
    // subquery of the channel, a.value); rows are channel, start, stop, title, description.
    std::string byChannel(const std::string& startOf) const {
        return "SELECT x.ch, p.start, p.stop, p.title, p.description FROM (SELECT a.value AS ch, "
               "(" +
               startOf + ") AS s FROM " + m_conn.dialect().jsonTextArray("a") +
               ") x JOIN guide_programmes p ON p.playlist_id = ? AND p.generation = ? AND "
               "p.channel_id = x.ch AND p.start = x.s";
    }
    static std::string withColumn(const std::string& text, const std::string& column) {
        std::string out = text;
        out.replace(out.find("%s"), 2, column);
        return out;
    }
    Programme row(const Statement& st) const { return programmeAt(st, 1, m_state); }

    Connection& m_conn;
    const GuideState& m_state;
};

// --- channel by channel guides -------------------------------------------------------------

struct Fetched {
    bool answered = false; // false: unreachable or out of time, asked again next time
    bool kept = false;     // the listings replace the channel's rows
    std::vector<GuideListing> listings;
};

// Asks the provider for each stream's listings, several at once, until the time is up.
std::vector<Fetched> fetchListings(const ProviderAccount& account, const Limits& serverLimits,
                                   const PanelZone& zone, const std::vector<std::string>& streams,
                                   std::chrono::steady_clock::time_point deadline) {
    std::vector<Fetched> results(streams.size());
    Limits limits = serverLimits;
    limits.maxProviderAnswerBytes = std::min(limits.maxProviderAnswerBytes, kFetchAnswerBytes);
    std::atomic<size_t> next{0};
    auto work = [&] {
        // Nothing may leave a thread: what fails here is simply not answered.
        try {
            ProviderClient client(account.host, account.username, account.password, limits,
                                  account.headers);
            client.setDeadline(deadline);
            for (size_t i = next++; i < streams.size(); i = next++) {
                if (std::chrono::steady_clock::now() >= deadline)
                    return;
                auto a =
                    client.get("get_simple_data_table&stream_id=" + encodeQueryValue(streams[i]));
                Fetched f;
                // An error page answers (no guide for it); a failing panel does not.
                f.answered = a.status != 0 && a.status < 500;
                f.kept = f.answered && a.status == 200 && !a.tooBig;
                if (f.kept)
                    f.listings = readGuideListings(
                        a.body, [&zone](long long local) { return zone.toUtc(local); },
                        kMaxListings, kMaxText);
                results[i] = std::move(f);
            }
        } catch (const std::exception&) {
        }
    };
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::min(kFetchesInFlight, streams.size()); ++i)
        threads.emplace_back(work);
    for (auto& t : threads)
        t.join();
    return results;
}

// Makes sure the asked channels' programmes of a panel without a whole guide are at most an
// hour old: the stale ones are asked again, and what arrives in time replaces their rows.
void refreshPerChannel(Context& ctx, Connection& conn, const GuideState& state,
                       const std::vector<Channel>& channels,
                       std::optional<StatementDeadline>& sqlBudget) {
    const long long now = ctx.now();
    json ids = json::array();
    for (const auto& c : channels)
        if (c.guideId)
            ids.push_back(*c.guideId);
    if (ids.empty())
        return;
    std::map<std::string, long long> fetchedAt;
    {
        Statement st(conn, "SELECT f.channel_id, f.fetched_at FROM " +
                               conn.dialect().jsonTextArray("a") +
                               " JOIN guide_fetches f ON f.playlist_id = ? AND f.channel_id = "
                               "a.value");
        st.bindAll({ids.dump(), state.playlistId});
        while (st.step())
            fetchedAt.emplace(st.text(0), st.integer(1));
    }
    // Each channel has a stream of its own here: no two ask for the same.
    std::vector<std::string> streams, guideIds;
    for (const auto& c : channels) {
        if (!c.guideId)
            continue;
        auto it = fetchedAt.find(*c.guideId);
        if (it == fetchedAt.end() || it->second < now - kFetchAge) {
            streams.push_back(c.streamId);
            guideIds.push_back(*c.guideId);
        }
    }
    if (streams.empty())
        return;
    ProviderAccount account;
    try {
        account = providerAccount(ctx, conn, state.playlistId);
    } catch (const ImportError&) {
        return; // a list without its account shows what it has
    }

    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    auto results =
        fetchListings(account, ctx.config.limits, state.zone, streams, started + kFetchBudget);
    // Waiting on the provider is no SQL time: the request's statement budget moves on by it.
    if (auto deadline = StatementDeadline::current())
        sqlBudget.emplace(
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - started));

    Transaction tx(conn);
    // Read again in the transaction: a guide import may have switched generations meanwhile.
    Statement current(conn, std::string("SELECT guide_generation, COALESCE(guide_status, '') "
                                        "FROM user_playlists WHERE id = ?") +
                                conn.dialect().forUpdate());
    current.bind(1, state.playlistId);
    if (!current.step() || current.text(1) != guide_status::kPerChannel)
        return;
    const long long generation = current.integer(0);
    current.reset();
    Statement drop(conn, "DELETE FROM guide_programmes WHERE playlist_id = ? AND generation = ? "
                         "AND channel_id = ?");
    Statement add(conn, "INSERT INTO guide_programmes (playlist_id, generation, channel_id, start, "
                        "stop, title, description) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO "
                        "NOTHING");
    Statement mark(conn, "INSERT INTO guide_fetches (playlist_id, channel_id, fetched_at) VALUES "
                         "(?, ?, ?) ON CONFLICT (playlist_id, channel_id) DO UPDATE SET "
                         "fetched_at = excluded.fetched_at");
    // Kept like a whole guide's: a day back for the archive, a week ahead.
    const long long from = now - kGuideDaysBack * 86400, to = now + kGuideDaysAhead * 86400;
    for (size_t i = 0; i < results.size(); ++i) {
        const Fetched& f = results[i];
        if (!f.answered)
            continue;
        if (f.kept) {
            drop.bindAll({state.playlistId, generation, guideIds[i]});
            drop.step();
            drop.reset();
            for (const auto& l : f.listings) {
                if (l.stop <= from || l.start >= to)
                    continue;
                add.bindAll({state.playlistId, generation, guideIds[i], l.start, l.stop, l.title,
                             l.description.empty() ? Value() : Value(l.description)});
                add.step();
                add.reset();
            }
        }
        mark.bindAll({state.playlistId, guideIds[i], now});
        mark.step();
        mark.reset();
    }
    tx.commit();
}

// What guide_now_next answers for one channel.
struct NowNext {
    Channel channel;
    std::optional<Programme> now, next;
};

// guide_now_next where the store has lateral joins (PostgreSQL), in one statement from the asked
// ids to the programmes: the channels, their guide channels and both programmes. Round trips
// cost PostgreSQL more than the probes do; this was four statements. The guide channel is the
// stream's when the panel is asked channel by channel, else the match matchGuideChannels makes:
// the same id, else the same key (ASCII letters lowered, ASCII spaces dropped; as guideKey).
// The text has no LIKE so that it is prepared, and OFFSET 0 keeps the match from being made
// again inside each programme probe.
std::vector<NowNext> nowNextJoined(Connection& conn, const GuideState& state,
                                   const std::vector<std::string>& ids, long long now) {
    const long long t = now - state.correctionSeconds;
    const bool perChannel = state.status == guide_status::kPerChannel;
    Statement st(
        conn,
        "SELECT c.id, CASE WHEN c.tv_archive THEN 1 ELSE 0 END, c.tv_archive_duration, "
        "n.start, n.stop, n.title, n.description, x.start, x.stop, x.title, x.description "
        "FROM " +
            conn.dialect().jsonTextArray("a") +
            " JOIN catalog c ON c.id = a.value AND c.playlist_id = ? AND c.content_type = 'canal' "
            "LEFT JOIN LATERAL (SELECT CASE WHEN ? = 1 THEN CASE WHEN left(c.external_id, 5) = "
            "'live:' "
            "THEN 'stream:' || substr(c.external_id, 6) END WHEN c.epg_channel_id <> '' THEN "
            "COALESCE((SELECT g.channel_id FROM guide_channels g WHERE g.playlist_id = ? AND "
            "g.generation = ? AND g.channel_id = c.epg_channel_id COLLATE \"C\"), (SELECT "
            "MIN(g.channel_id) FROM guide_channels g WHERE g.playlist_id = ? AND g.generation = ? "
            "AND g.channel_key = translate(c.epg_channel_id, "
            "'ABCDEFGHIJKLMNOPQRSTUVWXYZ \t\n\v\f\r', 'abcdefghijklmnopqrstuvwxyz') COLLATE "
            "\"C\")) END AS id OFFSET 0) m ON TRUE "
            "LEFT JOIN LATERAL (SELECT p.start, p.stop, p.title, p.description FROM "
            "guide_programmes p WHERE p.playlist_id = ? AND p.generation = ? AND p.channel_id = "
            "m.id AND p.start <= ? ORDER BY p.start DESC LIMIT 1) n ON TRUE "
            "LEFT JOIN LATERAL (SELECT q.start, q.stop, q.title, q.description FROM "
            "guide_programmes q WHERE q.playlist_id = ? AND q.generation = ? AND q.channel_id = "
            "m.id AND q.start >= COALESCE(CASE WHEN n.stop > ? THEN n.stop END, ?) ORDER BY "
            "q.start LIMIT 1) x ON TRUE");
    st.bindAll({json(ids).dump(), state.playlistId, perChannel ? 1 : 0, state.playlistId,
                state.generation, state.playlistId, state.generation, state.playlistId,
                state.generation, t, state.playlistId, state.generation, t + 1, t + 1});
    auto at = [&](int first) { return programmeAt(st, first, state); };
    std::map<std::string, NowNext> found;
    while (st.step()) {
        NowNext r;
        r.channel.catalogId = st.text(0);
        r.channel.archive = st.integer(1) != 0;
        r.channel.archiveDays = st.isNull(2) ? 0 : st.integer(2);
        if (!st.isNull(3) && st.integer(4) > t)
            r.now = at(3);
        if (!st.isNull(7))
            r.next = at(7);
        found.emplace(r.channel.catalogId, std::move(r));
    }
    std::vector<NowNext> out;
    for (const auto& id : ids)
        if (auto it = found.find(id); it != found.end())
            out.push_back(std::move(it->second));
    return out;
}

// The caller's list, its guide state and the asked channels with their programmes found.
struct Asked {
    GuideState state;
    std::vector<Channel> channels;
};

std::optional<Asked> askedChannels(Context& ctx, Connection& conn, Visibility& vis,
                                   const std::vector<std::string>& ids,
                                   std::optional<StatementDeadline>& sqlBudget) {
    if (!vis.playlistId())
        return std::nullopt;
    auto state = guideState(conn, *vis.playlistId());
    if (!state)
        return std::nullopt;
    Asked a{*state, loadChannels(conn, *vis.playlistId(), ids)};
    resolveGuideIds(conn, a.state, a.channels);
    if (a.state.status == guide_status::kPerChannel)
        refreshPerChannel(ctx, conn, a.state, a.channels, sqlBudget);
    return a;
}

// The guide channels of the asked ones, each once: channels of one station share theirs.
std::vector<std::string> guideIdsOf(const Asked& asked) {
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (const auto& c : asked.channels)
        if (c.guideId && seen.insert(*c.guideId).second)
            ids.push_back(*c.guideId);
    return ids;
}

// "YYYY-MM-DD:HH-MM" of a local wall time, as catch-up addresses write their start.
std::string archiveStart(long long local) {
    const CivilTime t = civilTime(local);
    char out[40];
    std::snprintf(out, sizeof out, "%04lld-%02u-%02u:%02lld-%02lld", t.year, t.month, t.day, t.hour,
                  t.minute);
    return out;
}

} // namespace

json guideNowNext(Context& ctx, Connection& conn, Visibility& vis, const json& body) {
    auto ids = catalogIds(body, "guide_now_next");
    json rows = json::array();
    std::optional<StatementDeadline> sqlBudget;
    const long long now = ctx.now();
    auto row = [&](const Channel& c, const std::optional<Programme>& current,
                   const std::optional<Programme>& next) {
        rows.push_back({{"catalog_id", c.catalogId},
                        {"now", current ? programmeJson(*current, c, now) : json(nullptr)},
                        {"next", next ? programmeJson(*next, c, now) : json(nullptr)}});
    };
    if (conn.dialect().shared()) {
        if (!vis.playlistId())
            return rows;
        auto state = guideState(conn, *vis.playlistId());
        if (!state)
            return rows;
        if (state->status == guide_status::kPerChannel) {
            auto channels = loadChannels(conn, *vis.playlistId(), ids);
            resolveGuideIds(conn, *state, channels);
            refreshPerChannel(ctx, conn, *state, channels, sqlBudget);
        }
        for (const auto& r : nowNextJoined(conn, *state, ids, now))
            row(r.channel, r.now, r.next);
        return rows;
    }
    auto asked = askedChannels(ctx, conn, vis, ids, sqlBudget);
    if (!asked)
        return rows;
    auto [current, next] = Programmes(conn, asked->state).nowNext(guideIdsOf(*asked), now);
    auto found = [](const std::map<std::string, Programme>& of, const Channel& c) {
        auto it = c.guideId ? of.find(*c.guideId) : of.end();
        return it == of.end() ? std::nullopt : std::optional<Programme>(it->second);
    };
    for (const auto& c : asked->channels)
        row(c, found(current, c), found(next, c));
    return rows;
}

json guideGrid(Context& ctx, Connection& conn, Visibility& vis, const json& body) {
    auto ids = catalogIds(body, "guide_grid");
    const long long from = timestampParam(required(body, "from", "guide_grid"));
    const long long to = timestampParam(required(body, "to", "guide_grid"));
    if (to <= from)
        failValue("O fim da janela do guia deve vir depois do início.");
    if (to - from > kMaxWindow)
        failValue("A janela do guia pode ter no máximo 24 horas.");
    json rows = json::array();
    std::optional<StatementDeadline> sqlBudget;
    auto asked = askedChannels(ctx, conn, vis, ids, sqlBudget);
    if (!asked)
        return rows;
    const long long now = ctx.now();
    auto found = Programmes(conn, asked->state).overlapping(guideIdsOf(*asked), from, to);
    for (const auto& c : asked->channels) {
        auto it = c.guideId ? found.find(*c.guideId) : found.end();
        if (it == found.end())
            continue;
        for (const auto& p : it->second) {
            json row = programmeJson(p, c, now);
            row["catalog_id"] = c.catalogId;
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

json guideProgrammeUrl(Context& ctx, Connection& conn, Visibility& vis, const json& body) {
    const std::string catalogId = textParam(required(body, "catalog_id", "guide_programme_url"));
    const long long start = timestampParam(required(body, "start", "guide_programme_url"));
    const char* notFound = "Programa não encontrado no guia.";
    if (!vis.playlistId())
        fail(400, "P0001", notFound);
    auto state = guideState(conn, *vis.playlistId());
    auto channels = loadChannels(conn, *vis.playlistId(), {catalogId});
    if (!state || channels.empty() || channels[0].streamId.empty())
        fail(400, "P0001", notFound);
    Channel& c = channels[0];
    if (!c.archive || c.archiveDays <= 0)
        fail(400, "P0001", "Este canal não guarda programas passados.");
    resolveGuideIds(conn, *state, channels);
    std::optional<Programme> p;
    if (c.guideId)
        p = Programmes(conn, *state).startingAt(*c.guideId, start);
    if (!p)
        fail(400, "P0001", notFound);
    const long long now = ctx.now();
    // One still on the air starts over from its beginning; one yet to come has nothing to play.
    if (p->start > now)
        fail(400, "P0001", "Este programa ainda não começou.");
    if (p->start < now - c.archiveDays * 86400)
        fail(400, "P0001", "Este programa já saiu do arquivo do canal.");
    ProviderAccount account;
    try {
        account = providerAccount(ctx, conn, *vis.playlistId());
    } catch (const ImportError& e) {
        fail(400, "P0001", e.what());
    }
    std::string host = account.host;
    while (!host.empty() && host.back() == '/')
        host.pop_back();
    const long long minutes = (p->stop - p->start + 59) / 60 + kArchiveMargin / 60;
    return {{"url", host + "/timeshift/" + encodeQueryValue(account.username) + "/" +
                        encodeQueryValue(account.password) + "/" + std::to_string(minutes) + "/" +
                        archiveStart(state->zone.toLocal(p->start - kArchiveMargin)) + "/" +
                        encodeQueryValue(c.streamId) + ".ts"}};
}

json guideCorrection(Context&, Connection& conn, Visibility& vis, const json& body) {
    static const Column minutesParam{"minutes", ColType::Integer};
    Value v = valueFromJson(minutesParam, required(body, "minutes", "guide_correction"));
    if (!std::holds_alternative<long long>(v))
        throw TypeMismatch("integer", "null");
    const long long minutes = std::get<long long>(v);
    if (minutes < -kMaxCorrectionMinutes || minutes > kMaxCorrectionMinutes)
        failValue("A correção do guia vai de -720 a 720 minutos.");
    if (!vis.playlistId())
        fail(400, "P0001", "Ligue uma lista antes de corrigir o guia.");
    Statement st(conn, "UPDATE user_playlists SET guide_correction_min = ? WHERE id = ?");
    st.bindAll({minutes, *vis.playlistId()});
    st.step();
    return {{"guide_correction_min", minutes}};
}

} // namespace palomir::server::rest
