// The schema on PostgreSQL: the same tables, columns, constraints and defaults as on SQLite.
// Texts compare and sort by their bytes (collation "C"), as SQLite's do.
#include "schema.h"

#include "text.h"

namespace palomir::server {

namespace {

// Writes one code point as one, two or three UTF-8 bytes at the end of the string, whatever the
// string already holds. There is no four-byte form, so the code point must not exceed U+FFFF; a
// larger one would push its top bits into the marker bits of the lead byte. postgresFoldBody()
// passes code points below 0x800 and what foldChar() makes of them, so the limit rests on those
// results.
void appendUtf8(std::string& out, char32_t c) {
    // The loop in postgresFoldBody() starts at 0x80, so this branch is reached only by fold
    // results: a letter folded to a plain ASCII one takes a single byte in the target list while
    // its source takes two. The lists may therefore differ in byte length and still match
    // character by character.
    if (c < 0x80) {
        // Seven bits fit a char whether it is signed or not. In the branches below the bytes are
        // 0x80 or more and may read as negative chars, but their bit pattern, which is what the
        // SQL text carries, stays the same.
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // The lead byte is 110xxxxx and holds the upper five of eleven bits. Since the code point
        // is below 0x800, the shift gives at most 0x1F and cannot touch the marker. For U+00C9,
        // 0xC9 >> 6 is 3, which makes 0xC3.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        // The continuation byte is 10xxxxxx with the lower six bits. For U+00C9, 0xC9 & 0x3F is
        // 0x09, which makes 0x89, so the letter is written C3 89. The lead byte has to be pushed
        // first, as UTF-8 puts the highest bits at the front.
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        // The lead byte is 1110xxxx and holds the upper four of sixteen bits. For U+1E9E the shift
        // by 12 leaves 1, which makes 0xE1. Source letters stay below 0x800, so this form is
        // needed only when a fold result lies beyond them.
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        // The middle six bits need the mask after the shift, because the four bits already written
        // in the lead byte are still above them. For U+1E9E, 0x1E9E >> 6 is 0x7A, masked to 0x3A,
        // which makes 0xBA.
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        // The last six bits close the sequence: for U+1E9E they are 0x1E, which makes 0x9E and the
        // whole letter E1 BA 9E.
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

} // namespace

// Builds the SQL expression from foldChar() itself, so the database and the server fold from one
// source and a title stored folded can be matched with a term folded in C++. The text names its
// argument t, so it only works inside a function whose parameter has that name, as palomir_fold
// does. The first migration step pastes it between $fold$ marks, so the body must not contain that
// mark.
const std::string& postgresFoldBody() {
    // The lambda runs once, on the first call, and C++ guards the initialisation when several
    // threads arrive together. Later calls reuse the finished text and do not walk the code points
    // again.
    static const std::string body = [] {
        // ASCII through lower() in the byte-order collation, which touches ASCII only; the other
        // letters the server folds through one translate().
        std::string from, to;
        // Covers the 1920 code points from 0x80 to 0x7FF, the ones UTF-8 writes in two bytes.
        // ASCII is left to lower(). A letter from 0x800 upwards is never asked about, so the
        // database leaves it as it is; if foldChar() came to fold such letters, this bound would
        // have to move with it. Only letters that change are listed, which keeps the translate()
        // arguments short.
        for (char32_t c = 0x80; c < 0x800; ++c)
            if (foldChar(c) != c) {
                // The two lists are paired by position: translate() replaces the nth character of
                // the first with the nth of the second. Each pass must add exactly one character
                // to both, or every later pair would shift. Characters left over in a longer first
                // list would be deleted from titles rather than kept.
                appendUtf8(from, c);
                // The result goes into a quoted SQL literal without escaping, so no letter may
                // fold to a single quote. The source list cannot hold one, since its characters
                // start at 0x80.
                appendUtf8(to, foldChar(c));
            }
        // lower() runs first and translate() works on its output. As lower() in this collation
        // leaves the other letters alone, they reach translate() in their original case, so upper
        // and lower case forms each need their own pair if both change. What translate() puts in
        // is not lowered again: a fold result has to be in its final form already. The spaces at
        // both ends are part of the body's text.
        return " SELECT translate(lower(t COLLATE \"C\"), '" + from + "', '" + to + "') ";
    }();
    // The reference stays valid until the program ends, so callers may keep it.
    // postgresMigrations() copies the text into its first step.
    return body;
}

// The content columns of a catalog row, the same in the catalog and in the staging table.
constexpr const char* kCatalogContent = R"sql(    title text COLLATE "C" NOT NULL DEFAULT '',
    content_type text COLLATE "C" NOT NULL,
    category text COLLATE "C",
    category_order bigint,
    cover_url text COLLATE "C",
    backdrop_url text COLLATE "C",
    external_id text COLLATE "C" NOT NULL,
    stream_ext text COLLATE "C",
    is_adult boolean NOT NULL DEFAULT FALSE,
    series_key text COLLATE "C",
    season_number bigint,
    episode_number bigint,
    description text COLLATE "C",
    rating double precision,
    release_year bigint,
    duration_min bigint,
)sql";

// Returns the steps in the order they must run. A store's version is a count of steps run, so a
// step's position is its identity: new ones go at the end, and editing, moving or removing an old
// one leaves existing stores different from new ones. The numbers do not match SQLite's: the first
// step here already holds what SQLite reaches in six, and the trigram step exists only here. One
// entry holds many statements, and function bodies contain semicolons, so a step cannot be split
// at each semicolon.
const std::vector<std::string>& postgresMigrations() {
    // The first step is joined at run time from the folding body and kCatalogContent, used for
    // both catalog and catalog_staging. That fragment ends in a comma, so a column or constraint
    // must follow it. Changing either piece affects only stores created afterwards. This is why
    // later content columns, such as channel_num and stream_url, arrive as a pair of ALTER TABLE
    // statements, one per table, to keep staging and catalog alike. The function must be created
    // before catalog, whose title_folded column calls it, and be IMMUTABLE, which PostgreSQL
    // requires in generated columns and indexes.
    static const std::vector<std::string> steps = {
        // The folding the server does in its own code (text.h), as a function of the database.
        // Catalog titles keep their folded form: a search reads it instead of folding each row.
        // A change of the folding needs a migration that replaces the function and the column.
        "CREATE FUNCTION palomir_fold(t text) RETURNS text LANGUAGE sql IMMUTABLE STRICT "
        "PARALLEL SAFE AS $fold$" +
            postgresFoldBody() + "$fold$;" + R"sql(
CREATE TABLE users (
    id text COLLATE "C" PRIMARY KEY,
    email text COLLATE "C" NOT NULL UNIQUE,
    password_hash text COLLATE "C" NOT NULL,
    email_confirmed_at text COLLATE "C",
    created_at text COLLATE "C" NOT NULL,
    updated_at text COLLATE "C" NOT NULL
);
CREATE TABLE auth_sessions (
    id text COLLATE "C" PRIMARY KEY,
    user_id text COLLATE "C" NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at text COLLATE "C" NOT NULL,
    refreshed_at bigint NOT NULL DEFAULT 0
);
CREATE INDEX auth_sessions_user ON auth_sessions(user_id);
CREATE TABLE refresh_tokens (
    token_hash text COLLATE "C" PRIMARY KEY,
    session_id text COLLATE "C" NOT NULL REFERENCES auth_sessions(id) ON DELETE CASCADE,
    parent_hash text COLLATE "C",
    token_sealed text COLLATE "C" NOT NULL,
    revoked boolean NOT NULL DEFAULT FALSE,
    created_at text COLLATE "C" NOT NULL,
    issued_at bigint NOT NULL DEFAULT 0
);
CREATE INDEX refresh_tokens_session ON refresh_tokens(session_id);
CREATE TABLE one_time_codes (
    user_id text COLLATE "C" NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    kind text COLLATE "C" NOT NULL,
    code_hash text COLLATE "C" NOT NULL,
    expires_at bigint NOT NULL,
    attempts bigint NOT NULL DEFAULT 0,
    PRIMARY KEY (user_id, kind)
);
CREATE TABLE profiles (
    id text COLLATE "C" PRIMARY KEY,
    user_id text COLLATE "C" NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    name text COLLATE "C" NOT NULL,
    color_theme text COLLATE "C",
    is_kids boolean NOT NULL DEFAULT FALSE,
    avatar_url text COLLATE "C",
    pin_hash text COLLATE "C",
    maturity_level bigint NOT NULL DEFAULT 18,
    created_at text COLLATE "C" NOT NULL
);
CREATE INDEX profiles_user ON profiles(user_id, created_at);
CREATE TABLE user_playlists (
    id text COLLATE "C" PRIMARY KEY,
    user_id text COLLATE "C" NOT NULL UNIQUE REFERENCES users(id) ON DELETE CASCADE,
    status text COLLATE "C" NOT NULL DEFAULT 'importando',
    host text COLLATE "C",
    username text COLLATE "C",
    password text COLLATE "C",
    has_adult boolean NOT NULL DEFAULT FALSE,
    exp_date text COLLATE "C",
    max_connections bigint,
    active_cons bigint,
    error text COLLATE "C",
    updated_at text COLLATE "C" NOT NULL,
    imported_at bigint,
    imported_titles bigint NOT NULL DEFAULT 0,
    import_starts bigint NOT NULL DEFAULT 0
);
CREATE TABLE catalog (
    id text COLLATE "C" PRIMARY KEY,
    playlist_id text COLLATE "C" NOT NULL REFERENCES user_playlists(id) ON DELETE CASCADE,
)sql" + kCatalogContent +
            R"sql(    watches bigint NOT NULL DEFAULT 0,
    popularity double precision GENERATED ALWAYS AS (
        CASE WHEN watches = 0 AND rating IS NULL THEN NULL
             ELSE watches + COALESCE(rating, 0) / 11.0 END) STORED,
    title_folded text COLLATE "C" GENERATED ALWAYS AS (palomir_fold(title)) STORED,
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
    id text COLLATE "C" PRIMARY KEY,
    user_id text COLLATE "C" NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    profile_id text COLLATE "C" REFERENCES profiles(id) ON DELETE CASCADE,
    catalog_id text COLLATE "C" REFERENCES catalog(id) ON DELETE CASCADE,
    movie_id text COLLATE "C",
    created_at text COLLATE "C" NOT NULL
);
CREATE INDEX my_list_profile ON my_list(profile_id, created_at);
CREATE INDEX my_list_catalog ON my_list(catalog_id);
CREATE INDEX my_list_user ON my_list(user_id);
CREATE TABLE watch_history (
    id text COLLATE "C" PRIMARY KEY,
    user_id text COLLATE "C" NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    profile_id text COLLATE "C" NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
    catalog_id text COLLATE "C" NOT NULL REFERENCES catalog(id) ON DELETE CASCADE,
    progress_seconds bigint NOT NULL DEFAULT 0,
    duration_seconds bigint,
    completed boolean NOT NULL DEFAULT FALSE,
    last_watched_at text COLLATE "C" NOT NULL,
    UNIQUE (profile_id, catalog_id)
);
CREATE INDEX watch_history_catalog ON watch_history(catalog_id);
CREATE INDEX watch_history_user ON watch_history(user_id);
CREATE TABLE content_requests (
    id text COLLATE "C" PRIMARY KEY,
    user_id text COLLATE "C" NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    profile_name text COLLATE "C",
    tmdb_id text COLLATE "C",
    titulo text COLLATE "C",
    tipo text COLLATE "C",
    ano text COLLATE "C",
    capa text COLLATE "C",
    descricao text COLLATE "C",
    acao text COLLATE "C",
    detalhes_serie text COLLATE "C",
    observacao text COLLATE "C",
    status text COLLATE "C" NOT NULL DEFAULT 'pendente',
    created_at text COLLATE "C" NOT NULL
);
CREATE INDEX content_requests_user ON content_requests(user_id, created_at);
CREATE TABLE app_release (
    platform text COLLATE "C" PRIMARY KEY,
    latest text COLLATE "C" NOT NULL,
    min_version text COLLATE "C",
    url text COLLATE "C" NOT NULL,
    notes text COLLATE "C"
);
-- List imports: rows are staged here in batches and merged into the catalog in one step, so an
-- import that stops half way leaves the previous catalog as it was.
CREATE TABLE catalog_staging (
    playlist_id text COLLATE "C" NOT NULL,
)sql" + kCatalogContent +
            R"sql(    PRIMARY KEY (playlist_id, external_id)
);
-- A title's watches are the profiles whose history has it now, in any list of the same provider.
-- $1 is the title's id, $2 the change.
CREATE FUNCTION catalog_watches_move(text, bigint) RETURNS void LANGUAGE sql AS $$
    UPDATE catalog SET watches = GREATEST(watches + $2, 0)
    WHERE external_id = (SELECT external_id FROM catalog WHERE id = $1)
      AND playlist_id IN (
          SELECT p.id FROM user_playlists p
          WHERE p.host IS NOT DISTINCT FROM (SELECT q.host FROM user_playlists q
                                             JOIN catalog c ON c.playlist_id = q.id
                                             WHERE c.id = $1));
$$;
CREATE FUNCTION watch_history_counts() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP IN ('DELETE', 'UPDATE') THEN
        PERFORM catalog_watches_move(OLD.catalog_id, -1);
    END IF;
    IF TG_OP IN ('INSERT', 'UPDATE') THEN
        PERFORM catalog_watches_move(NEW.catalog_id, 1);
    END IF;
    RETURN NULL;
END
$$;
CREATE TRIGGER watch_history_added AFTER INSERT OR DELETE ON watch_history
    FOR EACH ROW EXECUTE FUNCTION watch_history_counts();
CREATE TRIGGER watch_history_moved AFTER UPDATE OF catalog_id ON watch_history
    FOR EACH ROW WHEN (OLD.catalog_id IS DISTINCT FROM NEW.catalog_id)
    EXECUTE FUNCTION watch_history_counts();
-- Events counted by the rate limits, shared by every server instance.
CREATE TABLE rate_events (
    id bigserial PRIMARY KEY,
    key text COLLATE "C" NOT NULL,
    at bigint NOT NULL
);
CREATE INDEX rate_events_key ON rate_events(key, at);
CREATE INDEX rate_events_at ON rate_events(at);
)sql",
        // Title search matches anywhere in the folded title: without a trigram index every
        // search reads the whole catalog (150 ms at 200,000 rows, more under load). Searches
        // leave episodes out (their series is found instead), and so does the index.
        // Pages ask for popularity with nulls last, which a descending index only gives when it
        // says so (PostgreSQL puts nulls first there); otherwise every page sorts its category.
        R"sql(
CREATE EXTENSION IF NOT EXISTS pg_trgm;
CREATE INDEX catalog_title_search ON catalog USING gin (title_folded gin_trgm_ops)
    WHERE content_type <> 'episodio';
DROP INDEX catalog_browse;
CREATE INDEX catalog_browse ON catalog(playlist_id, category, content_type, is_adult,
                                       popularity DESC NULLS LAST, title);
DROP INDEX catalog_type;
CREATE INDEX catalog_type ON catalog(playlist_id, content_type, is_adult,
                                     popularity DESC NULLS LAST, title);
)sql",
        R"sql(
-- The provider's number of a channel: channel lists are in its order, which a category's
-- channel pages read from this index instead of sorting the category for each page.
ALTER TABLE catalog ADD COLUMN channel_num bigint;
ALTER TABLE catalog_staging ADD COLUMN channel_num bigint;
CREATE INDEX catalog_channels
    ON catalog(playlist_id, category, content_type, is_adult, channel_num, title);
)sql",
        R"sql(
-- The programme guide. A channel's guide id, and how many days back its provider keeps an
-- archive; the guide's state on the list row, with the owner's correction of shifted guides and
-- the panel's zone for times written without an offset. Programmes are kept per guide channel
-- id (channels of one station share one), under a generation: a new guide is written beside the
-- old one and takes its place in one step.
ALTER TABLE catalog ADD COLUMN epg_channel_id text COLLATE "C";
ALTER TABLE catalog ADD COLUMN tv_archive boolean NOT NULL DEFAULT FALSE;
ALTER TABLE catalog ADD COLUMN tv_archive_duration bigint;
ALTER TABLE catalog_staging ADD COLUMN epg_channel_id text COLLATE "C";
ALTER TABLE catalog_staging ADD COLUMN tv_archive boolean NOT NULL DEFAULT FALSE;
ALTER TABLE catalog_staging ADD COLUMN tv_archive_duration bigint;
ALTER TABLE user_playlists ADD COLUMN guide_status text COLLATE "C";
ALTER TABLE user_playlists ADD COLUMN guide_error text COLLATE "C";
ALTER TABLE user_playlists ADD COLUMN guide_updated_at text COLLATE "C";
ALTER TABLE user_playlists ADD COLUMN guide_correction_min bigint NOT NULL DEFAULT 0;
ALTER TABLE user_playlists ADD COLUMN guide_zone text COLLATE "C";
ALTER TABLE user_playlists ADD COLUMN guide_offset_min bigint;
ALTER TABLE user_playlists ADD COLUMN guide_generation bigint NOT NULL DEFAULT 0;
ALTER TABLE user_playlists ADD COLUMN guide_checked_at bigint;
CREATE TABLE guide_channels (
    playlist_id text COLLATE "C" NOT NULL REFERENCES user_playlists(id) ON DELETE CASCADE,
    generation bigint NOT NULL,
    channel_id text COLLATE "C" NOT NULL,
    channel_key text COLLATE "C" NOT NULL,
    PRIMARY KEY (playlist_id, generation, channel_id)
);
CREATE INDEX guide_channels_key ON guide_channels(playlist_id, generation, channel_key);
CREATE TABLE guide_programmes (
    playlist_id text COLLATE "C" NOT NULL REFERENCES user_playlists(id) ON DELETE CASCADE,
    generation bigint NOT NULL,
    channel_id text COLLATE "C" NOT NULL,
    start bigint NOT NULL,
    stop bigint NOT NULL,
    title text COLLATE "C" NOT NULL,
    description text COLLATE "C",
    PRIMARY KEY (playlist_id, generation, channel_id, start)
);
-- Guides of panels without a whole-guide file, asked for channel by channel: when each was
-- last asked, so that an hour passes before it is asked again.
CREATE TABLE guide_fetches (
    playlist_id text COLLATE "C" NOT NULL REFERENCES user_playlists(id) ON DELETE CASCADE,
    channel_id text COLLATE "C" NOT NULL,
    fetched_at bigint NOT NULL,
    PRIMARY KEY (playlist_id, channel_id)
);
)sql",
        R"sql(
-- What the server's requests to a list's provider say they are (null: the program's own name,
-- no Referer): some panels only answer players they know. A profile's ordered preference of
-- audio and subtitle languages ("por, eng"; subtitles may say "off"), null for none.
ALTER TABLE user_playlists ADD COLUMN user_agent text COLLATE "C";
ALTER TABLE user_playlists ADD COLUMN http_referer text COLLATE "C";
ALTER TABLE profiles ADD COLUMN audio_languages text COLLATE "C";
ALTER TABLE profiles ADD COLUMN subtitle_languages text COLLATE "C";
)sql",
        R"sql(
-- A title's watches are the accounts whose history has it (in any list of the same provider),
-- not their profiles: a household counts once however many profiles it makes. Each account
-- watching a title has a row here, with the provider and the title it counts for, so that it goes
-- with the history even after the catalog row went (the list dropped the title, or the account
-- linked another list). Whether a row is added or removed is decided by the row itself (its key,
-- its delete), so that statements touching several rows, or running at once, count each account
-- once.
CREATE TABLE title_watchers (
    host text COLLATE "C" NOT NULL,
    external_id text COLLATE "C" NOT NULL,
    user_id text COLLATE "C" NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    catalog_id text COLLATE "C" NOT NULL,
    PRIMARY KEY (host, external_id, user_id)
);
CREATE INDEX title_watchers_catalog ON title_watchers(catalog_id, user_id);
CREATE FUNCTION title_watchers_counts() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        UPDATE catalog SET watches = watches + 1
        WHERE external_id = NEW.external_id
          AND playlist_id IN (SELECT id FROM user_playlists WHERE COALESCE(host, '') = NEW.host);
    ELSE
        UPDATE catalog SET watches = GREATEST(watches - 1, 0)
        WHERE external_id = OLD.external_id
          AND playlist_id IN (SELECT id FROM user_playlists WHERE COALESCE(host, '') = OLD.host);
    END IF;
    RETURN NULL;
END
$$;
CREATE TRIGGER title_watchers_counted AFTER INSERT OR DELETE ON title_watchers
    FOR EACH ROW EXECUTE FUNCTION title_watchers_counts();
CREATE OR REPLACE FUNCTION watch_history_counts() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP IN ('DELETE', 'UPDATE') THEN
        DELETE FROM title_watchers WHERE user_id = OLD.user_id AND catalog_id = OLD.catalog_id
          AND NOT EXISTS (SELECT 1 FROM watch_history w
                          WHERE w.user_id = OLD.user_id AND w.catalog_id = OLD.catalog_id);
    END IF;
    IF TG_OP IN ('INSERT', 'UPDATE') THEN
        INSERT INTO title_watchers (host, external_id, user_id, catalog_id)
        SELECT COALESCE(p.host, ''), c.external_id, NEW.user_id, c.id
        FROM catalog c JOIN user_playlists p ON p.id = c.playlist_id WHERE c.id = NEW.catalog_id
        ON CONFLICT (host, external_id, user_id) DO UPDATE SET catalog_id = excluded.catalog_id;
    END IF;
    RETURN NULL;
END
$$;
DROP TRIGGER watch_history_moved ON watch_history;
CREATE TRIGGER watch_history_moved AFTER UPDATE OF user_id, catalog_id ON watch_history
    FOR EACH ROW WHEN (OLD.user_id IS DISTINCT FROM NEW.user_id
                       OR OLD.catalog_id IS DISTINCT FROM NEW.catalog_id)
    EXECUTE FUNCTION watch_history_counts();
DROP FUNCTION catalog_watches_move(text, bigint);
-- Counted again from the history there is, through the trigger above.
UPDATE catalog SET watches = 0 WHERE watches <> 0;
INSERT INTO title_watchers (host, external_id, user_id, catalog_id)
SELECT COALESCE(p.host, ''), c.external_id, w.user_id, MIN(c.id)
FROM watch_history w JOIN catalog c ON c.id = w.catalog_id
JOIN user_playlists p ON p.id = c.playlist_id
GROUP BY COALESCE(p.host, ''), c.external_id, w.user_id;
)sql",
        R"sql(
-- The titles of each category of a list, counted when its catalog changes (an import, episodes
-- asked for, a load): counting them at each home screen took 100 ms at 200,000 titles.
CREATE TABLE catalog_counts (
    playlist_id text COLLATE "C" NOT NULL REFERENCES user_playlists(id) ON DELETE CASCADE,
    category_order bigint,
    category text COLLATE "C",
    content_type text COLLATE "C" NOT NULL,
    total bigint NOT NULL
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
-- What an import stages lives as long as the import: a crash ends the import too, which starts
-- again from the provider's list, so its rows need no log.
ALTER TABLE catalog_staging SET UNLOGGED;
)sql",
        R"sql(
-- A list linked by a playlist's address: the address (sealed, as passwords are) and the guide
-- it names. Its titles carry their own stream addresses, headers included.
ALTER TABLE user_playlists ADD COLUMN source text COLLATE "C" NOT NULL DEFAULT 'painel';
ALTER TABLE user_playlists ADD COLUMN playlist_url text;
ALTER TABLE user_playlists ADD COLUMN playlist_guide_url text;
ALTER TABLE catalog ADD COLUMN stream_url text;
ALTER TABLE catalog_staging ADD COLUMN stream_url text;
)sql",
        R"sql(
-- The category list reads catalog_counts: an index kept only for counting once per import costs
-- every import a write per title.
DROP INDEX catalog_groups;
)sql",
    };
    // Some results of the steps bind the queries. The partial indexes serve only queries whose
    // conditions imply theirs: content_type = 'canal' for channel order, content_type <>
    // 'episodio' for title search. Popularity adds a rating divided by 11 to the watches, so a
    // rating up to 10 adds less than one watch and only orders titles watched equally: 3 watches
    // rated 8.8 give 3.8, below 4 watches unrated. In the title_watchers step, the counting
    // trigger must exist and the watches be zeroed before the history is inserted, because that
    // insert does the counting.
    return steps;
}

} // namespace palomir::server
