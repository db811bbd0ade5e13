/*
 * Supplies what the guide procedures need from the store: a list's guide settings, the guide
 * channel behind a channel's id, and conversion between epoch seconds and timestamp text. The
 * state is loaded first, because its playlist id and generation confine the channel lookups to one
 * generation of that list's guide. Times cross these functions as whole UTC seconds; the state
 * only carries the owner's correction, which callers apply themselves.
 */
#include "guide_store.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>

namespace palomir::server {

using nlohmann::json;

// nowNextJoined builds the same prefix in SQL, so both must change together or its lookups find no
// rows.
std::string streamGuideId(const std::string& streamId) {
    return "stream:" + streamId;
}

// " SIC Noticias.PT" and "sicnoticias.pt" both give "sicnoticias.pt". The SQL translate in
// nowNextJoined repeats this rule for ASCII.
std::string guideKey(std::string_view id) {
    std::string key;
    key.reserve(id.size());
    // The bytes are taken as unsigned because isspace and tolower are undefined for negative char
    // values.
    for (unsigned char c : id)
        if (!std::isspace(c))
            key.push_back(static_cast<char>(std::tolower(c)));
    return key;
}

std::optional<GuideState> guideState(Connection& conn, const std::string& playlistId) {
    Statement st(conn, "SELECT guide_generation, COALESCE(guide_status, ''), "
                       "guide_correction_min, guide_zone, guide_offset_min FROM user_playlists "
                       "WHERE id = ?");
    st.bind(1, playlistId);
    if (!st.step())
        return std::nullopt;
    GuideState s;
    s.playlistId = playlistId;
    s.generation = st.integer(0);
    s.status = st.text(1);
    s.correctionSeconds = st.integer(2) * 60;
    std::optional<PanelZone> zone;
    if (!st.isNull(3))
        zone = PanelZone::named(st.text(3));
    // The fixed offset serves when no zone is stored or its name yields none; with no offset
    // either, it is zero.
    s.zone = zone ? *zone : PanelZone::fixed(st.isNull(4) ? 0 : st.integer(4));
    return s;
}

// Tries the id as written, then its key for those left over. An id matching neither is absent from
// the result, and empty ids are never looked up.
std::map<std::string, std::string>
matchGuideChannels(Connection& conn, const GuideState& state,
                   const std::vector<std::string>& epgChannelIds) {
    std::map<std::string, std::string> found;
    json ids = json::array();
    for (const auto& id : epgChannelIds)
        if (!id.empty())
            ids.push_back(id);
    if (ids.empty())
        return found;
    const Dialect& d = conn.dialect();
    Statement exact(conn, "SELECT g.channel_id FROM " + d.jsonTextArray("a") +
                              " JOIN guide_channels g ON g.playlist_id = ? AND g.generation = ? "
                              "AND g.channel_id = a.value");
    exact.bindAll({ids.dump(), state.playlistId, state.generation});
    while (exact.step())
        found.emplace(exact.text(0), exact.text(0));
    // The rest by key; of several guide channels under one key, the first by id.
    std::map<std::string, std::vector<std::string>> byKey;
    for (const auto& id : epgChannelIds)
        if (!id.empty() && !found.contains(id))
            byKey[guideKey(id)].push_back(id);
    if (byKey.empty())
        return found;
    json keys = json::array();
    for (const auto& [key, _] : byKey)
        keys.push_back(key);
    Statement loose(conn, "SELECT g.channel_key, MIN(g.channel_id) FROM " + d.jsonTextArray("a") +
                              " JOIN guide_channels g ON g.playlist_id = ? AND g.generation = ? "
                              "AND g.channel_key = a.value GROUP BY g.channel_key");
    loose.bindAll({keys.dump(), state.playlistId, state.generation});
    while (loose.step())
        for (const auto& id : byKey[loose.text(0)])
            found.emplace(id, loose.text(1));
    return found;
}

std::string isoUtc(long long epoch) {
    const CivilTime t = civilTime(epoch);
    char out[64];
    std::snprintf(out, sizeof out, "%04lld-%02u-%02uT%02lld:%02lld:%02lld+00:00", t.year, t.month,
                  t.day, t.hour, t.minute, t.second);
    return out;
}

// Text without a zone is read as UTC, and a fraction is dropped, not rounded.
std::optional<long long> parseTimestamp(std::string_view text) {
    // Date and time, as the local reader takes them, then an optional fraction and zone.
    if (text.size() < 16 || text.size() > 40)
        return std::nullopt;
    std::string head(text.substr(0, 19));
    if (head.size() > 10 && (head[10] == 'T' || head[10] == 't'))
        head[10] = ' ';
    size_t at = 19;
    // In "2024-01-01T12:00Z" the head ends after 16 characters, leaving "Z" as the zone.
    if (text.size() < 19 || text[16] != ':') {
        // No seconds: "YYYY-MM-DDTHH:MM".
        head = head.substr(0, 16);
        at = 16;
    }
    auto local = parseLocalDateTime(head);
    if (!local)
        return std::nullopt;
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
            ++at;
    }
    std::string_view zone = text.substr(std::min(at, text.size()));
    if (zone.empty() || zone == "Z" || zone == "z")
        return *local;
    int sign = zone[0] == '+' ? 1 : zone[0] == '-' ? -1 : 0;
    if (!sign)
        return std::nullopt;
    int h = 0, m = 0;
    std::string z(zone.substr(1));
    if (std::sscanf(z.c_str(), "%2d:%2d", &h, &m) < 1 &&
        std::sscanf(z.c_str(), "%2d%2d", &h, &m) < 1)
        return std::nullopt;
    // The scan accepts a second sign, so "+-5:00" gives h = -5 and is refused here.
    if (h > 14 || m > 59 || h < 0 || m < 0)
        return std::nullopt;
    // A zone ahead of UTC is subtracted: 12:00+02:00 loses 7200 seconds and becomes 10:00 UTC.
    return *local - sign * (h * 3600 + m * 60);
}

} // namespace palomir::server
