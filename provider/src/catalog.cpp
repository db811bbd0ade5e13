/*
 * Builds the made-up list of films, series and live channels in one run of generate, and finds
 * entries in it by id. The category lists come first, because the other entries take their
 * category ids from them. A single Draw, started from the size's seed, serves the films and then
 * the series, so one more draw anywhere changes what is drawn after it. Channels draw nothing:
 * they follow from their index and the size options.
 */
#include "catalog.h"

#include <algorithm>
#include <array>
#include <random>

namespace palomir::provider {

namespace {

constexpr std::array kFirst = {"O Último",   "A Grande",   "Noite de",     "O Segredo de",
                               "A Volta de", "Sombras de", "O Caminho de", "Fúria em",
                               "Amor em",    "A Lenda de", "Missão",       "O Mistério de",
                               "Coração de", "A Fuga de",  "Os Donos de"};
constexpr std::array kSecond = {"Copacabana", "São Paulo", "Verão",    "Inverno", "Aço",
                                "Fogo",       "Ouro",      "Ninguém",  "Sertão",  "Amazônia",
                                "Lisboa",     "Marte",     "Salvador", "Recife",  "Pantanal",
                                "Cristal",    "Tempestade"};
constexpr std::array kVod = {
    "Lançamentos", "Ação",          "Comédia", "Drama",    "Terror",    "Ficção Científica",
    "Animação",    "Documentários", "Romance", "Suspense", "Nacionais", "Infantil"};
constexpr std::array kVodAdult = {"Adultos +18", "XXX Filmes"};
constexpr std::array kSeries = {"Séries Drama", "Séries Comédia", "Séries Policiais",
                                "Novelas",      "Animes",         "Séries Infantis"};
constexpr std::array kSeriesAdult = {"Séries +18"};
constexpr std::array kLive = {"Abertos",  "Notícias",      "Esportes", "Filmes e Séries",
                              "Infantis", "Documentários", "Música"};
constexpr std::array kLiveAdult = {"Adultos"};
// The position in this list is the channel's kind. It also indexes kChannelIds here and the title
// lists of the guide, so a name added or moved here must be added or moved there too.
constexpr std::array kChannels = {"Globo",     "Notícias", "Esporte", "Cinema",
                                  "Kids",      "Música",   "Novela",  "Documentário",
                                  "Culinária", "Viagem",   "Rural",   "Comédia"};
// The same names as guide ids: plain lower-case letters.
const std::array<std::string, kChannels.size()> kChannelIds = {
    "globo",  "noticias",     "esporte",   "cinema", "kids",  "musica",
    "novela", "documentario", "culinaria", "viagem", "rural", "comedia"};

// Our own draws from the engine, so the catalog is the same on every platform.
class Draw {
public:
    explicit Draw(uint32_t seed) : m_engine(seed) {}
    // The standard fixes the numbers mt19937 yields for a seed but not what its distributions make
    // of them, hence the plain remainder. n must not be zero.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(m_engine() % n); }

private:
    std::mt19937 m_engine;
};

// Ids run on from firstId without a gap, the adult names last, so switching them on leaves the
// other ids as they were: the twelve film categories get 100 to 111 and the adult ones 112 and
// 113.
template <size_t N, size_t M>
std::vector<Category> categories(int firstId, const std::array<const char*, N>& names,
                                 const std::array<const char*, M>& adult, bool withAdult) {
    std::vector<Category> out;
    for (auto n : names)
        out.push_back({firstId++, n});
    if (withAdult)
        for (auto n : adult)
            out.push_back({firstId++, n});
    return out;
}

std::string title(Draw& d) {
    return std::string(kFirst[d.below(kFirst.size())]) + " " + kSecond[d.below(kSecond.size())];
}

std::string rating(Draw& d) {
    if (d.below(10) == 0)
        return ""; // some panels send no rating
    // Tenths from 30 to 95, so the text runs from "3.0" to "9.5"; 74 gives "7.4".
    auto tenths = 30 + d.below(66);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// Every 23rd title has no category, the rest cycle through the list.
std::optional<int> categoryFor(int index, const std::vector<Category>& cats) {
    if (index % 23 == 22)
        return std::nullopt;
    // The remainder needs a list that is not empty. With twelve categories index 12 is back at the
    // first one.
    return cats[static_cast<size_t>(index) % cats.size()].id;
}

} // namespace

Catalog Catalog::generate(const CatalogSize& size) {
    Catalog c;
    Draw d(size.seed);
    c.vodCategories = categories(100, kVod, kVodAdult, size.adult);
    c.seriesCategories = categories(200, kSeries, kSeriesAdult, size.adult);
    c.liveCategories = categories(300, kLive, kLiveAdult, size.adult);
    // A braced list is evaluated from left to right, so title, rating and duration are drawn in
    // that order. The year is worked out twice from i and must stay the same in the name and in
    // the field.
    for (int i = 0; i < size.movies; ++i)
        c.movies.push_back({1000 + i, title(d) + " (" + std::to_string(1990 + i % 35) + ")",
                            categoryFor(i, c.vodCategories), rating(d), i % 7 == 6 ? "mkv" : "mp4",
                            1990 + i % 35, 5400 + static_cast<int>(d.below(3600)), i % 12});
    for (int i = 0; i < size.series; ++i) {
        Series s{1 + i,  title(d), categoryFor(i, c.seriesCategories), rating(d), 2000 + i % 25,
                 i % 12, {}};
        int seasons = 1 + i % 3;
        // Episode ids are put together from their place: series 2, season 3, episode 4 gives
        // 102304. They stay distinct up to 100 episodes a season.
        for (int season = 1; season <= seasons; ++season)
            for (int e = 1; e <= size.episodesPerSeason; ++e)
                s.episodes.push_back(
                    {100000 + s.seriesId * 1000 + season * 100 + e, season, e,
                     s.name + " T" + std::to_string(season) + "E" + std::to_string(e),
                     e % 4 == 0 ? "mkv" : "mp4"});
        // Moved only now, since the episode titles above still read s.name.
        c.series.push_back(std::move(s));
    }
    for (int i = 0; i < size.channels; ++i) {
        // With shared ids a station airs as an SD and an HD channel.
        int station = size.sharedGuideIds ? i / 2 : i;
        // The number goes up each time the kinds have been gone through. With shared ids, channels
        // 24 and 25 are both station 12: kind 0, number 2, guide id "globo2.br".
        auto kind = static_cast<size_t>(station) % kChannels.size();
        auto number = std::to_string(1 + station / static_cast<int>(kChannels.size()));
        bool hd = !size.sharedGuideIds || i % 2 == 1;
        std::optional<std::string> guideId = kChannelIds[kind] + number + ".br";
        if (i < size.channelsWithoutGuideId)
            guideId = i % 2 == 0 ? std::nullopt : std::optional<std::string>("");
        // Half of the channels keep an archive, 3 to 7 days, spread over both of a pair.
        int archive = i % 4 == 0 || i % 4 == 3 ? 3 + i % 5 : 0;
        // The category follows i and not the station, so the two channels of a pair need not share
        // one.
        c.channels.push_back(
            {5000 + i, "Canal " + std::string(kChannels[kind]) + " " + number + (hd ? " HD" : ""),
             categoryFor(i, c.liveCategories), guideId, archive, static_cast<int>(kind)});
    }
    // Added after the loops with the next free ids, so the other entries are the same with and
    // without them.
    if (size.multiTrack) {
        c.multiTrackChannel = 5000 + size.channels;
        c.channels.push_back({*c.multiTrackChannel, "Canal Multi Áudio", c.liveCategories[0].id,
                              "multiaudio.br", 0, 0});
        c.multiTrackMovie = 1000 + size.movies;
        c.movies.push_back({*c.multiTrackMovie, "Filme Multi Áudio (2024)", c.vodCategories[0].id,
                            "7.0", "mkv", 2024, 12, 0});
    }
    return c;
}

// The pointer leads into the vector and holds only until that vector changes or the catalog goes
// away. It is null when no entry has the id.
const Series* Catalog::findSeries(int id) const {
    auto it =
        std::find_if(series.begin(), series.end(), [id](auto& s) { return s.seriesId == id; });
    return it == series.end() ? nullptr : &*it;
}

const Movie* Catalog::findMovie(int id) const {
    auto it =
        std::find_if(movies.begin(), movies.end(), [id](auto& m) { return m.streamId == id; });
    return it == movies.end() ? nullptr : &*it;
}

const Channel* Catalog::findChannel(int streamId) const {
    auto it = std::find_if(channels.begin(), channels.end(),
                           [streamId](auto& c) { return c.streamId == streamId; });
    return it == channels.end() ? nullptr : &*it;
}

} // namespace palomir::provider
