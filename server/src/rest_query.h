// The REST dialect's request pieces: select, filters, order, paging, preferences and the query
// string, parsed against the schema into what the SQL builder takes.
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
// The table's column of that name; a parse error or an unknown column otherwise.
const Column& columnOf(const Table& t, const std::string& name);
inline std::string ident(const std::string& ident) {
    return "\"" + ident + "\"";
}

struct Where {
    std::vector<std::string> clauses;
    std::vector<Value> binds;

    void add(std::string clause) { clauses.push_back(std::move(clause)); }
    std::string sql() const {
        std::string s;
        for (const auto& c : clauses)
            s += (s.empty() ? " WHERE " : " AND ") + c;
        return s;
    }
};

struct Item {
    std::string key;
    const Column* column;
};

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

Selection parseSelect(const Table& t, const std::string& text);
// Every parameter that is not one of the dialect's own is a filter.
void addFilters(const Table& t, const httplib::Request& req, Where& w, const Dialect& dialect);
bool hasFilters(const httplib::Request& req);
std::string parseOrder(const Table& t, const std::string& text);
std::optional<long long> parseCount(const httplib::Request& req, const char* name);
// The rows a read answers: offset and limit from the query string, narrowed by a Range header
// ("FIRST-LAST" or "FIRST-", counting rows from 0) when there is one.
struct Window {
    std::optional<long long> offset, limit;
};
Window readWindow(const httplib::Request& req);
// A Range header where no table rows are read (writes and procedures) is refused.
void refuseRange(const httplib::Request& req);
bool wantsSingle(const httplib::Request& req);

// The Prefer header's preferences; one the server does not know is refused, not ignored.
struct Preferences {
    bool representation = false;
    bool count = false;
    std::optional<std::string> resolution; // "merge-duplicates" or "ignore-duplicates"
};
Preferences readPreferences(const httplib::Request& req);

[[noreturn]] void failNotHere(const std::string& what, const std::string& where);
// Parameters and preferences that only some methods take are refused by the others.
void refuseWriteOptions(const httplib::Request& req, const Preferences& prefs, bool columnsToo);
// The body object reduced to the keys the columns parameter names, when it names any.
json onlyColumns(const json& obj, const std::optional<std::vector<std::string>>& columns);
std::optional<std::vector<std::string>> columnsParam(const Table& t, const httplib::Request& req);
// The unique key an upsert matches rows on: on_conflict's columns, else the primary key.
std::vector<std::string> conflictTarget(const Table& t, const httplib::Request& req);
// "first-last/total" of an answer that starts at the offset; "*" where nothing is known.
std::string contentRange(long long offset, size_t rows, std::optional<long long> total);

// Query-string decoding of the REST dialect: '+' is a space, "%2B" a plus.
std::string decodeQueryPart(std::string_view s);
httplib::Params queryParams(const std::string& target);

} // namespace palomir::server::rest
