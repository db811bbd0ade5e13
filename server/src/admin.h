#pragma once

#include "context.h"

namespace palomir::server {

// Writes the release announced for one platform.
void setRelease(Database& db, const std::string& platform, const std::string& latest,
                const std::string& minVersion, const std::string& url, const std::string& notes);

// Gives the account a ready list whose catalog is the given rows (the contract's column names).
// Titles already there keep their ids; titles not in the rows are removed. Answers the count.
size_t loadCatalog(Database& db, const std::string& email, const json& rows);

} // namespace palomir::server
