#pragma once

#include "context.h"

namespace palomir::server {

// Writes the release announced for one platform.
void setRelease(Database& db, const std::string& platform, const std::string& latest,
                const std::string& minVersion, const std::string& url, const std::string& notes);

// Gives the account a ready list whose catalog is the given rows (the contract's column names).
// Titles already there keep their ids; titles not in the rows are removed. Answers the count.
// The list account's address and credentials are kept when not given.
struct ListAccount {
    std::optional<std::string> host, username, password;
};
size_t loadCatalog(Context& ctx, const std::string& email, const json& rows,
                   const ListAccount& account = {});

} // namespace palomir::server
