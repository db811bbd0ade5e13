#include "api.h"
#include "crypto.h"
#include "schema.h"
#include "text.h"

#include <charconv>
#include <cmath>

namespace palomir::server {

namespace {

constexpr long long kMaxRows = 1000;
// Bounds on one query: beyond them SQLite fails, or the query costs too much.
constexpr size_t kMaxSelectItems = 100;
constexpr size_t kMaxEmbeds = 8;
constexpr size_t kMaxOrderTerms = 10;
constexpr size_t kMaxFilters = 40;
constexpr size_t kMaxInItems = 500;
constexpr size_t kMaxPatternChars = 256;
constexpr const char* kSingleObject = "application/vnd.pgrst.object+json";

struct RestError {
    int status;
    std::string code;
    std::string message;
    json details = nullptr;
    json hint = nullptr;
};

[[noreturn]] void fail(int status, std::string code, std::string message, json details = nullptr,
                       json hint = nullptr) {
    throw RestError{status, std::move(code), std::move(message), std::move(details),
                    std::move(hint)};
}

[[noreturn]] void failParse(const std::string& what, const std::string& details) {
    fail(400, "PGRST100", "\"failed to parse " + what + " parameter\"", details);
}

// A request over one of the server's bounds; "54000" is the SQL state for a program limit.
[[noreturn]] void failLimit(const std::string& message, size_t limit) {
    fail(400, "54000", message, "the limit is " + std::to_string(limit));
}

bool isIdentifier(std::string_view s) {
    if (s.empty() || s.size() > 63)
        return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
            return false;
    return !std::isdigit(static_cast<unsigned char>(s[0]));
}

const char* pgTypeName(ColType t) {
    switch (t) {
    case ColType::Text:
        return "text";
    case ColType::Integer:
        return "bigint";
    case ColType::Real:
        return "double precision";
    case ColType::Boolean:
        return "boolean";
    }
    return "text";
}

const Column& columnOf(const Table& t, const std::string& name) {
    if (!isIdentifier(name))
        fail(400, "PGRST100", "\"failed to parse filter\"",
             "unexpected column name \"" + name + "\"");
    if (auto c = t.column(name))
        return *c;
    fail(400, "42703", "column " + t.name + "." + name + " does not exist");
}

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

std::vector<std::string> splitTopLevel(std::string_view s) {
    std::vector<std::string> parts;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '(')
            ++depth;
        else if (s[i] == ')') {
            if (--depth < 0)
                failParse("select", "unexpected \")\"");
        } else if (s[i] == ',' && depth == 0) {
            parts.push_back(trim(s.substr(start, i - start)));
            start = i + 1;
        }
    }
    if (depth != 0)
        failParse("select", "unbalanced parentheses");
    parts.push_back(trim(s.substr(start)));
    return parts;
}

std::vector<Item> parseColumns(const Table& t, const std::vector<std::string>& parts) {
    std::vector<Item> items;
    for (const auto& part : parts) {
        if (part == "*") {
            for (const auto& c : t.columns)
                items.push_back({c.name, &c});
            continue;
        }
        auto colon = part.find(':');
        std::string alias = colon == std::string::npos ? part : trim(part.substr(0, colon));
        std::string name = colon == std::string::npos ? part : trim(part.substr(colon + 1));
        if (!isIdentifier(alias) || !isIdentifier(name))
            failParse("select", "unexpected \"" + part + "\"");
        items.push_back({alias, &columnOf(t, name)});
    }
    return items;
}

Selection parseSelect(const Table& t, const std::string& text) {
    Selection sel;
    std::vector<std::string> plain;
    for (const auto& part : splitTopLevel(text.empty() ? "*" : text)) {
        auto open = part.find('(');
        if (open == std::string::npos) {
            plain.push_back(part);
            continue;
        }
        if (part.back() != ')')
            failParse("select", "unexpected text after \"" + part.substr(0, open) + "(...)\"");
        std::string head = trim(part.substr(0, open));
        auto colon = head.find(':');
        std::string alias = colon == std::string::npos ? head : trim(head.substr(0, colon));
        std::string name = colon == std::string::npos ? head : trim(head.substr(colon + 1));
        if (!isIdentifier(alias) || !isIdentifier(name))
            failParse("select", "unexpected \"" + head + "\"");
        const Table* target = findTable(name);
        const ForeignKey* fk = target ? t.foreignKeyTo(name) : nullptr;
        if (!fk)
            fail(400, "PGRST200",
                 "Could not find a relationship between '" + t.name + "' and '" + name +
                     "' in the schema cache");
        auto inner = part.substr(open + 1, part.size() - open - 2);
        if (inner.find('(') != std::string::npos)
            failParse("select", "only one level of embedding is supported");
        sel.embeds.push_back({alias, target, fk, parseColumns(*target, splitTopLevel(inner))});
        if (sel.embeds.size() > kMaxEmbeds)
            failLimit("too many embedded tables in select", kMaxEmbeds);
    }
    if (!plain.empty())
        sel.items = parseColumns(t, plain);
    size_t items = sel.items.size();
    for (const auto& e : sel.embeds)
        items += e.items.size();
    if (items > kMaxSelectItems)
        failLimit("too many columns in select", kMaxSelectItems);
    return sel;
}

std::string ident(const std::string& ident) {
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

std::vector<std::string> parseInList(const std::string& raw) {
    if (raw.size() < 2 || raw.front() != '(' || raw.back() != ')')
        failParse("filter", "in. needs a list in parentheses");
    std::string_view body(raw.data() + 1, raw.size() - 2);
    std::vector<std::string> items;
    if (trim(body).empty())
        return items;
    size_t i = 0;
    while (true) {
        std::string item;
        while (i < body.size() && body[i] == ' ')
            ++i;
        if (i < body.size() && body[i] == '"') {
            ++i;
            bool closed = false;
            while (i < body.size()) {
                char c = body[i++];
                if (c == '\\' && i < body.size()) {
                    item.push_back(body[i++]);
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    item.push_back(c);
                }
            }
            if (!closed)
                failParse("filter", "unterminated quoted value");
            while (i < body.size() && body[i] == ' ')
                ++i;
        } else {
            size_t end = body.find(',', i);
            item = std::string(body.substr(i, end == std::string_view::npos ? end : end - i));
            i = end == std::string_view::npos ? body.size() : end;
        }
        items.push_back(item);
        if (i >= body.size())
            break;
        if (body[i] != ',')
            failParse("filter", "unexpected character in list");
        ++i;
    }
    return items;
}

std::string likePattern(std::string p) {
    for (auto& c : p)
        if (c == '*')
            c = '%';
    return p;
}

void addFilter(const Table& t, const std::string& key, const std::string& raw, Where& w) {
    if (key == "or" || key == "and" || key == "not")
        failParse("filter", "logic operators are not supported");
    if (key.find('.') != std::string::npos)
        failParse("filter", "filters on embedded rows are not supported");
    const Column& c = columnOf(t, key);
    std::string col = "t0." + ident(c.name);
    std::string_view rest = raw;
    bool negate = false;
    if (rest.starts_with("not.")) {
        negate = true;
        rest.remove_prefix(4);
    }
    auto dot = rest.find('.');
    if (dot == std::string_view::npos)
        failParse("filter", "unexpected \"" + raw + "\"");
    std::string op(rest.substr(0, dot));
    std::string value(rest.substr(dot + 1));
    std::string clause;
    static const std::map<std::string, std::string> comparisons = {
        {"eq", "="}, {"neq", "<>"}, {"gt", ">"}, {"gte", ">="}, {"lt", "<"}, {"lte", "<="}};
    if (auto it = comparisons.find(op); it != comparisons.end()) {
        clause = col + " " + it->second + " ?";
        w.binds.push_back(valueFromText(c, value));
    } else if (op == "like" || op == "ilike") {
        if (c.type != ColType::Text)
            fail(400, "42883",
                 "operator does not exist: " + std::string(pgTypeName(c.type)) + " ~~ unknown");
        if (decodeUtf8(value).size() > kMaxPatternChars)
            failLimit("pattern too long", kMaxPatternChars);
        clause = (op == "like" ? "pg_like(" : "ilike(") + col + ", ?)";
        w.binds.push_back(likePattern(value));
    } else if (op == "is") {
        if (value == "null")
            clause = col + " IS NULL";
        else if (value == "true" && c.type == ColType::Boolean)
            clause = col + " IS 1";
        else if (value == "false" && c.type == ColType::Boolean)
            clause = col + " IS 0";
        else
            failParse("filter", "unexpected \"" + value + "\" after is.");
    } else if (op == "in") {
        auto items = parseInList(value);
        if (items.size() > kMaxInItems)
            failLimit("too many values in an in. list", kMaxInItems);
        if (items.empty()) {
            clause = "0";
        } else {
            clause = col + " IN (";
            for (size_t i = 0; i < items.size(); ++i) {
                clause += i ? ", ?" : "?";
                w.binds.push_back(valueFromText(c, items[i]));
            }
            clause += ")";
        }
    } else {
        failParse("filter", "unknown operator \"" + op + "\"");
    }
    w.add(negate ? "NOT (" + clause + ")" : clause);
}

bool isReservedParam(const std::string& key) {
    return key == "select" || key == "order" || key == "limit" || key == "offset" ||
           key == "columns" || key == "on_conflict";
}

void addFilters(const Table& t, const httplib::Request& req, Where& w) {
    size_t count = 0;
    for (const auto& [key, value] : req.params)
        if (!isReservedParam(key)) {
            if (++count > kMaxFilters)
                failLimit("too many filters", kMaxFilters);
            addFilter(t, key, value, w);
        }
}

bool hasFilters(const httplib::Request& req) {
    for (const auto& [key, value] : req.params)
        if (!isReservedParam(key))
            return true;
    return false;
}

std::string parseOrder(const Table& t, const std::string& text) {
    std::string sql;
    auto parts = splitTopLevel(text);
    if (parts.size() > kMaxOrderTerms)
        failLimit("too many order terms", kMaxOrderTerms);
    for (const auto& part : parts) {
        std::vector<std::string> bits;
        size_t start = 0;
        while (true) {
            auto dot = part.find('.', start);
            bits.push_back(part.substr(start, dot == std::string::npos ? dot : dot - start));
            if (dot == std::string::npos)
                break;
            start = dot + 1;
        }
        if (!isIdentifier(bits[0]))
            failParse("order", "unexpected \"" + part + "\"");
        const Column& c = columnOf(t, bits[0]);
        bool desc = false;
        std::optional<bool> nullsFirst;
        for (size_t i = 1; i < bits.size(); ++i) {
            if (bits[i] == "asc" || bits[i] == "desc")
                desc = bits[i] == "desc";
            else if (bits[i] == "nullsfirst" || bits[i] == "nullslast")
                nullsFirst = bits[i] == "nullsfirst";
            else
                failParse("order", "unexpected \"" + bits[i] + "\"");
        }
        if (!sql.empty())
            sql += ", ";
        sql += "t0." + ident(c.name) + (desc ? " DESC" : " ASC");
        // NOT NULL columns need no placement, which keeps the index usable.
        if (!c.notNull)
            sql += nullsFirst.value_or(desc) ? " NULLS FIRST" : " NULLS LAST";
    }
    return sql;
}

std::optional<long long> parseCount(const httplib::Request& req, const char* name) {
    if (!req.has_param(name))
        return std::nullopt;
    auto s = req.get_param_value(name);
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v < 0)
        failParse(name, "\"" + s + "\" is not a non-negative integer");
    return v;
}

// What the caller may see in one table, as a clause on the given alias.
class Visibility {
public:
    // Reads on the request's own connection, inside its transaction where there is one.
    Visibility(Connection& conn, const Caller& caller) : m_conn(conn), m_caller(caller) {}

    void require(const Table& t) const {
        if (t.access != Access::Public && !m_caller.signedIn())
            fail(401, "42501", "permission denied for table " + t.name);
    }

    std::string clause(const Table& t, const std::string& alias, std::vector<Value>& binds) {
        switch (t.access) {
        case Access::Public:
            return "1";
        case Access::Owner:
            binds.push_back(m_caller.userId);
            return alias + ".\"user_id\" = ?";
        case Access::Catalog:
            if (!playlistId())
                return "0";
            binds.push_back(*playlistId());
            return alias + ".\"playlist_id\" = ?";
        }
        return "0";
    }

    const std::optional<std::string>& playlistId() {
        if (!m_playlistLoaded) {
            m_playlistLoaded = true;
            Statement st(m_conn.handle(), "SELECT id FROM user_playlists WHERE user_id = ?");
            st.bind(1, m_caller.userId);
            if (st.step())
                m_playlist = st.text(0);
        }
        return m_playlist;
    }

private:
    Connection& m_conn;
    const Caller& m_caller;
    bool m_playlistLoaded = false;
    std::optional<std::string> m_playlist;
};

json cellJson(Context& ctx, const Caller& caller, const Table& t, const Column& c,
              const Statement& st, int i) {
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
    if (t.name == "user_playlists" && c.name == "password") {
        auto plain = crypto::open(st.text(i), ctx.atRestKey, caller.userId);
        return plain ? json(*plain) : json(nullptr);
    }
    return st.text(i);
}

struct ReadSpec {
    const Table* table;
    Selection selection;
    Where where;
    std::string order;
    std::optional<long long> limit, offset;
    std::optional<std::string> idsJson; // restricts to these ids, in this order
};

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
        joins += " JOIN json_each(?) AS w ON w.value = t0.\"id\"";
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
    Statement st(conn.handle(), sql);
    st.bindAll(binds);
    json rows = json::array();
    while (st.step()) {
        json row = json::object();
        int i = 0;
        for (const auto& item : plan.selection.items)
            row[item.key] = cellJson(ctx, caller, t, *item.column, st, i++);
        for (const auto& e : plan.selection.embeds) {
            bool present = !st.isNull(i++);
            json inner = json::object();
            for (const auto& item : e.items)
                inner[item.key] = cellJson(ctx, caller, *e.table, *item.column, st, i++);
            row[e.key] = present ? inner : json(nullptr);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

bool wantsSingle(const httplib::Request& req) {
    return req.get_header_value("Accept").find(kSingleObject) != std::string::npos;
}

// The Prefer header's preferences; one the server does not know is refused, not ignored.
struct Preferences {
    bool representation = false;
    bool count = false;
    std::optional<std::string> resolution; // "merge-duplicates" or "ignore-duplicates"
};

Preferences readPreferences(const httplib::Request& req) {
    Preferences p;
    std::string unknown;
    for (size_t n = 0; n < req.get_header_value_count("Prefer"); ++n) {
        std::string all = req.get_header_value("Prefer", n);
        size_t start = 0;
        while (start <= all.size()) {
            auto comma = all.find(',', start);
            std::string token = trim(std::string_view(all).substr(
                start, comma == std::string::npos ? std::string::npos : comma - start));
            start = comma == std::string::npos ? all.size() + 1 : comma + 1;
            if (token.empty() || token == "return=minimal" || token == "missing=default" ||
                token == "handling=strict" || token == "tx=commit")
                continue;
            if (token == "return=representation")
                p.representation = true;
            // An exact count is also a valid answer to a planned or estimated one.
            else if (token == "count=exact" || token == "count=planned" ||
                     token == "count=estimated")
                p.count = true;
            else if (token == "resolution=merge-duplicates" ||
                     token == "resolution=ignore-duplicates")
                p.resolution = token.substr(token.find('=') + 1);
            else
                unknown += (unknown.empty() ? "" : ", ") + token;
        }
    }
    if (!unknown.empty())
        fail(400, "PGRST122", "Invalid preferences given with handling=strict",
             "Invalid preferences: " + unknown);
    return p;
}

[[noreturn]] void failNotHere(const std::string& what, const std::string& where) {
    fail(400, "PGRST100", what + " applies only to " + where);
}

// Parameters and preferences that only some methods take are refused by the others.
void refuseWriteOptions(const httplib::Request& req, const Preferences& prefs, bool columnsToo) {
    if (req.has_param("on_conflict"))
        failNotHere("on_conflict", "inserts");
    if (prefs.resolution)
        failNotHere("Prefer: resolution", "inserts");
    if (columnsToo && req.has_param("columns"))
        failNotHere("columns", "inserts and updates");
}

// A comma list of the table's column names, as the columns and on_conflict parameters give them.
std::vector<std::string> columnList(const Table& t, const httplib::Request& req,
                                    const std::string& param) {
    std::vector<std::string> names;
    for (const auto& part : splitTopLevel(req.get_param_value(param))) {
        if (!isIdentifier(part))
            failParse(param, "unexpected \"" + part + "\"");
        columnOf(t, part);
        if (std::find(names.begin(), names.end(), part) == names.end())
            names.push_back(part);
    }
    if (names.size() > t.columns.size())
        failLimit("too many columns in " + param, t.columns.size());
    return names;
}

// The body object reduced to the keys the columns parameter names, when it names any.
json onlyColumns(const json& obj, const std::optional<std::vector<std::string>>& columns) {
    if (!columns || !obj.is_object())
        return obj;
    json kept = json::object();
    for (const auto& name : *columns)
        if (auto it = obj.find(name); it != obj.end())
            kept[name] = *it;
    return kept;
}

std::optional<std::vector<std::string>> columnsParam(const Table& t, const httplib::Request& req) {
    if (!req.has_param("columns"))
        return std::nullopt;
    return columnList(t, req, "columns");
}

// The unique key an upsert matches rows on: on_conflict's columns, else the primary key.
std::vector<std::string> conflictTarget(const Table& t, const httplib::Request& req) {
    if (!req.has_param("on_conflict"))
        return {"id"};
    auto names = columnList(t, req, "on_conflict");
    auto sorted = names;
    std::sort(sorted.begin(), sorted.end());
    auto keys = t.uniqueKeys;
    keys.push_back({"id"});
    for (auto key : keys) {
        std::sort(key.begin(), key.end());
        if (key == sorted)
            return names;
    }
    fail(400, "42P10",
         "there is no unique or exclusion constraint matching the ON CONFLICT specification");
}

// "first-last/total" of an answer that starts at the offset; "*" where nothing is known.
std::string contentRange(long long offset, size_t rows, std::optional<long long> total) {
    std::string range = rows == 0 ? "*"
                                  : std::to_string(offset) + "-" +
                                        std::to_string(offset + static_cast<long long>(rows) - 1);
    return range + "/" + (total ? std::to_string(*total) : "*");
}

[[noreturn]] void failSingle(size_t count) {
    fail(406, "PGRST116", "Cannot coerce the result to a single JSON object",
         "The result contains " + std::to_string(count) + " rows");
}

void sendRows(httplib::Response& res, int status, const json& rows, bool single) {
    if (single) {
        if (rows.size() != 1)
            failSingle(rows.size());
        return sendJson(res, status, rows[0]);
    }
    sendJson(res, status, rows);
}

ReadSpec readSpec(const Table& t, const httplib::Request& req, Visibility& vis) {
    ReadSpec plan{&t, parseSelect(t, req.has_param("select") ? req.get_param_value("select") : "*"),
                  {}, {},
                  {}, {},
                  {}};
    plan.where.add(vis.clause(t, "t0", plan.where.binds));
    return plan;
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

// The values one body object writes, checked against the schema and the caller's rows.
// An upsert may name the primary key it matches on; `keys` are the server-filled columns allowed.
std::vector<std::pair<std::string, Value>> bodyValues(const Table& t, const json& obj,
                                                      const Caller& caller, Visibility& vis,
                                                      Connection& conn,
                                                      const std::vector<std::string>& keys = {}) {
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
        if ((key == "profile_id" || key == "catalog_id") &&
            std::holds_alternative<std::string>(value)) {
            const Table& target = *findTable(key == "profile_id" ? "profiles" : "catalog");
            std::vector<Value> binds{value};
            std::string sql = "SELECT 1 FROM " + ident(target.name) +
                              " AS r WHERE r.\"id\" = ? AND " + vis.clause(target, "r", binds);
            Statement st(conn.handle(), sql);
            st.bindAll(binds);
            if (!st.step())
                failPolicy(t);
        }
        values.emplace_back(key, std::move(value));
    }
    return values;
}

std::string idsArray(const std::vector<std::string>& ids) {
    return json(ids).dump();
}

std::vector<std::string> matchingIds(Connection& conn, const Table& t, const Where& where) {
    Statement st(conn.handle(), "SELECT t0.\"id\" FROM " + ident(t.name) + " AS t0" + where.sql());
    st.bindAll(where.binds);
    std::vector<std::string> ids;
    while (st.step())
        ids.push_back(st.text(0));
    return ids;
}

void handleGet(Context& ctx, const Caller& caller, const Table& t, const httplib::Request& req,
               httplib::Response& res) {
    auto conn = ctx.db.acquire();
    Visibility vis(*conn, caller);
    vis.require(t);
    ReadSpec plan = readSpec(t, req, vis);
    addFilters(t, req, plan.where);
    if (req.has_param("order"))
        plan.order = parseOrder(t, req.get_param_value("order"));
    plan.limit = parseCount(req, "limit");
    plan.offset = parseCount(req, "offset");
    auto prefs = readPreferences(req);
    refuseWriteOptions(req, prefs, true);
    std::optional<long long> total;
    if (prefs.count) {
        Statement st(conn->handle(),
                     "SELECT COUNT(*) FROM " + ident(t.name) + " AS t0" + plan.where.sql());
        st.bindAll(plan.where.binds);
        st.step();
        total = st.integer(0);
    }
    long long offset = plan.offset.value_or(0);
    if (total && offset > *total)
        fail(416, "PGRST103", "Requested range not satisfiable",
             "An offset of " + std::to_string(offset) + " was requested, but there are only " +
                 std::to_string(*total) + " rows.");
    json rows = runSelect(ctx, caller, vis, *conn, plan);
    bool single = wantsSingle(req);
    res.set_header("Content-Range", contentRange(offset, rows.size(), total));
    bool partial = total && static_cast<long long>(rows.size()) < *total;
    sendRows(res, partial && !single ? 206 : 200, rows, single);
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
    Statement st(conn.handle(),
                 "SELECT \"id\", \"user_id\" FROM " + ident(t.name) + " WHERE " + where);
    st.bindAll(binds);
    if (!st.step())
        return std::nullopt;
    return std::pair{st.text(0), st.text(1)};
}

void handlePost(Context& ctx, const Caller& caller, const Table& t, const httplib::Request& req,
                httplib::Response& res) {
    requireWritable(t, caller);
    auto prefs = readPreferences(req);
    auto columns = columnsParam(t, req);
    if (req.has_param("on_conflict") && !prefs.resolution)
        fail(400, "PGRST100",
             "on_conflict needs Prefer: resolution=merge-duplicates or "
             "resolution=ignore-duplicates");
    std::vector<std::string> target;
    if (prefs.resolution)
        target = conflictTarget(t, req);
    bool merge = prefs.resolution == "merge-duplicates";
    auto body = parseBody(req, res, false);
    if (!body)
        return;
    if (!body->is_object() && !body->is_array())
        fail(400, "PGRST102", "Empty or invalid json");
    json objects = body->is_array() ? std::move(*body) : json::array({std::move(*body)});
    if (objects.size() > ctx.config.limits.maxWriteRows)
        failLimit("too many rows in one request", ctx.config.limits.maxWriteRows);
    auto conn = ctx.db.acquire();
    Transaction tx(*conn);
    Visibility vis(*conn, caller);
    ReadSpec plan = readSpec(t, req, vis);
    std::vector<std::string> ids;
    for (const auto& obj : objects) {
        auto values = bodyValues(t, onlyColumns(obj, columns), caller, vis, *conn, target);
        if (auto hit = prefs.resolution ? conflicting(*conn, t, target, values) : std::nullopt) {
            // Another account's row is never taken over, nor skipped in silence.
            if (hit->second != caller.userId)
                failPolicy(t);
            if (!merge)
                continue;
            std::string sets;
            std::vector<Value> binds;
            for (auto& [k, v] : values)
                if (k != "id") {
                    sets += (sets.empty() ? "" : ", ") + ident(k) + " = ?";
                    binds.push_back(v);
                }
            if (!sets.empty()) {
                binds.push_back(hit->first);
                Statement st(conn->handle(),
                             "UPDATE " + ident(t.name) + " SET " + sets + " WHERE \"id\" = ?");
                st.bindAll(binds);
                st.step();
            }
            ids.push_back(hit->first);
            continue;
        }
        auto has = [&](const char* k) {
            return std::any_of(values.begin(), values.end(), [&](auto& p) { return p.first == k; });
        };
        if (!has("user_id"))
            values.emplace_back("user_id", caller.userId);
        if (!has("id"))
            values.emplace_back("id", crypto::uuidV4());
        for (auto& [k, v] : values)
            if (k == "id")
                ids.push_back(std::get<std::string>(v));
        if (t.column("created_at"))
            values.emplace_back("created_at", isoNow());
        std::string cols, marks;
        std::vector<Value> binds;
        for (auto& [k, v] : values) {
            cols += (cols.empty() ? "" : ", ") + ident(k);
            marks += marks.empty() ? "?" : ", ?";
            binds.push_back(v);
        }
        Statement st(conn->handle(),
                     "INSERT INTO " + ident(t.name) + " (" + cols + ") VALUES (" + marks + ")");
        st.bindAll(binds);
        st.step();
    }
    // Counted after the writes, so that merged rows do not count as new ones.
    if (t.rowsPerAccount) {
        size_t limit = ctx.config.limits.*t.rowsPerAccount;
        Statement count(conn->handle(),
                        "SELECT COUNT(*) FROM " + ident(t.name) + " WHERE \"user_id\" = ?");
        count.bind(1, caller.userId);
        count.step();
        if (static_cast<size_t>(count.integer(0)) > limit)
            failLimit("this account has too many rows in " + t.name, limit);
    }
    if (prefs.count)
        res.set_header("Content-Range", contentRange(0, ids.size(), ids.size()));
    if (!prefs.representation) {
        tx.commit();
        res.status = 201;
        return;
    }
    plan.idsJson = idsArray(ids);
    json rows = runSelect(ctx, caller, vis, *conn, plan);
    if (wantsSingle(req) && rows.size() != 1)
        failSingle(rows.size());
    tx.commit();
    sendRows(res, 201, rows, wantsSingle(req));
}

void handleWrite(Context& ctx, const Caller& caller, const Table& t, const httplib::Request& req,
                 httplib::Response& res, bool isDelete) {
    requireWritable(t, caller);
    auto prefs = readPreferences(req);
    refuseWriteOptions(req, prefs, isDelete);
    auto columns = isDelete ? std::nullopt : columnsParam(t, req);
    if (!hasFilters(req))
        fail(400, "21000",
             std::string(isDelete ? "DELETE" : "UPDATE") + " requires a WHERE clause");
    std::optional<json> body;
    if (!isDelete) {
        body = parseBody(req, res, false);
        if (!body)
            return;
        if (!body->is_object())
            fail(400, "PGRST102", "Empty or invalid json");
    }
    auto conn = ctx.db.acquire();
    Transaction tx(*conn);
    Visibility vis(*conn, caller);
    ReadSpec plan = readSpec(t, req, vis);
    Where where;
    where.add(vis.clause(t, "t0", where.binds));
    addFilters(t, req, where);
    auto values = isDelete ? decltype(bodyValues(t, *body, caller, vis, *conn)){}
                           : bodyValues(t, onlyColumns(*body, columns), caller, vis, *conn);
    auto ids = matchingIds(*conn, t, where);
    bool single = wantsSingle(req);
    bool representation = prefs.representation;
    if (prefs.count)
        res.set_header("Content-Range", contentRange(0, ids.size(), ids.size()));
    if (single && representation && ids.size() != 1)
        failSingle(ids.size());
    plan.idsJson = idsArray(ids);
    json rows;
    if (isDelete && representation)
        rows = runSelect(ctx, caller, vis, *conn, plan);
    std::string sql;
    std::vector<Value> binds;
    if (isDelete) {
        sql = "DELETE FROM " + ident(t.name);
    } else if (!values.empty()) {
        for (auto& [k, v] : values) {
            sql += (sql.empty() ? "" : ", ") + ident(k) + " = ?";
            binds.push_back(v);
        }
        sql = "UPDATE " + ident(t.name) + " SET " + sql;
    }
    if (!sql.empty()) {
        sql += " WHERE \"id\" IN (SELECT value FROM json_each(?))";
        binds.push_back(*plan.idsJson);
        Statement st(conn->handle(), sql);
        st.bindAll(binds);
        st.step();
    }
    if (!isDelete && representation)
        rows = runSelect(ctx, caller, vis, *conn, plan);
    tx.commit();
    if (!representation) {
        res.status = 204;
        return;
    }
    sendRows(res, 200, rows, single);
}

json catalogColumns(Context& ctx, const Caller& caller, Visibility& vis, Connection& conn,
                    const std::string& extraWhere, std::vector<Value> extraBinds,
                    const std::string& order, long long limit) {
    const Table& t = *findTable("catalog");
    ReadSpec plan{&t, parseSelect(t, "*"), {}, order, limit, {}, {}};
    plan.where.add(vis.clause(t, "t0", plan.where.binds));
    plan.where.add(extraWhere);
    plan.where.binds.insert(plan.where.binds.end(), extraBinds.begin(), extraBinds.end());
    return runSelect(ctx, caller, vis, conn, plan);
}

void handleRpc(Context& ctx, const Caller& caller, const std::string& name,
               const httplib::Request& req, httplib::Response& res) {
    static const std::map<std::string, std::vector<std::string>> functions = {
        {"catalog_categories", {"_content_type"}}, {"top_watched", {"_limit"}}};
    auto fn = functions.find(name);
    auto body = parseBody(req, res, true);
    if (!body)
        return;
    if (!body->is_object())
        fail(400, "PGRST102", "Empty or invalid json");
    bool paramsKnown = fn != functions.end();
    if (paramsKnown)
        for (const auto& [k, v] : body->items())
            paramsKnown = paramsKnown &&
                          std::find(fn->second.begin(), fn->second.end(), k) != fn->second.end();
    if (!paramsKnown)
        fail(404, "PGRST202", "Could not find the function public." + name + " in the schema cache",
             nullptr,
             "Perhaps you meant to call one of: public.catalog_categories(_content_type), "
             "public.top_watched(_limit)");
    if (!caller.signedIn())
        fail(401, "42501", "permission denied for function " + name);
    if (!req.params.empty())
        fail(400, "PGRST100", "procedure results take no query parameters",
             "\"" + req.params.begin()->first + "\" was given");
    auto prefs = readPreferences(req);
    if (prefs.resolution)
        failNotHere("Prefer: resolution", "inserts");
    // A procedure answers all its rows at once, so the count is the rows answered.
    auto send = [&](const json& rows) {
        if (prefs.count)
            res.set_header("Content-Range", contentRange(0, rows.size(), rows.size()));
        sendJson(res, 200, rows);
    };
    auto conn = ctx.db.acquire();
    Visibility vis(*conn, caller);
    if (name == "catalog_categories") {
        json type = body->value("_content_type", json(nullptr));
        if (!type.is_null() && !type.is_string())
            throw TypeMismatch("text", dumpJson(type));
        json rows = json::array();
        if (!vis.playlistId())
            return send(rows);
        std::string sql = "SELECT category, content_type, COUNT(*) FROM catalog "
                          "WHERE playlist_id = ?" +
                          std::string(type.is_null() ? "" : " AND content_type = ?") +
                          " GROUP BY category_order, category, content_type "
                          "ORDER BY category_order IS NULL, category_order, category, content_type";
        Statement st(conn->handle(), sql);
        st.bind(1, *vis.playlistId());
        if (!type.is_null())
            st.bind(2, type.get<std::string>());
        while (st.step())
            rows.push_back({{"category", st.isNull(0) ? json(nullptr) : json(st.text(0))},
                            {"content_type", st.text(1)},
                            {"total", st.integer(2)}});
        return send(rows);
    }
    static const Column limitParam{"_limit", ColType::Integer};
    Value limit = valueFromJson(limitParam, body->value("_limit", json(20)));
    long long n = std::holds_alternative<long long>(limit) ? std::get<long long>(limit) : 20;
    send(catalogColumns(
        ctx, caller, vis, *conn, "t0.\"is_adult\" = 0 AND t0.\"content_type\" <> 'episodio'", {},
        "t0.\"popularity\" DESC NULLS LAST, t0.\"title\" ASC", std::clamp(n, 0LL, kMaxRows)));
}

void sendSqlError(httplib::Response& res, const SqlError& e) {
    switch (e.code) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
        return sendPgError(res, 409, "23505", "duplicate key value violates unique constraint",
                           e.what());
    case SQLITE_CONSTRAINT_FOREIGNKEY:
        return sendPgError(res, 409, "23503", "insert or update violates foreign key constraint",
                           e.what());
    case SQLITE_CONSTRAINT_NOTNULL:
        return sendPgError(res, 400, "23502", "null value violates not-null constraint", e.what());
    case SQLITE_CONSTRAINT_CHECK:
        return sendPgError(res, 400, "23514", "new row violates check constraint", e.what());
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return sendPgError(res, 503, "PGRST003", "The database is busy, try again");
    case SQLITE_INTERRUPT:
        return sendPgError(res, 503, "57014", "canceling statement due to statement timeout");
    default:
        return sendPgError(res, 500, "XX000", "internal error");
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Query-string decoding of the REST dialect: '+' is a space, "%2B" a plus.
std::string decodeQueryPart(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
                   hexValue(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

httplib::Params queryParams(const std::string& target) {
    httplib::Params params;
    auto q = target.find('?');
    if (q == std::string::npos)
        return params;
    std::string_view query(target);
    query.remove_prefix(q + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        auto part = query.substr(0, amp);
        if (!part.empty()) {
            auto eq = part.find('=');
            params.emplace(decodeQueryPart(part.substr(0, eq)),
                           eq == std::string_view::npos ? std::string()
                                                        : decodeQueryPart(part.substr(eq + 1)));
        }
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return params;
}

// Runs one REST request with the common checks and turns failures into error answers.
template <typename Fn>
void guarded(Context& ctx, const httplib::Request& original, httplib::Response& res, Fn fn) {
    if (!checkApiKey(ctx, original, res))
        return;
    httplib::Request req = original;
    req.params = queryParams(original.target);
    Caller caller;
    auto state = readBearer(ctx, req, caller);
    if (state == TokenState::Expired || state == TokenState::Invalid) {
        res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
        return sendPgError(res, 401, "PGRST303",
                           state == TokenState::Expired ? "JWT expired" : "JWT invalid");
    }
    try {
        StatementDeadline deadline(std::chrono::milliseconds(ctx.config.limits.statementTimeoutMs));
        fn(caller, req);
    } catch (const RestError& e) {
        sendPgError(res, e.status, e.code, e.message, e.details, e.hint);
    } catch (const TypeMismatch& e) {
        sendPgError(res, 400, "22P02", e.what());
    } catch (const TooLong& e) {
        sendPgError(res, 400, "22001", e.what());
    } catch (const SqlError& e) {
        sendSqlError(res, e);
    }
}

} // namespace

void registerRest(httplib::Server& server, Context& ctx) {
    server.Post(R"(/rest/v1/rpc/([^/]+))",
                [&ctx](const httplib::Request& req, httplib::Response& res) {
                    guarded(ctx, req, res, [&](const Caller& c, const httplib::Request& r) {
                        handleRpc(ctx, c, r.matches[1], r, res);
                    });
                });
    auto table = [&ctx](auto handler) {
        return [&ctx, handler](const httplib::Request& req, httplib::Response& res) {
            guarded(ctx, req, res, [&](const Caller& c, const httplib::Request& r) {
                const Table* t = findTable(r.matches[1]);
                if (!t)
                    fail(404, "PGRST205",
                         "Could not find the table 'public." + std::string(r.matches[1]) +
                             "' in the schema cache");
                handler(ctx, c, *t, r, res);
            });
        };
    };
    const char* path = R"(/rest/v1/([^/]+))";
    server.Get(path, table(handleGet));
    server.Post(path, table(handlePost));
    server.Patch(
        path, table([](Context& ctx, const Caller& c, const Table& t, const httplib::Request& req,
                       httplib::Response& res) { handleWrite(ctx, c, t, req, res, false); }));
    server.Delete(
        path, table([](Context& ctx, const Caller& c, const Table& t, const httplib::Request& req,
                       httplib::Response& res) { handleWrite(ctx, c, t, req, res, true); }));
}

} // namespace palomir::server
