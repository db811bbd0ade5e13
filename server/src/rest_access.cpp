/*
 * Decides which rows a REST caller sees and which values a write may hold. Visibility turns a
 * table's access kind into an SQL condition with its bound values, which queries add to their own.
 * bodyValues checks a body column by column and uses the same condition to test the rows it refers
 * to. requireWritable covers the table as a whole, so it belongs before bodyValues.
 */
#include "rest_access.h"

#include "rest_query.h"

namespace palomir::server::rest {

void Visibility::require(const Table& t) const {
    if (t.access != Access::Public && !m_caller.signedIn())
        fail(401, "42501", "permission denied for table " + t.name);
}

// The placeholders are positional: `binds` must already hold the values for every `?` that stands
// before this clause in the statement.
std::string Visibility::clause(const Table& t, const std::string& alias,
                               std::vector<Value>& binds) {
    switch (t.access) {
    case Access::Public:
        return "TRUE";
    case Access::Owner:
        binds.push_back(m_caller.userId);
        return alias + ".\"user_id\" = ?";
    case Access::Catalog:
        // A caller without a linked list sees no catalog rows; the clause then has no placeholder,
        // so nothing is bound.
        if (!playlistId())
            return "FALSE";
        binds.push_back(*playlistId());
        return alias + ".\"playlist_id\" = ?";
    }
    return "FALSE";
}

const std::optional<std::string>& Visibility::playlistId() {
    // The flag is apart from the value so that "no list" is remembered too, and a second call asks
    // the database nothing.
    if (!m_playlistLoaded) {
        m_playlistLoaded = true;
        Statement st(m_conn, "SELECT id FROM user_playlists WHERE user_id = ?");
        st.bind(1, m_caller.userId);
        if (st.step())
            m_playlist = st.text(0);
    }
    return m_playlist;
}

namespace {

// Whether the caller sees the table's row of that id.
bool seesRow(Connection& conn, Visibility& vis, const Table& t, const Value& id) {
    // The id comes first because its `?` precedes the clause's. An invisible row and a missing one
    // give the same answer.
    std::vector<Value> binds{id};
    std::string sql =
        "SELECT 1 FROM \"" + t.name + "\" AS r WHERE r.\"id\" = ? AND " + vis.clause(t, "r", binds);
    Statement st(conn, sql);
    st.bindAll(binds);
    return st.step();
}

} // namespace

[[noreturn]] void failPolicy(const Table& t) {
    fail(403, "42501", "new row violates row-level security policy for table \"" + t.name + "\"");
}

void requireWritable(const Table& t, const Caller& caller, bool update) {
    if (!caller.signedIn())
        fail(401, "42501", "permission denied for table " + t.name);
    if (!t.clientWritable && !(update && t.ownerUpdatable()))
        fail(403, "42501", "permission denied for table " + t.name);
}

RowValues bodyValues(const Table& t, const json& obj, const Caller& caller, Visibility& vis,
                     Connection& conn, const std::vector<const Column*>& keys) {
    if (!obj.is_object())
        fail(400, "PGRST102", "All object keys must match");
    RowValues values;
    for (const auto& [key, v] : obj.items()) {
        if (!isIdentifier(key) || !t.column(key))
            fail(400, "42703",
                 "Could not find the '" + key + "' column of '" + t.name + "' in the schema cache");
        const Column& c = *t.column(key);
        // Of a table clients do not write, only what its owner may change.
        if (!t.clientWritable && !c.ownerUpdatable)
            fail(403, "42501", "permission denied for table " + t.name);
        // Compared by address, so `keys` must point to the table's own Column objects, not to
        // copies.
        if (c.generated && std::find(keys.begin(), keys.end(), &c) == keys.end())
            fail(400, "428C9", "column \"" + key + "\" can only be updated to DEFAULT");
        Value value = valueFromJson(c, v);
        if (const auto* text = std::get_if<std::string>(&value))
            refuseNul(*text);
        // Before the length: a value over the rule's bound is refused in the viewer's words.
        if (auto reason = ruleBreak(c, value))
            fail(400, "23514", *reason);
        checkLength(c, value);
        // A null user_id is refused as well, so a row cannot be written without its owner.
        if (key == "user_id" && (!std::holds_alternative<std::string>(value) ||
                                 std::get<std::string>(value) != caller.userId))
            failPolicy(t);
        // A reference to another table must name a row the caller sees there.
        if (auto fk = t.foreignKeyFrom(key); fk && std::holds_alternative<std::string>(value))
            if (!seesRow(conn, vis, *findTable(fk->table), value))
                failPolicy(t);
        values.emplace_back(c.name, std::move(value));
    }
    return values;
}

} // namespace palomir::server::rest
