/*
 * Builds SQL text with positional placeholders from a parsed request and runs it on the given
 * connection. Reads start in whereOf, which puts the caller's visibility clause before the
 * filters; runSelect adds columns, joins and order, then decodes each row by counting columns in
 * the order it listed them. Request values travel as binds, so bind lists must be joined in the
 * order their fragments stand in the statement. The inserts, updates and deletes apply no
 * visibility of their own: they act on the ids or values they are handed, which matchingIds can
 * supply for a filtered write.
 */
#include "rest_sql.h"

#include "crypto.h"

namespace palomir::server::rest {

namespace {

// Only wraps the name in quotes and doubles none inside it, so it is for registry names, not for
// text from a request.
std::string ident(const std::string& name) {
    return "\"" + name + "\"";
}

struct Where {
    std::string sql;
    std::vector<Value> binds;

    // The first clause opens with WHERE and later ones with AND. Whoever adds a clause also pushes
    // its values to binds, in the same order, and a clause with an OR at its top level needs its
    // own parentheses.
    void add(const std::string& clause) { sql += (sql.empty() ? " WHERE " : " AND ") + clause; }
};

std::string likePattern(std::string p) {
    for (auto& c : p)
        if (c == '*')
            c = '%';
    // A backslash at the end escapes nothing and stands for itself; written escaped, every
    // store reads it so.
    size_t backslashes = 0;
    while (backslashes < p.size() && p[p.size() - 1 - backslashes] == '\\')
        ++backslashes;
    // Only an odd run ends in a backslash that escapes nothing: `ab\` becomes `ab\\`, while `ab\\`
    // is already one escaped backslash and stays as it is.
    if (backslashes % 2 == 1)
        p.push_back('\\');
    return p;
}

std::string filterSql(const Table& t, const Filter& f, const Dialect& dialect,
                      std::vector<Value>& binds) {
    std::string col = "t0." + ident(f.column->name);
    // Pushes the value while it writes the placeholder, which keeps the two in step. A filter with
    // no value makes at(0) throw std::out_of_range.
    auto compare = [&](const char* op) {
        binds.push_back(f.values.at(0));
        return col + " " + op + " ?";
    };
    std::string clause;
    switch (f.op) {
    case FilterOp::Eq:
        clause = compare("=");
        break;
    case FilterOp::Neq:
        clause = compare("<>");
        break;
    case FilterOp::Gt:
        clause = compare(">");
        break;
    case FilterOp::Gte:
        clause = compare(">=");
        break;
    case FilterOp::Lt:
        clause = compare("<");
        break;
    case FilterOp::Lte:
        clause = compare("<=");
        break;
    case FilterOp::Like:
    case FilterOp::ILike:
        clause = dialect.like("t0", t.name, f.column->name, f.op == FilterOp::ILike);
        binds.emplace_back(likePattern(std::get<std::string>(f.values.at(0))));
        break;
    case FilterOp::IsNull:
        clause = col + " IS NULL";
        break;
    case FilterOp::IsTrue:
        clause = col + " IS TRUE";
        break;
    case FilterOp::IsFalse:
        clause = col + " IS FALSE";
        break;
    case FilterOp::In:
        // `IN ()` is not valid in every store, so an empty list becomes FALSE and matches no row;
        // negated, it becomes NOT (FALSE) and matches all that the other clauses let through.
        if (f.values.empty()) {
            clause = "FALSE";
            break;
        }
        clause = col + " IN (";
        for (size_t i = 0; i < f.values.size(); ++i) {
            clause += i ? ", ?" : "?";
            binds.push_back(f.values[i]);
        }
        clause += ")";
        break;
    }
    // A comparison with NULL gives NULL, and so does its negation, so a row with a NULL column
    // passes neither `= ?` nor NOT of it. IS NULL, IS TRUE and IS FALSE give a plain yes or no,
    // and their negation does take in such rows.
    return f.negate ? "NOT (" + clause + ")" : clause;
}

// The rows of the request's table the caller sees, narrowed by its filters when asked.
Where whereOf(Visibility& vis, Connection& conn, const RestRequest& r, bool filtered) {
    Where w;
    w.add(vis.clause(*r.table, "t0", w.binds));
    if (filtered)
        for (const auto& f : r.filters)
            w.add(filterSql(*r.table, f, conn.dialect(), w.binds));
    return w;
}

std::string orderSql(const std::vector<OrderTerm>& order) {
    std::string sql;
    for (const auto& term : order) {
        if (!sql.empty())
            sql += ", ";
        // Where a column can be null the placement is spelled out, because SQLite and PostgreSQL
        // place nulls differently by default. Without a request for it, a descending term puts
        // them first and an ascending one last.
        sql += "t0." + ident(term.column->name) + (term.descending ? " DESC" : " ASC");
        // NOT NULL columns need no placement, which keeps the index usable.
        if (!term.column->notNull)
            sql += term.nullsFirst.value_or(term.descending) ? " NULLS FIRST" : " NULLS LAST";
    }
    return sql;
}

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
    // A sealed value that does not open with this caller's id is answered as null, not as an
    // error.
    if (c.sealed) {
        auto plain = crypto::open(st.text(i), ctx.atRestKey, caller.userId);
        return plain ? json(*plain) : json(nullptr);
    }
    return st.text(i);
}

// The selection over the request's table, either in the request's order and window or, with
// `ids`, only those rows in the ids' order.
json runSelect(Context& ctx, const Caller& caller, Visibility& vis, Connection& conn,
               const RestRequest& r, const std::optional<std::string>& idsJson) {
    const Table& t = *r.table;
    const Selection& selection = r.selection;
    // With ids the filters are left out, since a row just written may no longer match them; the
    // visibility clause stays.
    Where where = whereOf(vis, conn, r, !idsJson);
    std::string cols;
    std::vector<Value> joinBinds;
    std::string joins;
    auto addCol = [&](const std::string& expr) { cols += (cols.empty() ? "" : ", ") + expr; };
    for (const auto& item : selection.items)
        addCol("t0." + ident(item.column->name));
    int n = 0;
    for (const auto& e : selection.embeds) {
        std::string alias = "e" + std::to_string(++n);
        // The embedded row's id comes before its items so that the decoding below can tell a
        // missing row from one whose chosen columns are all null.
        addCol(alias + ".\"id\"");
        for (const auto& item : e.items)
            addCol(alias + "." + ident(item.column->name));
        // The visibility clause belongs in the ON part: an embedded row the caller may not see
        // then leaves its outer row in place with a null, where a WHERE condition would drop the
        // outer row too.
        joins += " LEFT JOIN " + ident(e.table->name) + " AS " + alias + " ON " + alias +
                 ".\"id\" = t0." + ident(e.fk->column) + " AND " +
                 vis.clause(*e.table, alias, joinBinds);
    }
    if (cols.empty())
        cols = "NULL";
    if (idsJson) {
        joins += " JOIN " + conn.dialect().jsonTextArray("w") + " ON w.value = t0.\"id\"";
        joinBinds.push_back(*idsJson);
    }
    // Placeholders are matched by position and the joins stand before WHERE, so their values go
    // first; LIMIT and OFFSET follow at the end.
    std::vector<Value> binds = joinBinds;
    binds.insert(binds.end(), where.binds.begin(), where.binds.end());
    std::string sql = "SELECT " + cols + " FROM " + ident(t.name) + " AS t0" + joins + where.sql;
    if (idsJson) {
        sql += " ORDER BY w.key";
    } else {
        if (!r.order.empty())
            sql += " ORDER BY " + orderSql(r.order);
        sql += " LIMIT ?";
        // kMaxRows is both the default and the ceiling: a larger limit is lowered to it without an
        // error.
        binds.push_back(std::min(r.limit.value_or(kMaxRows), kMaxRows));
        if (r.offset) {
            sql += " OFFSET ?";
            binds.push_back(*r.offset);
        }
    }
    Statement st(conn, sql);
    st.bindAll(binds);
    json rows = json::array();
    while (st.step()) {
        json row = json::object();
        // Counts through the columns exactly as they were added above. An absent embed still steps
        // past its items, or the next embed would read the wrong cells.
        int i = 0;
        for (const auto& item : selection.items)
            row[item.key] = cellJson(ctx, caller, *item.column, st, i++);
        for (const auto& e : selection.embeds) {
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

// The whole list travels as one bound value, so the statement's text is the same for any number of
// ids. No ids give `[]`, which matches no row.
std::string idsArray(const std::vector<std::string>& ids) {
    return json(ids).dump();
}

} // namespace

json selectRows(Context& ctx, const Caller& caller, Visibility& vis, Connection& conn,
                const RestRequest& r) {
    return runSelect(ctx, caller, vis, conn, r, std::nullopt);
}

json selectIds(Context& ctx, const Caller& caller, Visibility& vis, Connection& conn,
               const RestRequest& r, const std::vector<std::string>& ids) {
    return runSelect(ctx, caller, vis, conn, r, idsArray(ids));
}

long long countRows(Connection& conn, Visibility& vis, const RestRequest& r) {
    Where where = whereOf(vis, conn, r, true);
    Statement st(conn, "SELECT COUNT(*) FROM " + ident(r.table->name) + " AS t0" + where.sql);
    st.bindAll(where.binds);
    st.step();
    return st.integer(0);
}

// The request's order, limit and offset are not applied: every visible match is returned, in
// whatever order the store yields.
std::vector<std::string> matchingIds(Connection& conn, Visibility& vis, const RestRequest& r) {
    Where where = whereOf(vis, conn, r, true);
    Statement st(conn, "SELECT t0.\"id\" FROM " + ident(r.table->name) + " AS t0" + where.sql);
    st.bindAll(where.binds);
    std::vector<std::string> ids;
    while (st.step())
        ids.push_back(st.text(0));
    return ids;
}

// Looks at the whole table without the visibility clause, so a row of another account is found
// too, and the second value tells whose it is. The table needs `id` and `user_id` columns, and the
// target at least one column.
std::optional<std::pair<std::string, std::string>>
conflicting(Connection& conn, const Table& t, const std::vector<const Column*>& target,
            const RowValues& values) {
    std::string where;
    std::vector<Value> binds;
    for (const Column* c : target) {
        auto it = std::find_if(values.begin(), values.end(),
                               [&](const auto& p) { return p.first == c->name; });
        // As in SQL, a missing or NULL key collides with nothing.
        if (it == values.end() || std::holds_alternative<std::monostate>(it->second))
            return std::nullopt;
        where += (where.empty() ? "" : " AND ") + ident(c->name) + " = ?";
        binds.push_back(it->second);
    }
    Statement st(conn, "SELECT \"id\", \"user_id\" FROM " + ident(t.name) + " WHERE " + where);
    st.bindAll(binds);
    if (!st.step())
        return std::nullopt;
    return std::pair{st.text(0), st.text(1)};
}

void insertRow(Connection& conn, const Table& t, const RowValues& values) {
    std::string cols, marks;
    std::vector<Value> binds;
    for (const auto& [k, v] : values) {
        cols += (cols.empty() ? "" : ", ") + ident(k);
        marks += marks.empty() ? "?" : ", ?";
        binds.push_back(v);
    }
    Statement st(conn, "INSERT INTO " + ident(t.name) + " (" + cols + ") VALUES (" + marks + ")");
    st.bindAll(binds);
    st.step();
}

void updateRow(Connection& conn, const Table& t, const RowValues& values, const std::string& id) {
    std::string sets;
    std::vector<Value> binds;
    for (const auto& [k, v] : values)
        if (k != "id") {
            sets += (sets.empty() ? "" : ", ") + ident(k) + " = ?";
            binds.push_back(v);
        }
    if (sets.empty())
        return;
    // The id fills the last placeholder, after those of SET.
    binds.push_back(id);
    Statement st(conn, "UPDATE " + ident(t.name) + " SET " + sets + " WHERE \"id\" = ?");
    st.bindAll(binds);
    st.step();
}

namespace {

// Runs `head`, a DELETE or an UPDATE of the table, on the rows with these ids.
void runOnIds(Connection& conn, const std::string& head, std::vector<Value> binds,
              const std::vector<std::string>& ids) {
    // The head's own placeholders come before the id list, so the list is appended after the binds
    // it came with. The head must not hold a WHERE of its own.
    binds.push_back(idsArray(ids));
    Statement st(conn, head + " WHERE \"id\" IN (SELECT j.value FROM " +
                           conn.dialect().jsonTextArray("j") + ")");
    st.bindAll(binds);
    st.step();
}

} // namespace

void updateRows(Connection& conn, const Table& t, const RowValues& values,
                const std::vector<std::string>& ids) {
    if (values.empty())
        return;
    std::string sets;
    std::vector<Value> binds;
    // Unlike updateRow, this does not skip an `id` among the values.
    for (const auto& [k, v] : values) {
        sets += (sets.empty() ? "" : ", ") + ident(k) + " = ?";
        binds.push_back(v);
    }
    runOnIds(conn, "UPDATE " + ident(t.name) + " SET " + sets, std::move(binds), ids);
}

void deleteRows(Connection& conn, const Table& t, const std::vector<std::string>& ids) {
    runOnIds(conn, "DELETE FROM " + ident(t.name), {}, ids);
}

// Counts by `user_id` alone, whatever a caller may see, so the table must have that column; the
// catalog, for one, has none.
long long rowsOfAccount(Connection& conn, const Table& t, const std::string& userId) {
    Statement count(conn, "SELECT COUNT(*) FROM " + ident(t.name) + " WHERE \"user_id\" = ?");
    count.bind(1, userId);
    count.step();
    return count.integer(0);
}

} // namespace palomir::server::rest
