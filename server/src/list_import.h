// A list's import into the catalog: the provider's categories and lists are staged in batches and
// merged once all are read, so an import that fails or stops while reading leaves the previous
// catalog as it was; and one series' episodes, fetched when the viewer opens it. Every write is
// a short batch: on SQLite a write holds the whole store, sign-ins included.
#pragma once

#include "context.h"
#include "provider_client.h"

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

namespace palomir::server {

class Connection;

// The provider account of a list, its password opened, and the headers its owner chose;
// ImportError when it is incomplete.
struct ProviderAccount {
    std::string userId, host, username, password;
    ProviderHeaders headers;
    // A list linked by a playlist's address: the address, and the guide it names, opened.
    std::optional<std::string> playlistUrl, guideUrl;
};
ProviderAccount providerAccount(Context& ctx, Connection& conn, const std::string& playlistId);

// Where an import of the list keeps the provider's answer it is reading, in the data folder; and
// the list a file there is such a download of.
std::filesystem::path importDownload(const std::string& dataDir, const std::string& playlistId);
std::optional<std::string> downloadedList(const std::filesystem::path& file);

// Removes what an import of the list staged, in short writes.
void clearStaging(Connection& conn, const std::string& playlistId);

// Imports the list on the calling thread; answers the error text, also written to the list's
// row, or nothing. Once `stop` is set it ends early and the list stays due, its start not
// counted. Categories already `known` (read by the link moments ago) are not asked again.
std::optional<std::string> importList(Context& ctx, const std::string& playlistId,
                                      const std::atomic<bool>& stop,
                                      const ListCategories* known = nullptr);
// One series' episodes; answers how many were written. Throws std::invalid_argument for a series
// not in the list, ImportError when the provider fails.
size_t importEpisodes(Context& ctx, const std::string& playlistId,
                      const std::string& seriesExternalId);

} // namespace palomir::server
