#include "schema.h"

#include <charconv>
#include <cmath>
#include <map>

namespace palomir::server {

namespace {

using enum ColType;

constexpr size_t kAddress = 2048;
constexpr size_t kLongText = 8000;

const std::map<std::string, Table>& tables() {
    static const std::map<std::string, Table> all = [] {
        std::map<std::string, Table> t;
        auto add = [&](Table table) { t.emplace(table.name, std::move(table)); };
        add({"profiles",
             {{"id", Text, true, true},
              {"user_id", Text, true},
              {"name", Text, true},
              {"color_theme", Text},
              {"is_kids", Boolean, true},
              {"avatar_url", Text, false, false, kAddress},
              {"pin_hash", Text},
              {"maturity_level", Integer, true},
              {"created_at", Text, true, true}},
             {},
             Access::Owner,
             true});
        add({"user_playlists",
             {{"id", Text, true, true},
              {"user_id", Text, true},
              {"status", Text, true},
              {"host", Text, false, false, kAddress},
              {"username", Text},
              {"password", Text, false, false, 500, true},
              {"has_adult", Boolean, true},
              {"exp_date", Text},
              {"max_connections", Integer},
              {"active_cons", Integer},
              {"error", Text, false, false, kLongText},
              {"imported_titles", Integer, true, true},
              {"updated_at", Text, true, true}},
             {},
             Access::Owner,
             false,
             nullptr,
             {{"user_id"}}});
        add({"catalog",
             {{"id", Text, true, true},
              {"playlist_id", Text, true},
              {"title", Text, true},
              {"content_type", Text, true},
              {"category", Text},
              {"cover_url", Text, false, false, kAddress},
              {"backdrop_url", Text, false, false, kAddress},
              {"external_id", Text, true},
              {"stream_ext", Text},
              {"is_adult", Boolean, true},
              {"series_key", Text},
              {"season_number", Integer},
              {"episode_number", Integer},
              {"description", Text, false, false, kLongText},
              {"rating", Real},
              {"release_year", Integer},
              {"duration_min", Integer},
              {"popularity", Real, false, true}},
             {{"playlist_id", "user_playlists"}},
             Access::Catalog,
             false});
        add({"my_list",
             {{"id", Text, true, true},
              {"user_id", Text, true},
              {"profile_id", Text},
              {"catalog_id", Text},
              {"movie_id", Text},
              {"created_at", Text, true, true}},
             {{"catalog_id", "catalog"}, {"profile_id", "profiles"}},
             Access::Owner,
             true,
             &Limits::maxFavoritesPerAccount});
        add({"watch_history",
             {{"id", Text, true, true},
              {"user_id", Text, true},
              {"profile_id", Text, true},
              {"catalog_id", Text, true},
              {"progress_seconds", Integer, true},
              {"duration_seconds", Integer},
              {"completed", Boolean, true},
              {"last_watched_at", Text, true}},
             {{"catalog_id", "catalog"}, {"profile_id", "profiles"}},
             Access::Owner,
             true,
             &Limits::maxHistoryPerAccount,
             {{"profile_id", "catalog_id"}}});
        add({"content_requests",
             {{"id", Text, true, true},
              {"user_id", Text, true},
              {"profile_name", Text},
              {"tmdb_id", Text},
              {"titulo", Text},
              {"tipo", Text},
              {"ano", Text},
              {"capa", Text, false, false, kAddress},
              {"descricao", Text, false, false, kLongText},
              {"acao", Text},
              {"detalhes_serie", Text, false, false, kLongText},
              {"observacao", Text, false, false, kLongText},
              {"status", Text, true},
              {"created_at", Text, true, true}},
             {},
             Access::Owner,
             false});
        add({"app_release",
             {{"platform", Text, true},
              {"latest", Text, true},
              {"min_version", Text},
              {"url", Text, true, false, kAddress},
              {"notes", Text, false, false, kLongText}},
             {},
             Access::Public,
             false,
             nullptr,
             {{"platform"}}});
        return t;
    }();
    return all;
}

} // namespace

const Column* Table::column(const std::string& n) const {
    for (const auto& c : columns)
        if (c.name == n)
            return &c;
    return nullptr;
}

const ForeignKey* Table::foreignKeyTo(const std::string& target) const {
    for (const auto& fk : foreignKeys)
        if (fk.table == target)
            return &fk;
    return nullptr;
}

const ForeignKey* Table::foreignKeyFrom(const std::string& column) const {
    for (const auto& fk : foreignKeys)
        if (fk.column == column)
            return &fk;
    return nullptr;
}

TooLong::TooLong(const Column& c)
    : std::runtime_error("value too long for type character varying(" + std::to_string(c.maxBytes) +
                         ") in column \"" + c.name + "\"") {}

void checkLength(const Column& c, const Value& v) {
    if (auto s = std::get_if<std::string>(&v); s && s->size() > c.maxBytes)
        throw TooLong(c);
}

std::string clipped(const Column& c, std::string text) {
    if (text.size() <= c.maxBytes)
        return text;
    size_t end = c.maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end; // not inside a UTF-8 sequence
    text.resize(end);
    return text;
}

TypeMismatch::TypeMismatch(ColType t, const std::string& value)
    : TypeMismatch(t == ColType::Integer   ? "bigint"
                   : t == ColType::Real    ? "double precision"
                   : t == ColType::Boolean ? "boolean"
                                           : "text",
                   value) {}

TypeMismatch::TypeMismatch(const std::string& typeName, const std::string& value)
    : std::runtime_error("invalid input syntax for type " + typeName + ": \"" + value + "\"") {}

// A filter or body value given as text, converted to the column's type.
Value valueFromText(const Column& c, const std::string& s) {
    switch (c.type) {
    case ColType::Text:
        return s;
    case ColType::Integer: {
        long long v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec != std::errc() || p != s.data() + s.size())
            throw TypeMismatch(c.type, s);
        return v;
    }
    case ColType::Real: {
        char* end = nullptr;
        double v = std::strtod(s.c_str(), &end);
        if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(v))
            throw TypeMismatch(c.type, s);
        return v;
    }
    case ColType::Boolean:
        if (s == "true" || s == "t" || s == "TRUE")
            return 1LL;
        if (s == "false" || s == "f" || s == "FALSE")
            return 0LL;
        throw TypeMismatch(c.type, s);
    }
    return s;
}

Value valueFromJson(const Column& c, const nlohmann::json& v) {
    if (v.is_null())
        return std::monostate{};
    if (v.is_string())
        return valueFromText(c, v.get<std::string>());
    switch (c.type) {
    case ColType::Text:
        if (v.is_number() || v.is_boolean())
            return v.dump();
        break;
    case ColType::Integer:
        if (v.is_number_integer())
            return v.get<long long>();
        if (v.is_number_float() && std::trunc(v.get<double>()) == v.get<double>() &&
            std::abs(v.get<double>()) < 9e15)
            return static_cast<long long>(v.get<double>());
        break;
    case ColType::Real:
        if (v.is_number())
            return v.get<double>();
        break;
    case ColType::Boolean:
        if (v.is_boolean())
            return v.get<bool>() ? 1LL : 0LL;
        break;
    }
    throw TypeMismatch(c.type, v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

const Table* findTable(const std::string& name) {
    auto it = tables().find(name);
    return it == tables().end() ? nullptr : &it->second;
}

const std::vector<std::string>& catalogContentColumns() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& c : findTable("catalog")->columns)
            if (!c.generated && c.name != "playlist_id")
                out.push_back(c.name);
        return out;
    }();
    return names;
}

std::string columnJoin(const std::vector<std::string>& names, const std::string& prefix) {
    std::string out;
    for (const auto& n : names)
        out += (out.empty() ? "" : ", ") + prefix + n;
    return out;
}

const std::vector<std::string>& migrations() {
    static const std::vector<std::string> steps = {
        R"sql(
CREATE TABLE users (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    email_confirmed_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE auth_sessions (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL
);
CREATE INDEX auth_sessions_user ON auth_sessions(user_id);
CREATE TABLE refresh_tokens (
    token_hash TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES auth_sessions(id) ON DELETE CASCADE,
    parent_hash TEXT,
    token_sealed TEXT NOT NULL,
    revoked INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
);
CREATE INDEX refresh_tokens_session ON refresh_tokens(session_id);
CREATE TABLE one_time_codes (
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    kind TEXT NOT NULL,
    code_hash TEXT NOT NULL,
    expires_at INTEGER NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (user_id, kind)
);
CREATE TABLE profiles (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    color_theme TEXT,
    is_kids INTEGER NOT NULL DEFAULT 0,
    avatar_url TEXT,
    pin_hash TEXT,
    maturity_level INTEGER NOT NULL DEFAULT 18,
    created_at TEXT NOT NULL
);
CREATE INDEX profiles_user ON profiles(user_id, created_at);
CREATE TABLE user_playlists (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL UNIQUE REFERENCES users(id) ON DELETE CASCADE,
    status TEXT NOT NULL DEFAULT 'importando',
    host TEXT,
    username TEXT,
    password TEXT,
    has_adult INTEGER NOT NULL DEFAULT 0,
    exp_date TEXT,
    max_connections INTEGER,
    active_cons INTEGER,
    error TEXT,
    updated_at TEXT NOT NULL
);
CREATE TABLE catalog (
    id TEXT PRIMARY KEY,
    playlist_id TEXT NOT NULL REFERENCES user_playlists(id) ON DELETE CASCADE,
    title TEXT NOT NULL DEFAULT '',
    content_type TEXT NOT NULL,
    category TEXT,
    category_order INTEGER,
    cover_url TEXT,
    backdrop_url TEXT,
    external_id TEXT NOT NULL,
    stream_ext TEXT,
    is_adult INTEGER NOT NULL DEFAULT 0,
    series_key TEXT,
    season_number INTEGER,
    episode_number INTEGER,
    description TEXT,
    rating REAL,
    release_year INTEGER,
    duration_min INTEGER,
    watches INTEGER NOT NULL DEFAULT 0,
    popularity REAL GENERATED ALWAYS AS (
        CASE WHEN watches = 0 AND rating IS NULL THEN NULL
             ELSE watches + COALESCE(rating, 0) / 11.0 END) VIRTUAL,
    UNIQUE (playlist_id, external_id)
);
-- Category rows and pages, type lists, and the category list in the provider's order.
CREATE INDEX catalog_browse
    ON catalog(playlist_id, category, content_type, is_adult, popularity DESC, title);
CREATE INDEX catalog_type ON catalog(playlist_id, content_type, is_adult, popularity DESC, title);
CREATE INDEX catalog_groups ON catalog(playlist_id, category_order, category, content_type);
CREATE INDEX catalog_series ON catalog(playlist_id, series_key, season_number, episode_number);
CREATE INDEX catalog_external ON catalog(external_id);
CREATE TABLE my_list (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    profile_id TEXT REFERENCES profiles(id) ON DELETE CASCADE,
    catalog_id TEXT REFERENCES catalog(id) ON DELETE CASCADE,
    movie_id TEXT,
    created_at TEXT NOT NULL
);
CREATE INDEX my_list_profile ON my_list(profile_id, created_at);
CREATE INDEX my_list_catalog ON my_list(catalog_id);
CREATE TABLE watch_history (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
    catalog_id TEXT NOT NULL REFERENCES catalog(id) ON DELETE CASCADE,
    progress_seconds INTEGER NOT NULL DEFAULT 0,
    duration_seconds INTEGER,
    completed INTEGER NOT NULL DEFAULT 0,
    last_watched_at TEXT NOT NULL,
    UNIQUE (profile_id, catalog_id)
);
CREATE INDEX watch_history_catalog ON watch_history(catalog_id);
CREATE TABLE content_requests (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    profile_name TEXT,
    tmdb_id TEXT,
    titulo TEXT,
    tipo TEXT,
    ano TEXT,
    capa TEXT,
    descricao TEXT,
    acao TEXT,
    detalhes_serie TEXT,
    observacao TEXT,
    status TEXT NOT NULL DEFAULT 'pendente',
    created_at TEXT NOT NULL
);
CREATE INDEX content_requests_user ON content_requests(user_id, created_at);
CREATE TABLE app_release (
    platform TEXT PRIMARY KEY,
    latest TEXT NOT NULL,
    min_version TEXT,
    url TEXT NOT NULL,
    notes TEXT
);
-- A title counts as watched once per profile; the same title in other lists of the same
-- provider counts too, so popularity reflects the whole server.
CREATE TRIGGER watch_history_counts AFTER INSERT ON watch_history BEGIN
    UPDATE catalog SET watches = watches + 1
    WHERE external_id = (SELECT external_id FROM catalog WHERE id = NEW.catalog_id)
      AND playlist_id IN (
          SELECT p.id FROM user_playlists p
          WHERE p.host IS (SELECT q.host FROM user_playlists q
                           JOIN catalog c ON c.playlist_id = q.id
                           WHERE c.id = NEW.catalog_id));
END;
)sql",
        R"sql(
-- List imports: rows are staged here in batches and merged into the catalog in one step, so an
-- import that stops half way leaves the previous catalog as it was.
ALTER TABLE user_playlists ADD COLUMN imported_at INTEGER;
CREATE TABLE catalog_staging (
    playlist_id TEXT NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    content_type TEXT NOT NULL,
    category TEXT,
    category_order INTEGER,
    cover_url TEXT,
    backdrop_url TEXT,
    external_id TEXT NOT NULL,
    stream_ext TEXT,
    is_adult INTEGER NOT NULL DEFAULT 0,
    series_key TEXT,
    season_number INTEGER,
    episode_number INTEGER,
    description TEXT,
    rating REAL,
    release_year INTEGER,
    duration_min INTEGER,
    PRIMARY KEY (playlist_id, external_id)
) WITHOUT ROWID;
)sql",
        R"sql(
-- Titles received by the running import, so the viewer sees it advance; the final count once
-- the list is ready.
ALTER TABLE user_playlists ADD COLUMN imported_titles INTEGER NOT NULL DEFAULT 0;
)sql",
        R"sql(
-- Imports started and not yet ended: above zero at start-up means the process stopped during
-- one; the count bounds how often an import that takes the process down is tried again.
ALTER TABLE user_playlists ADD COLUMN import_starts INTEGER NOT NULL DEFAULT 0;
)sql",
        R"sql(
-- Rows per account are bounded in the tables clients fill: counting them takes an index.
CREATE INDEX my_list_user ON my_list(user_id);
CREATE INDEX watch_history_user ON watch_history(user_id);
)sql",
        R"sql(
-- Sessions end when not refreshed for long; a refresh token's parent answers for a few seconds only.
ALTER TABLE auth_sessions ADD COLUMN refreshed_at INTEGER NOT NULL DEFAULT 0;
UPDATE auth_sessions SET refreshed_at = CAST(strftime('%s', 'now') AS INTEGER);
ALTER TABLE refresh_tokens ADD COLUMN issued_at INTEGER NOT NULL DEFAULT 0;
UPDATE refresh_tokens SET issued_at = CAST(strftime('%s', 'now') AS INTEGER);
-- A title's watches are the profiles whose history has it now (in any list of the same provider):
-- a row that goes takes its count with it, so inserting and deleting moves nothing.
DROP TRIGGER watch_history_counts;
CREATE TRIGGER watch_history_added AFTER INSERT ON watch_history BEGIN
    UPDATE catalog SET watches = watches + 1
    WHERE external_id = (SELECT external_id FROM catalog WHERE id = NEW.catalog_id)
      AND playlist_id IN (
          SELECT p.id FROM user_playlists p
          WHERE p.host IS (SELECT q.host FROM user_playlists q
                           JOIN catalog c ON c.playlist_id = q.id
                           WHERE c.id = NEW.catalog_id));
END;
CREATE TRIGGER watch_history_removed AFTER DELETE ON watch_history BEGIN
    UPDATE catalog SET watches = MAX(watches - 1, 0)
    WHERE external_id = (SELECT external_id FROM catalog WHERE id = OLD.catalog_id)
      AND playlist_id IN (
          SELECT p.id FROM user_playlists p
          WHERE p.host IS (SELECT q.host FROM user_playlists q
                           JOIN catalog c ON c.playlist_id = q.id
                           WHERE c.id = OLD.catalog_id));
END;
CREATE TRIGGER watch_history_moved AFTER UPDATE OF catalog_id ON watch_history
WHEN OLD.catalog_id IS NOT NEW.catalog_id BEGIN
    UPDATE catalog SET watches = MAX(watches - 1, 0)
    WHERE external_id = (SELECT external_id FROM catalog WHERE id = OLD.catalog_id)
      AND playlist_id IN (
          SELECT p.id FROM user_playlists p
          WHERE p.host IS (SELECT q.host FROM user_playlists q
                           JOIN catalog c ON c.playlist_id = q.id
                           WHERE c.id = OLD.catalog_id));
    UPDATE catalog SET watches = watches + 1
    WHERE external_id = (SELECT external_id FROM catalog WHERE id = NEW.catalog_id)
      AND playlist_id IN (
          SELECT p.id FROM user_playlists p
          WHERE p.host IS (SELECT q.host FROM user_playlists q
                           JOIN catalog c ON c.playlist_id = q.id
                           WHERE c.id = NEW.catalog_id));
END;
-- Counted again from the rows that exist.
UPDATE catalog SET watches = 0 WHERE watches <> 0;
UPDATE catalog SET watches = (
    SELECT COUNT(DISTINCT w.profile_id) FROM watch_history w
    JOIN catalog c ON c.id = w.catalog_id
    JOIN user_playlists p ON p.id = c.playlist_id
    WHERE c.external_id = catalog.external_id
      AND p.host IS (SELECT host FROM user_playlists WHERE id = catalog.playlist_id))
WHERE external_id IN (SELECT c.external_id FROM watch_history w
                      JOIN catalog c ON c.id = w.catalog_id);
)sql",
    };
    return steps;
}

} // namespace palomir::server
