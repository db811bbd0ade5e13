// Feeds one REST request (query string, then on further lines a Prefer and a Range header) through
// the dialect's reader, as each verb reads it: a dialect error is the expected answer, any other
// exception or a sanitizer report is a finding.
#include "http_framing.h"
#include "rest_query.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace palomir::server;
using namespace palomir::server::rest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    auto newline = input.find('\n');
    std::string query = input.substr(0, newline);
    static const char* tables[] = {"catalog", "watch_history", "my_list", "profiles"};
    const Table& t = *findTable(tables[query.empty() ? 0 : query.size() % 4]);
    httplib::Request req;
    req.params = queryParams("/rest/v1/" + t.name + "?" + query);
    if (newline != std::string::npos) {
        auto second = input.find('\n', newline + 1);
        req.headers.emplace("Prefer", input.substr(newline + 1, second - newline - 1));
        if (second != std::string::npos)
            req.headers.emplace(std::string(kRowRangeHeader), input.substr(second + 1));
    }
    // Each verb reads its own parameters and refuses the others'.
    for (auto verb : {Verb::Read, Verb::Insert, Verb::Update, Verb::Delete}) {
        try {
            auto r = readRequest(t, req, verb);
            onlyColumns(json::object({{"title", 1}}), r.columns);
        } catch (const RestError&) {
        } catch (const TypeMismatch&) {
        } catch (const OutOfRange&) {
        } catch (const TooLong&) {
        }
    }
    return 0;
}
