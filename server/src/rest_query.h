// The REST dialect's reading of a request: its query string and headers, read once against the
// table registry into a plain description of what it asks for. Every name in the description is
// a registry entry, every value is converted to its column's type, and there is no SQL in it:
// rest_sql writes the statements from it.
#pragma once

#include "rest_error.h"
#include "schema.h"

#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palomir::server::rest {

bool isIdentifier(std::string_view s);

// A column of the answer, under the key the answer gives it (its alias, or its name).
struct Item {
    std::string key;
    const Column* column;
};

// A table reached through one of the read table's foreign keys, answered as a nested object.
struct Embed {
    std::string key;
    const Table* table;
    const ForeignKey* fk;
    std::vector<Item> items;
};

struct Selection {
    std::vector<Item> items;
    std::vector<Embed> embeds;
};

enum class FilterOp { Eq, Neq, Gt, Gte, Lt, Lte, Like, ILike, IsNull, IsTrue, IsFalse, In };

struct Filter {
    const Column* column;
    FilterOp op;
    bool negate = false;
    // The compared value, the pattern as the request wrote it ('*' for any run of characters),
    // or the values of an in. list; none for the is. tests.
    std::vector<Value> values;
};

struct OrderTerm {
    const Column* column;
    bool descending = false;
    std::optional<bool> nullsFirst; // unset: nulls sort as if above every value
};

// The Prefer header's preferences; one the server does not know is refused, not ignored.
struct Preferences {
    bool representation = false;
    bool count = false;
    std::optional<std::string> resolution; // "merge-duplicates" or "ignore-duplicates"
};

// What a request does to its table; each takes its own parameters and refuses the others'.
enum class Verb { Read, Insert, Update, Delete };

struct RestRequest {
    const Table* table = nullptr;
    Selection selection;          // what the answer holds: the rows read, or those written
    std::vector<Filter> filters;  // reads, updates and deletes
    std::vector<OrderTerm> order; // reads
    // Reads: offset and limit from the query string, narrowed by a Range header ("FIRST-LAST"
    // or "FIRST-", counting rows from 0) when there is one.
    std::optional<long long> offset, limit;
    Preferences prefer;
    bool single = false; // the answer is one object instead of an array
    // Inserts and updates: the body keys that are written, when the columns parameter names any.
    std::optional<std::vector<const Column*>> columns;
    // Inserts with a resolution: the unique key rows are matched on (on_conflict's columns, else
    // the primary key).
    std::vector<const Column*> conflictTarget;
};

// Reads what the verb takes from the query string and headers, in the order its faults are
// answered; a parameter or preference that only other verbs take is refused.
RestRequest readRequest(const Table& t, const httplib::Request& req, Verb verb);

// The pieces procedures read too.
Preferences readPreferences(const httplib::Request& req);
// A Range header where no table rows are read (writes and procedures) is refused.
void refuseRange(const httplib::Request& req);
[[noreturn]] void failNotHere(const std::string& what, const std::string& where);

// The body object reduced to the keys the columns parameter names, when it names any.
json onlyColumns(const json& obj, const std::optional<std::vector<const Column*>>& columns);
// "first-last/total" of an answer that starts at the offset; "*" where nothing is known.
std::string contentRange(long long offset, size_t rows, std::optional<long long> total);

// PostgreSQL cannot keep a NUL in a text and cuts it there, where SQLite keeps it: a text with
// one is refused (22021), so that both stores answer alike.
void refuseNul(std::string_view text);
[[noreturn]] void failNul();

// Query-string decoding of the REST dialect: '+' is a space, "%2B" a plus.
std::string decodeQueryPart(std::string_view s);
httplib::Params queryParams(const std::string& target);

} // namespace palomir::server::rest
