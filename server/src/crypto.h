#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace palomir::server::crypto {

void init();

std::string randomBytes(size_t n);
std::string uuidV4();
// A decimal code of n digits drawn uniformly.
std::string numericCode(int digits);
// Random letters and digits, for keys people copy by hand.
std::string randomAlnum(size_t n);

std::string base64UrlEncode(std::string_view data);
std::optional<std::string> base64UrlDecode(std::string_view text);
// The standard alphabet as providers write it: padding optional, spaces and line breaks ignored.
std::optional<std::string> base64Decode(std::string_view text);
std::string toHex(std::string_view data);
std::string sha256Hex(std::string_view data);
bool equalConstantTime(std::string_view a, std::string_view b);

std::string hashPassword(std::string_view password);
bool verifyPassword(const std::string& hash, std::string_view password);

std::string signJwt(const nlohmann::json& claims, std::string_view secret);

enum class JwtStatus { Valid, Expired, Invalid };
struct JwtResult {
    JwtStatus status = JwtStatus::Invalid;
    nlohmann::json claims;
};
JwtResult verifyJwt(std::string_view token, std::string_view secret, long long now);

// AES-256-GCM with the owner bound as associated data; the text form is "enc:v1:<base64url>".
std::string seal(std::string_view plain, std::string_view key, std::string_view owner);
std::optional<std::string> open(std::string_view sealed, std::string_view key,
                                std::string_view owner);

} // namespace palomir::server::crypto
