// The schema on SQLite, one step per schema version; the registry in schema.cpp names what REST
// serves of it, and schema_postgres.cpp keeps the same tables on PostgreSQL.
#include "schema.h"

namespace palomir::server {

// Gives SQLite's steps in running order; since a store's version is the number of steps it has
// run, a step is fixed once any store has it and changes go in a new one at the end. A new store
// runs all of them too, so later steps may rely on what earlier ones left, even on triggers that
// are dropped further on. A table or column added here needs its counterpart in
// postgresMigrations(). Trigger bodies contain semicolons, so a step has to be run as a whole
// script, not cut at each semicolon.
const std::vector<std::string>& sqliteMigrations() {
    // Columns added as NOT NULL carry a default because SQLite refuses them otherwise. For
    // refreshed_at and issued_at that default, 0, would read as 1970 and make existing sessions
    // look long expired, so the same step sets them to the current time; the CAST is there because
    // strftime() returns text. catalog_staging repeats the catalog's content columns by hand, so a
    // new one must be added to both tables. Booleans are integers here, 0 or 1. The ON DELETE
    // CASCADE clauses act only on connections that have foreign keys switched on.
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
        R"sql(
-- The provider's number of a channel: channel lists are in its order, which a category's
-- channel pages read from this index instead of sorting the category for each page.
ALTER TABLE catalog ADD COLUMN channel_num INTEGER;
ALTER TABLE catalog_staging ADD COLUMN channel_num INTEGER;
CREATE INDEX catalog_channels
    ON catalog(playlist_id, category, content_type, is_adult, channel_num, title);
)sql",
        R"sql(
-- The programme guide. A channel's guide id, and how many days back its provider keeps an
-- archive; the guide's state on the list row, with the owner's correction of shifted guides and
-- the panel's zone for times written without an offset. Programmes are kept per guide channel
-- id (channels of one station share one), under a generation: a new guide is written beside the
-- old one and takes its place in one step.
ALTER TABLE catalog ADD COLUMN epg_channel_id TEXT;
ALTER TABLE catalog ADD COLUMN tv_archive INTEGER NOT NULL DEFAULT 0;
ALTER TABLE catalog ADD COLUMN tv_archive_duration INTEGER;
ALTER TABLE catalog_staging ADD COLUMN epg_channel_id TEXT;
ALTER TABLE catalog_staging ADD COLUMN tv_archive INTEGER NOT NULL DEFAULT 0;
ALTER TABLE catalog_staging ADD COLUMN tv_archive_duration INTEGER;
ALTER TABLE user_playlists ADD COLUMN guide_status TEXT;
ALTER TABLE user_playlists ADD COLUMN guide_error TEXT;
ALTER TABLE user_playlists ADD COLUMN guide_updated_at TEXT;
ALTER TABLE user_playlists ADD COLUMN guide_correction_min INTEGER NOT NULL DEFAULT 0;
ALTER TABLE user_playlists ADD COLUMN guide_zone TEXT;
ALTER TABLE user_playlists ADD COLUMN guide_offset_min INTEGER;
ALTER TABLE user_playlists ADD COLUMN guide_generation INTEGER NOT NULL DEFAULT 0;
ALTER TABLE user_playlists ADD COLUMN guide_checked_at INTEGER;
CREATE TABLE guide_channels (
    playlist_id TEXT NOT NULL REFERENCES user_playlists(id) ON DELETE CASCADE,
    generation INTEGER NOT NULL,
    channel_id TEXT NOT NULL,
    channel_key TEXT NOT NULL,
    PRIMARY KEY (playlist_id, generation, channel_id)
) WITHOUT ROWID;
CREATE INDEX guide_channels_key ON guide_channels(playlist_id, generation, channel_key);
CREATE TABLE guide_programmes (
    playlist_id TEXT NOT NULL REFERENCES user_playlists(id) ON DELETE CASCADE,
    generation INTEGER NOT NULL,
    channel_id TEXT NOT NULL,
    start INTEGER NOT NULL,
    stop INTEGER NOT NULL,
    title TEXT NOT NULL,
    description TEXT,
    PRIMARY KEY (playlist_id, generation, channel_id, start)
) WITHOUT ROWID;
-- Guides of panels without a whole-guide file, asked for channel by channel: when each was
-- last asked, so that an hour passes before it is asked again.
CREATE TABLE guide_fetches (
    playlist_id TEXT NOT NULL REFERENCES user_playlists(id) ON DELETE CASCADE,
    channel_id TEXT NOT NULL,
    fetched_at INTEGER NOT NULL,
    PRIMARY KEY (playlist_id, channel_id)
) WITHOUT ROWID;
)sql",
        R"sql(
-- What the server's requests to a list's provider say they are (null: the program's own name,
-- no Referer): some panels only answer players they know. A profile's ordered preference of
-- audio and subtitle languages ("por, eng"; subtitles may say "off"), null for none.
ALTER TABLE user_playlists ADD COLUMN user_agent TEXT;
ALTER TABLE user_playlists ADD COLUMN http_referer TEXT;
ALTER TABLE profiles ADD COLUMN audio_languages TEXT;
ALTER TABLE profiles ADD COLUMN subtitle_languages TEXT;
)sql",
        R"sql(
-- A title's watches are the accounts whose history has it (in any list of the same provider),
-- not their profiles: a household counts once however many profiles it makes. Each account
-- watching a title has a row here, with the provider and the title it counts for, so that it goes
-- with the history even after the catalog row went (the list dropped the title, or the account
-- linked another list).
CREATE TABLE title_watchers (
    host TEXT NOT NULL,
    external_id TEXT NOT NULL,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    catalog_id TEXT NOT NULL,
    PRIMARY KEY (host, external_id, user_id)
) WITHOUT ROWID;
CREATE INDEX title_watchers_catalog ON title_watchers(catalog_id, user_id);
CREATE TRIGGER title_watcher_added AFTER INSERT ON title_watchers BEGIN
    UPDATE catalog SET watches = watches + 1
    WHERE external_id = NEW.external_id
      AND playlist_id IN (SELECT id FROM user_playlists WHERE COALESCE(host, '') = NEW.host);
END;
CREATE TRIGGER title_watcher_removed AFTER DELETE ON title_watchers BEGIN
    UPDATE catalog SET watches = MAX(watches - 1, 0)
    WHERE external_id = OLD.external_id
      AND playlist_id IN (SELECT id FROM user_playlists WHERE COALESCE(host, '') = OLD.host);
END;
DROP TRIGGER watch_history_added;
DROP TRIGGER watch_history_removed;
DROP TRIGGER watch_history_moved;
CREATE TRIGGER watch_history_added AFTER INSERT ON watch_history BEGIN
    INSERT INTO title_watchers (host, external_id, user_id, catalog_id)
    SELECT COALESCE(p.host, ''), c.external_id, NEW.user_id, c.id
    FROM catalog c JOIN user_playlists p ON p.id = c.playlist_id WHERE c.id = NEW.catalog_id
    ON CONFLICT (host, external_id, user_id) DO UPDATE SET catalog_id = excluded.catalog_id;
END;
CREATE TRIGGER watch_history_removed AFTER DELETE ON watch_history BEGIN
    DELETE FROM title_watchers WHERE user_id = OLD.user_id AND catalog_id = OLD.catalog_id
      AND NOT EXISTS (SELECT 1 FROM watch_history w
                      WHERE w.user_id = OLD.user_id AND w.catalog_id = OLD.catalog_id);
END;
CREATE TRIGGER watch_history_moved AFTER UPDATE OF user_id, catalog_id ON watch_history
WHEN OLD.user_id IS NOT NEW.user_id OR OLD.catalog_id IS NOT NEW.catalog_id BEGIN
    DELETE FROM title_watchers WHERE user_id = OLD.user_id AND catalog_id = OLD.catalog_id
      AND NOT EXISTS (SELECT 1 FROM watch_history w
                      WHERE w.user_id = OLD.user_id AND w.catalog_id = OLD.catalog_id);
    INSERT INTO title_watchers (host, external_id, user_id, catalog_id)
    SELECT COALESCE(p.host, ''), c.external_id, NEW.user_id, c.id
    FROM catalog c JOIN user_playlists p ON p.id = c.playlist_id WHERE c.id = NEW.catalog_id
    ON CONFLICT (host, external_id, user_id) DO UPDATE SET catalog_id = excluded.catalog_id;
END;
-- Counted again from the history there is, through the triggers above.
UPDATE catalog SET watches = 0 WHERE watches <> 0;
INSERT INTO title_watchers (host, external_id, user_id, catalog_id)
SELECT COALESCE(p.host, ''), c.external_id, w.user_id, MIN(c.id)
FROM watch_history w JOIN catalog c ON c.id = w.catalog_id
JOIN user_playlists p ON p.id = c.playlist_id
GROUP BY COALESCE(p.host, ''), c.external_id, w.user_id;
)sql",
        R"sql(
-- The titles of each category of a list, counted when its catalog changes (an import, episodes
-- asked for, a load): counting them at each home screen costs as much as the list is long.
CREATE TABLE catalog_counts (
    playlist_id TEXT NOT NULL REFERENCES user_playlists(id) ON DELETE CASCADE,
    category_order INTEGER,
    category TEXT,
    content_type TEXT NOT NULL,
    total INTEGER NOT NULL
);
CREATE INDEX catalog_counts_playlist ON catalog_counts(playlist_id);
INSERT INTO catalog_counts (playlist_id, category_order, category, content_type, total)
SELECT playlist_id, category_order, category, content_type, COUNT(*) FROM catalog
GROUP BY playlist_id, category_order, category, content_type;
)sql",
        R"sql(
-- An import writes every index of the catalog for each title it brings: channel numbers only
-- matter to channels, and series keys only to series and their episodes.
DROP INDEX catalog_channels;
CREATE INDEX catalog_channels
    ON catalog(playlist_id, category, content_type, is_adult, channel_num, title)
    WHERE content_type = 'canal';
DROP INDEX catalog_series;
CREATE INDEX catalog_series ON catalog(playlist_id, series_key, season_number, episode_number)
    WHERE series_key IS NOT NULL;
)sql",
        R"sql(
-- A list linked by a playlist's address: the address (sealed, as passwords are) and the guide
-- it names. Its titles carry their own stream addresses, headers included.
ALTER TABLE user_playlists ADD COLUMN source TEXT NOT NULL DEFAULT 'painel';
ALTER TABLE user_playlists ADD COLUMN playlist_url TEXT;
ALTER TABLE user_playlists ADD COLUMN playlist_guide_url TEXT;
ALTER TABLE catalog ADD COLUMN stream_url TEXT;
ALTER TABLE catalog_staging ADD COLUMN stream_url TEXT;
)sql",
        R"sql(
-- The category list reads catalog_counts: an index kept only for counting once per import costs
-- every import a write per title.
DROP INDEX catalog_groups;
)sql",
    };
    // After these steps a title's watches follow title_watchers, not history rows directly. Say
    // two profiles of one account watch a title: the first history row inserts a watcher and
    // watches goes from 0 to 1; the second hits the key (host, external_id, user_id) and only
    // updates catalog_id, which fires no insert trigger. Deleting one history row finds the other
    // and keeps the watcher; deleting the last removes it and watches returns to 0. A null host is
    // stored as an empty text, because the key column is NOT NULL, and the counting triggers
    // compare it the same way.
    return steps;
}

} // namespace palomir::server
