#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace palomir::server {

// Lower-cases a UTF-8 text for case-insensitive matching, accented Latin letters included.
std::u32string foldCase(std::string_view utf8);
// The lower-case letter foldCase() turns one character into.
char32_t foldChar(char32_t c);
std::u32string decodeUtf8(std::string_view utf8);

// SQL LIKE over code points: '%' any run, '_' one character, '\' escapes the next one.
// Linear in the text for patterns made of '%' and literals.
class LikePattern {
public:
    explicit LikePattern(std::u32string_view pattern);
    bool matches(std::u32string_view text) const;

private:
    // A run of the pattern between two '%': literals and '_' (any one character).
    struct Piece {
        std::u32string chars;
        std::vector<bool> any;
        std::vector<size_t> border; // for literal pieces
        bool hasAny = false;

        bool matchesAt(std::u32string_view text, size_t at) const;
        size_t find(std::u32string_view text, size_t from, size_t end) const;
    };
    std::vector<Piece> m_pieces;
};

bool likeMatch(std::u32string_view text, std::u32string_view pattern);

// Without leading and trailing spaces, tabs and line breaks.
std::string trim(std::string_view s);

// The length of the well-formed UTF-8 sequence at s[i] (1 for ASCII) and its code point; 0 when
// there is none (a stray continuation byte, a cut or overlong sequence, a surrogate, past
// U+10FFFF).
size_t utf8At(std::string_view s, size_t i, char32_t& cp);

// The text as a terminal may print it: control characters (C0, DEL, C1), bidirectional and
// line-separator controls, and bytes that are not UTF-8 are written as escapes ("\n", "\x1b",
// "\u009b", "\u202e"), and a backslash as "\\", so that what outsiders wrote cannot move the
// cursor, rewrite lines, retitle the window or fake columns.
std::string terminalSafe(std::string_view text);

// LIKE over UTF-8 texts; `ilike` ignores case the way the REST `ilike` operator means it.
bool like(std::string_view text, std::string_view pattern);
bool ilike(std::string_view text, std::string_view pattern);

} // namespace palomir::server
