/*
 * Turns parsed playlist entries into catalog rows and splits a get.php list address into base,
 * username and password. An entry passes through `add`, which builds its stream address,
 * classifies it and hands the finished row to the emit callback; the first episode of a series
 * sends a row for the series ahead of its own. Group numbers, series already sent, the skipped
 * count and the adult flag live in the PlaylistRows object, so one object has to take a whole
 * list, in list order.
 */
#include "playlist_import.h"

#include "crypto.h"
#include "provider_client.h"
#include "schema.h"

#include <httplib.h>

namespace palomir::server {

namespace {

// Ids from the entry's address: the same entry keeps its catalog row across refreshes. 64 bits
// of a SHA-256 make a clash within one list unlikely past any list's size.
std::string key(std::string_view text) {
    return crypto::sha256Hex(text).substr(0, 16);
}

// A picture whose address does not fit is left out rather than cut into another address.
Value address(const char* column, const std::optional<std::string>& v) {
    static const Table& catalog = *findTable("catalog");
    // Absent, empty and oversized values all become an empty Value; a length of exactly maxBytes
    // still fits.
    if (!v || v->empty() || v->size() > catalog.column(column)->maxBytes)
        return Value();
    return *v;
}

Value opt(const std::optional<long long>& v) {
    return v ? Value(*v) : Value();
}
Value opt(const std::optional<int>& v) {
    return v ? Value(static_cast<long long>(*v)) : Value();
}

// A header value as the player reads it back after "|": percent-encoded but for the characters
// that cannot end it.
std::string headerValue(const std::string& v) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a negative char would be undefined in isalnum and would index outside
    // `hex`.
    for (unsigned char c : v) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' ||
            c == ':' || c == ' ' || c == '(' || c == ')' || c == ';' || c == ',') {
            out += static_cast<char>(c);
        } else {
            // '&' is 0x26, so "a&b" becomes "a%26b" and cannot start another header.
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The address the player opens: the entry's, then the headers it asks for.
std::string streamAddress(const m3u::Entry& e) {
    std::string out = e.url;
    // Whichever header comes first takes '|' and a later one '&', so a lone Referer still follows
    // '|'.
    char sep = '|';
    if (e.userAgent && !e.userAgent->empty()) {
        out += sep + std::string("User-Agent=") + headerValue(*e.userAgent);
        sep = '&';
    }
    if (e.referrer && !e.referrer->empty())
        out += sep + std::string("Referer=") + headerValue(*e.referrer);
    return out;
}

// The extension of the address's path ("ts", "m3u8", "mp4"), or none.
std::optional<std::string> extensionOf(const std::string& url) {
    auto end = url.find_first_of("?#");
    std::string_view path(url.data(), end == std::string::npos ? url.size() : end);
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // A dot before the last slash belongs to a host or folder. An extension of 8 characters
    // passes; 9 or none after the dot gives nullopt.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash) ||
        path.size() - dot - 1 > 8 || dot + 1 == path.size())
        return std::nullopt;
    return std::string(path.substr(dot + 1));
}

// The first pair with this name wins. Names are compared undecoded; the value is percent-decoded,
// with '+' read as a space. A missing name and an empty value both give "".
std::string queryValue(const std::string& query, const std::string& name) {
    size_t at = 0;
    while (at <= query.size()) {
        auto end = query.find('&', at);
        if (end == std::string::npos)
            end = query.size();
        std::string pair = query.substr(at, end - at);
        auto eq = pair.find('=');
        if (eq != std::string::npos && pair.substr(0, eq) == name)
            return httplib::detail::decode_url(pair.substr(eq + 1), true);
        at = end + 1;
    }
    return "";
}

} // namespace

std::optional<PanelListAddress> panelListAddress(const std::string& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos)
        return std::nullopt;
    std::string lower = url.substr(0, scheme);
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "http" && lower != "https")
        return std::nullopt;
    // The search starts past "://", whose own slashes would otherwise be taken for the path.
    auto pathAt = url.find('/', scheme + 3);
    if (pathAt == std::string::npos)
        return std::nullopt;
    auto queryAt = url.find('?', pathAt);
    if (queryAt == std::string::npos)
        return std::nullopt;
    std::string path = url.substr(pathAt, queryAt - pathAt);
    // The leading slash matters: "/forget.php" does not match. The comparison is case-sensitive.
    if (!path.ends_with("/get.php"))
        return std::nullopt;
    // Cut off first, or the fragment would become part of the last parameter's value.
    auto fragment = url.find('#', queryAt);
    std::string query = url.substr(
        queryAt + 1, fragment == std::string::npos ? std::string::npos : fragment - queryAt - 1);
    // Only the scheme is lowercased. Path "/p/get.php" leaves a base ending in "/p", and
    // "/get.php" alone leaves no trailing slash.
    PanelListAddress a{lower + url.substr(scheme, pathAt - scheme) +
                           path.substr(0, path.size() - std::string("/get.php").size()),
                       queryValue(query, "username"), queryValue(query, "password")};
    if (a.username.empty() || a.password.empty())
        return std::nullopt;
    return a;
}

// Redirect, size and time limits keep the defaults of OutsidePolicy.
OutsidePolicy outsidePolicy(const Config& config) {
    OutsidePolicy policy;
    policy.allowPrivate = config.allowPrivateAddresses;
    return policy;
}

PlaylistRows::PlaylistRows(std::string playlistId, std::function<void(Row&&)> emit)
    : m_playlistId(std::move(playlistId)), m_emit(std::move(emit)) {}

// The map's size before insertion is the next number, and a known group keeps its own: A, B, A
// give 0, 1, 0.
long long PlaylistRows::orderOf(const std::string& group) {
    return m_groups.try_emplace(group, static_cast<long long>(m_groups.size())).first->second;
}

void PlaylistRows::add(const m3u::Entry& e) {
    static const Table& catalog = *findTable("catalog");
    const std::string stream = streamAddress(e);
    // Measured with the headers included. Leaving here, before any other state changes, means a
    // skipped entry claims no group number and sends no series row.
    if (stream.size() > catalog.column("stream_url")->maxBytes) {
        ++m_skipped;
        return;
    }
    const auto kind = m3u::classify(e);
    // An empty group counts as none: the order stays empty and the entry is not marked adult.
    const std::optional<std::string> group = e.group && !e.group->empty() ? e.group : std::nullopt;
    Value order;
    if (group)
        order = orderOf(*group);
    const bool adult = group && isAdultName(*group);
    m_hasAdult = m_hasAdult || adult;
    // Hashed from the bare address, so a changed User-Agent or Referer does not change the id.
    const std::string id = key(e.url);
    const char* type = "canal";
    std::string external = "live:" + id;
    std::optional<std::string> seriesKey;
    if (kind.kind == m3u::Kind::Movie) {
        type = "filme";
        external = "movie:" + id;
    } else if (kind.kind == m3u::Kind::Episode) {
        type = "episodio";
        const std::string name = kind.seriesName.empty() ? e.title : kind.seriesName;
        // The group is not part of the key, so episodes with the same series name in two groups
        // share one series row, which keeps the group, cover and adult mark of the first one met.
        seriesKey = key("serie\n" + name);
        external = "series:" + id + ":" + *seriesKey;
        // `insert` reports true only for a new key, so later episodes send just their own row.
        if (m_series.insert(*seriesKey).second)
            m_emit({m_playlistId,
                    order,
                    catalogText("title", name),
                    std::string("serie"),
                    catalogText("category", group),
                    address("cover_url", e.logo),
                    Value(),
                    catalogText("external_id", "series:" + *seriesKey),
                    Value(),
                    adult ? 1LL : 0LL,
                    *seriesKey,
                    Value(),
                    Value(),
                    Value(),
                    Value(),
                    Value(),
                    Value(),
                    Value(),
                    Value(),
                    0LL,
                    Value(),
                    Value()});
    }
    const bool live = kind.kind == m3u::Kind::Channel;
    // Values go by position, in the same 22 places as the series row above; a column added or
    // moved must change in both. Duration is kept for films and episodes, divided by 60 (5400
    // gives 90), while channel number and guide id are kept for channels.
    m_emit({m_playlistId,
            order,
            catalogText("title", e.title),
            std::string(type),
            catalogText("category", group),
            address("cover_url", e.logo),
            Value(),
            catalogText("external_id", external),
            catalogText("stream_ext", extensionOf(e.url)),
            adult ? 1LL : 0LL,
            seriesKey ? Value(*seriesKey) : Value(),
            opt(kind.season),
            opt(kind.episode),
            Value(),
            Value(),
            Value(),
            !live && e.duration ? Value(*e.duration / 60) : Value(),
            live ? opt(e.channelNumber) : Value(),
            live ? catalogText("epg_channel_id", e.tvgId) : Value(),
            0LL,
            Value(),
            stream});
}

} // namespace palomir::server
