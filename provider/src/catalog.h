#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace palomir::provider {

struct Category {
    int id;
    std::string name;
};

struct Movie {
    int streamId;
    std::string name;
    std::optional<int> categoryId;
    std::string rating; // as panels send it: text, possibly empty
    std::string extension;
    int year;
    int durationSecs;
    int poster;
};

struct Episode {
    int id;
    int season;
    int number;
    std::string title;
    std::string extension;
};

struct Series {
    int seriesId;
    std::string name;
    std::optional<int> categoryId;
    std::string rating;
    int year;
    int poster;
    std::vector<Episode> episodes;
};

struct Channel {
    int streamId;
    std::string name;
    std::optional<int> categoryId;
    // The guide's id as get_live_streams writes it: nothing is null, "" is an empty text.
    std::optional<std::string> guideId;
    int archiveDays = 0; // 0: no catch-up
    int kind = 0;        // what it airs, which the guide's titles follow
};

struct CatalogSize {
    int movies = 40;
    int series = 12;
    int episodesPerSeason = 3;
    int channels = 12;
    bool adult = false;
    uint32_t seed = 1;
    int channelsWithoutGuideId = 0; // the first ones: null and "" in turn
    bool sharedGuideIds = false;    // SD and HD of a station in pairs under one guide id
    bool multiTrack = false;        // one more channel and film with two audio languages
};

// A deterministic list with Portuguese names: the same size and seed give the same catalog.
struct Catalog {
    std::vector<Category> vodCategories, seriesCategories, liveCategories;
    std::vector<Movie> movies;
    std::vector<Series> series;
    std::vector<Channel> channels;
    // The channel and film with several tracks, last in their lists; nothing without them.
    std::optional<int> multiTrackChannel, multiTrackMovie;

    static Catalog generate(const CatalogSize& size);
    const Series* findSeries(int id) const;
    const Movie* findMovie(int id) const;
    const Channel* findChannel(int streamId) const;
};

} // namespace palomir::provider
