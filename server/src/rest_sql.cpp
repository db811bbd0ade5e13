#include "rest_sql.h"

#include "crypto.h"

namespace palomir::server::rest {

namespace {

json cellJson(Context& ctx, const Caller& caller, const Column& c, const Statement& st, int i) {
    if (st.isNull(i))
        return nullptr;
    switch (c.type) {
    case ColType::Boolean:
        return st.integer(i) != 0;
    case ColType::Integer:
        return st.integer(i);
    case ColType::Real:
        return st.real(i);
    case ColType::Text:
        break;
    }
    if (c.sealed) {
        auto plain = crypto::open(st.text(i), ctx.atRestKey, caller.userId);
        return plain ? json(*plain) : json(nullptr);
    }
    return st.text(i);
}

} // namespace

json runSelect(Context& ctx, const Caller& caller, Visibility& vis, Connection& conn,
               ReadSpec& plan) {
    const Table& t = *plan.table;
    std::string cols;
    std::vector<Value> joinBinds;
    std::string joins;
    auto addCol = [&](const std::string& expr) { cols += (cols.empty() ? "" : ", ") + expr; };
    for (const auto& item : plan.selection.items)
        addCol("t0." + ident(item.column->name));
    int n = 0;
    for (const auto& e : plan.selection.embeds) {
        std::string alias = "e" + std::to_string(++n);
        addCol(alias + ".\"id\"");
        for (const auto& item : e.items)
            addCol(alias + "." + ident(item.column->name));
        joins += " LEFT JOIN " + ident(e.table->name) + " AS " + alias + " ON " + alias +
                 ".\"id\" = t0." + ident(e.fk->column) + " AND " +
                 vis.clause(*e.table, alias, joinBinds);
    }
    if (cols.empty())
        cols = "NULL";
    if (plan.idsJson) {
        joins += " JOIN " + conn.dialect().jsonTextArray("w") + " ON w.value = t0.\"id\"";
        joinBinds.push_back(*plan.idsJson);
    }
    std::vector<Value> binds = joinBinds;
    binds.insert(binds.end(), plan.where.binds.begin(), plan.where.binds.end());
    std::string sql =
        "SELECT " + cols + " FROM " + ident(t.name) + " AS t0" + joins + plan.where.sql();
    if (plan.idsJson)
        sql += " ORDER BY w.key";
    else if (!plan.order.empty())
        sql += " ORDER BY " + plan.order;
    if (!plan.idsJson) {
        sql += " LIMIT ?";
        binds.push_back(std::min(plan.limit.value_or(kMaxRows), kMaxRows));
        if (plan.offset) {
            sql += " OFFSET ?";
            binds.push_back(*plan.offset);
        }
    }
    Statement st(conn, sql);
    st.bindAll(binds);
    json rows = json::array();
    while (st.step()) {
        json row = json::object();
        int i = 0;
        for (const auto& item : plan.selection.items)
            row[item.key] = cellJson(ctx, caller, *item.column, st, i++);
        for (const auto& e : plan.selection.embeds) {
            bool present = !st.isNull(i++);
            json inner = json::object();
            for (const auto& item : e.items)
                inner[item.key] = cellJson(ctx, caller, *item.column, st, i++);
            row[e.key] = present ? inner : json(nullptr);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

ReadSpec readSpec(const Table& t, const httplib::Request& req, Visibility& vis) {
    ReadSpec plan{&t, parseSelect(t, req.has_param("select") ? req.get_param_value("select") : "*"),
                  {}, {},
                  {}, {},
                  {}};
    plan.where.add(vis.clause(t, "t0", plan.where.binds));
    return plan;
}

long long countRows(Connection& conn, const Table& t, const Where& where) {
    Statement st(conn, "SELECT COUNT(*) FROM " + ident(t.name) + " AS t0" + where.sql());
    st.bindAll(where.binds);
    st.step();
    return st.integer(0);
}

std::string idsArray(const std::vector<std::string>& ids) {
    return json(ids).dump();
}

std::vector<std::string> matchingIds(Connection& conn, const Table& t, const Where& where) {
    Statement st(conn, "SELECT t0.\"id\" FROM " + ident(t.name) + " AS t0" + where.sql());
    st.bindAll(where.binds);
    std::vector<std::string> ids;
    while (st.step())
        ids.push_back(st.text(0));
    return ids;
}

// The row an upsert would collide with: its id and its account, or nothing.
std::optional<std::pair<std::string, std::string>>
conflicting(Connection& conn, const Table& t, const std::vector<std::string>& target,
            const std::vector<std::pair<std::string, Value>>& values) {
    std::string where;
    std::vector<Value> binds;
    for (const auto& name : target) {
        auto it = std::find_if(values.begin(), values.end(),
                               [&](const auto& p) { return p.first == name; });
        // As in SQL, a missing or NULL key collides with nothing.
        if (it == values.end() || std::holds_alternative<std::monostate>(it->second))
            return std::nullopt;
        where += (where.empty() ? "" : " AND ") + ident(name) + " = ?";
        binds.push_back(it->second);
    }
    Statement st(conn, "SELECT \"id\", \"user_id\" FROM " + ident(t.name) + " WHERE " + where);
    st.bindAll(binds);
    if (!st.step())
        return std::nullopt;
    return std::pair{st.text(0), st.text(1)};
}

} // namespace palomir::server::rest
