// Streaming reader of M3U playlists as IPTV lists serve them, fed as the bytes arrive. It never
// holds the playlist: each entry goes to a callback as soon as its address line is read, and no
// buffer grows past one line's bound whatever the playlist contains.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace palomir::server::m3u {

// A line longer than this is dropped whole (with the entry it belongs to).
inline constexpr std::size_t kMaxLine = 64 * 1024;
// Attributes read from one #EXTINF or #EXTM3U line; the rest of the line is only searched for
// the title.
inline constexpr std::size_t kMaxAttributes = 64;
// Guide addresses kept from the #EXTM3U lines.
inline constexpr std::size_t kMaxGuideUrls = 16;

struct Entry {
    // Text after the #EXTINF attributes' comma, trimmed; tvg-name when empty, else the address's
    // last path segment.
    std::string title;
    std::string url; // absolute http(s), without the `|Header=…` suffix
    std::optional<std::string> tvgId, tvgName, logo, group, catchup, catchupSource, userAgent,
        referrer;
    std::optional<long long> channelNumber, catchupDays, duration; // duration: #EXTINF number > 0
};

// Portuguese text for the viewer; never the playlist's address.
class ParseError : public std::runtime_error {
public:
    using runtime_error::runtime_error;
};

class Reader {
public:
    // `base`: the playlist's own (final) address, for relative entries. `onEntry` gets each
    // complete entry; an exception from it comes out of feed() or finish().
    Reader(std::string base, std::function<void(Entry&&)> onEntry);

    // Any chunking, including a split inside a UTF-8 sequence or between \r and \n. Ignored
    // after finish().
    void feed(std::string_view bytes);
    // End of input. ParseError when nothing in it was a playlist (no #EXTM3U and no entry).
    void finish();
    // Relative entries from now on resolve against `base`: the address a redirect led to.
    void rebase(std::string base) { m_base = std::move(base); }

    // From #EXTM3U url-tvg= / x-tvg-url= / tvg-url=, comma-separated lists split, http(s) only.
    const std::vector<std::string>& guideUrls() const;
    std::size_t entries() const;
    // Entries not passed on: an address that is not http(s) once resolved (a relative one too
    // before any #EXTM3U or #EXTINF), an #EXTINF without an address, an entry with a line past
    // kMaxLine.
    std::size_t skipped() const;

private:
    struct Pending {
        std::optional<Entry> info; // from #EXTINF
        std::optional<std::string> group, userAgent, referrer;
        bool dropped = false; // its #EXTINF line was past the bound
    };

    void take(std::string_view bytes);
    void line(std::string_view text, bool overlong);
    void header(std::string_view rest);
    void info(std::string_view rest);
    void option(std::string_view rest);
    void address(std::string_view text);

    std::string m_base;
    std::function<void(Entry&&)> m_onEntry;
    std::string m_line;    // the line being received, up to kMaxLine
    std::string m_scratch; // a line made UTF-8 or cleaned of control bytes
    bool m_overlong = false;
    bool m_afterCr = false;
    bool m_first = true;
    bool m_finished = false;
    bool m_playlist = false; // an #EXTM3U or #EXTINF was seen
    Pending m_pending;
    std::vector<std::string> m_guideUrls;
    std::size_t m_entries = 0, m_skipped = 0;
};

enum class Kind { Channel, Movie, Episode };
struct Classified {
    Kind kind;
    std::string seriesName;
    std::optional<int> season, episode;
};

// What an entry most likely is, from its address, name and group. A series-looking group without
// a season/episode mark in the name is taken as a movie: VOD, but not an episode to file.
Classified classify(const Entry& e);

// `reference` made absolute against `base`; empty when it cannot be.
std::string resolveUrl(std::string_view base, std::string_view reference);

} // namespace palomir::server::m3u
