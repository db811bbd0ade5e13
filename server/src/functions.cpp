/*
 * Serves four POST functions under /functions/v1/: recording a content request, searching titles,
 * linking an account's list and importing the episodes of a series. The route handler checks the
 * API key, the bearer token, the name and the JSON body, in that order, then calls one function,
 * which writes the answer. Linking checks the list with its provider first, stores it through
 * listIdFor() and an upsert, and schedules the import only after the commit. Store access sits in
 * short scopes, so that no connection is held while a provider is asked. A SqlError that leaves a
 * function becomes a 503 in the handler.
 */
#include "api.h"
#include "crypto.h"
#include "import_jobs.h"
#include "json_input.h"
#include "list_import.h"
#include "outside_fetch.h"
#include "playlist_import.h"
#include "provider_client.h"
#include "schema.h"
#include "text.h"

#include <charconv>
#include <chrono>
#include <iostream>

namespace palomir::server {

namespace {

// Bounds the answer from either source, the remote API or the local title database.
constexpr size_t kMaxSearchResults = 20;
constexpr long long kConnectWindow = 600;
constexpr long long kRequestWindow = 24 * 3600; // of the bound on requests per account
constexpr const char* kNulRefused = "O texto não pode ter o caractere nulo.";
// A playlist's address, as long as a catalog row keeps one; and how much of it a link reads
// to see that it is one.
constexpr size_t kMaxPlaylistAddress = 4096;
// 65536 bytes.
constexpr size_t kPlaylistProbeBytes = 64 << 10;

// Clients may send an id as a number or as a text: 603 and "603" both give "603". Booleans, null,
// arrays and objects give nullopt, as if the field were missing.
std::optional<std::string> asText(const json& v) {
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_number())
        return v.dump();
    return std::nullopt;
}

// A missing key and a value that is no text both become SQL NULL, while an empty text stays an
// empty text.
Value textOrNull(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end())
        return std::monostate{};
    auto t = asText(*it);
    return t ? Value(*t) : Value(std::monostate{});
}

// The texts of a request that are longer than REST lets the same columns of content_requests
// hold, told in the viewer's words; nothing when every one fits.
std::optional<std::string> overlongText(const json& body) {
    // Neither lookup is checked for null, so each key in the list must be a column of
    // content_requests in the schema.
    const Table& requests = *findTable("content_requests");
    for (const char* key : {"profile_name", "tmdb_id", "titulo", "tipo", "ano", "capa", "descricao",
                            "detalhes_serie", "observacao"}) {
        auto it = body.find(key);
        auto text = it == body.end() ? std::nullopt : asText(*it);
        // Counted in UTF-8 bytes, not letters: "ação" has 4 letters and takes 6.
        const size_t bound = requests.column(key)->maxBytes;
        if (text && text->size() > bound)
            return "Pedido inválido: \"" + std::string(key) + "\" pode ter no máximo " +
                   std::to_string(bound) + " bytes.";
    }
    return std::nullopt;
}

// The start of the day before now, as content_requests.created_at writes times (isoNow()).
std::string dayAgo() {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // A rolling 86400 seconds, not a calendar day: a request made at 15:00 yesterday stops
    // counting at 15:00 today.
    return isoFromUnix(now - kRequestWindow);
}

// Records a request for a title ("adicionar") or a report of a problem with one ("error"). The
// duplicate check, the day's count and the insert share one transaction under the account's lock,
// so nothing can slip in between them. The early answers return without committing, having written
// nothing.
void pedido(Context& ctx, const Caller& caller, const json& body, httplib::Response& res) {
    // body is const, and operator[] on a const json must not be given a missing key, so contains()
    // comes first.
    auto acao = body.contains("acao") ? asText(body["acao"]) : std::nullopt;
    auto tmdbId = body.contains("tmdb_id") ? asText(body["tmdb_id"]) : std::nullopt;
    if (!tmdbId || tmdbId->empty() || !acao || (*acao != "adicionar" && *acao != "error"))
        return sendJson(res, 400, {{"status", "erro"}, {"message", "Pedido inválido."}});
    if (auto problem = overlongText(body))
        return sendJson(res, 400, {{"status", "erro"}, {"message", *problem}});
    bool report = *acao == "error";
    Value details = textOrNull(body, "detalhes_serie");
    auto conn = ctx.db.acquire();
    Transaction tx(*conn);
    // One account's requests take turns, so that two identical ones at once record one and the
    // day's count holds, on either store (PostgreSQL's read-committed writers would both find
    // nothing and both record).
    conn->lockInTransaction("pedido:" + caller.userId);
    // In SQL NULL = NULL is not true, so without COALESCE a request that has no detalhes_serie
    // would never match its twin. It also makes a missing value and an empty one the same. As acao
    // is compared too, a title can be both asked for and reported.
    Statement dup(*conn, "SELECT 1 FROM content_requests WHERE user_id = ? AND "
                         "tmdb_id = ? AND acao = ? AND COALESCE(detalhes_serie, '') = "
                         "COALESCE(?, '')");
    dup.bindAll({caller.userId, *tmdbId, *acao, details});
    if (dup.step())
        return sendJson(res, 200,
                        {{"status", "duplicado"},
                         {"message", report ? "Você já relatou um problema com este título."
                                            : "Você já pediu este título. Aguarde!"}});
    // Only what is recorded counts: a repeated request above costs nothing.
    Statement today(*conn,
                    "SELECT COUNT(*) FROM content_requests WHERE user_id = ? AND created_at > ?");
    today.bindAll({caller.userId, dayAgo()});
    // The count leaves out the request at hand, hence >=: with a limit of 5, the fifth finds 4 and
    // passes, and the sixth finds 5 and is refused.
    if (today.step() &&
        static_cast<size_t>(today.integer(0)) >= ctx.config.limits.requestsPerAccount)
        return sendJson(res, 429,
                        {{"status", "erro"},
                         {"message", "Você já fez muitos pedidos hoje. Tente de novo amanhã."}});
    today.reset();
    Statement ins(*conn,
                  "INSERT INTO content_requests (id, user_id, profile_name, tmdb_id, titulo, tipo, "
                  "ano, capa, descricao, acao, detalhes_serie, observacao, status, created_at) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pendente', ?)");
    // Thirteen values for fourteen columns: status is written in the SQL, so the time comes right
    // after observacao.
    ins.bindAll({crypto::uuidV4(), caller.userId, textOrNull(body, "profile_name"), *tmdbId,
                 textOrNull(body, "titulo"), textOrNull(body, "tipo"), textOrNull(body, "ano"),
                 textOrNull(body, "capa"), textOrNull(body, "descricao"), *acao, details,
                 textOrNull(body, "observacao"), isoNow()});
    ins.step();
    // Committed before the answer, so that "enviado" is said only of a stored request.
    tx.commit();
    sendJson(res, 200,
             {{"status", "enviado"},
              {"message", report ? "Problema relatado. Obrigado por avisar!"
                                 : "Pedido enviado! Avisaremos quando o título chegar."}});
}

// Gives a local title the same keys as a remote result in tmdbSearch(). value() uses its default
// only when the key is missing and throws on a value of another type, so the text fields must be
// texts in the title database; id and rating may be of any type.
json resultFromTitleDb(const json& e) {
    return {{"id", e.value("id", json(nullptr))},        {"tipo", e.value("tipo", "filme")},
            {"titulo", e.value("titulo", "")},           {"ano", e.value("ano", "")},
            {"descricao", e.value("descricao", "")},     {"capa", e.value("capa", "")},
            {"rating", e.value("rating", json(nullptr))}};
}

// Shapes the seasons for both sources. Totals given by the source win; otherwise they are worked
// out from the seasons kept: two seasons of 10 and 8 episodes give 2 and 18. With nothing but
// nulls the result is an empty list and zeros.
json seriesShape(const json& seasons, const json& episodes, const json& count) {
    json out = {{"seasons", json::array()}};
    long long total = 0;
    if (seasons.is_array())
        for (const auto& s : seasons) {
            // A season without a numeric number is left out of the list and of both derived
            // totals.
            if (!s.is_object() || !s.contains("season_number") || !s["season_number"].is_number())
                continue;
            json ec = s.value("episode_count", json(0));
            out["seasons"].push_back({{"season_number", s["season_number"]},
                                      {"episode_count", ec.is_number() ? ec : json(0)}});
            total += ec.is_number() ? ec.get<long long>() : 0;
        }
    out["number_of_seasons"] = count.is_number() ? count : json(out["seasons"].size());
    out["number_of_episodes"] = episodes.is_number() ? episodes : json(total);
    return out;
}

// "1999-03-31" gives "1999"; a missing or null date gives an empty text.
std::string yearOf(const json& e, const char* key) {
    auto it = e.find(key);
    return it != e.end() && it->is_string() ? it->get<std::string>().substr(0, 4) : "";
}

// Answers the body of a TMDB-compatible API, or nullopt when it cannot be reached or read.
std::optional<json> tmdbGet(Context& ctx, const std::string& path, const httplib::Params& params) {
    // The address may carry a path prefix (".../3"); the client takes only the origin.
    const auto& url = ctx.config.tmdbUrl;
    // The search for the path starts after "://", or it would stop at the scheme's own slashes.
    // Trailing slashes are then dropped because each path brings its own: prefix "/3/" and path
    // "/tv/5" make "/3/tv/5".
    auto scheme = url.find("://");
    auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    std::string origin = url.substr(0, slash);
    std::string prefix = slash == std::string::npos ? "" : url.substr(slash);
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    httplib::Client client(origin);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    httplib::Headers headers = {{"Authorization", "Bearer " + ctx.tmdbKey},
                                {"Accept", "application/json"}};
    auto result = client.Get(prefix + path, params, headers);
    // A failed connection, a timeout and any status but 200 look alike to the caller, so a series
    // unknown to the API is answered as an outage is.
    if (!result || result->status != 200)
        return std::nullopt;
    auto body = parseOutside(result->body);
    // The callers read the answer with value(), which throws on anything but an object.
    if (!body.is_object())
        return std::nullopt;
    return body;
}

// A series_id asks for the seasons of one series, and anything else is a search by query. In both
// cases a configured tmdbUrl means the remote API alone is asked; the local title database serves
// only when there is none.
void tmdbSearch(Context& ctx, const json& body, httplib::Response& res) {
    bool remote = !ctx.config.tmdbUrl.empty();
    const json& db = ctx.titleDb;
    if (body.contains("series_id")) {
        auto id = asText(body["series_id"]);
        long long numeric = 0;
        // Only the place where the parse stops matters: "12a" and "1.5" stop before their end and
        // are refused. The id goes into the path as text, and the parsed number is not used.
        if (!id || std::from_chars(id->data(), id->data() + id->size(), numeric).ptr !=
                       id->data() + id->size())
            return sendJson(res, 400, {{"error", "Identificador de série inválido."}});
        if (remote) {
            auto answer = tmdbGet(ctx, "/tv/" + *id, {{"language", "pt-BR"}});
            if (!answer)
                return sendJson(res, 502,
                                {{"error", "Não foi possível consultar a base de títulos."}});
            return sendJson(res, 200,
                            seriesShape(answer->value("seasons", json()),
                                        answer->value("number_of_episodes", json()),
                                        answer->value("number_of_seasons", json())));
        }
        // Ids are compared as text, so a number in the title database matches the same digits sent
        // as a string.
        if (db.is_array())
            for (const auto& e : db)
                if (e.is_object() && e.contains("id") && asText(e["id"]) == id &&
                    e.value("tipo", "") == "serie")
                    return sendJson(res, 200,
                                    seriesShape(e.value("seasons", json()), json(), json()));
        // An unknown series is not an error here: it answers 200 with no seasons.
        return sendJson(res, 200, seriesShape(json(), json(), json()));
    }
    auto query = body.contains("query") ? asText(body["query"]) : std::nullopt;
    // The default is a json value, so a type that is not a text does not throw; whatever is not
    // "tv" searches films.
    bool tv = body.value("type", json("movie")) == "tv";
    json results = json::array();
    if (!query || query->empty())
        return sendJson(res, 200, {{"results", results}});
    if (remote) {
        auto answer =
            tmdbGet(ctx, tv ? "/search/tv" : "/search/movie",
                    {{"query", *query}, {"language", "pt-BR"}, {"include_adult", "false"}});
        if (!answer)
            return sendJson(res, 502, {{"error", "Não foi possível consultar a base de títulos."}});
        if (answer->contains("results") && (*answer)["results"].is_array())
            for (const auto& r : (*answer)["results"]) {
                if (!r.is_object() || results.size() >= kMaxSearchResults)
                    continue;
                // TMDB sends null for a title without a poster. Asking for a json value and
                // testing its type takes that in, where a string default would throw on the null.
                auto poster = r.value("poster_path", json());
                std::string capa = poster.is_string() ? poster.get<std::string>() : "";
                // TMDB gives posters as a path from the image base; a poster that does not start
                // with a slash is kept as it is.
                if (!capa.empty() && capa.front() == '/')
                    capa = ctx.config.tmdbImageBase + capa;
                auto text = [&](const char* k) {
                    auto v = r.value(k, json());
                    return v.is_string() ? v.get<std::string>() : std::string();
                };
                auto rating = r.value("vote_average", json());
                // Series and films name the same things differently in TMDB: name and
                // first_air_date against title and release_date.
                results.push_back({{"id", r.value("id", json())},
                                   {"tipo", tv ? "serie" : "filme"},
                                   {"titulo", text(tv ? "name" : "title")},
                                   {"ano", yearOf(r, tv ? "first_air_date" : "release_date")},
                                   {"descricao", text("overview")},
                                   {"capa", capa},
                                   {"rating", rating.is_number() ? rating : json(nullptr)}});
            }
        return sendJson(res, 200, {{"results", results}});
    }
    if (db.is_array()) {
        // The wildcards on both ends find the query anywhere in a title, and folding both sides
        // makes the case of letters irrelevant.
        LikePattern needle(U"%" + foldCase(*query) + U"%");
        for (const auto& e : db) {
            // An entry without tipo counts as a film, the same default that resultFromTitleDb()
            // shows.
            if (!e.is_object() || (e.value("tipo", "filme") == "serie") != tv)
                continue;
            auto title = e.value("titulo", json());
            if (title.is_string() && needle.matches(foldCase(title.get<std::string>())))
                results.push_back(resultFromTitleDb(e));
            if (results.size() >= kMaxSearchResults)
                break;
        }
    }
    sendJson(res, 200, {{"results", results}});
}

// Missing, not a text and only blanks all come out empty, so connect() has one thing to test.
std::string trimmedText(const json& body, const char* key) {
    auto v = body.contains(key) ? asText(body[key]) : std::nullopt;
    return v ? trim(*v) : std::string();
}

// The id of the account's list row when `same` finds it is the list being linked (its titles
// keep their ids; `same` reads the row's `columns` from 1 on); otherwise another list replaces the
// earlier link and its catalog, under a new id. Two links of one account at once take turns on
// its row.
std::string listIdFor(Connection& conn, const std::string& userId, const std::string& columns,
                      const std::function<bool(Statement&)>& same) {
    // Must run inside the caller's transaction: the row lock lasts only as long as that does, and
    // the delete below has to stand or fall with the insert that follows. The id takes column 0,
    // which is why `same` counts from 1.
    Statement find(conn, "SELECT id, " + columns + " FROM user_playlists WHERE user_id = ?" +
                             std::string(conn.dialect().forUpdate()));
    find.bind(1, userId);
    if (find.step()) {
        if (same(find))
            return find.text(0);
        Statement drop(conn, "DELETE FROM user_playlists WHERE id = ?");
        // Bound before find is reset, because the reset ends the row that the id is read from.
        drop.bind(1, find.text(0));
        find.reset();
        drop.step();
    }
    // Reached both when the account had no list and when its other list was just deleted.
    return crypto::uuidV4();
}

// Whether `origin` is one of the panels the server links by username and password.
bool configuredPanel(const Config& config, std::string origin) {
    // Drops trailing slashes and capitals, so "HOST/" in the configuration equals "host" in an
    // address.
    auto bare = [](std::string host) {
        while (!host.empty() && host.back() == '/')
            host.pop_back();
        // std::tolower is undefined for a negative char, which bytes above 127 can be; hence the
        // cast to unsigned.
        for (auto& c : host)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return host;
    };
    origin = bare(std::move(origin));
    for (const auto& host : config.providerHosts)
        if (bare(host) == origin)
            return true;
    return false;
}

// Links the account's list by the address of its playlist: the address is tried (where it
// points, what it answers, that it reads as a playlist) before it is kept, sealed.
void connectPlaylist(Context& ctx, const Caller& caller, const std::string& address,
                     const ProviderHeaders& headers, httplib::Response& res) {
    if (address.size() > kMaxPlaylistAddress)
        return sendJson(res, 400, {{"error", "Endereço da lista longo demais."}});
    // Only the start of the playlist: the import reads the rest.
    std::string start;
    try {
        fetchOutside(
            address, outsidePolicy(ctx.config),
            [&](std::string_view bytes) {
                // Keeps no more than the probe's size: with 60000 bytes held and 16384 arriving,
                // 5536 are added, which makes 65536, and the callback answers false because it has
                // enough.
                start.append(bytes.substr(0, kPlaylistProbeBytes - start.size()));
                return start.size() < kPlaylistProbeBytes;
            },
            nullptr, &headers);
        // The entries are thrown away: all that counts is whether the reader accepts the text or
        // throws ParseError.
        m3u::Reader reader(address, [](m3u::Entry&&) {});
        reader.feed(start);
        reader.finish();
    } catch (const OutsideFetchError& e) {
        // A refused address is the client's to change, hence 400; other fetch failures lie on the
        // far side, hence 502.
        return sendJson(res, e.refused ? 400 : 502, {{"error", e.what()}});
    } catch (const m3u::ParseError& e) {
        return sendJson(res, 422, {{"error", e.what()}});
    }

    std::string playlistId;
    {
        // Starts after the fetch, so that a slow playlist does not use up the time meant for the
        // store.
        StatementDeadline budget(ctx.config.limits.statementBudget());
        auto conn = ctx.db.acquire();
        Transaction tx(*conn);
        // The source is tested first because a panel's row has no playlist_url to open. The kept
        // address is sealed, so it is opened before it is compared.
        playlistId = listIdFor(*conn, caller.userId, "source, playlist_url", [&](Statement& row) {
            return row.text(1) == "m3u" &&
                   crypto::open(row.text(2), ctx.atRestKey, caller.userId) == address;
        });
        // Numbered parameters let the insert and the update share one set of values. The update
        // leaves user_agent and http_referer alone, so an existing row keeps its headers, and sets
        // both import counters back to zero for the new import.
        Statement up(*conn,
                     "INSERT INTO user_playlists (id, user_id, status, source, host, username, "
                     "password, playlist_url, playlist_guide_url, has_adult, exp_date, "
                     "max_connections, active_cons, error, updated_at, user_agent, http_referer) "
                     "VALUES (?1, ?2, 'importando', 'm3u', ?3, NULL, NULL, ?4, NULL, FALSE, NULL, "
                     "NULL, NULL, NULL, ?5, ?6, ?7) ON CONFLICT(user_id) DO UPDATE SET status = "
                     "'importando', source = 'm3u', host = ?3, username = NULL, password = NULL, "
                     "playlist_url = ?4, error = NULL, imported_titles = 0, import_starts = 0, "
                     "updated_at = ?5 RETURNING id");
        // Where the list is, for the viewer and the count of a title's watchers per provider;
        // the address itself stays sealed.
        std::string origin = redactedAddress(address);
        // The ending is 4 bytes long, as "…" takes 3 in UTF-8, so its size is measured rather than
        // written as 2.
        if (origin.ends_with("/…"))
            origin.resize(origin.size() - std::string_view("/…").size());
        up.bindAll({playlistId, caller.userId, origin,
                    crypto::seal(address, ctx.atRestKey, caller.userId), isoNow(),
                    headers.userAgent ? Value(*headers.userAgent) : Value(),
                    headers.referer ? Value(*headers.referer) : Value()});
        // The id actually stored, which is the older row's when the insert met a conflict.
        if (up.step())
            playlistId = up.text(0);
        // SQLite refuses to commit while a writing statement is unfinished, and this one still
        // stands on its returned row.
        up.reset();
        tx.commit();
    }
    // Scheduled after the commit and with the connection given back, so that the import finds the
    // row.
    ctx.imports->schedule(playlistId);
    // The same keys as a panel's answer, since a playlist is not asked for an expiry date or a
    // connection limit.
    sendJson(res, 200, {{"exp_date", nullptr}, {"max_connections", nullptr}, {"has_adult", false}});
}

// Takes either a username and password or a playlist address. Logins go on here; addresses go to
// connectPlaylist(), except those of a configured panel, which are turned into a login.
void connect(Context& ctx, const Caller& caller, const std::string& remoteAddr, const json& body,
             httplib::Response& res) {
    auto username = trimmedText(body, "username");
    auto password = trimmedText(body, "password");
    auto address = trimmedText(body, "url");
    // A panel's whole-list address links as its username and password would: its player API
    // tells more than its playlist.
    if (auto panel = address.empty() ? std::nullopt : panelListAddress(address);
        panel && configuredPanel(ctx.config, panel->origin)) {
        username = panel->username;
        password = panel->password;
        // The emptied address is what sends the request down the login path below.
        address.clear();
    }
    if (address.empty() && (username.empty() || password.empty()))
        return sendJson(res, 400, {{"error", "Informe usuário e senha da lista."}});
    // Each attempt reaches every configured provider: guessing through us is slowed down.
    const auto& limits = ctx.config.limits;
    // Asked after the check for missing fields, so an incomplete form costs no attempt, and before
    // any provider is contacted. Both limits apply over the same window: one follows the account,
    // the other the client's address.
    if (!ctx.limiter->admit({{"connect-account:" + caller.userId, limits.connectsPerAccount},
                             {"connect-client:" + remoteAddr, limits.connectsPerAddress}},
                            kConnectWindow, ctx.now()))
        return sendJson(
            res, 429,
            {{"error", "Muitas tentativas de ligar uma lista. Tente de novo mais tarde."}});
    // The headers the account chose for its list stay when it links a list again (a new password,
    // another panel): the panel that needs them is likely the one asked now.
    ProviderHeaders headers;
    {
        StatementDeadline budget(ctx.config.limits.statementBudget());
        auto conn = ctx.db.acquire();
        Statement st(*conn,
                     "SELECT user_agent, http_referer FROM user_playlists WHERE user_id = ?");
        st.bind(1, caller.userId);
        // An account without a list has no row, and its headers stay unset.
        if (st.step())
            headers = {st.optText(0), st.optText(1)};
    }
    if (!address.empty())
        return connectPlaylist(ctx, caller, address, headers, res);
    auto check = checkLogin(ctx.config, username, password, headers);
    // Only Accepted goes on; each other result answers with the reason found by checkLogin().
    switch (check.result) {
    case LoginCheck::Result::Refused:
        return sendJson(res, 401, {{"error", check.reason}});
    case LoginCheck::Result::AccountProblem:
        return sendJson(res, 403, {{"error", check.reason}});
    case LoginCheck::Result::Unreachable:
        // With no provider configured the fault is this server's, 503; otherwise the providers did
        // not answer, 502.
        return sendJson(res, ctx.config.providerHosts.empty() ? 503 : 502,
                        {{"error", check.reason}});
    case LoginCheck::Result::Accepted:
        break;
    }
    std::optional<std::string> expIso;
    if (check.expDate)
        expIso = isoFromUnix(*check.expDate);
    // The same missing value is NULL in the row and null in the answer, so each side has its own
    // conversion.
    auto optional = [](const auto& v) -> Value { return v ? Value(*v) : Value(); };
    auto answer = [](const auto& v) -> json { return v ? json(*v) : json(nullptr); };
    // Read once: the import takes them from here.
    auto categories =
        readListCategories(ctx.config.limits, check.host, username, password, headers);
    // Worked out now, because the categories are moved into the import further down.
    bool hasAdult = hasAdultCategory(categories);

    std::string playlistId;
    {
        // Opened only once the panel has been read, so that its delays neither spend the budget
        // nor hold a connection or a lock.
        StatementDeadline budget(ctx.config.limits.statementBudget());
        auto conn = ctx.db.acquire();
        Transaction tx(*conn);
        // The password is not compared: the same user on the same host with a new password is
        // still the same list and keeps its id.
        playlistId = listIdFor(*conn, caller.userId, "host, username", [&](Statement& row) {
            return row.text(1) == check.host && row.text(2) == username;
        });
        // The insert leaves source to the column's default, but the update must set it and clear
        // the playlist columns, since the row may have held a playlist. As in connectPlaylist(),
        // headers are written only with a new row.
        Statement up(*conn,
                     "INSERT INTO user_playlists (id, user_id, status, host, username, password, "
                     "has_adult, exp_date, max_connections, active_cons, error, updated_at, "
                     "user_agent, http_referer) VALUES "
                     "(?1, ?2, 'importando', ?3, ?4, ?5, ?6, ?7, ?8, ?9, NULL, ?10, ?11, ?12) ON "
                     "CONFLICT(user_id) DO UPDATE SET status = 'importando', source = 'painel', "
                     "playlist_url = NULL, playlist_guide_url = NULL, host = ?3, "
                     "username = ?4, password = ?5, has_adult = ?6, exp_date = ?7, "
                     "max_connections = ?8, active_cons = ?9, error = NULL, imported_titles = 0, "
                     "import_starts = 0, updated_at = ?10 RETURNING id");
        // The password is sealed with the user's id, which is needed again to open it. Value has
        // no boolean, so has_adult goes in as 1 or 0.
        up.bindAll({playlistId, caller.userId, check.host, username,
                    crypto::seal(password, ctx.atRestKey, caller.userId), hasAdult ? 1LL : 0LL,
                    optional(expIso), optional(check.maxConnections), optional(check.activeCons),
                    isoNow(), optional(headers.userAgent), optional(headers.referer)});
        // The row another request made first keeps its id.
        if (up.step())
            playlistId = up.text(0);
        up.reset();
        tx.commit();
    }
    ctx.imports->schedule(playlistId, std::move(categories));
    sendJson(res, 200,
             {{"exp_date", answer(expIso)},
              {"max_connections", answer(check.maxConnections)},
              {"has_adult", hasAdult}});
}

// Brings in the episodes of one series from the account's list and answers how many there are. For
// a panel they are imported now, from the provider; for a playlist they are only counted.
void catalogEpisodes(Context& ctx, const Caller& caller, const json& body, httplib::Response& res) {
    auto external = body.contains("external_id") ? asText(body["external_id"]) : std::nullopt;
    if (!external || !external->starts_with("series:"))
        return sendJson(res, 400, {{"error", "Informe a série (external_id \"series:…\")."}});
    std::string playlistId;
    {
        StatementDeadline budget(ctx.config.limits.statementBudget());
        auto conn = ctx.db.acquire();
        Statement st(*conn, "SELECT id, source FROM user_playlists WHERE user_id = ?");
        st.bind(1, caller.userId);
        if (!st.step())
            return sendJson(res, 404, {{"error", "Nenhuma lista ligada a esta conta."}});
        playlistId = st.text(0);
        if (st.text(1) == "m3u") {
            // A playlist lists its episodes itself: the import brought them all.
            st.reset();
            // The series is the outer row and its episodes an inner count, so a series without
            // episodes still gives a row and answers 0, while an unknown one gives no row and
            // answers 404.
            Statement count(*conn,
                            "SELECT s.series_key, (SELECT COUNT(*) FROM catalog e WHERE "
                            "e.playlist_id = s.playlist_id AND e.series_key = s.series_key AND "
                            "e.content_type = 'episodio') FROM catalog s WHERE s.playlist_id = ? "
                            "AND s.external_id = ? AND s.content_type = 'serie'");
            count.bindAll({playlistId, *external});
            if (!count.step())
                return sendJson(res, 404, {{"error", "Série não encontrada na sua lista."}});
            return sendJson(res, 200, {{"imported", count.integer(1)}});
        }
    }
    try {
        // Runs after the scope above has ended, so the lookup's connection and budget are not held
        // during the import.
        auto n = importEpisodes(ctx, playlistId, *external);
        sendJson(res, 200, {{"imported", n}});
    } catch (const std::invalid_argument& e) {
        sendJson(res, 404, {{"error", e.what()}});
    } catch (const SqlError&) {
        // Let through ahead of the runtime_error clause, so that a failure of the store reaches
        // the handler's 503 and is not reported as the provider's 502.
        throw;
    } catch (const std::runtime_error& e) {
        sendJson(res, 502, {{"error", e.what()}});
    }
}

} // namespace

// The handler keeps a reference to ctx, which must therefore outlive the server.
void registerFunctions(httplib::Server& server, Context& ctx) {
    server.Post(R"(/functions/v1/([^/]+))", [&ctx](const httplib::Request& req,
                                                   httplib::Response& res) {
        if (!checkApiKey(ctx, req, res))
            return;
        // Those that wait on a provider give each of their steps in the store a
        // budget of its own.
        std::optional<StatementDeadline> budget(std::in_place, ctx.config.limits.statementBudget());
        Caller caller;
        if (readBearer(ctx, req, caller) != TokenState::Valid)
            return sendJson(res, 401, {{"code", 401}, {"message", "Invalid JWT"}});
        std::string name = req.matches[1];
        // The token was read under the common budget; from here on connect() and catalogEpisodes()
        // open one for each visit to the store.
        if (name == "connect" || name == "catalog-episodes")
            budget.reset();
        // Comes after the token check, so only a signed-in caller learns whether a function
        // exists.
        if (name != "pedido" && name != "tmdb-search" && name != "connect" &&
            name != "catalog-episodes")
            return sendJson(res, 404, {{"error", "Função não encontrada: " + name}});
        // An empty body counts as {}, which leaves each function to deal with its missing fields.
        auto body = req.body.empty() ? json::object() : parseOutside(req.body);
        if (!body.is_object())
            return sendJson(res, 400, {{"error", "Corpo da requisição inválido."}});
        // PostgreSQL would cut such a text where SQLite keeps it: neither takes it.
        if (hasNul(body))
            return sendJson(res, 400, {{"error", kNulRefused}});
        try {
            if (name == "pedido")
                return pedido(ctx, caller, body, res);
            if (name == "tmdb-search")
                return tmdbSearch(ctx, body, res);
            if (name == "connect")
                return connect(ctx, caller, req.remote_addr, body, res);
            return catalogEpisodes(ctx, caller, body, res);
        } catch (const SqlError& e) {
            // The details go to the log only; the client is told to try again, whether the store
            // was busy, timed out or failed in another way.
            std::cerr << "function " << name << " failed: " << e.what() << "\n";
            sendJson(res, 503, {{"error", "Servidor ocupado. Tente novamente."}});
        }
    });
}

} // namespace palomir::server
