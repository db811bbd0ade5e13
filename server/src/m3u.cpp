/*
 * Turns the bytes of an M3U playlist into entries and sorts an entry into channel, movie or
 * episode. Reader::feed() cuts chunks of any size into lines, and line() sends each to the method
 * for its kind. What the tag lines say gathers in m_pending until an address line takes it,
 * completes the entry and passes it to the callback, so a tag must come before its address.
 * finish() must follow the last feed(): it reads an unterminated last line, counts what was left
 * without an address and rejects text that was no playlist. classify() works on a finished entry
 * and keeps no state.
 */
#include "m3u.h"

#include "text.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace palomir::server::m3u {

namespace {

constexpr auto npos = std::string_view::npos;

bool isSpace(char c) {
    return c == ' ' || c == '\t';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Changes A to Z and nothing else, whatever the locale, so the bytes of multi-byte UTF-8 pass
// through intact.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Bytes of multi-byte UTF-8 count as letters: a mark glued to an accented word is no mark.
bool isWordByte(char c) {
    auto b = static_cast<unsigned char>(c);
    return isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'z') || b >= 0x80;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// `prefix` in lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (lower(s[i]) != prefix[i])
            return false;
    return true;
}

bool equalsNoCase(std::string_view s, std::string_view lowerCase) {
    return s.size() == lowerCase.size() && startsWithNoCase(s, lowerCase);
}

// Tab is let through because the attribute reader treats it as a space between words.
bool isControl(unsigned char b) {
    return (b < 0x20 && b != '\t') || b == 0x7F;
}

// Three bytes are the most it writes, so `cp` must stay below 0x10000; the callers pass single
// bytes and table entries, which do. The euro sign, 0x20AC, becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Playlists that are not UTF-8 come from Windows tools: 0x80..0x9F are its letters and quotes
// (0 where it has none), the rest is Latin-1.
constexpr char16_t kWindows1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The text as UTF-8 without control bytes: `text` itself when it already is, else a copy in
// `scratch` (from Latin-1 when it is not UTF-8).
std::string_view normalized(std::string_view text, std::string& scratch) {
    // Plain ASCII returns here after one scan and without a copy. The result is a view of `text`
    // or of `scratch`, so it lasts only until either changes, and `text` must not itself lie in
    // `scratch`, which is cleared before the copy.
    size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80 &&
           !isControl(static_cast<unsigned char>(text[i])))
        ++i;
    if (i == text.size())
        return text;
    bool utf8 = true, controls = false;
    // Starts where the ASCII run ended, since nothing before `i` can change the answer. One
    // invalid sequence makes the whole text count as not UTF-8, and control bytes then no longer
    // matter here because the copy below drops them anyway.
    for (size_t k = i; k < text.size();) {
        auto b = static_cast<unsigned char>(text[k]);
        if (b < 0x80) {
            controls = controls || isControl(b);
            ++k;
            continue;
        }
        char32_t cp = 0;
        const size_t n = utf8At(text, k, cp);
        if (n == 0) {
            utf8 = false;
            break;
        }
        k += n;
    }
    if (utf8 && !controls)
        return text;
    scratch.clear();
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (isControl(b))
            continue;
        // Valid UTF-8 is copied byte by byte, without its control bytes. Otherwise a high byte is
        // one character: 0xE7 becomes C3 A7 (ç), and 0x93 is entry 19 of the table, U+201C. A byte
        // whose entry is 0 is left out.
        if (b < 0x80 || utf8)
            scratch.push_back(c);
        else if (b >= 0xA0)
            appendUtf8(scratch, b);
        else if (const char16_t cp = kWindows1252[b - 0x80])
            appendUtf8(scratch, cp);
    }
    return scratch;
}

int hexValue(char c) {
    if (isDigit(c))
        return c - '0';
    c = lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// %XX sequences decoded; the result made UTF-8 without control bytes (a decoded line break must
// not reach a request header).
std::string percentDecoded(std::string_view s) {
    std::string raw;
    raw.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        int hi = 0, lo = 0;
        // A '%' without two hex digits after it stays as it is, so "100%" comes out unchanged. The
        // bounds test comes first and keeps both reads inside the text.
        if (s[i] == '%' && i + 2 < s.size() && (hi = hexValue(s[i + 1])) >= 0 &&
            (lo = hexValue(s[i + 2])) >= 0) {
            raw.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            raw.push_back(s[i]);
        }
    }
    // Checked after decoding, because the escapes may spell control bytes or Latin-1 letters that
    // the raw text did not show. The copy is needed: the view may point into either local string.
    std::string scratch;
    return std::string(normalized(raw, scratch));
}

// Length of the scheme before ':' ("http" in "http://…"); 0 when there is none.
size_t schemeLength(std::string_view s) {
    // Looks only for a name and a colon, not for "//", so "localhost:8080/x" answers 9. Callers
    // that need an authority test for the slashes themselves.
    auto letter = [](char c) { return lower(c) >= 'a' && lower(c) <= 'z'; };
    if (s.empty() || !letter(s[0]))
        return 0;
    for (size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == ':')
            return i;
        if (!letter(c) && !isDigit(c) && c != '+' && c != '-' && c != '.')
            return 0;
    }
    return 0;
}

// http:// or https:// with a host.
bool isHttp(std::string_view url) {
    size_t after = startsWithNoCase(url, "http://") ? 7 : startsWithNoCase(url, "https://") ? 8 : 0;
    return after > 0 && after < url.size() && url[after] != '/' && url[after] != '?' &&
           url[after] != '#';
}

// The path of an absolute address: after the authority, before the query or fragment.
std::string_view pathOf(std::string_view url) {
    size_t scheme = schemeLength(url);
    if (scheme == 0 || url.substr(scheme + 1, 2) != "//")
        return {};
    url.remove_prefix(scheme + 3);
    size_t start = url.find_first_of("/?#");
    if (start == npos || url[start] != '/')
        return {};
    url.remove_prefix(start);
    return url.substr(0, url.find_first_of("?#"));
}

std::string_view hostOf(std::string_view url) {
    size_t scheme = schemeLength(url);
    // The scheme and "://" are cut by length alone, so this expects an address that already passed
    // isHttp(). A port stays in the result.
    url.remove_prefix(std::min(url.size(), scheme + 3));
    return url.substr(0, url.find_first_of("/?#"));
}

// The path with "." and ".." segments applied; `path` starts with '/'.
std::string withoutDots(std::string_view path) {
    std::vector<std::string_view> kept;
    size_t at = 1;
    while (true) {
        size_t slash = path.find('/', at);
        std::string_view segment = path.substr(at, slash == npos ? npos : slash - at);
        bool last = slash == npos;
        // A ".." with nothing left to remove is ignored, so the path cannot climb above its root.
        if (segment == "..") {
            if (!kept.empty())
                kept.pop_back();
        } else if (segment != ".") {
            kept.push_back(segment);
        }
        // A path ending in a dot segment names a folder, and the empty segment keeps its final
        // slash: "/a/b/.." becomes "/a/", not "/a".
        if (last) {
            if (segment == "." || segment == "..")
                kept.emplace_back();
            break;
        }
        at = slash + 1;
    }
    std::string out;
    out.reserve(path.size());
    for (auto segment : kept) {
        out.push_back('/');
        out.append(segment);
    }
    return out.empty() ? "/" : out;
}

// Whether a key (letters, digits, '-', '_') and '=' start at `at`; `stop` gets where the look
// ended, so that a run of words is looked at once.
bool keyAt(std::string_view s, size_t at, size_t& stop) {
    size_t i = at;
    while (i < s.size() && (isWordByte(s[i]) || s[i] == '-' || s[i] == '_') &&
           static_cast<unsigned char>(s[i]) < 0x80)
        ++i;
    stop = i;
    return i > at && i < s.size() && s[i] == '=';
}

// Calls use(key, value) for each key=value (quoted with " or ', or not quoted) before the first
// comma outside quotes, at most kMaxAttributes of them, and returns what follows that comma.
template <class Use> std::optional<std::string_view> readAttributes(std::string_view s, Use&& use) {
    const size_t n = s.size();
    size_t i = 0, seen = 0;
    // Each pass moves `i` forward, past a space, a quoted run, a bare word or a key with its
    // value, so malformed text still ends the loop. Bare words are passed over without calling
    // `use`.
    while (i < n) {
        const char c = s[i];
        if (c == ',')
            return s.substr(i + 1);
        if (isSpace(c)) {
            ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            // Quoted text without a key: skipped whole, its commas included.
            size_t close = s.find(c, i + 1);
            i = close == npos ? i + 1 : close + 1;
            continue;
        }
        const size_t keyStart = i;
        while (i < n && !isSpace(s[i]) && s[i] != '=' && s[i] != ',' && s[i] != '"' && s[i] != '\'')
            ++i;
        std::string_view key = s.substr(keyStart, i - keyStart);
        if (i >= n || s[i] != '=')
            continue;
        ++i;
        std::string_view value;
        if (i < n && (s[i] == '"' || s[i] == '\'')) {
            const char quote = s[i++];
            // With a closing quote, commas inside belong to the value. Without one, stopping at
            // the comma saves the title: in `group-title="News,Channel 1` the value is "News" and
            // "Channel 1" is still returned.
            size_t close = s.find(quote, i);
            // Unclosed: the value runs to the comma, which still starts the title.
            size_t end = close != npos ? close : std::min(s.find(',', i), n);
            value = s.substr(i, end - i);
            i = close != npos ? close + 1 : end;
        } else {
            // Unquoted values may hold spaces ("group-title=Filmes Ação"): up to the next key.
            const size_t valueStart = i;
            while (i < n && s[i] != ',') {
                if (!isSpace(s[i])) {
                    ++i;
                    continue;
                }
                // At a space the value ends only if the next word is a key with its '='. In
                // `group-title=Filmes Ação tvg-id=x` the look at "Ação" finds none and the value
                // goes on; the look at "tvg-id=" stops it.
                size_t word = i;
                while (word < n && isSpace(s[word]))
                    ++word;
                size_t stop = word;
                if (keyAt(s, word, stop))
                    break;
                // Resumes where the look ended, so the same characters are not tested again for
                // each word. `word` is already past the space, which guarantees progress.
                i = std::max(stop, word);
            }
            value = s.substr(valueStart, i - valueStart);
        }
        // Attributes past the limit are still parsed, just not reported, because the comma that
        // starts the title has to be found in any case.
        if (seen++ < kMaxAttributes)
            use(key, trimmed(value));
    }
    return std::nullopt;
}

// The whole text must be a number that is not negative: "7" is taken, while "7 days", "-1", empty
// text and a value too large for long long give nothing.
std::optional<long long> wholeNumber(std::string_view text) {
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0)
        return std::nullopt;
    return value;
}

// An empty value leaves the field as it was. So `group-title=""` counts as no group, and a group
// from an #EXTGRP line can still fill it.
void setText(std::optional<std::string>& field, std::string_view value) {
    if (!value.empty())
        field = std::string(value);
}

// The last path segment, decoded, or the host when the path ends with '/'.
std::string nameFromUrl(std::string_view url) {
    std::string_view path = pathOf(url);
    std::string_view segment = path.substr(std::min(path.size(), path.rfind('/') + 1));
    std::string name = trim(percentDecoded(segment));
    return name.empty() ? std::string(hostOf(url)) : name;
}

// A season/episode mark in a name: S01E02, S1 E2, s01.e02, T01E02, 1x02.
struct Mark {
    size_t begin;
    int season, episode;
};

// Up to `most` digits at `at`; -1 when there is none.
int digitsAt(std::string_view s, size_t& at, size_t most) {
    // `at` is moved past the digits read. The limit keeps `value` well inside an int: callers ask
    // for four digits at most. Digits beyond it stay unread, for the caller to notice.
    size_t start = at;
    int value = 0;
    while (at < s.size() && at - start < most && isDigit(s[at]))
        value = value * 10 + (s[at++] - '0');
    return at > start ? value : -1;
}

std::optional<Mark> findMark(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        // A mark must start a word, so letters or digits glued to its front rule it out. This also
        // stops the search from trying again in the middle of a number.
        if (i > 0 && isWordByte(s[i - 1]))
            continue;
        const char c = lower(s[i]);
        size_t at = i;
        int season = -1, episode = -1;
        if (c == 's' || c == 't') {
            ++at;
            season = digitsAt(s, at, 3);
            if (season < 0)
                continue;
            // Up to three separators may stand between season and episode, enough for "S01 - E02".
            for (int k = 0; k < 3 && at < s.size() && std::string_view(" ._-").find(s[at]) != npos;
                 ++k)
                ++at;
            if (at >= s.size() || lower(s[at]) != 'e')
                continue;
            ++at;
            episode = digitsAt(s, at, 4);
        } else if (isDigit(c)) {
            // Two season digits at most, so "1920x1080" is no mark: after "19" comes '2' instead
            // of 'x', and the later digits are refused because each follows a word byte.
            season = digitsAt(s, at, 2);
            if (at >= s.size() || lower(s[at]) != 'x')
                continue;
            size_t start = ++at;
            episode = digitsAt(s, at, 3);
            // This form needs two or three episode digits: "1x02" is a mark, "1x2" is not.
            if (at - start < 2)
                continue;
        } else {
            continue;
        }
        // The mark must also end a word. In "S01E12345" four episode digits are read and the
        // fifth, still there, refuses it.
        if (episode < 0 || (at < s.size() && isWordByte(s[at])))
            continue;
        return Mark{i, season, episode};
    }
    return std::nullopt;
}

// Cleans the name left in front of a mark. An opening bracket is cut only at the end, where the
// mark stood inside it: "Dark (S01E02)" leaves "Dark (" and then "Dark".
std::string_view trimmedSeparators(std::string_view s) {
    constexpr std::string_view kAround = " \t-._|:";
    while (!s.empty() && kAround.find(s.front()) != npos)
        s.remove_prefix(1);
    while (!s.empty() && (kAround.find(s.back()) != npos || s.back() == '(' || s.back() == '['))
        s.remove_suffix(1);
    return s;
}

// Expects text already folded to lower case, since A to Z are not counted. Everything from U+00C0
// up counts, so an accented letter continues a word instead of ending it.
bool isLetter(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c >= 0xC0;
}

// Whether `word` starts a word of `text` (and ends one too when `whole`).
bool hasWord(std::u32string_view text, std::u32string_view word, bool whole) {
    // After a hit inside another word the search goes on one character later, so "olive live"
    // still matches "live" by its second word.
    for (size_t at = text.find(word); at != npos; at = text.find(word, at + 1)) {
        size_t end = at + word.size();
        if ((at == 0 || !isLetter(text[at - 1])) &&
            (!whole || end == text.size() || !isLetter(text[end])))
            return true;
    }
    return false;
}

bool saysAlwaysOn(std::u32string_view text) {
    return text.find(U"24h") != npos || text.find(U"24/7") != npos ||
           text.find(U"24 horas") != npos;
}

// Stems matched without `whole` also take longer forms, so "channel" finds "channels". "live" must
// stand alone, or "liverpool" would make a group live.
bool isLiveGroup(std::u32string_view group) {
    return saysAlwaysOn(group) || hasWord(group, U"ao vivo", true) ||
           hasWord(group, U"live", true) || hasWord(group, U"canal", false) ||
           hasWord(group, U"canais", true) || hasWord(group, U"channel", false);
}

// Series groups are here too: classify() has already made episodes of the entries with a season
// mark, so one that reaches this test without a mark is filed as a movie.
bool isVodGroup(std::u32string_view group) {
    return hasWord(group, U"filme", false) || hasWord(group, U"movie", false) ||
           hasWord(group, U"vod", true) || hasWord(group, U"series", true) ||
           hasWord(group, U"séries", true);
}

} // namespace

std::string resolveUrl(std::string_view base, std::string_view reference) {
    // A reference with its own scheme is returned untouched, whatever the scheme. An empty result
    // means the base is not absolute. Callers here pass the result through isHttp(), which refuses
    // both an empty string and a foreign scheme.
    if (schemeLength(reference) > 0)
        return std::string(reference);
    const size_t scheme = schemeLength(base);
    if (scheme == 0 || base.substr(scheme + 1, 2) != "//")
        return {};
    if (reference.starts_with("//"))
        return std::string(base.substr(0, scheme + 1)).append(reference);
    const size_t pathStart = std::min(base.find_first_of("/?#", scheme + 3), base.size());
    const size_t pathEnd = std::min(base.find_first_of("?#", pathStart), base.size());
    std::string out(base.substr(0, pathStart));
    std::string_view basePath = base.substr(pathStart, pathEnd - pathStart);
    // The base's path is kept whole. Its query survives an empty reference or a bare fragment,
    // while a reference starting with '?' replaces it.
    if (reference.empty() || reference[0] == '#' || reference[0] == '?') {
        out.append(basePath.empty() ? "/" : basePath);
        if (reference.empty() || reference[0] == '#')
            out.append(base.substr(pathEnd, base.find('#', pathEnd) - pathEnd));
        return out.append(reference);
    }
    // The query and fragment are set aside first, so that slashes and dots in them are not taken
    // for path segments.
    const size_t tailStart = std::min(reference.find_first_of("?#"), reference.size());
    std::string merged;
    if (reference[0] != '/') {
        size_t slash = basePath.rfind('/');
        merged = slash == npos ? "/" : std::string(basePath.substr(0, slash + 1));
    }
    merged.append(reference.substr(0, tailStart));
    out.append(withoutDots(merged));
    return out.append(reference.substr(tailStart));
}

Reader::Reader(std::string base, std::function<void(Entry&&)> onEntry)
    : m_base(std::move(base)), m_onEntry(std::move(onEntry)) {}

void Reader::feed(std::string_view bytes) {
    if (m_finished)
        return;
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    while (p < end) {
        // A CR already ended the line, so an LF right after it belongs to the same break. The flag
        // is a member because the two bytes may arrive in different chunks.
        if (m_afterCr) {
            m_afterCr = false;
            if (*p == '\n') {
                ++p;
                continue;
            }
        }
        const char* stop = p;
        while (stop < end && *stop != '\n' && *stop != '\r')
            ++stop;
        std::string_view piece(p, static_cast<size_t>(stop - p));
        // No line end in the rest of the chunk: the piece is kept in m_line until a later feed()
        // or finish() completes it.
        if (stop == end) {
            take(piece);
            return;
        }
        m_afterCr = *stop == '\r';
        p = stop + 1;
        // A whole line inside this chunk is read in place.
        if (m_line.empty() && !m_overlong && piece.size() <= kMaxLine) {
            line(piece, false);
            continue;
        }
        take(piece);
        // The flag is cleared before line() runs and m_line only after it, because line() reads a
        // view of m_line.
        const bool overlong = m_overlong;
        m_overlong = false;
        line(m_line, overlong);
        m_line.clear();
    }
}

void Reader::take(std::string_view bytes) {
    if (m_overlong)
        return;
    // Past the bound only the line's start is kept: enough to know what the line was.
    if (m_line.size() + bytes.size() > kMaxLine) {
        // m_line never exceeds kMaxLine, so the subtraction cannot wrap. Once the flag is set,
        // further bytes of this line are dropped, which bounds the memory one line can take.
        m_overlong = true;
        bytes = bytes.substr(0, kMaxLine - m_line.size());
    }
    m_line.append(bytes);
}

void Reader::finish() {
    if (m_finished)
        return;
    // Set before anything can throw. A second call does nothing, not even repeat the error, and
    // later feed() calls are ignored.
    m_finished = true;
    if (!m_line.empty() || m_overlong) {
        const bool overlong = m_overlong;
        m_overlong = false;
        line(m_line, overlong);
        m_line.clear();
    }
    // The last #EXTINF had no address after it, so it counts as one skipped entry.
    if (m_pending.info || m_pending.dropped)
        ++m_skipped;
    m_pending = {};
    // A playlist with a header and no entries is accepted, and so is a bare list of http addresses
    // without any tag. Only text that offers neither is refused.
    if (!m_playlist && m_entries == 0)
        throw ParseError("O endereço não devolveu uma lista M3U.");
}

const std::vector<std::string>& Reader::guideUrls() const {
    return m_guideUrls;
}

size_t Reader::entries() const {
    return m_entries;
}

size_t Reader::skipped() const {
    return m_skipped;
}

void Reader::line(std::string_view text, bool overlong) {
    // A UTF-8 byte order mark can stand only at the start of the stream. Left in place, it would
    // hide the '#' of the first tag.
    if (m_first) {
        m_first = false;
        if (text.starts_with("\xEF\xBB\xBF"))
            text.remove_prefix(3);
    }
    text = trimmed(text);
    if (text.empty())
        return;
    if (text[0] != '#') {
        // A cut address would point somewhere else, so it is skipped. Its pending tags go with it,
        // or they would attach to the next address.
        if (overlong) {
            ++m_skipped;
            m_pending = {};
            return;
        }
        address(normalized(text, m_scratch));
        return;
    }
    if (startsWithNoCase(text, "#extinf:")) {
        m_playlist = true;
        // Two #EXTINF lines in a row: the first had no address and counts as skipped. Only `info`
        // and `dropped` are replaced; a group or options read earlier stay, so they may stand
        // before or after the #EXTINF of their entry.
        if (m_pending.info || m_pending.dropped)
            ++m_skipped;
        m_pending.info.reset();
        // An overlong #EXTINF is not parsed but remembered, so that the address after it is
        // skipped too instead of becoming an entry without its details. The two count as one.
        m_pending.dropped = overlong;
        if (!overlong)
            info(normalized(text.substr(8), m_scratch));
    } else if (overlong) {
        return;
    } else if (startsWithNoCase(text, "#extm3u")) {
        m_playlist = true;
        header(normalized(text.substr(7), m_scratch));
    } else if (startsWithNoCase(text, "#extvlcopt:")) {
        option(normalized(text.substr(11), m_scratch));
    } else if (startsWithNoCase(text, "#extgrp:")) {
        setText(m_pending.group, trimmed(normalized(text.substr(8), m_scratch)));
    }
}

void Reader::header(std::string_view rest) {
    readAttributes(rest, [&](std::string_view key, std::string_view value) {
        if (!equalsNoCase(key, "url-tvg") && !equalsNoCase(key, "x-tvg-url") &&
            !equalsNoCase(key, "tvg-url"))
            return;
        // One attribute may name several guides separated by commas. Each is resolved against the
        // playlist's own address, and repeats and anything that is not http are left out. Once
        // kMaxGuideUrls are held, the rest is ignored.
        while (!value.empty()) {
            size_t comma = value.find(',');
            std::string_view one = trimmed(value.substr(0, comma));
            value = comma == npos ? std::string_view() : value.substr(comma + 1);
            if (one.empty() || m_guideUrls.size() >= kMaxGuideUrls)
                continue;
            std::string url = resolveUrl(m_base, one);
            if (isHttp(url) &&
                std::find(m_guideUrls.begin(), m_guideUrls.end(), url) == m_guideUrls.end())
                m_guideUrls.push_back(std::move(url));
        }
    });
}

void Reader::info(std::string_view rest) {
    Entry e;
    rest = trimmed(rest);
    long long duration = 0;
    auto [after, error] = std::from_chars(rest.data(), rest.data() + rest.size(), duration);
    // On invalid_argument there was no number and `rest` is kept for the attributes. A number out
    // of range is still stepped over, though no duration is stored. Zero and negative ones, such
    // as the usual -1, leave the duration unset.
    if (error != std::errc::invalid_argument) {
        if (error == std::errc() && duration > 0)
            e.duration = duration;
        rest.remove_prefix(static_cast<size_t>(after - rest.data()));
        // "5400.5": the fraction is no attribute.
        if (!rest.empty() && rest[0] == '.')
            rest.remove_prefix(1);
        while (!rest.empty() && isDigit(rest[0]))
            rest.remove_prefix(1);
    }
    auto title = readAttributes(rest, [&](std::string_view key, std::string_view value) {
        if (equalsNoCase(key, "tvg-id"))
            setText(e.tvgId, value);
        else if (equalsNoCase(key, "tvg-name"))
            setText(e.tvgName, value);
        else if (equalsNoCase(key, "tvg-logo"))
            setText(e.logo, value);
        else if (equalsNoCase(key, "group-title"))
            setText(e.group, value);
        else if (equalsNoCase(key, "tvg-chno"))
            e.channelNumber = wholeNumber(value);
        else if (equalsNoCase(key, "catchup"))
            setText(e.catchup, value);
        else if (equalsNoCase(key, "catchup-days"))
            e.catchupDays = wholeNumber(value);
        else if (equalsNoCase(key, "catchup-source"))
            setText(e.catchupSource, value);
        else if (equalsNoCase(key, "http-user-agent") || equalsNoCase(key, "user-agent"))
            setText(e.userAgent, value);
        else if (equalsNoCase(key, "http-referrer") || equalsNoCase(key, "http-referer"))
            setText(e.referrer, value);
    });
    if (title)
        e.title = trimmed(*title);
    // tvg-name stands in for a missing title. If that is missing too, address() takes a name from
    // the address.
    if (e.title.empty() && e.tvgName)
        e.title = *e.tvgName;
    m_pending.info = std::move(e);
}

void Reader::option(std::string_view rest) {
    size_t equals = rest.find('=');
    if (equals == npos)
        return;
    std::string_view key = trimmed(rest.substr(0, equals));
    std::string_view value = trimmed(rest.substr(equals + 1));
    if (equalsNoCase(key, "http-user-agent"))
        setText(m_pending.userAgent, value);
    else if (equalsNoCase(key, "http-referrer") || equalsNoCase(key, "http-referer"))
        setText(m_pending.referrer, value);
}

void Reader::address(std::string_view text) {
    // Taking everything out at once empties m_pending on every way out of this method, so no group
    // or option leaks into the next entry.
    Pending pending = std::exchange(m_pending, {});
    if (pending.dropped) {
        ++m_skipped;
        return;
    }
    std::string_view reference = text;
    std::string_view headers;
    if (size_t bar = text.find('|'); bar != npos) {
        reference = trimmed(text.substr(0, bar));
        headers = text.substr(bar + 1);
    }
    // Outside a playlist a word is no address: an error page must not become entries.
    const bool absolute = schemeLength(reference) > 0;
    std::string url = absolute     ? std::string(reference)
                      : m_playlist ? resolveUrl(m_base, reference)
                                   : std::string();
    if (!isHttp(url)) {
        ++m_skipped;
        return;
    }
    Entry e = pending.info ? std::move(*pending.info) : Entry{};
    e.url = std::move(url);
    // The entry's own group-title wins over #EXTGRP. For the agent and referrer the later source
    // wins: #EXTINF attributes, then #EXTVLCOPT, then the headers after the bar.
    if (!e.group && pending.group)
        e.group = std::move(pending.group);
    if (pending.userAgent)
        e.userAgent = std::move(pending.userAgent);
    if (pending.referrer)
        e.referrer = std::move(pending.referrer);
    while (!headers.empty()) {
        size_t amp = headers.find('&');
        // Pairs are split before decoding, so a value can carry an '&' written as %26. Only the
        // first '=' divides key from value; others stay in the value.
        std::string_view pair = headers.substr(0, amp);
        headers = amp == npos ? std::string_view() : headers.substr(amp + 1);
        size_t equals = pair.find('=');
        if (equals == npos)
            continue;
        std::string_view key = trimmed(pair.substr(0, equals));
        std::string value = trim(percentDecoded(trimmed(pair.substr(equals + 1))));
        // The length test keeps a lone quote from being taken as both the opening and the closing
        // one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (value.empty())
            continue;
        if (equalsNoCase(key, "user-agent"))
            e.userAgent = std::move(value);
        else if (equalsNoCase(key, "referer") || equalsNoCase(key, "referrer"))
            e.referrer = std::move(value);
    }
    if (e.title.empty())
        e.title = nameFromUrl(e.url);
    ++m_entries;
    m_onEntry(std::move(e));
}

// The first rule that matches decides, so the order matters: folder names in the path, then a
// season mark in the name, then signs of a live channel, then a film group, then the file's
// extension. An entry that matches nothing is a channel.
Classified classify(const Entry& e) {
    std::string path(pathOf(e.url));
    std::transform(path.begin(), path.end(), path.begin(), lower);
    const std::string_view name = e.title.empty() && e.tvgName ? *e.tvgName : e.title;
    const auto mark = findMark(name);
    // "Dark S01E02" gives the series "Dark", season 1, episode 2. Under a "/series/" path the name
    // may have no mark; the whole name is then the series, and season and episode stay empty.
    auto episode = [&]() {
        Classified c{Kind::Episode, {}, std::nullopt, std::nullopt};
        if (!mark) {
            c.seriesName = trim(name);
            return c;
        }
        c.season = mark->season;
        c.episode = mark->episode;
        c.seriesName = trimmedSeparators(name.substr(0, mark->begin));
        // "S01E02 - Piloto": the list's group is the series.
        if (c.seriesName.empty())
            c.seriesName = e.group ? *e.group : trim(name);
        return c;
    };
    const Classified movie{Kind::Movie, {}, std::nullopt, std::nullopt};
    const Classified channel{Kind::Channel, {}, std::nullopt, std::nullopt};
    // The path outranks the name: an entry under "/live/" stays a channel even if its title holds
    // something like "S01E02".
    if (path.find("/movie/") != npos || path.find("/movies/") != npos)
        return movie;
    if (path.find("/series/") != npos)
        return episode();
    if (path.find("/live/") != npos)
        return channel;
    if (mark)
        return episode();
    const std::u32string group = foldCase(e.group.value_or(std::string()));
    // Tested before the film groups, so a "24h" channel listed under a movie group stays a
    // channel. Either catchup attribute is enough by itself.
    if (e.catchup || e.catchupDays || isLiveGroup(group) || saysAlwaysOn(foldCase(name)))
        return channel;
    if (isVodGroup(group))
        return movie;
    // Only the end of the last path segment is compared. The query is already gone, so
    // "/film.MP4?t=1" still matches, its path having been lowered above.
    const std::string_view segment = std::string_view(path).substr(path.rfind('/') + 1);
    for (std::string_view extension : {".mp4", ".mkv", ".avi"})
        if (segment.ends_with(extension))
            return movie;
    return channel;
}

} // namespace palomir::server::m3u
