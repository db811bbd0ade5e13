#pragma once

#include <string>
#include <string_view>

namespace palomir::server {

// Lower-cases a UTF-8 text for case-insensitive matching, accented Latin letters included.
std::u32string foldCase(std::string_view utf8);
std::u32string decodeUtf8(std::string_view utf8);

// SQL LIKE over code points: '%' any run, '_' one character, '\' escapes the next one.
bool likeMatch(std::u32string_view text, std::u32string_view pattern);

// Without leading and trailing spaces, tabs and line breaks.
std::string trim(std::string_view s);

// LIKE over UTF-8 texts; `ilike` ignores case the way the REST `ilike` operator means it.
bool like(std::string_view text, std::string_view pattern);
bool ilike(std::string_view text, std::string_view pattern);

} // namespace palomir::server
