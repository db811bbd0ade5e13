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

// The statuses a request can be given: exactly those the program knows how to show.
const std::vector<std::string>& requestStatuses();
bool isRequestStatus(const std::string& status);

// One request or error report of a viewer, as the people who run the list read it.
struct RequestRow {
    std::string id, email, profileName, title, kind, action, details, status, createdAt;
};
// Every account's requests, newest first; only those with `status` when given.
std::vector<RequestRow> listRequests(Database& db, const std::optional<std::string>& status);
// Throws std::invalid_argument for a status outside requestStatuses(); false when no request
// has the id.
bool setRequestStatus(Database& db, const std::string& id, const std::string& status);

// How the account's channels meet its list's programme guide.
struct GuideReport {
    std::string status, error;        // the last guide read (guide_status, guide_error)
    size_t channels = 0;              // live channels of the list
    size_t matched = 0;               // with programmes in the guide
    size_t withoutId = 0;             // with no guide id from the provider
    std::vector<std::string> lacking; // guide ids of channels that the guide does not have
};
// Throws std::runtime_error when the account or its list does not exist.
GuideReport guideReport(Database& db, const std::string& email);
// The list's id of the account with the e-mail; throws std::runtime_error when there is none.
std::string playlistOf(Database& db, const std::string& email);

} // namespace palomir::server
