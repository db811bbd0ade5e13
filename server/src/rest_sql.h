// SQL building for the REST layer: reads with embedding, and the lookups writes need.
#pragma once

#include "rest_access.h"
#include "rest_query.h"

namespace palomir::server::rest {

struct ReadSpec {
    const Table* table;
    Selection selection;
    Where where;
    std::string order;
    std::optional<long long> limit, offset;
    std::optional<std::string> idsJson; // restricts to these ids, in this order
};

// Runs a read and decodes its rows to JSON, embedded rows as objects or null.
json runSelect(Context& ctx, const Caller& caller, Visibility& vis, Connection& conn,
               ReadSpec& plan);
// The request's select on its table, limited to the rows the caller sees.
ReadSpec readSpec(const Table& t, const httplib::Request& req, Visibility& vis);
long long countRows(Connection& conn, const Table& t, const Where& where);
std::string idsArray(const std::vector<std::string>& ids);
std::vector<std::string> matchingIds(Connection& conn, const Table& t, const Where& where);
// The row an upsert would collide with: its id and its account, or nothing.
std::optional<std::pair<std::string, std::string>>
conflicting(Connection& conn, const Table& t, const std::vector<std::string>& target,
            const std::vector<std::pair<std::string, Value>>& values);

} // namespace palomir::server::rest
