// The table registry: the tables and columns REST serves, who sees their rows and what bounds
// their values; the stores' DDL is in schema_sqlite.cpp and schema_postgres.cpp.
#include "schema.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string_view>

namespace palomir::server {

namespace {

using enum ColType;

// These limits are in bytes, as checkLength and clipped measure them: 2048 bytes hold 2048 ASCII
// characters but only 1024 two-byte letters such as "ç".
constexpr size_t kAddress = 2048;
constexpr size_t kLongText = 8000;
// A playlist entry's address with its headers: longer than a picture's, never cut.
constexpr size_t kStreamAddress = 4096;

// A header the server sends to the list's provider with every request; the owner sets it.
Column headerColumn(std::string name, std::string label) {
    Column c{std::move(name), Text};
    // A UTF-8 character takes at most four bytes, so this limit does not refuse a value whose
    // character count ruleBreak would accept.
    c.maxBytes = 4 * kHeaderChars; // the rule bounds its characters
    c.rule = TextRule::HeaderValue;
    // One column with this flag is enough for Table::ownerUpdatable to answer true for the whole
    // table.
    c.ownerUpdatable = true;
    c.label = std::move(label);
    return c;
}

// A profile's ordered language preference for the player's tracks.
Column languagesColumn(std::string name, TextRule rule, std::string label) {
    Column c{std::move(name), Text};
    // ruleBreak bounds each code but not how many there are; this limit is what bounds the list.
    c.maxBytes = 200;
    c.rule = rule;
    // The label opens the message ruleBreak returns, so it is written as the user should read it.
    c.label = std::move(label);
    return c;
}

// The registry is built once, on the first call, and is const from then on, so pointers to its
// tables, columns and foreign keys stay good until the program ends. Being local to the function,
// it is also ready for code that runs during static initialisation.
const std::map<std::string, Table>& tables() {
    static const std::map<std::string, Table> all = [] {
        std::map<std::string, Table> t;
        // emplace takes the name by reference and copies it into the key before the table is moved
        // from. A second table of the same name would be dropped silently, because emplace keeps
        // the entry already there.
        auto add = [&](Table table) { t.emplace(table.name, std::move(table)); };
        // The limit at the end is a pointer to a member of Limits: it names which limit applies,
        // and the number is read from a Limits object wherever it is used.
        add({"profiles",
             {{"id", Text, true, true},
              {"user_id", Text, true},
              {"name", Text, true},
              {"color_theme", Text},
              {"is_kids", Boolean, true},
              {"avatar_url", Text, false, false, kAddress},
              {"pin_hash", Text},
              {"maturity_level", Integer, true},
              {"created_at", Text, true, true},
              languagesColumn("audio_languages", TextRule::Languages, "Idiomas de áudio"),
              languagesColumn("subtitle_languages", TextRule::LanguagesOrOff, "Legendas")},
             {},
             Access::Owner,
             true,
             &Limits::maxProfilesPerAccount});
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
              {"updated_at", Text, true, true},
              // The programme guide's last import and the owner's correction (guide_correction).
              {"guide_status", Text, false, true},
              {"guide_error", Text, false, true, kLongText},
              {"guide_updated_at", Text, false, true},
              {"guide_correction_min", Integer, true, true},
              // The guide reader's own: the panel's zone, the programmes' current generation and
              // when the guide was last read.
              {"guide_zone", Text, false, true},
              {"guide_offset_min", Integer, false, true},
              {"guide_generation", Integer, true, true},
              {"guide_checked_at", Integer, false, true},
              // What the server's requests to the provider say they are; null: the default.
              headerColumn("user_agent", "O User-Agent da lista"),
              headerColumn("http_referer", "O Referer da lista"),
              // "painel" (a player API's username and password) or "m3u" (a playlist's
              // address, kept sealed and never answered).
              {"source", Text, true, true}},
             {},
             Access::Owner,
             false,
             nullptr,
             {{"user_id"}}});
        // There is no `user_id` here: a title belongs to an account through `playlist_id`, the key
        // to user_playlists. SQL that names `user_id` directly, as conflicting and rowsOfAccount
        // do, does not fit this table. A column added here also joins catalogContentColumns unless
        // it is marked generated.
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
              {"channel_num", Integer},
              {"epg_channel_id", Text},
              {"tv_archive", Boolean, true},
              {"tv_archive_duration", Integer},
              // The title's own address, `url|Header=…` included, for lists linked by a
              // playlist; null for a panel's, whose addresses the program builds.
              {"stream_url", Text, false, false, kStreamAddress},
              {"popularity", Real, false, true}},
             {{"playlist_id", "user_playlists"}},
             Access::Catalog,
             false});
        // The foreign keys are what an embed joins on: runSelect matches the column named first
        // with the `id` of the table named second. `movie_id` has no entry, so foreignKeyFrom
        // gives null for it.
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
        // `tmdb_id` and `ano` are text although they look like numbers. A JSON number sent for
        // them is taken as its digits, so 2024 becomes "2024".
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
        // This table has neither `id` nor `user_id`, so statements that pick rows by those
        // columns, such as selectIds, updateRow and deleteRows, cannot run on it; selectRows and
        // countRows can.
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

// Compares names exactly, case included, and gives null for a name the table lacks, so callers
// must check before they use the result.
const Column* Table::column(const std::string& n) const {
    for (const auto& c : columns)
        if (c.name == n)
            return &c;
    return nullptr;
}

bool Table::ownerUpdatable() const {
    return std::any_of(columns.begin(), columns.end(),
                       [](const Column& c) { return c.ownerUpdatable; });
}

// Returns the first key that points at the target. No table here has two keys to the same one; if
// one did, the second could not be reached this way.
const ForeignKey* Table::foreignKeyTo(const std::string& target) const {
    for (const auto& fk : foreignKeys)
        if (fk.table == target)
            return &fk;
    return nullptr;
}

// Searches by the table's own column, where foreignKeyTo searches by the table pointed at: on
// watch_history, "profile_id" finds the key to profiles.
const ForeignKey* Table::foreignKeyFrom(const std::string& column) const {
    for (const auto& fk : foreignKeys)
        if (fk.column == column)
            return &fk;
    return nullptr;
}

namespace {

// "off" has to be handled first, as its three letters would otherwise pass for a language code
// even where it is not allowed. An empty code fails the length test, which is how "por,,eng" is
// refused.
bool isLanguageCode(std::string_view code, bool offAllowed) {
    if (code == "off")
        return offAllowed;
    // "por", "pt", "pt-BR": letters, a region after a hyphen.
    if (code.size() < 2 || code.size() > 8 || code.front() == '-' || code.back() == '-')
        return false;
    return std::all_of(code.begin(), code.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '-';
    });
}

// Strips plain spaces only, so a tab stays and makes the code invalid. The result is a view into
// the caller's text and must not outlive it.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

} // namespace

// Returns the message to show when the value breaks its column's rule, or nothing when it is
// acceptable. Nulls, numbers and columns without a rule pass. Length in bytes is not looked at
// here; checkLength does that.
std::optional<std::string> ruleBreak(const Column& c, const Value& v) {
    const auto* text = std::get_if<std::string>(&v);
    if (!text || c.rule == TextRule::None)
        return std::nullopt;
    if (c.rule == TextRule::HeaderValue) {
        size_t chars = 0;
        for (size_t i = 0; i < text->size(); ++i) {
            // char may be signed, and a byte such as 0xC3 would then be negative and count as
            // below 0x20; the cast keeps accented letters from being taken for control characters.
            const auto b = static_cast<unsigned char>((*text)[i]);
            // C0, DEL, and C1 (U+0080..U+009F, written C2 80..C2 9F): a CR or LF would start
            // another header of the provider request.
            const bool c1 = b == 0xC2 && i + 1 < text->size() &&
                            static_cast<unsigned char>((*text)[i + 1]) <= 0x9F &&
                            static_cast<unsigned char>((*text)[i + 1]) >= 0x80;
            if (b < 0x20 || b == 0x7F || c1)
                return c.label + " não pode ter quebras de linha nem caracteres de controle.";
            // Counts characters by skipping UTF-8 continuation bytes, which have the form
            // 10xxxxxx: "ção" is five bytes but three characters.
            if ((b & 0xC0) != 0x80)
                ++chars;
        }
        if (chars > kHeaderChars)
            return c.label + " pode ter no máximo " + std::to_string(kHeaderChars) + " caracteres.";
        return std::nullopt;
    }
    if (trimmed(*text).empty())
        return std::nullopt; // no preference
    const bool offAllowed = c.rule == TextRule::LanguagesOrOff;
    std::string_view rest = *text;
    while (true) {
        // For "por, eng" the first pass checks "por" and drops four bytes; the second finds no
        // comma, so substr takes all of " eng", which is trimmed, checked and ends the loop. A
        // comma at the end leaves an empty last code, which is refused.
        const auto comma = rest.find(',');
        if (!isLanguageCode(trimmed(rest.substr(0, comma)), offAllowed))
            return c.label + ": use códigos de idioma separados por vírgula, como \"por, eng\"" +
                   (offAllowed ? " (\"off\" desliga)." : ".");
        if (comma == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(comma + 1);
    }
}

// Names the column and its limit but leaves out the value. The number is the limit in bytes.
TooLong::TooLong(const Column& c)
    : std::runtime_error("value too long for type character varying(" + std::to_string(c.maxBytes) +
                         ") in column \"" + c.name + "\"") {}

// A text of exactly maxBytes passes and one byte more throws; nulls and numbers are not measured.
// Use clipped where an overlong text should be shortened instead of refused.
void checkLength(const Column& c, const Value& v) {
    if (auto s = std::get_if<std::string>(&v); s && s->size() > c.maxBytes)
        throw TooLong(c);
}

std::string clipped(const Column& c, std::string text) {
    if (text.size() <= c.maxBytes)
        return text;
    // text[end] is the first byte to be cut. While it continues a character, the cut moves back to
    // where that character starts. With a limit of 4, "ação" (six bytes) would be cut inside "ã",
    // so end drops to 3 and "aç" is left. The size test above keeps this index inside the text.
    size_t end = c.maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end; // not inside a UTF-8 sequence
    text.resize(end);
    return text;
}

// Shortens the text to the column's limit where checkLength would throw, and keeps an absent text
// absent, not empty. The column must be one of the catalog's: the lookup's result is used without
// a check.
Value catalogText(const char* column, const std::optional<std::string>& v) {
    static const Table& catalog = *findTable("catalog");
    return v ? Value(clipped(*catalog.column(column), *v)) : Value();
}

// Turns the column type into PostgreSQL's name for it, so the message reads the same whichever
// store is in use: "12a" for an integer column gives `invalid input syntax for type bigint:
// "12a"`.
TypeMismatch::TypeMismatch(ColType t, const std::string& value)
    : TypeMismatch(t == ColType::Integer   ? "bigint"
                   : t == ColType::Real    ? "double precision"
                   : t == ColType::Boolean ? "boolean"
                                           : "text",
                   value) {}

TypeMismatch::TypeMismatch(const std::string& typeName, const std::string& value)
    : std::runtime_error("invalid input syntax for type " + typeName + ": \"" + value + "\"") {}

// Meant for the two numeric types: any type other than Integer is reported as double precision.
OutOfRange::OutOfRange(ColType t, const std::string& value)
    : std::runtime_error("value \"" + value + "\" is out of range for type " +
                         (t == ColType::Integer ? "bigint" : "double precision")) {}

// A filter or body value given as text, converted to the column's type.
Value valueFromText(const Column& c, const std::string& s) {
    switch (c.type) {
    case ColType::Text:
        return s;
    case ColType::Integer: {
        long long v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // from_chars reads on past an overflow to the last digit, so the end pointer separates the
        // two errors: "9223372036854775808" is all digits and out of range, while the same digits
        // followed by "x" are a type mismatch. Empty text, a leading space or a plus sign is also
        // a mismatch.
        if (ec == std::errc::result_out_of_range && p == s.data() + s.size())
            throw OutOfRange(c.type, s);
        if (ec != std::errc() || p != s.data() + s.size())
            throw TypeMismatch(c.type, s);
        return v;
    }
    case ColType::Real: {
        char* end = nullptr;
        double v = std::strtod(s.c_str(), &end);
        // The empty test is needed because strtod reads nothing from "" and leaves end where a
        // full read would, which would pass as 0. The last test refuses "nan" and "inf", and
        // "1e999", which strtod turns into infinity.
        if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(v))
            throw TypeMismatch(c.type, s);
        return v;
    }
    case ColType::Boolean:
        // Booleans are kept as the integers 1 and 0, which cellJson turns back. Other spellings,
        // such as "True" or "1", are refused.
        if (s == "true" || s == "t" || s == "TRUE")
            return 1LL;
        if (s == "false" || s == "f" || s == "FALSE")
            return 0LL;
        throw TypeMismatch(c.type, s);
    }
    return s;
}

// Null is accepted for any column; whether the column may be null is not checked here. A JSON
// string is converted by valueFromText whatever the type, so "7" suits an integer column as well
// as 7 does.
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
    case ColType::Integer: {
        // The reader keeps integers past 2^63 - 1 unsigned, and past 64 bits as reals.
        if (v.is_number_unsigned()) {
            // This has to come before the signed case, because is_number_integer is true of
            // unsigned numbers too, and 9223372036854775808 read as a long long would come out
            // negative.
            if (v.get<unsigned long long>() > std::numeric_limits<long long>::max())
                throw OutOfRange(c.type, v.dump());
            return static_cast<long long>(v.get<unsigned long long>());
        }
        if (v.is_number_integer())
            return v.get<long long>();
        // A real with no fraction counts as an integer, so 1e3 is taken as 1000, while 3.5 falls
        // through to the mismatch at the end.
        if (!v.is_number_float() || std::trunc(v.get<double>()) != v.get<double>())
            break;
        const double d = v.get<double>();
        // Below 9e15 a real holds every whole number exactly. -2^63 itself would have been read
        // as an integer: a real there was written past it.
        if (std::abs(d) < 9e15)
            return static_cast<long long>(d);
        // Reals from 9e15 up to 2^63 may already have been rounded, so 1e16 ends as a type
        // mismatch; 1e19 lies past 2^63 and is reported as out of range.
        if (std::abs(d) >= 0x1p63)
            throw OutOfRange(c.type, v.dump());
        break;
    }
    case ColType::Real:
        // Integers count as numbers here as well, so 7 is stored as 7.0.
        if (v.is_number()) {
            if (!std::isfinite(v.get<double>()))
                throw OutOfRange(c.type, v.dump());
            return v.get<double>();
        }
        break;
    case ColType::Boolean:
        if (v.is_boolean())
            return v.get<bool>() ? 1LL : 0LL;
        break;
    }
    // A plain dump throws on invalid UTF-8, which would hide the mismatch behind another error;
    // with replace, the bad bytes are substituted and the message can still be built.
    throw TypeMismatch(c.type, v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Gives null for a name that is not in the registry. The pointer refers to the registry's own
// table, so nobody frees it.
const Table* findTable(const std::string& name) {
    auto it = tables().find(name);
    return it == tables().end() ? nullptr : &it->second;
}

// The names keep the registry's order, so SQL and binds built from this list must both follow it.
// `id` and `popularity` drop out as generated, and `playlist_id` by name, which leaves `title`
// first and `stream_url` last.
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

// Puts the prefix before each name: title and rating with "c." give "c.title, c.rating". Names are
// not quoted, and an empty list gives an empty string.
std::string columnJoin(const std::vector<std::string>& names, const std::string& prefix) {
    std::string out;
    for (const auto& n : names)
        out += (out.empty() ? "" : ", ") + prefix + n;
    return out;
}

} // namespace palomir::server
