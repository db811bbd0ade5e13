// What the programme guide's import and its queries share: the list's guide state, the panel's
// zone, and how a catalog channel finds its programmes.
#pragma once

#include "db.h"
#include "zone.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palomir::server {

// How a guide was read, on the list row (guide_status).
namespace guide_status {
inline constexpr const char* kReady = "pronto";         // the whole guide
inline constexpr const char* kPartial = "parcial";      // cut at a bound or broken: what was read
inline constexpr const char* kFailed = "erro";          // nothing usable: the older guide stays
inline constexpr const char* kPerChannel = "por_canal"; // no whole guide: asked channel by channel
} // namespace guide_status

// Programmes of a panel without a whole guide are kept under this id per stream.
std::string streamGuideId(const std::string& streamId);

// A guide channel id compared without case and spaces: "Canal 7.BR" and "canal7.br" meet.
std::string guideKey(std::string_view id);

struct GuideState {
    std::string playlistId;
    long long generation = 0;
    std::string status; // empty before any guide import
    long long correctionSeconds = 0;
    PanelZone zone = PanelZone::fixed(0);
};
// The guide state of a list.
std::optional<GuideState> guideState(Connection& conn, const std::string& playlistId);

// The guide channel whose programmes each catalog channel's epg_channel_id shows, for the ids
// that have one: the id exactly, else without case and spaces, else none (no guessing by
// name); two statements for any number of ids.
std::map<std::string, std::string>
matchGuideChannels(Connection& conn, const GuideState& state,
                   const std::vector<std::string>& epgChannelIds);

// Epoch seconds as "YYYY-MM-DDTHH:MM:SS+00:00"; and the timestamps a caller may give
// ("2026-12-15T18:30:00Z", "+00:00", "-03:00", a space for the T, fractions of seconds).
std::string isoUtc(long long epoch);
std::optional<long long> parseTimestamp(std::string_view text);

} // namespace palomir::server
