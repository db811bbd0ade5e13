#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace palomir::server {

// Nesting allowed in JSON that comes from outside (requests, providers, the title service).
// Copies, comparisons and printing of a tree recurse once per level.
inline constexpr int kMaxJsonDepth = 400;

enum class JsonProblem { None, Invalid, TooDeep };

// Parses outside JSON text without ever building a tree deeper than kMaxJsonDepth: invalid or
// too deep text gives a discarded value, and `problem` (when given) says which.
nlohmann::json parseOutside(std::string_view text, JsonProblem* problem = nullptr);

// Whether a text anywhere in the value (a string, an object's key) holds a NUL character, which
// PostgreSQL cannot keep: it would cut the text there, where SQLite keeps it whole.
bool hasNul(const nlohmann::json& value);

} // namespace palomir::server
