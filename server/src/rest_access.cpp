#include "rest_access.h"

#include "rest_query.h"

namespace palomir::server::rest {

void Visibility::require(const Table& t) const {
    if (t.access != Access::Public && !m_caller.signedIn())
        fail(401, "42501", "permission denied for table " + t.name);
}

std::string Visibility::clause(const Table& t, const std::string& alias,
                               std::vector<Value>& binds) {
    switch (t.access) {
    case Access::Public:
        return "TRUE";
    case Access::Owner:
        binds.push_back(m_caller.userId);
        return alias + ".\"user_id\" = ?";
    case Access::Catalog:
        if (!playlistId())
            return "FALSE";
        binds.push_back(*playlistId());
        return alias + ".\"playlist_id\" = ?";
    }
    return "FALSE";
}

const std::optional<std::string>& Visibility::playlistId() {
    if (!m_playlistLoaded) {
        m_playlistLoaded = true;
        Statement st(m_conn, "SELECT id FROM user_playlists WHERE user_id = ?");
        st.bind(1, m_caller.userId);
        if (st.step())
            m_playlist = st.text(0);
    }
    return m_playlist;
}

[[noreturn]] void failPolicy(const Table& t) {
    fail(403, "42501", "new row violates row-level security policy for table \"" + t.name + "\"");
}

void requireWritable(const Table& t, const Caller& caller) {
    if (!caller.signedIn())
        fail(401, "42501", "permission denied for table " + t.name);
    if (!t.clientWritable)
        fail(403, "42501", "permission denied for table " + t.name);
}

std::vector<std::pair<std::string, Value>> bodyValues(const Table& t, const json& obj,
                                                      const Caller& caller, Visibility& vis,
                                                      Connection& conn,
                                                      const std::vector<std::string>& keys) {
    if (!obj.is_object())
        fail(400, "PGRST102", "All object keys must match");
    std::vector<std::pair<std::string, Value>> values;
    for (const auto& [key, v] : obj.items()) {
        if (!isIdentifier(key) || !t.column(key))
            fail(400, "42703",
                 "Could not find the '" + key + "' column of '" + t.name + "' in the schema cache");
        const Column& c = *t.column(key);
        if (c.generated && std::find(keys.begin(), keys.end(), key) == keys.end())
            fail(400, "428C9", "column \"" + key + "\" can only be updated to DEFAULT");
        Value value = valueFromJson(c, v);
        checkLength(c, value);
        if (key == "user_id" && (!std::holds_alternative<std::string>(value) ||
                                 std::get<std::string>(value) != caller.userId))
            failPolicy(t);
        // A reference to another table must name a row the caller sees there.
        if (auto fk = t.foreignKeyFrom(key); fk && std::holds_alternative<std::string>(value)) {
            const Table& target = *findTable(fk->table);
            std::vector<Value> binds{value};
            std::string sql = "SELECT 1 FROM " + ident(target.name) +
                              " AS r WHERE r.\"id\" = ? AND " + vis.clause(target, "r", binds);
            Statement st(conn, sql);
            st.bindAll(binds);
            if (!st.step())
                failPolicy(t);
        }
        values.emplace_back(key, std::move(value));
    }
    return values;
}

} // namespace palomir::server::rest
