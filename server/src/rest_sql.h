// The REST layer's SQL, written in one place from a request's description: reads with embedding,
// counts, and the statements writes run. Table and column names come from the registry only.
#pragma once

#include "rest_access.h"
#include "rest_query.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace palomir::server::rest {

// The rows the request's filters, order and window pick among those the caller sees, decoded to
// JSON as its selection names them; embedded rows are objects, or null where none is seen.
json selectRows(Context& ctx, const Caller& caller, Visibility& vis, Connection& conn,
                const RestRequest& r);
// The request's selection of the rows with these ids that the caller sees, in the ids' order:
// what a write answers.
json selectIds(Context& ctx, const Caller& caller, Visibility& vis, Connection& conn,
               const RestRequest& r, const std::vector<std::string>& ids);
// The rows the request's filters match among those the caller sees: how many, and their ids.
long long countRows(Connection& conn, Visibility& vis, const RestRequest& r);
std::vector<std::string> matchingIds(Connection& conn, Visibility& vis, const RestRequest& r);

// The row an upsert would collide with: its id and its account, or nothing.
std::optional<std::pair<std::string, std::string>>
conflicting(Connection& conn, const Table& t, const std::vector<const Column*>& target,
            const RowValues& values);
void insertRow(Connection& conn, const Table& t, const RowValues& values);
// Every value but the id, written to the row of that id.
void updateRow(Connection& conn, const Table& t, const RowValues& values, const std::string& id);
// The values written to the rows with these ids; nothing when there are no values.
void updateRows(Connection& conn, const Table& t, const RowValues& values,
                const std::vector<std::string>& ids);
void deleteRows(Connection& conn, const Table& t, const std::vector<std::string>& ids);
long long rowsOfAccount(Connection& conn, const Table& t, const std::string& userId);

} // namespace palomir::server::rest
