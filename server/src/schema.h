#pragma once

#include "db.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace palomir::server {

enum class ColType { Text, Integer, Real, Boolean };

struct Column {
    std::string name;
    ColType type;
    bool notNull = false;
    bool generated = false; // filled by the server, never by a request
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

    const Column* column(const std::string& name) const;
    const ForeignKey* foreignKeyTo(const std::string& table) const;
};

struct TypeMismatch : std::runtime_error {
    TypeMismatch(ColType type, const std::string& value);
    TypeMismatch(const std::string& typeName, const std::string& value);
};

// A filter value given as text, or a body value, converted to the column's type.
Value valueFromText(const Column& c, const std::string& s);
Value valueFromJson(const Column& c, const nlohmann::json& v);

const Table* findTable(const std::string& name);
const std::vector<std::string>& migrations();

} // namespace palomir::server
