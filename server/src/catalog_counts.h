// The number of titles of each category of a list, kept beside the catalog: counting a list of a
// million titles at every home screen would cost the store more than the rest of the screen.
#pragma once

#include "db.h"

#include <string>
#include <vector>

namespace palomir::server {

// Counts the list's catalog again. Called in the transaction that ends a change of the catalog,
// so that readers see counts and titles that agree.
void recountCategories(Connection& conn, const std::string& playlistId);

// The same in two steps, for a big list on SQLite: the counting is a read, which holds no lock
// there, and only the writing of its few rows takes the transaction that ends the change.
struct CategoryCount {
    Value order, category;
    std::string contentType;
    long long total = 0;
};
std::vector<CategoryCount> countCategories(Connection& conn, const std::string& playlistId);
void keepCounts(Connection& conn, const std::string& playlistId,
                const std::vector<CategoryCount>& counts);
// The same for one kind of title of one category (null: the titles without one), when only those
// changed.
void recountCategory(Connection& conn, const std::string& playlistId, const Value& categoryOrder,
                     const Value& category, const std::string& contentType);

} // namespace palomir::server
