// The REST layer's failures: each becomes an error answer in the dialect's shape.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace palomir::server::rest {

using nlohmann::json;

// The most rows one read answers.
constexpr long long kMaxRows = 1000;

struct RestError {
    int status;
    std::string code;
    std::string message;
    json details = nullptr;
    json hint = nullptr;
};

[[noreturn]] inline void fail(int status, std::string code, std::string message,
                              json details = nullptr, json hint = nullptr) {
    throw RestError{status, std::move(code), std::move(message), std::move(details),
                    std::move(hint)};
}

[[noreturn]] inline void failParse(const std::string& what, const std::string& details) {
    fail(400, "PGRST100", "\"failed to parse " + what + " parameter\"", details);
}

// A request over one of the server's bounds; "54000" is the SQL state for a program limit.
[[noreturn]] inline void failLimit(const std::string& message, size_t limit) {
    fail(400, "54000", message, "the limit is " + std::to_string(limit));
}

} // namespace palomir::server::rest
