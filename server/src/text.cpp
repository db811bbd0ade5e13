#include "text.h"

#include <vector>

namespace palomir::server {

namespace {

char32_t lowerOf(char32_t c) {
    if (c < 0x80)
        return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    // Latin-1 supplement: À..Þ except ×
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
        return c + 32;
    // Latin Extended-A pairs (Ā ā, Ă ă, …), with the stretch that pairs odd/even
    if (c >= 0x100 && c <= 0x137)
        return c | 1;
    if (c >= 0x139 && c <= 0x148)
        return (c & 1) ? c + 1 : c;
    if (c >= 0x14A && c <= 0x177)
        return c | 1;
    if (c == 0x178)
        return 0xFF;
    if (c >= 0x179 && c <= 0x17E)
        return (c & 1) ? c + 1 : c;
    // Greek and Cyrillic basic capitals
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2)
        return c + 32;
    if (c >= 0x410 && c <= 0x42F)
        return c + 32;
    if (c >= 0x400 && c <= 0x40F)
        return c + 80;
    return c;
}

// Decodes one code point; invalid bytes come back as U+FFFD so matching never fails.
char32_t next(std::string_view s, size_t& i) {
    auto b = static_cast<unsigned char>(s[i++]);
    if (b < 0x80)
        return b;
    int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
    if (extra < 0)
        return 0xFFFD;
    char32_t cp = b & (0x3F >> extra);
    for (int k = 0; k < extra; ++k) {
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

std::u32string foldCase(std::string_view utf8) {
    return decode(utf8, true);
}

std::u32string decodeUtf8(std::string_view utf8) {
    return decode(utf8, false);
}

bool likeMatch(std::u32string_view text, std::u32string_view pattern) {
    // Greedy matching with one backtrack point per '%': linear in practice.
    size_t t = 0, p = 0;
    size_t starP = std::u32string_view::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == U'%') {
            starP = ++p;
            starT = t;
            continue;
        }
        if (p < pattern.size()) {
            char32_t pc = pattern[p];
            size_t width = 1;
            bool any = pc == U'_';
            if (pc == U'\\' && p + 1 < pattern.size()) {
                pc = pattern[p + 1];
                width = 2;
                any = false;
            }
            if (any || pc == text[t]) {
                p += width;
                ++t;
                continue;
            }
        }
        if (starP == std::u32string_view::npos)
            return false;
        p = starP;
        t = ++starT;
    }
    while (p < pattern.size() && pattern[p] == U'%')
        ++p;
    return p == pattern.size();
}

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos)
        return {};
    return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

bool like(std::string_view text, std::string_view pattern) {
    return likeMatch(decodeUtf8(text), decodeUtf8(pattern));
}

bool ilike(std::string_view text, std::string_view pattern) {
    return likeMatch(foldCase(text), foldCase(pattern));
}

} // namespace palomir::server
