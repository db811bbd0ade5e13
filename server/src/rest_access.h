// The access rules of the REST layer: which rows a caller sees, and what a write may name.
#pragma once

#include "context.h"
#include "schema.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace palomir::server::rest {

// What the caller may see in one table, as a clause on the given alias.
class Visibility {
public:
    // Reads on the request's own connection, inside its transaction where there is one.
    Visibility(Connection& conn, const Caller& caller) : m_conn(conn), m_caller(caller) {}

    // Anonymous callers reach only public tables.
    void require(const Table& t) const;

    std::string clause(const Table& t, const std::string& alias, std::vector<Value>& binds);

    // The caller's linked list, read once.
    const std::optional<std::string>& playlistId();

private:
    Connection& m_conn;
    const Caller& m_caller;
    bool m_playlistLoaded = false;
    std::optional<std::string> m_playlist;
};

[[noreturn]] void failPolicy(const Table& t);
// Inserts and deletes need a table clients write; an update may also change what an owner may
// change of a table they do not.
void requireWritable(const Table& t, const Caller& caller, bool update = false);

// The values of one row by column name; every name is the registry's.
using RowValues = std::vector<std::pair<std::string, Value>>;

// The values one body object writes, checked against the schema and the caller's rows.
// An upsert may name the primary key it matches on; `keys` are the server-filled columns allowed.
RowValues bodyValues(const Table& t, const json& obj, const Caller& caller, Visibility& vis,
                     Connection& conn, const std::vector<const Column*>& keys = {});

} // namespace palomir::server::rest
