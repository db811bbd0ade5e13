// A list's programme guide: the provider's whole guide (xmltv.php) read as a stream into a new
// generation of the list's programmes, which replaces the old one in one step. A panel without a
// whole guide is marked to be asked channel by channel (guide_rpc). Never touches the catalog.
#pragma once

#include "context.h"

#include <atomic>
#include <optional>
#include <string>

namespace palomir::server {

// Programmes kept: this far back (the archive) and ahead of now.
inline constexpr long long kGuideDaysBack = 1;
inline constexpr long long kGuideDaysAhead = 7;
// A guide is read again this long after the last read.
inline constexpr long long kGuideRefreshSeconds = 12 * 3600;

// Reads the list's guide on the calling thread and records the outcome on the list's row
// (guide_status, guide_error, guide_updated_at); answers the error text when nothing usable was
// read. Once `stop` is set it ends early, records nothing and leaves the older guide.
std::optional<std::string> importGuide(Context& ctx, const std::string& playlistId,
                                       const std::atomic<bool>& stop);

} // namespace palomir::server
