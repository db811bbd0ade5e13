// Readers of a list provider's JSON answers: the login object, the categories, the streams and
// series lists and a series' episodes, turned into what the import keeps. Values are read
// tolerantly (numbers sent as text, text sent as numbers); an answer that cannot be used fails
// with a reason for the viewer.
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
};
LoginAnswer readLogin(int httpStatus, std::string_view body);

// (category id, name) in the provider's order.
std::vector<std::pair<std::string, std::string>> readCategories(int httpStatus,
                                                                std::string_view body);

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
// No episodes for an answer that is not an object (an unknown series answers []).
std::vector<EpisodeAnswer> readSeriesInfo(std::string_view body);

} // namespace palomir::server
