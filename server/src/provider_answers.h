// Readers of a list provider's JSON answers: the login object, the categories, the streams and
// series lists and a series' episodes, turned into what the import keeps. Values are read
// tolerantly (numbers sent as text, text sent as numbers); an answer that cannot be used fails
// with a reason for the viewer. Each answer is read once, as a stream: only the members used are
// built, so reading takes time and memory in proportion to the answer, whatever else it holds.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palomir::server {

// Why an import stopped; the text is shown to the viewer.
struct ImportError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What a provider's login answer says about the account.
struct LoginAnswer {
    bool accepted = false; // answered 200 with user_info and auth set
    std::optional<long long> expDate;
    std::optional<long long> maxConnections;
    std::optional<long long> activeCons;
    std::string status = "Active"; // the provider's word for the account
    // The panel's clock and zone (server_info), which its guide's local times are in.
    std::optional<std::string> timezone, timeNow;
    std::optional<long long> timestampNow;
};
LoginAnswer readLogin(int httpStatus, std::string_view body);

// Hands each category (id, name) to onCategory in the provider's order; an answer found
// unusable at its end throws after some were handed over.
void readCategories(int httpStatus, std::string_view body,
                    const std::function<void(std::string id, std::string name)>& onCategory);

// Hands each object of a list answer to onItem as it is read, never holding the whole list.
void readList(std::istream& in, const std::function<void(const nlohmann::json&)>& onItem);

// One title of a streams or series list; `type` is the catalog's "filme", "serie" or "canal".
struct ListedTitle {
    std::optional<std::string> externalId; // nothing when the item lacks its id

    std::string title;
    std::optional<std::string> categoryId;
    bool adult = false; // the item's own flag; the category's name may mark it too
    std::optional<std::string> streamExt, cover, backdrop, description, seriesKey;
    std::optional<double> rating;
    std::optional<long long> year, duration;
    std::optional<long long> channelNum; // the provider's number of a channel
    // A channel's id in the guide, and the days of its archive where the provider keeps one.
    std::optional<std::string> epgChannelId;
    bool archive = false;
    std::optional<long long> archiveDays;
};
ListedTitle readListedTitle(const nlohmann::json& item, const std::string& type);

// One episode of a series info answer.
struct EpisodeAnswer {
    std::string id;
    std::string title;
    std::optional<long long> season; // the season key's, or the position's, when not its own
    std::optional<long long> episodeNum;
    std::optional<long long> durationSecs;
    std::optional<std::string> cover, streamExt, plot;
};
// No episodes for an answer that is not an object (an unknown series answers []); at most
// maxEpisodes, the first ones read.
std::vector<EpisodeAnswer> readSeriesInfo(std::string_view body, size_t maxEpisodes);

// One programme of a channel's guide answer (get_simple_data_table, get_short_epg).
struct GuideListing {
    long long start = 0, stop = 0; // UTC seconds
    std::string title, description;
};
// The listings of the answer that have a start before their stop: the timestamps where given,
// else the texts in the panel's zone, turned to UTC by `localToUtc`. Titles and descriptions are
// base64 as panels send them (taken as they are when they do not decode), cut to `maxText` bytes.
// Nothing for an answer without listings; at most `maxListings`.
std::vector<GuideListing> readGuideListings(std::string_view body,
                                            const std::function<long long(long long)>& localToUtc,
                                            size_t maxListings, size_t maxText);

} // namespace palomir::server
