#pragma once

#include "bounds.h"
#include "db.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace palomir::server {

enum class ColType { Text, Integer, Real, Boolean };

// What a text column accepts beyond its type and length.
enum class TextRule {
    None,
    HeaderValue,    // sent as an HTTP header: no control characters, at most kHeaderChars
    Languages,      // "por, eng": language codes separated by commas
    LanguagesOrOff, // the same, "off" (no subtitles) among them
};

// The longest header value the owner may set, in characters.
constexpr size_t kHeaderChars = 512;

struct Column {
    std::string name;
    ColType type;
    bool notNull = false;
    bool generated = false; // filled by the server, never by a request
    size_t maxBytes = 500;  // longest text stored (UTF-8 bytes)
    bool sealed = false;    // stored encrypted for its account, read back in the clear
    TextRule rule = TextRule::None;
    // The owner may change it through REST in a table clients otherwise do not write.
    bool ownerUpdatable = false;
    std::string label = {}; // how refusals name it to the viewer
};

struct ForeignKey {
    std::string column;
    std::string table;
};

// Who may see a table's rows through REST.
enum class Access {
    Owner,   // rows whose user_id is the caller
    Catalog, // rows of the caller's linked list
    Public,  // anyone holding the publishable key
};

struct Table {
    std::string name;
    std::vector<Column> columns;
    std::vector<ForeignKey> foreignKeys;
    Access access;
    bool clientWritable;
    // The setting that bounds one account's rows, for tables a client fills.
    size_t Limits::*rowsPerAccount = nullptr;
    // Unique column sets beyond the primary key "id".
    std::vector<std::vector<std::string>> uniqueKeys = {};

    const Column* column(const std::string& name) const;
    // Whether an owner may change some of its columns although clients do not write it.
    bool ownerUpdatable() const;
    const ForeignKey* foreignKeyTo(const std::string& table) const;
    const ForeignKey* foreignKeyFrom(const std::string& column) const;
};

// Why a body value breaks its column's rule (Portuguese, for the viewer), or nothing.
std::optional<std::string> ruleBreak(const Column& c, const Value& v);

// A text longer than its column allows.
struct TooLong : std::runtime_error {
    explicit TooLong(const Column& c);
};
// Throws TooLong when the value is a text over the column's bound.
void checkLength(const Column& c, const Value& v);
// The longest start of the text that fits the column, cut between characters.
std::string clipped(const Column& c, std::string text);
// A provider's text for a catalog column, cut to what the column stores; null when absent.
Value catalogText(const char* column, const std::optional<std::string>& v);

struct TypeMismatch : std::runtime_error {
    TypeMismatch(ColType type, const std::string& value);
    TypeMismatch(const std::string& typeName, const std::string& value);
};
// A number past what its column keeps (64-bit integers, finite reals): refused rather than
// wrapped or cut.
struct OutOfRange : std::runtime_error {
    OutOfRange(ColType type, const std::string& value);
};

// A filter value given as text, or a body value, converted to the column's type.
Value valueFromText(const Column& c, const std::string& s);
Value valueFromJson(const Column& c, const nlohmann::json& v);

const Table* findTable(const std::string& name);
// The catalog's content columns, those a list import fills (every column but the id, the list,
// and what the server computes), in the catalog's order.
const std::vector<std::string>& catalogContentColumns();
// "a, b, c" with the prefix before each name.
std::string columnJoin(const std::vector<std::string>& names, const std::string& prefix = "");
// The schema's steps on SQLite (schema_sqlite.cpp); a store's version is how many it has run.
const std::vector<std::string>& sqliteMigrations();
// The same schema on PostgreSQL (schema_postgres.cpp), and the body of its function that folds
// case as foldCase() does.
const std::vector<std::string>& postgresMigrations();
const std::string& postgresFoldBody();

} // namespace palomir::server
