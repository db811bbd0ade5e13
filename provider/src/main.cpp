// palomir-provider: a demo IPTV list provider with a generated catalog and playable streams.
#include "catalog.h"
#include "media.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>

using nlohmann::json;
using namespace palomir::provider;

namespace {

struct Account {
    std::string password;
    bool expired = false;
};

struct Provider {
    Catalog catalog;
    std::unique_ptr<Media> media;
    std::map<std::string, Account> accounts;
    std::string host;
    int port = 0;
    std::mutex cacheMutex;
    std::map<std::string, std::string> listCache; // big answers, made once
};

httplib::Server* g_server = nullptr;

long long now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string base64(const std::string& in) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v =
            (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        for (int s = 18; s >= 0; s -= 6)
            out += table[(v >> s) & 63];
    }
    if (i < in.size()) {
        unsigned v =
            (unsigned char)in[i] << 16 | (i + 1 < in.size() ? (unsigned char)in[i + 1] << 8 : 0);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string base(const Provider& p) {
    return "http://" + p.host + ":" + std::to_string(p.port);
}

json categoryId(const std::optional<int>& id) {
    return id ? json(std::to_string(*id)) : json(nullptr);
}

json loginObject(const Provider& p, const std::string& user, const Account& a) {
    long long exp = a.expired ? now() - 10 * 86400 : now() + 365 * 86400;
    return {{"user_info",
             {{"username", user},
              {"password", a.password},
              {"message", ""},
              {"auth", 1},
              {"status", a.expired ? "Expired" : "Active"},
              {"exp_date", std::to_string(exp)},
              {"is_trial", "0"},
              {"active_cons", "0"},
              {"created_at", "1526616000"},
              {"max_connections", "2"},
              {"allowed_output_formats", {"m3u8", "ts"}}}},
            {"server_info",
             {{"url", p.host},
              {"port", std::to_string(p.port)},
              {"https_port", ""},
              {"server_protocol", "http"},
              {"timezone", "America/Sao_Paulo"},
              {"timestamp_now", now()}}}};
}

json categoriesJson(const std::vector<Category>& cats) {
    json out = json::array();
    for (const auto& c : cats)
        out.push_back(
            {{"category_id", std::to_string(c.id)}, {"category_name", c.name}, {"parent_id", 0}});
    return out;
}

// A list answer built item by item, so a big list never exists twice as a JSON tree.
template <typename T, typename F>
std::string listJson(const std::vector<T>& items, const std::string& category, F toJson) {
    std::string out = "[";
    for (const auto& item : items) {
        if (!category.empty() && categoryId(item.categoryId) != json(category))
            continue;
        if (out.size() > 1)
            out += ',';
        out += toJson(item).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return out + "]";
}

std::string cachedList(Provider& p, const std::string& action, const std::string& category) {
    auto key = action + "|" + category;
    {
        std::lock_guard lock(p.cacheMutex);
        if (auto it = p.listCache.find(key); it != p.listCache.end())
            return it->second;
    }
    std::string body;
    auto img = [&](const char* kind, int k) {
        return base(p) + "/images/" + kind + "/" + std::to_string(k) + ".jpg";
    };
    if (action == "get_vod_streams")
        body = listJson(p.catalog.movies, category, [&](const Movie& m) {
            return json{{"num", m.streamId - 999},
                        {"name", m.name},
                        {"stream_type", "movie"},
                        {"stream_id", m.streamId},
                        {"stream_icon", img("poster", m.poster)},
                        {"rating", m.rating},
                        {"rating_5based", 0},
                        {"added", "1519215426"},
                        {"category_id", categoryId(m.categoryId)},
                        {"container_extension", m.extension}};
        });
    else if (action == "get_live_streams")
        body = listJson(p.catalog.channels, category, [&](const Channel& c) {
            return json{{"num", c.streamId - 4999},
                        {"name", c.name},
                        {"stream_type", "live"},
                        {"stream_id", c.streamId},
                        {"stream_icon", img("poster", c.streamId % Media::kImages)},
                        {"epg_channel_id", nullptr},
                        {"added", "1519215426"},
                        {"category_id", categoryId(c.categoryId)},
                        {"tv_archive", 0},
                        {"tv_archive_duration", 0}};
        });
    else
        body = listJson(p.catalog.series, category, [&](const Series& s) {
            return json{{"series_id", s.seriesId},
                        {"name", s.name},
                        {"cover", img("poster", s.poster)},
                        {"plot", "Uma série sobre " + s.name + "."},
                        {"genre", "Drama"},
                        {"releaseDate", std::to_string(s.year) + "-03-01"},
                        {"rating", s.rating},
                        {"rating_5based", 0},
                        {"backdrop_path", {img("backdrop", s.poster)}},
                        {"episode_run_time", "45"},
                        {"category_id", categoryId(s.categoryId)}};
        });
    std::lock_guard lock(p.cacheMutex);
    return p.listCache.emplace(key, std::move(body)).first->second;
}

// The episodes of a series, in the shapes panels use: an object keyed by season number, or,
// for odd series, an array of arrays; some episodes carry `info` as an empty array.
json seriesInfo(const Provider& p, const Series& s) {
    json seasons = json::array();
    std::map<int, json> bySeason;
    for (const auto& e : s.episodes) {
        json info = e.number % 3 == 0 ? json::array()
                                      : json{{"movie_image", base(p) + "/images/backdrop/" +
                                                                 std::to_string(s.poster) + ".jpg"},
                                             {"plot", "Episódio " + std::to_string(e.number) + "."},
                                             {"duration_secs", 2700}};
        bySeason[e.season].push_back({{"id", std::to_string(e.id)},
                                      {"episode_num", e.number},
                                      {"title", e.title},
                                      {"container_extension", e.extension},
                                      {"season", e.season},
                                      {"info", info}});
    }
    json episodes = s.seriesId % 2 == 0 ? json::object() : json::array();
    for (auto& [season, list] : bySeason) {
        seasons.push_back({{"season_number", season}, {"episode_count", list.size()}});
        if (episodes.is_object())
            episodes[std::to_string(season)] = list;
        else
            episodes.push_back(list);
    }
    return {{"seasons", seasons},
            {"info", {{"name", s.name}, {"plot", "Uma série sobre " + s.name + "."}}},
            {"episodes", episodes}};
}

void sendJson(httplib::Response& res, const std::string& body) {
    res.set_content(body, "application/json; charset=utf-8");
}

const Account* authenticate(const Provider& p, const std::string& user, const std::string& pass) {
    auto it = p.accounts.find(user);
    return it != p.accounts.end() && it->second.password == pass ? &it->second : nullptr;
}

void playerApi(Provider& p, const httplib::Request& req, httplib::Response& res) {
    auto user = req.get_param_value("username");
    auto account = authenticate(p, user, req.get_param_value("password"));
    if (!account)
        return sendJson(res, R"({"user_info":{"auth":0}})");
    auto action = req.get_param_value("action");
    if (action.empty() || account->expired)
        return sendJson(res, loginObject(p, user, *account).dump());
    auto category = req.get_param_value("category_id");
    if (action == "get_vod_categories")
        return sendJson(res, categoriesJson(p.catalog.vodCategories).dump());
    if (action == "get_series_categories")
        return sendJson(res, categoriesJson(p.catalog.seriesCategories).dump());
    if (action == "get_live_categories")
        return sendJson(res, categoriesJson(p.catalog.liveCategories).dump());
    if (action == "get_vod_streams" || action == "get_live_streams" || action == "get_series")
        return sendJson(res, cachedList(p, action, category));
    if (action == "get_series_info") {
        auto s = p.catalog.findSeries(std::atoi(req.get_param_value("series_id").c_str()));
        return sendJson(res, s ? seriesInfo(p, *s).dump() : "[]");
    }
    if (action == "get_vod_info") {
        auto m = p.catalog.findMovie(std::atoi(req.get_param_value("vod_id").c_str()));
        if (!m)
            return sendJson(res, "[]");
        json info = {{"plot", "A história de " + m->name + "."},
                     {"duration_secs", m->durationSecs},
                     {"releasedate", std::to_string(m->year) + "-01-01"},
                     {"rating", m->rating}};
        return sendJson(res, json{{"info", info},
                                  {"movie_data",
                                   {{"stream_id", m->streamId},
                                    {"name", m->name},
                                    {"container_extension", m->extension}}}}
                                 .dump());
    }
    if (action == "get_short_epg") {
        json listings = json::array();
        long long start = now() / 3600 * 3600;
        int limit = std::max(1, std::atoi(req.get_param_value("limit").c_str()));
        for (int i = 0; i < std::min(limit, 10); ++i) {
            std::string title = "Programa " + std::to_string(i + 1);
            listings.push_back({{"title", base64(title)},
                                {"description", base64("Ao vivo.")},
                                {"start_timestamp", std::to_string(start + i * 3600)},
                                {"stop_timestamp", std::to_string(start + (i + 1) * 3600)}});
        }
        return sendJson(res, json{{"epg_listings", listings}}.dump());
    }
    sendJson(res, "[]");
}

std::string decodeSegment(const std::string& s) {
    return httplib::detail::decode_url(s, false);
}

// The raw path split into decoded segments, so credentials holding '/' stay whole.
std::vector<std::string> segments(const std::string& target) {
    std::string path = target.substr(0, target.find('?'));
    std::vector<std::string> out;
    size_t start = 1;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        out.push_back(
            decodeSegment(path.substr(start, slash == std::string::npos ? slash : slash - start)));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return out;
}

// Serves a file with Range support, so players can seek.
void serveFile(httplib::Response& res, const std::filesystem::path& file, const char* type) {
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    if (ec) {
        res.status = 404;
        return;
    }
    res.set_content_provider(
        size, type, [file](size_t offset, size_t length, httplib::DataSink& sink) {
            std::ifstream in(file, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(offset));
            std::vector<char> buf(std::min<size_t>(length, 64 * 1024));
            while (length > 0 && in) {
                in.read(buf.data(), static_cast<std::streamsize>(std::min(length, buf.size())));
                auto n = static_cast<size_t>(in.gcount());
                if (n == 0 || !sink.write(buf.data(), n))
                    return false;
                length -= n;
            }
            return true;
        });
}

void stream(Provider& p, const httplib::Request& req, httplib::Response& res) {
    auto parts = segments(req.target);
    if (parts.size() != 4) {
        res.status = 404;
        return;
    }
    const auto& kind = parts[0];
    auto account = authenticate(p, parts[1], parts[2]);
    if (!account || account->expired) {
        res.status = 401;
        res.set_content("<html><body>401 Unauthorized</body></html>", "text/html");
        return;
    }
    auto file = parts[3];
    auto dot = file.rfind('.');
    std::string name = file.substr(0, dot),
                ext = dot == std::string::npos ? "" : file.substr(dot + 1);
    if (kind == "live") {
        auto underscore = name.find('_');
        if (ext == "m3u8") {
            // A live window over the looping segments, moving with the clock.
            long long seq = now() / Media::kSegmentSeconds;
            std::string list = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" +
                               std::to_string(Media::kSegmentSeconds) +
                               "\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(seq) + "\n";
            for (long long i = seq; i < seq + 3; ++i) {
                int k = static_cast<int>(i % Media::kLiveSegments);
                if (k == 0 && i != seq)
                    list += "#EXT-X-DISCONTINUITY\n";
                list += "#EXTINF:" + std::to_string(Media::kSegmentSeconds) + ".0,\n" + name + "_" +
                        std::to_string(k) + ".ts\n";
            }
            res.set_content(list, "application/vnd.apple.mpegurl");
            return;
        }
        if (ext == "ts" && underscore != std::string::npos)
            return serveFile(res,
                             p.media->segment(std::atoi(name.substr(underscore + 1).c_str()) %
                                              Media::kLiveSegments),
                             "video/mp2t");
        if (ext == "ts")
            return serveFile(res, p.media->liveTs(), "video/mp2t");
        res.status = 404;
        return;
    }
    serveFile(res, p.media->clip(), ext == "mkv" ? "video/x-matroska" : "video/mp4");
}

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "palomir-provider: " << problem << "\n\nusage:\n"
              << "  palomir-provider --listen 127.0.0.1:PORT --media-dir DIR --accounts "
                 "demo:demo[,user:pass[:expired]...]\n"
                 "                   [--movies N --series N --episodes-per-season N "
                 "--channels N --adult] [--seed S]\n";
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    try {
        Provider p;
        CatalogSize size;
        std::string listen, mediaDir, accounts;
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= argc)
                    usage("missing value for " + a);
                return argv[++i];
            };
            if (a == "--listen")
                listen = value();
            else if (a == "--media-dir")
                mediaDir = value();
            else if (a == "--accounts")
                accounts = value();
            else if (a == "--movies")
                size.movies = std::stoi(value());
            else if (a == "--series")
                size.series = std::stoi(value());
            else if (a == "--episodes-per-season")
                size.episodesPerSeason = std::stoi(value());
            else if (a == "--channels")
                size.channels = std::stoi(value());
            else if (a == "--seed")
                size.seed = static_cast<uint32_t>(std::stoul(value()));
            else if (a == "--adult")
                size.adult = true;
            else
                usage("unknown argument " + a);
        }
        if (listen.empty() || mediaDir.empty() || accounts.empty())
            usage("--listen, --media-dir and --accounts are required");
        std::stringstream list(accounts);
        for (std::string item; std::getline(list, item, ',');) {
            auto c1 = item.find(':');
            if (c1 == std::string::npos)
                usage("accounts are user:pass");
            auto c2 = item.find(':', c1 + 1);
            Account acc{item.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1),
                        c2 != std::string::npos && item.substr(c2 + 1) == "expired"};
            p.accounts[item.substr(0, c1)] = acc;
        }
        auto colon = listen.rfind(':');
        p.host = listen.substr(0, colon);
        p.catalog = Catalog::generate(size);
        p.media = std::make_unique<Media>(mediaDir);
        p.media->prepare();

        httplib::Server server;
        server.set_tcp_nodelay(true);
        server.Get("/player_api.php", [&p](const httplib::Request& req, httplib::Response& res) {
            playerApi(p, req, res);
        });
        server.Get(
            R"(/(live|movie|series)/.*)",
            [&p](const httplib::Request& req, httplib::Response& res) { stream(p, req, res); });
        server.Get(R"(/images/(poster|backdrop)/(\d+)\.jpg)", [&p](const httplib::Request& req,
                                                                   httplib::Response& res) {
            int k = std::atoi(std::string(req.matches[2]).c_str()) % Media::kImages;
            serveFile(res, req.matches[1] == "poster" ? p.media->poster(k) : p.media->backdrop(k),
                      "image/jpeg");
        });
        int port = std::stoi(listen.substr(colon + 1));
        p.port = port == 0 ? server.bind_to_any_port(p.host)
                           : (server.bind_to_port(p.host, port) ? port : -1);
        if (p.port < 0)
            throw std::runtime_error("cannot listen on " + listen);
        std::cout << "listening on http://" << p.host << ":" << p.port << std::endl;
        g_server = &server;
        std::signal(SIGINT, [](int) {
            if (g_server)
                g_server->stop();
        });
        std::signal(SIGTERM, [](int) {
            if (g_server)
                g_server->stop();
        });
        server.listen_after_bind();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "palomir-provider: " << e.what() << std::endl;
        return 1;
    }
}
