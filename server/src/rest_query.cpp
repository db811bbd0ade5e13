/*
 * Turns the query string and headers of a table request into a RestRequest, with names resolved
 * against the Table it is handed. readRequest is the way in: the verb decides which readers run
 * and in which order, and so which fault is answered when a request has several. A fault leaves as
 * a thrown RestError, so a caller gets a whole description or none. The result holds pointers to
 * the Table and its columns, which must therefore outlive it. Lists are first cut by
 * splitTopLevel, which settles quotes and parentheses, so the code after it can search each part
 * without checking them again.
 */
#include "rest_query.h"

#include "http_framing.h"
#include "text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>

namespace palomir::server::rest {

namespace {

constexpr const char* kSingleObject = "application/vnd.pgrst.object+json";
// Bounds on one query: beyond them SQLite fails, or the query costs too much.
constexpr size_t kMaxSelectItems = 100;
constexpr size_t kMaxEmbeds = 8;
constexpr size_t kMaxOrderTerms = 10;
constexpr size_t kMaxFilters = 40;
constexpr size_t kMaxInItems = 500;
// Counted in decoded characters, not bytes, unlike the length bound on names.
constexpr size_t kMaxPatternChars = 256;

} // namespace

// Takes 1 to 63 letters, digits or underscores that do not begin with a digit: "a1" passes, "1a"
// does not. The empty check has to come first, because the last line reads s[0].
bool isIdentifier(std::string_view s) {
    if (s.empty() || s.size() > 63)
        return false;
    // The cast matters: isalnum is undefined for a negative char, which a byte of a UTF-8 sequence
    // can be.
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
            return false;
    return !std::isdigit(static_cast<unsigned char>(s[0]));
}

namespace {

// Gives the PostgreSQL name of a column type for the error text of a like filter on a column that
// is not text. The return after the switch covers a value outside the cases.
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

// The table's column of that name; a parse error or an unknown column otherwise.
const Column& columnOf(const Table& t, const std::string& name) {
    // The shape is checked before the lookup, so a malformed name gets a parse error and a
    // well-formed one the table lacks gets 42703.
    if (!isIdentifier(name))
        fail(400, "PGRST100", "\"failed to parse filter\"",
             "unexpected column name \"" + name + "\"");
    if (auto c = t.column(name))
        return *c;
    fail(400, "42703", "column " + t.name + "." + name + " does not exist");
}

// The end of a quoted name that starts at s[i], one past its closing quote; npos when it is not
// closed. Inside, "" stands for one quote.
size_t quotedEnd(std::string_view s, size_t i) {
    // Starts past the opening quote. For "a""b" (6 characters) it steps over the doubled pair at 2
    // and 3, stops at the quote at 5 and returns 6.
    for (++i; i < s.size(); ++i) {
        if (s[i] != '"')
            continue;
        if (i + 1 < s.size() && s[i + 1] == '"')
            ++i;
        else
            return i + 1;
    }
    return std::string_view::npos;
}

// The first c in s outside quoted names, from `from` on.
size_t findOutsideQuotes(std::string_view s, char c, size_t from = 0) {
    // Gives npos both when c is absent and when a quote is left open; callers can't tell the two
    // apart, so unclosed quotes must be refused earlier.
    for (size_t i = from; i < s.size(); ++i) {
        if (s[i] == c)
            return i;
        if (s[i] == '"') {
            i = quotedEnd(s, i);
            if (i == std::string_view::npos)
                return i;
            // quotedEnd gives the place after the name, and the loop's own ++i would skip that
            // character without this step back.
            --i;
        }
    }
    return std::string_view::npos;
}

// A name as the parameters write it: bare, or quoted as client libraries send it.
struct Name {
    std::string text;
    bool quoted = false;
};

// A bare name is returned unchecked, and the caller must test it with isIdentifier. For a quoted
// one the outer quotes are removed and doubled quotes become single.
Name readName(std::string_view part, const std::string& param) {
    if (part.empty() || part.front() != '"')
        return {std::string(part), false};
    // The quoted name must fill the whole part: "a"b ends at 3 of 4 characters and is refused. An
    // unclosed name gives npos, which differs from the size too.
    if (quotedEnd(part, 0) != part.size())
        failParse(param, "unexpected \"" + std::string(part) + "\"");
    std::string text;
    for (size_t i = 1; i + 1 < part.size(); ++i) {
        text.push_back(part[i]);
        // A quote inside the name is the first of a pair by now, so its twin is skipped: "a""b"
        // reads as a"b.
        if (part[i] == '"')
            ++i;
    }
    // Keeps the same 63-byte bound as a bare name, measured after the doubled quotes are reduced.
    if (text.empty() || text.size() > 63)
        failParse(param, "unexpected \"" + std::string(part) + "\"");
    return {std::move(text), true};
}

// A column named bare or quoted; a quoted name is only looked up, since it cannot be misread.
const Column& namedColumn(const Table& t, std::string_view part, const std::string& param) {
    auto name = readName(part, param);
    // Filters are left out here because columnOf makes the same check with its own message for
    // them.
    if (!name.quoted && param != "filter" && !isIdentifier(name.text))
        failParse(param, "unexpected \"" + name.text + "\"");
    if (!name.quoted)
        return columnOf(t, name.text);
    if (auto c = t.column(name.text))
        return *c;
    fail(400, "42703", "column " + t.name + "." + name.text + " does not exist");
}

// An alias or an embedded table's name: a bare identifier, or quoted.
std::string plainName(std::string_view part, const std::string& param) {
    auto name = readName(part, param);
    if (!name.quoted && !isIdentifier(name.text))
        failParse(param, "unexpected \"" + name.text + "\"");
    return name.text;
}

// Cuts at commas outside quotes and parentheses and trims each part: a, b(c,d) gives "a" and
// "b(c,d)". Empty parts are kept, so "a," gives "a" and "", and empty input gives one empty part;
// the readers then refuse these as names.
std::vector<std::string> splitTopLevel(std::string_view s, const std::string& param = "select") {
    std::vector<std::string> parts;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '"') {
            i = quotedEnd(s, i);
            if (i == std::string_view::npos)
                failParse(param, "unterminated quoted name");
            --i;
        } else if (s[i] == '(')
            ++depth;
        else if (s[i] == ')') {
            // Checked at each step and not just at the end, since ")a(" would come out balanced.
            if (--depth < 0)
                failParse(param, "unexpected \")\"");
        } else if (s[i] == ',' && depth == 0) {
            parts.push_back(trim(s.substr(start, i - start)));
            start = i + 1;
        }
    }
    if (depth != 0)
        failParse(param, "unbalanced parentheses");
    parts.push_back(trim(s.substr(start)));
    return parts;
}

// Resolves parts such as "n:title", which answers column title under the key n; without an alias
// the key is the column's name. Columns asked for twice are kept twice. The items point into t, so
// t must stay in place.
std::vector<Item> parseColumns(const Table& t, const std::vector<std::string>& parts) {
    std::vector<Item> items;
    for (const auto& part : parts) {
        if (part == "*") {
            for (const auto& c : t.columns)
                items.push_back({c.name, &c});
            continue;
        }
        // Splits at the first colon outside quotes. With "a:b:c" the name left over is "b:c",
        // which is no identifier and is refused.
        auto colon = findOutsideQuotes(part, ':');
        std::string_view name = part;
        std::string alias;
        if (colon != std::string::npos) {
            alias = plainName(trim(part.substr(0, colon)), "select");
            name = std::string_view(part).substr(colon + 1);
        }
        std::string nameText = trim(name);
        const Column& c = namedColumn(t, nameText, "select");
        items.push_back({alias.empty() ? c.name : alias, &c});
    }
    return items;
}

// Sorts the parts into plain columns and embeds, a part being an embed when it has an opening
// parenthesis outside quotes. The plain ones are resolved together at the end against t, and each
// embed's against its target table.
Selection readSelect(const Table& t, const std::string& text) {
    Selection sel;
    std::vector<std::string> plain;
    for (const auto& part : splitTopLevel(text.empty() ? "*" : text)) {
        auto open = findOutsideQuotes(part, '(');
        if (open == std::string::npos) {
            plain.push_back(part);
            continue;
        }
        // Parentheses are balanced by now, so a part like "a(b)c" shows its stray tail by its last
        // character.
        if (part.back() != ')')
            failParse("select", "unexpected text after \"" + part.substr(0, open) + "(...)\"");
        std::string head = trim(part.substr(0, open));
        auto colon = findOutsideQuotes(head, ':');
        std::string name =
            plainName(colon == std::string::npos ? head : trim(head.substr(colon + 1)), "select");
        std::string alias =
            colon == std::string::npos ? name : plainName(trim(head.substr(0, colon)), "select");
        const Table* target = findTable(name);
        // An unknown table and a known one that t has no foreign key to get the same answer.
        const ForeignKey* fk = target ? t.foreignKeyTo(name) : nullptr;
        if (!fk)
            fail(400, "PGRST200",
                 "Could not find a relationship between '" + t.name + "' and '" + name +
                     "' in the schema cache");
        // Drops the two outer parentheses: in "k:t(a,b)" open is 3 and the size 8, so 3 characters
        // from 4 give "a,b". A second opening parenthesis within means nesting, or a second group
        // as in "t(a)(b)", and both are refused.
        auto inner = part.substr(open + 1, part.size() - open - 2);
        if (findOutsideQuotes(inner, '(') != std::string::npos)
            failParse("select", "only one level of embedding is supported");
        sel.embeds.push_back({alias, target, fk, parseColumns(*target, splitTopLevel(inner))});
        if (sel.embeds.size() > kMaxEmbeds)
            failLimit("too many embedded tables in select", kMaxEmbeds);
    }
    // A select that names embeds alone leaves sel.items empty; it does not fall back to all
    // columns.
    if (!plain.empty())
        sel.items = parseColumns(t, plain);
    // Counted after "*" is expanded, with the embedded columns included, so the bound holds for
    // what is answered and not for what was typed.
    size_t items = sel.items.size();
    for (const auto& e : sel.embeds)
        items += e.items.size();
    if (items > kMaxSelectItems)
        failLimit("too many columns in select", kMaxSelectItems);
    return sel;
}

// Reads the text after "in.": (a,"b,c") gives a and b,c. Quoted values here use a backslash to
// escape, unlike quoted names, which double the quote.
std::vector<std::string> parseInList(const std::string& raw) {
    if (raw.size() < 2 || raw.front() != '(' || raw.back() != ')')
        failParse("filter", "in. needs a list in parentheses");
    std::string_view body(raw.data() + 1, raw.size() - 2);
    std::vector<std::string> items;
    // "()" and "( )" give an empty list, whereas "(a,)" gives a and an empty string.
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
                // The escaped character is taken as it is, so \" does not close the value. A
                // backslash at the very end is kept as text, and the missing quote is then
                // refused.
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
            // A bare value runs to the next comma and keeps its trailing spaces; the leading ones
            // were skipped above.
            size_t end = body.find(',', i);
            item = std::string(body.substr(i, end == std::string_view::npos ? end : end - i));
            i = end == std::string_view::npos ? body.size() : end;
        }
        items.push_back(item);
        if (i >= body.size())
            break;
        // A bare value stops at a comma or the end, so this catches text that follows a closing
        // quote, as in ("a"b).
        if (body[i] != ',')
            failParse("filter", "unexpected character in list");
        ++i;
    }
    return items;
}

// Reads one filter from a parameter: the key names the column and the text is an operator, a dot
// and a value, with an optional "not." in front. For "not.gt.5" negate is set, op is Gt and the
// value is 5.
Filter readFilter(const Table& t, const std::string& key, const std::string& raw) {
    refuseNul(raw);
    if (key == "or" || key == "and" || key == "not")
        failParse("filter", "logic operators are not supported");
    if (key.find('.') != std::string::npos)
        failParse("filter", "filters on embedded rows are not supported");
    const Column& c = namedColumn(t, key, "filter");
    Filter f{&c, FilterOp::Eq, false, {}};
    std::string_view rest = raw;
    // Taken off once. A second "not." would be read as the operator and refused as unknown.
    if (rest.starts_with("not.")) {
        f.negate = true;
        rest.remove_prefix(4);
    }
    // Split at the first dot, so the value may hold dots itself: "eq.1.5" compares with 1.5.
    auto dot = rest.find('.');
    if (dot == std::string_view::npos)
        failParse("filter", "unexpected \"" + raw + "\"");
    std::string op(rest.substr(0, dot));
    std::string value(rest.substr(dot + 1));
    static const std::map<std::string, FilterOp> comparisons = {
        {"eq", FilterOp::Eq},   {"neq", FilterOp::Neq}, {"gt", FilterOp::Gt},
        {"gte", FilterOp::Gte}, {"lt", FilterOp::Lt},   {"lte", FilterOp::Lte}};
    if (auto it = comparisons.find(op); it != comparisons.end()) {
        f.op = it->second;
        f.values.push_back(valueFromText(c, value));
    } else if (op == "like" || op == "ilike") {
        if (c.type != ColType::Text)
            fail(400, "42883",
                 "operator does not exist: " + std::string(pgTypeName(c.type)) + " ~~ unknown");
        if (decodeUtf8(value).size() > kMaxPatternChars)
            failLimit("pattern too long", kMaxPatternChars);
        f.op = op == "ilike" ? FilterOp::ILike : FilterOp::Like;
        f.values.emplace_back(value);
    } else if (op == "is") {
        // Null can be asked of a column of any type, true and false just of boolean ones. These
        // tests leave f.values empty.
        if (value == "null")
            f.op = FilterOp::IsNull;
        else if (value == "true" && c.type == ColType::Boolean)
            f.op = FilterOp::IsTrue;
        else if (value == "false" && c.type == ColType::Boolean)
            f.op = FilterOp::IsFalse;
        else
            failParse("filter", "unexpected \"" + value + "\" after is.");
    } else if (op == "in") {
        // An empty list is accepted and gives an In filter without values, which whoever reads the
        // filter has to expect.
        auto items = parseInList(value);
        if (items.size() > kMaxInItems)
            failLimit("too many values in an in. list", kMaxInItems);
        f.op = FilterOp::In;
        for (const auto& item : items)
            f.values.push_back(valueFromText(c, item));
    } else {
        failParse("filter", "unknown operator \"" + op + "\"");
    }
    return f;
}

// The keys are compared as sent, quotes included, so a column named like one of these can still be
// filtered by its quoted name.
bool isReservedParam(const std::string& key) {
    return key == "select" || key == "order" || key == "limit" || key == "offset" ||
           key == "columns" || key == "on_conflict";
}

// Every parameter that is not one of the dialect's own is a filter.
std::vector<Filter> readFilters(const Table& t, const httplib::Request& req) {
    std::vector<Filter> filters;
    for (const auto& [key, value] : req.params)
        if (!isReservedParam(key)) {
            // Tested before the parse, so the filter over the bound is refused without being read.
            // A repeated key such as id=gt.1&id=lt.9 gives one filter for each pair.
            if (filters.size() >= kMaxFilters)
                failLimit("too many filters", kMaxFilters);
            filters.push_back(readFilter(t, key, value));
        }
    return filters;
}

// Looks at keys alone and parses nothing, so a write without filters can be refused before its
// other parameters are read.
bool hasFilters(const httplib::Request& req) {
    for (const auto& [key, value] : req.params)
        if (!isReservedParam(key))
            return true;
    return false;
}

// Reads terms such as "title.desc.nullsfirst": a column, then modifiers in either order. Ascending
// is the default, and when modifiers contradict each other the last one wins.
std::vector<OrderTerm> readOrder(const Table& t, const std::string& text) {
    std::vector<OrderTerm> order;
    auto parts = splitTopLevel(text, "order");
    if (parts.size() > kMaxOrderTerms)
        failLimit("too many order terms", kMaxOrderTerms);
    for (const auto& part : parts) {
        std::vector<std::string> bits;
        size_t start = 0;
        while (true) {
            // Searching outside quotes keeps a quoted column name that contains a dot in one
            // piece.
            auto dot = findOutsideQuotes(part, '.', start);
            bits.push_back(part.substr(start, dot == std::string::npos ? dot : dot - start));
            if (dot == std::string::npos)
                break;
            start = dot + 1;
        }
        OrderTerm term{&namedColumn(t, bits[0], "order"), false, std::nullopt};
        for (size_t i = 1; i < bits.size(); ++i) {
            if (bits[i] == "asc" || bits[i] == "desc")
                term.descending = bits[i] == "desc";
            else if (bits[i] == "nullsfirst" || bits[i] == "nullslast")
                term.nullsFirst = bits[i] == "nullsfirst";
            else
                failParse("order", "unexpected \"" + bits[i] + "\"");
        }
        order.push_back(term);
    }
    return order;
}

// Unset means the parameter is absent; present but empty is an error. from_chars reports overflow
// through ec and takes a minus sign, hence the separate test for a negative value. Trailing text
// fails the test on p.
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

// Both ends are inclusive and count from 0; last is unset for an open range such as "5-".
struct RowRange {
    long long first;
    std::optional<long long> last;
};

std::optional<RowRange> rangeHeader(const httplib::Request& req) {
    const std::string name(kRowRangeHeader);
    size_t count = req.get_header_value_count(name);
    if (count == 0)
        return std::nullopt;
    if (count > 1)
        fail(400, "PGRST100", "only one Range header is taken");
    // Range-Unit may be left out, but when it is sent it must be items.
    if (req.has_header("Range-Unit") && req.get_header_value("Range-Unit") != "items")
        fail(400, "PGRST100", "Range-Unit must be items",
             "\"" + req.get_header_value("Range-Unit") + "\" was given");
    std::string text = trim(req.get_header_value(name));
    // Throws through fail and does not return, so the code after a call to it can rely on the
    // condition tested.
    auto bad = [&] {
        fail(400, "PGRST100", "the Range header must be FIRST-LAST or FIRST-, in rows from 0",
             "\"" + text + "\" was given");
    };
    auto number = [&](std::string_view digits) {
        long long v = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        // from_chars would accept "-5", so the first character must be a digit; that refuses
        // "0--5".
        if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits[0])) ||
            ec != std::errc() || p != digits.data() + digits.size())
            bad();
        return v;
    };
    auto dash = text.find('-');
    if (dash == std::string::npos)
        bad();
    RowRange r{number(std::string_view(text).substr(0, dash)), std::nullopt};
    if (dash + 1 < text.size())
        r.last = number(std::string_view(text).substr(dash + 1));
    // A well-formed range that runs backwards, such as 9-3, is answered 416 and not as a parse
    // error.
    if (r.last && *r.last < r.first)
        fail(416, "PGRST103", "Requested range not satisfiable",
             "The Range header's last row " + std::to_string(*r.last) +
                 " comes before its first row " + std::to_string(r.first));
    return r;
}

// One past the last of `count` rows from `from`; saturates rather than overflows.
long long endOf(long long from, long long count) {
    // Comparing with max - from keeps the test itself from overflowing, provided from is not
    // negative; both callers pass numbers already checked for that.
    return count > std::numeric_limits<long long>::max() - from
               ? std::numeric_limits<long long>::max()
               : from + count;
}

// Without a Range header offset and limit stay as given, either possibly unset. Otherwise the two
// windows are intersected: offset=10, limit=20 and Range 15-49 name rows 10 to 29 and 15 to 49, so
// offset becomes 15 and limit 15.
void readWindow(const httplib::Request& req, RestRequest& r) {
    r.offset = parseCount(req, "offset");
    r.limit = parseCount(req, "limit");
    auto range = rangeHeader(req);
    if (!range)
        return;
    // With both, the rows that both name.
    long long first = std::max(range->first, r.offset.value_or(0));
    // One past the last row wanted, where the header's last row is inclusive; that is why 1 is
    // added. Unset means no upper bound.
    std::optional<long long> end;
    if (range->last)
        end = endOf(*range->last, 1);
    if (r.limit) {
        long long byLimit = endOf(r.offset.value_or(0), *r.limit);
        end = end ? std::min(*end, byLimit) : byLimit;
    }
    r.offset = first;
    // Windows that do not meet give a negative difference, which becomes a limit of 0: limit=5
    // with Range 10- answers no rows.
    if (end)
        r.limit = std::max(0LL, *end - first);
}

// A substring search, so the type is also found among several or with parameters after it.
bool wantsSingle(const httplib::Request& req) {
    return req.get_header_value("Accept").find(kSingleObject) != std::string::npos;
}

// Parameters and preferences that only some verbs take are refused by the others.
void refuseWriteOptions(const httplib::Request& req, const Preferences& prefs, bool columnsToo) {
    // columnsToo is true for reads and deletes and false for updates, which take the columns
    // parameter themselves.
    if (req.has_param("on_conflict"))
        failNotHere("on_conflict", "inserts");
    if (prefs.resolution)
        failNotHere("Prefer: resolution", "inserts");
    if (columnsToo && req.has_param("columns"))
        failNotHere("columns", "inserts and updates");
}

// A comma list of the table's columns, as the columns and on_conflict parameters give them.
std::vector<const Column*> columnList(const Table& t, const httplib::Request& req,
                                      const std::string& param) {
    std::vector<const Column*> columns;
    for (const auto& part : splitTopLevel(req.get_param_value(param), param)) {
        const Column* c = &namedColumn(t, part, param);
        // Repeats are dropped by comparing pointers, and the order of first mention is kept: b,a,b
        // gives b and a.
        if (std::find(columns.begin(), columns.end(), c) == columns.end())
            columns.push_back(c);
    }
    if (columns.size() > t.columns.size())
        failLimit("too many columns in " + param, t.columns.size());
    return columns;
}

// Unset and a list must stay distinct: without the parameter onlyColumns passes the body through
// whole.
std::optional<std::vector<const Column*>> columnsParam(const Table& t,
                                                       const httplib::Request& req) {
    if (!req.has_param("columns"))
        return std::nullopt;
    return columnList(t, req, "columns");
}

// The unique key an upsert matches rows on: on_conflict's columns, else the primary key.
std::vector<const Column*> conflictTarget(const Table& t, const httplib::Request& req) {
    // The column id serves as the primary key, so a table that takes upserts must have one.
    if (!req.has_param("on_conflict"))
        return {t.column("id")};
    auto columns = columnList(t, req, "on_conflict");
    // Both sides are sorted so that the order in the request does not matter: b,a matches the key
    // (a, b). Naming part of a key matches nothing and is refused.
    std::vector<std::string> sorted;
    for (const Column* c : columns)
        sorted.push_back(c->name);
    std::sort(sorted.begin(), sorted.end());
    // A copy, so that id can be added as one more key without changing the registry's table.
    auto keys = t.uniqueKeys;
    keys.push_back({"id"});
    for (auto key : keys) {
        std::sort(key.begin(), key.end());
        if (key == sorted)
            return columns;
    }
    fail(400, "42P10", "on_conflict names no unique key of the table");
}

Selection selectParam(const Table& t, const httplib::Request& req) {
    return readSelect(t, req.has_param("select") ? req.get_param_value("select") : "*");
}

} // namespace

// The order of the calls in each case is the order in which faults are answered, so moving one
// changes which error a faulty request gets.
RestRequest readRequest(const Table& t, const httplib::Request& req, Verb verb) {
    RestRequest r;
    r.table = &t;
    switch (verb) {
    case Verb::Read:
        r.selection = selectParam(t, req);
        r.filters = readFilters(t, req);
        if (req.has_param("order"))
            r.order = readOrder(t, req.get_param_value("order"));
        readWindow(req, r);
        r.prefer = readPreferences(req);
        refuseWriteOptions(req, r.prefer, true);
        break;
    case Verb::Insert:
        refuseRange(req);
        // Preferences come first because the resolution decides whether on_conflict is allowed and
        // whether a conflict target is read at all.
        r.prefer = readPreferences(req);
        r.columns = columnsParam(t, req);
        if (req.has_param("on_conflict") && !r.prefer.resolution)
            fail(400, "PGRST100",
                 "on_conflict needs Prefer: resolution=merge-duplicates or "
                 "resolution=ignore-duplicates");
        if (r.prefer.resolution)
            r.conflictTarget = conflictTarget(t, req);
        r.selection = selectParam(t, req);
        break;
    case Verb::Update:
    case Verb::Delete: {
        bool isDelete = verb == Verb::Delete;
        refuseRange(req);
        r.prefer = readPreferences(req);
        refuseWriteOptions(req, r.prefer, isDelete);
        if (!isDelete)
            r.columns = columnsParam(t, req);
        // An update or delete without a filter would reach the whole table. This is tested before
        // select and the filters are parsed, so it is answered ahead of their faults.
        if (!hasFilters(req))
            fail(400, "21000",
                 std::string(isDelete ? "DELETE" : "UPDATE") + " requires a WHERE clause");
        r.selection = selectParam(t, req);
        r.filters = readFilters(t, req);
        break;
    }
    }
    r.single = wantsSingle(req);
    return r;
}

// Tests presence alone, so a malformed Range is refused with the same message.
void refuseRange(const httplib::Request& req) {
    if (req.has_header(std::string(kRowRangeHeader)))
        failNotHere("the Range header", "reads of tables");
}

// Takes several Prefer headers, each with a comma list. Of two resolutions the last one wins.
Preferences readPreferences(const httplib::Request& req) {
    Preferences p;
    // Unknown preferences are gathered over all the headers, so that one answer lists them
    // together.
    std::string unknown;
    for (size_t n = 0; n < req.get_header_value_count("Prefer"); ++n) {
        std::string all = req.get_header_value("Prefer", n);
        size_t start = 0;
        // At the end start is set to size + 1, which stops the loop. An empty header or a trailing
        // comma yields one empty token, which is skipped.
        while (start <= all.size()) {
            auto comma = all.find(',', start);
            std::string token = trim(std::string_view(all).substr(
                start, comma == std::string::npos ? std::string::npos : comma - start));
            start = comma == std::string::npos ? all.size() + 1 : comma + 1;
            // These are accepted and change nothing; return=minimal does not undo an earlier
            // return=representation.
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

// The view carries its length, so a NUL in the middle, such as a decoded "%00", is found.
void refuseNul(std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        failNul();
}

void failNul() {
    fail(400, "22021", "invalid byte sequence for encoding \"UTF8\": 0x00");
}

[[noreturn]] void failNotHere(const std::string& what, const std::string& where) {
    fail(400, "PGRST100", what + " applies only to " + where);
}

// Named columns missing from the body stay missing and are not set to null: {"a":1,"b":2} with
// columns a and c gives {"a":1}. A value that is not an object is returned as it is.
json onlyColumns(const json& obj, const std::optional<std::vector<const Column*>>& columns) {
    if (!columns || !obj.is_object())
        return obj;
    json kept = json::object();
    for (const Column* c : *columns)
        if (auto it = obj.find(c->name); it != obj.end())
            kept[c->name] = *it;
    return kept;
}

// Offset 20 with 5 rows of 43 gives "20-24/43". No rows must be a case of its own, since the last
// row would fall before the first.
std::string contentRange(long long offset, size_t rows, std::optional<long long> total) {
    std::string range = rows == 0 ? "*"
                                  : std::to_string(offset) + "-" +
                                        std::to_string(offset + static_cast<long long>(rows) - 1);
    return range + "/" + (total ? std::to_string(*total) : "*");
}

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit, which decodeQueryPart uses to
// recognise a broken escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

} // namespace

// One pass over the text, so decoded output is not decoded again: "%252B" gives "%2B". A "%"
// without two hex digits after it is kept as text.
std::string decodeQueryPart(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
                   hexValue(s[i + 2]) >= 0) {
            // "%C3" is 12 * 16 + 3 = 195, one byte; a character of several bytes is put together
            // from successive escapes.
            out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Splits at "&" and "=" before decoding, so an escaped "%26" or "%3D" stays inside its value.
// Repeated keys are kept as separate entries, and empty parts, as in "a=1&&b=2", are skipped.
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
            // The first "=" divides, so a value may contain more of them; a key without one gets
            // an empty value.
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

} // namespace palomir::server::rest
