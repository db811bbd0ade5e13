/*
 * Turns UTF-8 into code points, folds case, matches LIKE patterns and escapes text for a terminal.
 * like() and ilike() decode both arguments first, then a LikePattern cuts the pattern at its '%'
 * signs and places the pieces in the text from left to right. Two decoders serve different needs:
 * next() substitutes U+FFFD and carries on, so matching has something to compare, while utf8At()
 * reports a malformed sequence so that terminalSafe() can escape its bytes.
 */
#include "text.h"

#include <vector>

namespace palomir::server {

namespace {

// One code point in, one out, so folded text keeps its number of characters and '_' still counts
// correctly. Characters outside the ranges below come back unchanged.
char32_t lowerOf(char32_t c) {
    if (c < 0x80)
        return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    // Latin-1 supplement: À..Þ except ×
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
        return c + 32;
    // Latin Extended-A pairs (Ā ā, Ă ă, …), with the stretch that pairs odd/even
    if (c >= 0x100 && c <= 0x137)
        return c | 1;
    // Capitals are odd in this stretch, so `c | 1` would leave them as they are: 0x139 has to
    // become 0x13A.
    if (c >= 0x139 && c <= 0x148)
        return (c & 1) ? c + 1 : c;
    if (c >= 0x14A && c <= 0x177)
        return c | 1;
    // The one capital here whose small letter lies back in Latin-1.
    if (c == 0x178)
        return 0xFF;
    if (c >= 0x179 && c <= 0x17E)
        return (c & 1) ? c + 1 : c;
    // Greek and Cyrillic basic capitals
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2)
        return c + 32;
    if (c >= 0x410 && c <= 0x42F)
        return c + 32;
    // These small letters sit 80 places up, after the basic alphabet: 0x401 becomes 0x451.
    if (c >= 0x400 && c <= 0x40F)
        return c + 80;
    return c;
}

// Decodes one code point; invalid bytes come back as U+FFFD so matching never fails.
char32_t next(std::string_view s, size_t& i) {
    // Needs i < s.size(). At least one byte is consumed whatever it holds, which is what makes the
    // loop in decode() end.
    auto b = static_cast<unsigned char>(s[i++]);
    if (b < 0x80)
        return b;
    int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
    if (extra < 0)
        return 0xFFFD;
    // Keeps the payload bits of the lead byte: mask 0x1F, 0x0F or 0x07 for 1, 2 or 3 further
    // bytes. E2 82 AC starts as 2 and ends as 0x20AC.
    char32_t cp = b & (0x3F >> extra);
    for (int k = 0; k < extra; ++k) {
        // The byte that breaks the sequence is not consumed, so C3 41 gives U+FFFD and then 'A'.
        if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80)
            return 0xFFFD;
        cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
    }
    return cp;
}

std::u32string decode(std::string_view utf8, bool fold) {
    std::u32string out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        char32_t c = next(utf8, i);
        out.push_back(fold ? lowerOf(c) : c);
    }
    return out;
}

} // namespace

char32_t foldChar(char32_t c) {
    return lowerOf(c);
}

std::u32string foldCase(std::string_view utf8) {
    return decode(utf8, true);
}

std::u32string decodeUtf8(std::string_view utf8) {
    return decode(utf8, false);
}

// Starts with one empty piece, so back() is valid at once and n unescaped '%' give n + 1 pieces:
// "a%%b" becomes "a", "" and "b".
LikePattern::LikePattern(std::u32string_view pattern) : m_pieces(1) {
    // Split at every unescaped '%'; a backslash makes the next character literal.
    for (size_t p = 0; p < pattern.size(); ++p) {
        char32_t c = pattern[p];
        if (c == U'%') {
            m_pieces.emplace_back();
            continue;
        }
        bool any = c == U'_';
        // A backslash at the very end has nothing to escape and stands for itself.
        if (c == U'\\' && p + 1 < pattern.size()) {
            c = pattern[++p];
            any = false;
        }
        Piece& piece = m_pieces.back();
        piece.chars.push_back(c);
        piece.any.push_back(any);
        piece.hasAny = piece.hasAny || any;
    }
    // Knuth-Morris-Pratt tables for the literal pieces.
    for (auto& piece : m_pieces) {
        size_t m = piece.chars.size();
        // Borders rely on plain equality between characters, which '_' does not obey, so find()
        // compares those pieces place by place.
        if (piece.hasAny || m == 0)
            continue;
        // border[i] is the length of the longest proper prefix of the piece that also ends at i:
        // "abab" gives 0, 0, 1, 2.
        piece.border.assign(m, 0);
        for (size_t i = 1, k = 0; i < m; ++i) {
            while (k > 0 && piece.chars[i] != piece.chars[k])
                k = piece.border[k - 1];
            if (piece.chars[i] == piece.chars[k])
                ++k;
            piece.border[i] = k;
        }
    }
}

// The caller guarantees that at + chars.size() stays within the text; nothing is checked here.
bool LikePattern::Piece::matchesAt(std::u32string_view text, size_t at) const {
    for (size_t i = 0; i < chars.size(); ++i)
        if (!any[i] && chars[i] != text[at + i])
            return false;
    return true;
}

// First place at or after `from` where the piece matches and ends by `end`, or npos. Literal
// pieces are found in time linear in the text; pieces with '_' are compared at each place.
size_t LikePattern::Piece::find(std::u32string_view text, size_t from, size_t end) const {
    size_t m = chars.size();
    // The order matters: end - from is unsigned and would wrap if end were smaller.
    if (end < from || end - from < m)
        return std::u32string_view::npos;
    if (hasAny) {
        for (size_t at = from; at + m <= end; ++at)
            if (matchesAt(text, at))
                return at;
        return std::u32string_view::npos;
    }
    // k is how much of the piece matches up to i, and i never moves back. For "abac" in "ababac",
    // the mismatch at i = 3 drops k from 3 to 1, and the match completes at i = 5, returning 2.
    for (size_t i = from, k = 0; i < end; ++i) {
        while (k > 0 && text[i] != chars[k])
            k = border[k - 1];
        if (text[i] == chars[k])
            ++k;
        if (k == m)
            return i + 1 - m;
    }
    return std::u32string_view::npos;
}

bool LikePattern::matches(std::u32string_view text) const {
    const Piece& first = m_pieces.front();
    if (m_pieces.size() == 1)
        return text.size() == first.chars.size() && first.matchesAt(text, 0);
    // The first piece is anchored at the start and the last at the end; the ones between are
    // taken at their leftmost place, which never loses a match since each has a fixed length.
    const Piece& last = m_pieces.back();
    // The length test comes first: it keeps both matchesAt() calls in range and stops the two ends
    // from sharing characters, so "a%a" does not match "a".
    if (first.chars.size() + last.chars.size() > text.size() || !first.matchesAt(text, 0) ||
        !last.matchesAt(text, text.size() - last.chars.size()))
        return false;
    size_t pos = first.chars.size();
    size_t end = text.size() - last.chars.size();
    for (size_t i = 1; i + 1 < m_pieces.size(); ++i) {
        const Piece& piece = m_pieces[i];
        if (piece.chars.empty())
            continue;
        size_t at = piece.find(text, pos, end);
        if (at == std::u32string_view::npos)
            return false;
        // The next piece must start after this one, so pieces never overlap.
        pos = at + piece.chars.size();
    }
    return true;
}

bool likeMatch(std::u32string_view text, std::u32string_view pattern) {
    return LikePattern(pattern).matches(text);
}

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos)
        return {};
    return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

size_t utf8At(std::string_view s, size_t i, char32_t& cp) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    const size_t n = b >= 0xF8 ? 0 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    // cp is written before the sequence is known to be good, so callers use it only when the
    // result is not 0.
    cp = b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point that needs each length. C0 AF decodes to 0x2F, below 0x80, and is
    // refused as overlong.
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

namespace {

// All of these fit in 16 bits, which is why terminalSafe() can write them with exactly four hex
// digits.
bool isFormatControl(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x61C || cp == 0x200E || cp == 0x200F ||
           cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

} // namespace

std::string terminalSafe(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x80) {
            char32_t cp = 0;
            if (const size_t n = utf8At(text, i, cp); n > 0) {
                if (isFormatControl(cp)) {
                    out += "\\u";
                    for (int shift = 12; shift >= 0; shift -= 4)
                        out.push_back(kHex[(cp >> shift) & 0xF]);
                } else {
                    out.append(text.substr(i, n));
                }
                i += n;
                continue;
            }
        }
        // Reached by ASCII and by a byte that starts no valid sequence; the latter is escaped
        // alone and decoding resumes at the next byte. Doubling the backslash keeps a typed "\n"
        // distinct from an escaped line break.
        if (b == '\\')
            out += "\\\\";
        else if (b == '\n')
            out += "\\n";
        else if (b == '\r')
            out += "\\r";
        else if (b == '\t')
            out += "\\t";
        else if (b < 0x20 || b >= 0x7F)
            out += {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
        else
            out.push_back(static_cast<char>(b));
        ++i;
    }
    return out;
}

bool like(std::string_view text, std::string_view pattern) {
    return likeMatch(decodeUtf8(text), decodeUtf8(pattern));
}

// Folding the pattern as well leaves '%', '_' and the backslash untouched, so wildcards keep their
// meaning.
bool ilike(std::string_view text, std::string_view pattern) {
    return likeMatch(foldCase(text), foldCase(pattern));
}

} // namespace palomir::server
