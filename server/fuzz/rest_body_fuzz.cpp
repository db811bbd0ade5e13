// Feeds one JSON request body through the outside-JSON reader and the checks every written row
// passes (schema, types, lengths, the caller's own rows), over an in-memory store: a dialect
// error is the expected answer, any other exception or a sanitizer report is a finding.
#include "json_input.h"
#include "rest_access.h"
#include "rest_query.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace palomir::server;
using namespace palomir::server::rest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Database db(":memory:");
    static bool migrated = (db.migrate(), true);
    (void)migrated;
    static const char* tables[] = {"profiles", "my_list", "watch_history"};
    const Table& t = *findTable(tables[size % 3]);
    // Odd sizes take the upsert path, where the primary key may be named.
    std::vector<const Column*> keys;
    if (size % 2)
        keys.push_back(t.column("id"));
    JsonProblem problem = JsonProblem::None;
    json body = parseOutside(std::string_view(reinterpret_cast<const char*>(data), size), &problem);
    if (problem != JsonProblem::None || (!body.is_object() && !body.is_array()))
        return 0;
    json objects = body.is_array() ? body : json::array({body});
    Caller caller{"00000000-0000-4000-8000-000000000001", "fuzz@palomir.test", "s"};
    auto conn = db.acquire();
    Visibility vis(*conn, caller);
    for (const auto& obj : objects) {
        try {
            bodyValues(t, obj, caller, vis, *conn, keys);
        } catch (const RestError&) {
        } catch (const TypeMismatch&) {
        } catch (const OutOfRange&) {
        } catch (const TooLong&) {
        }
    }
    return 0;
}
