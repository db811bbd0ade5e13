#include "provider_answers.h"

#include "crypto.h"
#include "json_input.h"
#include "text.h"
#include "zone.h"

#include <cmath>
#include <cstdlib>

namespace palomir::server {

using nlohmann::json;

namespace {

const char* kAccountProblem = "A conta da lista expirou ou foi desativada no provedor.";
const char* kTooDeep = "O provedor respondeu dados aninhados além do limite deste servidor.";

// --- tolerant readers of provider values ---------------------------------------------------

std::optional<double> realOf(const json& v) {
    if (v.is_number()) {
        double d = v.get<double>(); // a literal past the doubles reads as infinite
        return std::isfinite(d) ? std::optional(d) : std::nullopt;
    }
    if (!v.is_string())
        return std::nullopt;
    auto s = trim(v.get<std::string>());
    if (s.empty())
        return std::nullopt;
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(d))
        return std::nullopt;
    return d;
}

std::optional<long long> intOf(const json& v) {
    auto d = realOf(v);
    // 2^63 either way: past it the conversion is undefined.
    if (!d || *d < -9223372036854775808.0 || *d >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<long long>(*d);
}

std::optional<std::string> textOf(const json& v) {
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_number())
        return v.dump();
    return std::nullopt;
}

std::optional<std::string> idOf(const json& v) {
    auto t = textOf(v);
    if (!t || trim(*t).empty())
        return std::nullopt;
    return trim(*t);
}

bool boolOf(const json& v) {
    if (v.is_boolean())
        return v.get<bool>();
    auto i = intOf(v);
    return i && *i != 0;
}

std::optional<std::string> firstTextOf(const json& v) {
    if (v.is_array()) {
        for (const auto& e : v)
            if (e.is_string() && !e.get<std::string>().empty())
                return e.get<std::string>();
        return std::nullopt;
    }
    auto t = textOf(v);
    return t && !t->empty() ? t : std::nullopt;
}

json field(const json& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() ? json() : *it;
}

// A whole answer as a tree; a login object where data was asked for is the account's problem.
json readAnswer(std::string_view body) {
    JsonProblem problem = JsonProblem::None;
    auto parsed = parseOutside(body, &problem);
    if (problem == JsonProblem::TooDeep)
        throw ImportError(kTooDeep);
    if (parsed.is_object() && parsed.contains("user_info"))
        throw ImportError(kAccountProblem);
    return parsed;
}

} // namespace

LoginAnswer readLogin(int httpStatus, std::string_view body) {
    auto parsed = parseOutside(body);
    auto info = parsed.is_object() ? field(parsed, "user_info") : json();
    LoginAnswer a;
    if (httpStatus != 200 || !info.is_object() || !boolOf(field(info, "auth")))
        return a;
    a.accepted = true;
    a.expDate = intOf(field(info, "exp_date"));
    a.maxConnections = intOf(field(info, "max_connections"));
    a.activeCons = intOf(field(info, "active_cons"));
    a.status = textOf(field(info, "status")).value_or("Active");
    if (auto server = field(parsed, "server_info"); server.is_object()) {
        a.timezone = textOf(field(server, "timezone"));
        a.timeNow = textOf(field(server, "time_now"));
        a.timestampNow = intOf(field(server, "timestamp_now"));
    }
    return a;
}

std::vector<std::pair<std::string, std::string>> readCategories(int httpStatus,
                                                                std::string_view body) {
    auto parsed = readAnswer(body);
    if (httpStatus != 200 || !parsed.is_array())
        throw ImportError("O provedor respondeu algo ilegível ao enviar as categorias.");
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& c : parsed)
        if (c.is_object())
            if (auto id = idOf(field(c, "category_id")))
                out.emplace_back(*id, textOf(field(c, "category_name")).value_or(""));
    return out;
}

void readList(std::istream& in, const std::function<void(const json&)>& onItem) {
    bool topIsArray = false, topIsObject = false, loginObject = false, tooDeep = false;
    json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
        // Deeper containers are dropped as they start: no deep tree is ever built.
        if ((event == json::parse_event_t::object_start ||
             event == json::parse_event_t::array_start) &&
            depth >= kMaxJsonDepth) {
            tooDeep = true;
            return false;
        }
        if (depth == 0 && event == json::parse_event_t::array_start)
            topIsArray = true;
        if (depth == 0 && event == json::parse_event_t::object_start)
            topIsObject = true;
        if (topIsObject && depth == 1 && event == json::parse_event_t::key && parsed == "user_info")
            loginObject = true;
        if (topIsArray && depth == 1 && event == json::parse_event_t::object_end) {
            onItem(parsed);
            return false;
        }
        // Nothing else below the top is kept either: the parser would hold every value of a
        // list of numbers, and scan them all at the end of each later item.
        if (depth == 1 &&
            (event == json::parse_event_t::value || event == json::parse_event_t::array_start ||
             (topIsObject && event == json::parse_event_t::object_start)))
            return false;
        return true;
    };
    auto result = json::parse(in, cb, false);
    if (tooDeep)
        throw ImportError(kTooDeep);
    if (loginObject)
        throw ImportError(kAccountProblem);
    if (result.is_discarded() || !topIsArray)
        throw ImportError("O provedor respondeu algo ilegível ao enviar a lista.");
}

ListedTitle readListedTitle(const json& item, const std::string& type) {
    ListedTitle t;
    t.categoryId = idOf(field(item, "category_id"));
    t.adult = boolOf(field(item, "is_adult"));
    if (type == "serie") {
        auto id = idOf(field(item, "series_id"));
        if (!id)
            return t;
        t.externalId = "series:" + *id;
        t.seriesKey = *id;
        t.cover = textOf(field(item, "cover"));
        t.backdrop = firstTextOf(field(item, "backdrop_path"));
        t.description = textOf(field(item, "plot"));
        auto date = textOf(field(item, "releaseDate"));
        if (date && date->size() >= 4)
            t.year = intOf(json(date->substr(0, 4)));
        t.duration = intOf(field(item, "episode_run_time"));
    } else {
        auto id = idOf(field(item, "stream_id"));
        if (!id)
            return t;
        t.externalId = (type == "canal" ? "live:" : "movie:") + *id;
        t.streamExt = type == "canal" ? std::optional<std::string>("m3u8")
                                      : textOf(field(item, "container_extension"));
        t.cover = textOf(field(item, "stream_icon"));
        if (type == "canal") {
            t.channelNum = intOf(field(item, "num"));
            // Absent, null and empty ids are common: such a channel has no guide.
            t.epgChannelId = textOf(field(item, "epg_channel_id"));
            if (t.epgChannelId && t.epgChannelId->empty())
                t.epgChannelId.reset();
            t.archive = boolOf(field(item, "tv_archive"));
            t.archiveDays = intOf(field(item, "tv_archive_duration"));
        }
    }
    t.title = textOf(field(item, "name")).value_or("");
    t.rating = realOf(field(item, "rating"));
    return t;
}

std::vector<EpisodeAnswer> readSeriesInfo(std::string_view body) {
    auto parsed = readAnswer(body);
    std::vector<EpisodeAnswer> out;
    if (!parsed.is_object())
        return out;
    // Episodes come keyed by season ("1": [...]) or as an array of seasons.
    std::vector<std::pair<std::optional<long long>, json>> seasons;
    auto episodes = field(parsed, "episodes");
    if (episodes.is_object())
        for (auto& [key, list] : episodes.items())
            seasons.emplace_back(intOf(json(key)), list);
    else if (episodes.is_array())
        for (size_t i = 0; i < episodes.size(); ++i)
            seasons.emplace_back(std::nullopt, episodes[i]);
    for (size_t s = 0; s < seasons.size(); ++s) {
        const auto& [seasonKey, list] = seasons[s];
        if (!list.is_array())
            continue;
        for (const auto& e : list) {
            if (!e.is_object())
                continue;
            auto id = idOf(field(e, "id"));
            if (!id)
                continue;
            EpisodeAnswer a;
            a.id = *id;
            a.season = intOf(field(e, "season"));
            if (!a.season)
                a.season = seasonKey ? seasonKey : std::optional<long long>(s + 1);
            auto info = field(e, "info");
            if (!info.is_object())
                info = json::object(); // panels send [] for "no info"
            a.durationSecs = intOf(field(info, "duration_secs"));
            a.title = textOf(field(e, "title")).value_or("");
            a.cover = textOf(field(info, "movie_image"));
            a.streamExt = textOf(field(e, "container_extension"));
            a.episodeNum = intOf(field(e, "episode_num"));
            a.plot = textOf(field(info, "plot"));
            out.push_back(std::move(a));
        }
    }
    return out;
}

namespace {

// The length of the valid UTF-8 sequence starting at `at`, or 0.
size_t utf8Length(std::string_view s, size_t at) {
    const auto c = static_cast<unsigned char>(s[at]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || at + n > s.size() || (n == 2 && c < 0xC2) || c > 0xF4)
        return 0;
    for (size_t i = 1; i < n; ++i)
        if ((static_cast<unsigned char>(s[at + i]) & 0xC0) != 0x80)
            return 0;
    const auto c1 = static_cast<unsigned char>(s[at + 1 < s.size() ? at + 1 : at]);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
        (c == 0xF4 && c1 > 0x8F))
        return 0; // overlong, surrogate or past U+10FFFF
    return n;
}

// A listing's text: base64 decoded, in UTF-8 (panels that write Latin-1 are read as such), at
// most maxText bytes, never cut inside a character.
std::string listingText(const json& v, size_t maxText) {
    auto raw = textOf(v).value_or("");
    auto decoded = crypto::base64Decode(raw);
    std::string text = decoded ? *decoded : raw;
    std::erase(text, '\0');
    bool valid = true;
    for (size_t i = 0; i < text.size() && valid;) {
        size_t n = utf8Length(text, i);
        valid = n > 0;
        i += n;
    }
    if (!valid) {
        std::string latin;
        for (unsigned char c : text) {
            if (c < 0x80) {
                latin.push_back(static_cast<char>(c));
            } else {
                latin.push_back(static_cast<char>(0xC0 | (c >> 6)));
                latin.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
        }
        text = std::move(latin);
    }
    if (text.size() > maxText) {
        size_t cut = maxText;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.resize(cut);
    }
    return trim(text);
}

// A listing's time: its timestamp, else its local text in the panel's zone.
std::optional<long long> listingTime(const json& item, const char* stampKey,
                                     std::initializer_list<const char*> textKeys,
                                     const std::function<long long(long long)>& localToUtc) {
    if (auto stamp = intOf(field(item, stampKey)))
        return stamp;
    for (const char* key : textKeys)
        if (auto text = textOf(field(item, key)))
            if (auto local = parseLocalDateTime(trim(*text)))
                return localToUtc(*local);
    return std::nullopt;
}

} // namespace

std::vector<GuideListing> readGuideListings(std::string_view body,
                                            const std::function<long long(long long)>& localToUtc,
                                            size_t maxListings, size_t maxText) {
    std::vector<GuideListing> out;
    auto parsed = parseOutside(body);
    auto listings = parsed.is_object() ? field(parsed, "epg_listings") : json();
    if (!listings.is_array())
        return out;
    for (const auto& item : listings) {
        if (out.size() >= maxListings)
            break;
        if (!item.is_object())
            continue;
        auto start = listingTime(item, "start_timestamp", {"start"}, localToUtc);
        auto stop = listingTime(item, "stop_timestamp", {"end", "stop"}, localToUtc);
        if (!start || !stop || *stop <= *start)
            continue;
        out.push_back({*start, *stop, listingText(field(item, "title"), maxText),
                       listingText(field(item, "description"), maxText)});
    }
    return out;
}

} // namespace palomir::server
