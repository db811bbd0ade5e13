// palomir-provider: a demo IPTV list provider with a generated catalog and playable streams.
#include "archive.h"
#include "catalog.h"
#include "guide.h"
#include "gzip.h"
#include "media.h"
#include "playlist.h"
#include "streams.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

using nlohmann::json;
using namespace palomir::provider;

namespace {

// One entry of --accounts. An expired account still passes authenticate, so each handler decides
// what expiry means: the player API answers with the login object, streams, xmltv.php and catch-up
// answer 401, and playlists answer 403.
struct Account {
    std::string password;
    bool expired = false;
};

// The state the request handlers share; main keeps it alive longer than the server. The catalog,
// guide, modes, accounts and drips are filled before listening starts and then just read by the
// handlers, so they need no lock. What this file changes while serving has its own guard: a mutex
// for listCache, another for asked, and a once_flag for each archive loop.
struct Provider {
    Catalog catalog;
    std::unique_ptr<Media> media;
    std::unique_ptr<Guide> guide;
    // One flag per loop, so concurrent first requests wait for a single build instead of making
    // two. If a build throws, its flag stays unset and the next request tries again.
    std::once_flag archiveOnce, multiOnce;
    std::unique_ptr<ArchiveLoop> archive; // read on the first catch-up or live TS
    std::unique_ptr<ArchiveLoop> multi;   // the channel with two audio languages
    StreamModes modes;                    // of every stream, unless a request asks otherwise
    std::unique_ptr<Tokens> tokens;
    Connections connections;
    // Keyed by user name; a user listed twice in --accounts keeps the last entry.
    std::map<std::string, Account> accounts;
    std::string host;
    int port = 0;
    std::mutex cacheMutex;
    std::map<std::string, std::string> listCache; // big answers, made once
    // (account, action) → milliseconds per byte of the player API's answer; "login" is the login.
    std::map<std::pair<std::string, std::string>, int> drips;
    // Needed because playerApi counts on worker threads while /_demo/asked reads the same map.
    std::mutex askedMutex;
    std::map<std::string, int> asked; // player API requests by action ("login": the login)
};

// A global because a signal handler takes no context. main sets it before installing the handlers.
httplib::Server* g_server = nullptr;
// Set before the server stops: its own flag turns only once every worker has ended, and an
// endless answer has to end first.
std::atomic<bool> g_stopping = false;

// Polled by the answers that wait or run long (drip, xmltv, playlist) and handed to serveEndless,
// so that they give up when the process is asked to stop.
bool running() {
    return !g_stopping;
}

// Handler for SIGINT and SIGTERM. Stopping the server makes listen_after_bind return in main,
// which then exits with 0.
void stopServer(int) {
    g_stopping = true;
    if (g_server)
        g_server->stop();
}

long long now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Uses the port really bound, which with --listen HOST:0 is known only after binding. Call it from
// request handlers, not during start-up.
std::string base(const Provider& p) {
    return "http://" + p.host + ":" + std::to_string(p.port);
}

// Ids go out as text, 7 as "7", and a missing one as null. listJson compares against this same
// form, so a change here also changes category filtering.
json categoryId(const std::optional<int>& id) {
    return id ? json(std::to_string(*id)) : json(nullptr);
}

// The expiry is computed from the current time, so an account's state holds however long the
// provider runs: at t = 1700000000 an active account shows 1731536000 (365 days on) and an expired
// one 1699136000 (10 days back). The max_connections field shows 2 when no limit is configured.
json loginObject(Provider& p, const std::string& user, const Account& a) {
    const long long t = now(); // one reading: time_now and timestamp_now must agree
    long long exp = a.expired ? t - 10 * 86400 : t + 365 * 86400;
    return {{"user_info",
             {{"username", user},
              {"password", a.password},
              {"message", ""},
              {"auth", 1},
              {"status", a.expired ? "Expired" : "Active"},
              {"exp_date", std::to_string(exp)},
              {"is_trial", "0"},
              {"active_cons", std::to_string(p.connections.openFor(user))},
              {"created_at", "1526616000"},
              {"max_connections",
               std::to_string(p.modes.maxConnections > 0 ? p.modes.maxConnections : 2)},
              {"allowed_output_formats", {"m3u8", "ts"}}}},
            {"server_info",
             {{"url", p.host},
              {"port", std::to_string(p.port)},
              {"https_port", ""},
              {"server_protocol", "http"},
              {"timezone", p.guide->options().zone},
              {"timestamp_now", t},
              {"time_now", p.guide->panelTime(t)}}}};
}

json categoriesJson(const std::vector<Category>& cats) {
    // Starts as an explicit array, so that no categories give [] and not null.
    json out = json::array();
    for (const auto& c : cats)
        out.push_back(
            {{"category_id", std::to_string(c.id)}, {"category_name", c.name}, {"parent_id", 0}});
    return out;
}

// A list answer built item by item, so a big list never exists twice as a JSON tree.
template <typename T, typename F>
std::string listJson(const std::vector<T>& items, const std::string& category, F toJson) {
    // The opening bracket doubles as the first-item test below: a size above 1 means an item is
    // already written and a comma is due. With no matching items the result is [].
    std::string out = "[";
    for (const auto& item : items) {
        // An empty category keeps the whole list. Otherwise the match is on the exact text: "7"
        // finds id 7 but "07" does not, and an item without a category is null, which equals no
        // string.
        if (!category.empty() && categoryId(item.categoryId) != json(category))
            continue;
        if (out.size() > 1)
            out += ',';
        // Compact output with UTF-8 left unescaped. The replace handler puts a substitution
        // character in place of invalid UTF-8, where the default handler would throw and lose the
        // whole answer.
        out += toJson(item).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return out + "]";
}

// Returns the list from the cache, or builds and stores it. The build runs outside the lock so
// that a big list does not hold up requests for others; two threads may then build the same one,
// which costs time but does no harm because both bodies come from the same fixed catalog. The
// image addresses are stored inside the text, so host and port must be settled before the first
// call.
std::string cachedList(Provider& p, const std::string& action, const std::string& category) {
    // For example "get_series|12" for one category and "get_series|" for the whole list.
    auto key = action + "|" + category;
    {
        std::lock_guard lock(p.cacheMutex);
        if (auto it = p.listCache.find(key); it != p.listCache.end())
            return it->second;
    }
    std::string body;
    // Builds addresses that the /images/ route in main answers; the two must keep the same form.
    auto img = [&](const char* kind, int k) {
        return base(p) + "/images/" + kind + "/" + std::to_string(k) + ".jpg";
    };
    // The last branch takes whatever is not films or channels as series, so the caller must pass
    // one of the three list actions, as playerApi does.
    if (action == "get_vod_streams")
        body = listJson(p.catalog.movies, category, [&](const Movie& m) {
            // Turns the id into a list position: stream id 1000 becomes num 1.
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
            // Channel ids are offset in the same way, 5000 becoming num 1. Channels have no
            // picture number of their own, so the id modulo the number of images picks a poster.
            return json{{"num", c.streamId - 4999},
                        {"name", c.name},
                        {"stream_type", "live"},
                        {"stream_id", c.streamId},
                        {"stream_icon", img("poster", c.streamId % Media::kImages)},
                        {"epg_channel_id", c.guideId ? json(*c.guideId) : json(nullptr)},
                        {"added", "1519215426"},
                        {"category_id", categoryId(c.categoryId)},
                        {"tv_archive", c.archiveDays > 0 ? 1 : 0},
                        {"tv_archive_duration", c.archiveDays}};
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
    // If another thread stored the same key in the meantime, emplace keeps that entry and drops
    // this body. The return value is copied while the lock is still held.
    std::lock_guard lock(p.cacheMutex);
    return p.listCache.emplace(key, std::move(body)).first->second;
}

// The episodes of a series, in the shapes panels use: an object keyed by season number, or,
// for odd series, an array of arrays; some episodes carry `info` as an empty array.
json seriesInfo(const Provider& p, const Series& s) {
    json seasons = json::array();
    // An ordered map, so seasons come out ascending whatever the order of the episodes. The array
    // shape depends on this, since there a season is known by its position and its episodes'
    // season field, not by a key.
    std::map<int, json> bySeason;
    for (const auto& e : s.episodes) {
        // Episodes 3, 6, 9 and so on get the empty array, so a client meets both shapes within one
        // season.
        json info = e.number % 3 == 0 ? json::array()
                                      : json{{"movie_image", base(p) + "/images/backdrop/" +
                                                                 std::to_string(s.poster) + ".jpg"},
                                             {"plot", "Episódio " + std::to_string(e.number) + "."},
                                             {"duration_secs", 2700}};
        // A season seen for the first time starts as a null value, which push_back turns into an
        // array.
        bySeason[e.season].push_back({{"id", std::to_string(e.id)},
                                      {"episode_num", e.number},
                                      {"title", e.title},
                                      {"container_extension", e.extension},
                                      {"season", e.season},
                                      {"info", info}});
    }
    // Chosen by the id's parity: series 10 gives {"1": [...], "2": [...]} and series 11 gives
    // [[...], [...]]. Creating the container here also gives a series without episodes an empty {}
    // or [] instead of null.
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

// Null for an unknown user and for a wrong password alike. The pointer leads into p.accounts and
// stays valid because the map no longer changes once the server listens. Expiry is left to the
// caller to check.
const Account* authenticate(const Provider& p, const std::string& user, const std::string& pass) {
    auto it = p.accounts.find(user);
    return it != p.accounts.end() && it->second.password == pass ? &it->second : nullptr;
}

// Checks the credentials first, then counts the request, then picks the answer by action. Failures
// are told in the JSON body and not by an HTTP error status, so a client has to look at auth or at
// an empty list.
void playerApi(Provider& p, const httplib::Request& req, httplib::Response& res) {
    auto user = req.get_param_value("username");
    auto account = authenticate(p, user, req.get_param_value("password"));
    if (!account)
        return sendJson(res, R"({"user_info":{"auth":0}})");
    auto action = req.get_param_value("action");
    {
        // Counted before the expiry check: get_series from an expired account counts as get_series
        // although it gets the login object. Requests with wrong credentials returned above and
        // are not counted.
        std::lock_guard lock(p.askedMutex);
        ++p.asked[action.empty() ? "login" : action];
    }
    // An expired account gets the login object whatever the action, so its client learns the
    // status and never sees a list.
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
        // A missing or non-numeric id reads as 0 through atoi. A series that is not found answers
        // an empty array, not an object.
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
    if (action == "get_short_epg" || action == "get_simple_data_table") {
        auto channel = p.catalog.findChannel(std::atoi(req.get_param_value("stream_id").c_str()));
        // An unknown channel still gets the usual object, with an empty epg_listings, unlike the
        // bare [] of unknown films and series.
        if (!channel)
            return sendJson(res, R"({"epg_listings":[]})");
        if (action == "get_simple_data_table")
            return sendJson(res, p.guide->dataTable(*channel, now()).dump());
        // A missing, non-numeric, zero or negative limit falls back to 4 programmes.
        int limit = std::atoi(req.get_param_value("limit").c_str());
        return sendJson(res, p.guide->shortEpg(*channel, limit > 0 ? limit : 4, now()).dump());
    }
    // An unknown action answers an empty list rather than an error.
    sendJson(res, "[]");
}

// The answer already made, sent one byte at a time with `ms` between bytes, as a panel on a
// failing link does: the connection never goes quiet long enough for a read timeout.
void drip(httplib::Response& res, int ms) {
    // The body moves to shared ownership because the provider below runs after the handler has
    // returned. The caller must pass a response that has a body.
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    auto type = res.get_header_value("Content-Type");
    // set_content_provider adds the type again, so the header set with the original body has to go
    // first or it could be sent twice.
    res.headers.erase("Content-Type");
    res.set_content_provider(
        body->size(), type, [body, ms](size_t offset, size_t, httplib::DataSink& sink) {
            // The wait comes before each byte, the first included, so 1000 bytes at 50 ms take
            // about 50 seconds. It is slept in slices of at most 100 ms so that a server stop is
            // noticed quickly even when ms is 60000.
            const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            while (std::chrono::steady_clock::now() < due) {
                if (!running())
                    return false;
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    due - std::chrono::steady_clock::now(), std::chrono::milliseconds(100)));
            }
            // httplib calls the provider again with a higher offset until the announced size is
            // sent, so one byte per call is enough.
            return sink.write(body->data() + offset, 1);
        });
}

// The false keeps '+' as it is: in a path it is a literal character, and turning it into a space
// would break passwords that contain one.
std::string decodeSegment(const std::string& s) {
    return httplib::detail::decode_url(s, false);
}

// The raw path split into decoded segments, so credentials holding '/' stay whole.
std::vector<std::string> segments(const std::string& target) {
    // The query is cut off first. "/live/demo/a%2Fb/5000.ts?drop=5" gives live, demo, a/b and
    // 5000.ts: four parts, because the split happens before the decoding.
    std::string path = target.substr(0, target.find('?'));
    std::vector<std::string> out;
    size_t start = 1;
    // The comparison includes the end of the path, so a trailing slash yields one last empty
    // segment: "/a/" gives "a" and "". Callers that count parts rely on this to reject such
    // addresses.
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

// Serves a file with Range support, so players can seek; a connection cut stops it.
void serveFile(httplib::Response& res, const std::filesystem::path& file, const char* type,
               std::shared_ptr<Connection> connection = nullptr) {
    // With an error code the call does not throw, so a file that cannot be read for its size
    // becomes a 404.
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    if (ec) {
        res.status = 404;
        return;
    }
    // The size given here lets httplib work out ranges; a range arrives as a different offset and
    // length. The lambda holds its own path and a share of the connection, which keeps the
    // connection object alive for the length of the transfer. Images and segments pass no
    // connection and cannot be cut.
    res.set_content_provider(
        size, type, [file, connection](size_t offset, size_t length, httplib::DataSink& sink) {
            // Opened anew on each provider call, so no file position is carried between calls.
            std::ifstream in(file, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(offset));
            std::vector<char> buf(std::min<size_t>(length, 64 * 1024));
            while (length > 0 && in) {
                // Looked at between blocks of at most 64 KiB, so a cut takes effect at the next
                // block.
                if (connection && connection->cut())
                    return false;
                in.read(buf.data(), static_cast<std::streamsize>(std::min(length, buf.size())));
                auto n = static_cast<size_t>(in.gcount());
                // Reading nothing before length is used up means the file is shorter than
                // announced. Returning false ends the transfer, as the promised size can no longer
                // be met.
                if (n == 0 || !sink.write(buf.data(), n))
                    return false;
                length -= n;
            }
            return true;
        });
}

// Built on first use from the ordinary segments. The reference stays good as long as the Provider
// does, which is why timeshift may capture it in a provider that outlives its handler.
ArchiveLoop& archive(Provider& p) {
    std::call_once(p.archiveOnce, [&p] { p.archive = std::make_unique<ArchiveLoop>(*p.media); });
    return *p.archive;
}

// Works like archive, but over the two-language segments and with its own flag, so using one loop
// does not build the other.
ArchiveLoop& multiLoop(Provider& p) {
    std::call_once(p.multiOnce,
                   [&p] { p.multi = std::make_unique<ArchiveLoop>(p.media->multiSegments()); });
    return *p.multi;
}

// Whether a stream name ("5012" or a segment "5012_3") is of the catalog's id.
bool isOf(const std::optional<int>& id, const std::string& name) {
    // atoi stops at the first character that is not a digit, so "5012_3" reads as 5012. Without an
    // id in the catalog nothing matches.
    return id && std::atoi(name.c_str()) == *id;
}

// 401 and 403 carry a small HTML page; other codes, such as 400 and 404, go out with the status
// alone.
void refuse(httplib::Response& res, int status) {
    res.status = status;
    if (status == 401)
        res.set_content("<html><body>401 Unauthorized</body></html>", "text/html");
    else if (status == 403)
        res.set_content("<html><body>403 Forbidden</body></html>", "text/html");
}

// Answers /KIND/USER/PASSWORD/FILE for live, movie and series. The order matters: the account or
// token is settled first, then the modes, then the User-Agent, and a connection is opened only
// where a long transfer begins, so refusals, playlists, segments and redirects take no place among
// an account's streams.
void stream(Provider& p, const httplib::Request& req, httplib::Response& res) {
    auto parts = segments(req.target);
    if (parts.size() != 4) {
        res.status = 404;
        return;
    }
    const auto& kind = parts[0];
    std::string user = parts[1];
    StreamModes modes;
    // Token addresses have the same four parts, with the word token in the user's place. If an
    // account really bears that name, its addresses are read as ordinary credentials.
    if (kind == "live" && parts[1] == "token" && !p.accounts.count("token")) {
        // A token address keeps what was asked at the channel's address, and redirects no more.
        auto grant = p.tokens->find(parts[2]);
        // A grant holds for the one file it was issued for: a token for 5000.ts answers 404 when
        // used with 5001.ts.
        if (!grant || grant->name != parts[3])
            return refuse(res, 404);
        user = grant->account;
        modes = grant->modes;
        // Left on, the token address would redirect to a fresh token again and again and the
        // stream would never start.
        modes.redirect = false;
    } else {
        auto account = authenticate(p, parts[1], parts[2]);
        if (!account || account->expired)
            return refuse(res, 401);
        // Merges the query's options over the start options. No value means they could not be
        // accepted, hence the 400.
        auto asked = p.modes.with(req);
        if (!asked)
            return refuse(res, 400);
        modes = *asked;
    }
    // Called before the User-Agent check, so it also sees the requests that are then refused.
    p.connections.arrived(user, req);
    if (modes.refuses(req.get_header_value("User-Agent")))
        return refuse(res, 403);
    auto file = parts[3];
    // The last dot separates the extension. Without one the name is the whole segment and ext is
    // empty, which a live address answers with 404 and a film or episode serves as MP4.
    auto dot = file.rfind('.');
    std::string name = file.substr(0, dot),
                ext = dot == std::string::npos ? "" : file.substr(dot + 1);
    if (kind == "live") {
        const bool multi = isOf(p.catalog.multiTrackChannel, name);
        auto underscore = name.find('_');
        if (ext == "m3u8") {
            // A live window over the looping segments, moving with the clock.
            long long seq = now() / Media::kSegmentSeconds;
            // The sequence number is the clock divided by the segment length, so it rises by one
            // each time a segment has elapsed and clients that reload see the window slide. There
            // is no end tag, which tells players to keep reloading.
            std::string list = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" +
                               std::to_string(Media::kSegmentSeconds) +
                               "\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(seq) + "\n";
            // Three entries from the current one on. If a loop had 4 segments, sequence 10 would
            // list 2, 3 and 0. The names are relative, so a player requests them under the same
            // user and password path.
            for (long long i = seq; i < seq + 3; ++i) {
                int k = static_cast<int>(i % Media::kLiveSegments);
                // Segment 0 follows the last one of the loop, where the timestamps start over, so
                // players must be told. If the window itself begins with 0 there is no earlier
                // entry to separate it from.
                if (k == 0 && i != seq)
                    list += "#EXT-X-DISCONTINUITY\n";
                list += "#EXTINF:" + std::to_string(Media::kSegmentSeconds) + ".0,\n" + name + "_" +
                        std::to_string(k) + ".ts\n";
            }
            res.set_content(list, "application/vnd.apple.mpegurl");
            return;
        }
        if (ext == "ts" && underscore != std::string::npos) {
            // The modulo wraps numbers past the end of the loop back to its start.
            int k = std::atoi(name.substr(underscore + 1).c_str()) % Media::kLiveSegments;
            return serveFile(res, multi ? p.media->multiSegment(k) : p.media->segment(k),
                             "video/mp2t");
        }
        // Concerns the plain channel address alone: playlists and segments have returned above.
        // The grant stores the user, file and modes, so query options such as drop still apply at
        // the token address, which is sent without a query.
        if (ext == "ts" && modes.redirect) {
            // Real panels send players on to an address that works for a few seconds.
            auto token = p.tokens->issue({user, file, modes});
            res.set_redirect(base(p) + "/live/token/" + token + "/" + file, 302);
            return;
        }
        // Reached by a plain address without redirect or by a valid token. The connection is
        // opened here and not before the redirect, so one playback counts once.
        if (ext == "ts")
            return serveEndless(res, multi ? multiLoop(p) : archive(p),
                                p.connections.open(user, req, modes.maxConnections), modes,
                                running);
        res.status = 404;
        return;
    }
    // Films and episodes from here on. The id is not looked up in the catalog: apart from the
    // multi-track film, each id gets the same clip, and the extension just selects the content
    // type.
    auto connection = p.connections.open(user, req, modes.maxConnections);
    if (kind == "movie" && isOf(p.catalog.multiTrackMovie, name))
        return serveFile(res, p.media->multiMovie(), "video/x-matroska", connection);
    serveFile(res, p.media->clip(), ext == "mkv" ? "video/x-matroska" : "video/mp4", connection);
}

// The whole guide, written as it is sent: a big panel's guide is hundreds of megabytes.
void xmltv(Provider& p, const httplib::Request& req, httplib::Response& res) {
    auto account =
        authenticate(p, req.get_param_value("username"), req.get_param_value("password"));
    if (!account || account->expired) {
        res.status = 401;
        return;
    }
    // Comes after the credentials check, so a wrong password gets 401 even when the guide is set
    // to be missing.
    if (p.guide->options().missing) {
        res.status = 404;
        return;
    }
    // The time is read once, so the guide's window stays put however long the transfer takes.
    // Writer, compressor and byte counter are shared pointers because the provider has to be
    // copyable and keep its progress between calls.
    auto writer = std::make_shared<XmltvWriter>(*p.guide, now());
    std::shared_ptr<GzipStream> gzip;
    if (req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos) {
        gzip = std::make_shared<GzipStream>();
        res.set_header("Content-Encoding", "gzip");
    }
    const bool endless = p.guide->options().endless;
    const auto started = std::chrono::steady_clock::now();
    auto written = std::make_shared<size_t>(0);
    // httplib compresses only the exact types it knows; with the charset this one is left to us.
    res.set_chunked_content_provider(
        "application/xml; charset=utf-8",
        [writer, gzip, endless, started, written](size_t, httplib::DataSink& sink) {
            // One call sends one piece. wire is what goes to the socket: the piece itself, or
            // whatever the compressor has ready, which may be nothing while it is still collecting
            // input.
            std::string piece, wire;
            // The last piece comes with false, and the same flag finishes the gzip stream, so its
            // trailer goes out before done.
            bool more = writer->next(piece);
            if (gzip)
                gzip->write(piece, wire, !more);
            else
                wire.swap(piece);
            // An empty write would end httplib's loop before the guide does.
            if (!wire.empty() && !sink.write(wire.data(), wire.size()))
                return false;
            if (!more) {
                sink.done();
                return true;
            }
            // Paced by uncompressed size. Without gzip the piece has been swapped into wire, so
            // its length must be read there.
            if (endless) {
                // About 1 MB/s, stopping with the server.
                *written += gzip ? piece.size() : wire.size();
                // One microsecond per byte counted from the start: after 5,000,000 bytes the next
                // piece waits until 5 seconds have passed. Measuring from the start and not from
                // the last piece keeps small delays from adding up.
                auto due = started + std::chrono::microseconds(*written);
                while (std::chrono::steady_clock::now() < due) {
                    if (!running())
                        return false;
                    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                        due - std::chrono::steady_clock::now(), std::chrono::milliseconds(100)));
                }
            }
            return true;
        });
}

// Whether a playlist may be sent; if not, refused as panels do: 401 for wrong credentials,
// 403 for an account that has expired.
bool listAllowed(const Provider& p, const std::string& user, const std::string& pass,
                 httplib::Response& res) {
    // On false the refusal is already in the response, so the caller just returns.
    auto account = authenticate(p, user, pass);
    if (account && !account->expired)
        return true;
    refuse(res, account ? 403 : 401);
    return false;
}

// get.php: the whole catalog as one playlist, written as it is sent.
void playlist(Provider& p, const httplib::Request& req, httplib::Response& res) {
    auto user = req.get_param_value("username");
    if (!listAllowed(p, user, req.get_param_value("password"), res))
        return;
    // The defaults apply when a parameter is absent. One that is present but empty, as in "type=",
    // is an unknown value and gets 400.
    const auto type = req.has_param("type") ? req.get_param_value("type") : "m3u";
    const auto output = req.has_param("output") ? req.get_param_value("output") : "ts";
    if ((type != "m3u" && type != "m3u_plus") ||
        (output != "ts" && output != "m3u8" && output != "hls"))
        return refuse(res, 400);
    // m3u8 and hls mean the same here: both make the writer use the m3u8 extension.
    auto writer = std::make_shared<PlaylistWriter>(
        p.catalog,
        PlaylistOptions{base(p), user, req.get_param_value("password"), type == "m3u_plus",
                        output == "ts" ? "ts" : "m3u8", !p.guide->options().missing});
    res.set_chunked_content_provider("audio/x-mpegurl", [writer](size_t, httplib::DataSink& sink) {
        std::string piece;
        bool more = writer->next(piece);
        // Returning false drops the connection, so a server stop ends the list without an orderly
        // end of the chunks and the client can tell it is incomplete. The final piece is written
        // before done is called.
        if (!running() || (!piece.empty() && !sink.write(piece.data(), piece.size())))
            return false;
        if (!more)
            sink.done();
        return true;
    });
}

// /lista/U/P/quirks.m3u, and the same gzipped as a file (no Content-Encoding) at .m3u.gz.
void quirks(Provider& p, const httplib::Request& req, httplib::Response& res) {
    // The route accepts anything below /lista/, so the exact form is checked here, before the
    // credentials.
    auto parts = segments(req.target);
    if (parts.size() != 4 || (parts[3] != "quirks.m3u" && parts[3] != "quirks.m3u.gz"))
        return refuse(res, 404);
    if (!listAllowed(p, parts[1], parts[2], res))
        return;
    auto list = quirksPlaylist(base(p), parts[1], parts[2]);
    if (parts[3] == "quirks.m3u") {
        res.set_content(list, "audio/x-mpegurl");
        return;
    }
    std::string gz;
    // A single call with finish set produces the complete gzip file, trailer included. That suits
    // this small list; the guide goes through the same class piece by piece.
    GzipStream().write(list, gz, true);
    res.set_content(gz, "application/octet-stream");
}

// The checked parts of a catch-up address. The start is not kept, because the content is the same
// loop whatever the time; it just has to lie within the archive.
struct CatchUp {
    int minutes = 0;
    std::string name, ext; // "5000" or "5000_7" (a segment), "ts" or "m3u8"
    // The number after the underscore, counted from the start of the catch-up; unset for a
    // playlist or a whole TS.
    std::optional<long long> segment;
};

// Reads /timeshift/U/P/MINUTES/YYYY-MM-DD:HH-MM/ID.(ts|m3u8), the start in the panel's zone;
// answers the refusal's status when there is no such catch-up.
std::variant<CatchUp, int> catchUp(Provider& p, const httplib::Request& req) {
    // An address with the wrong number of parts is 404 before the credentials are looked at; after
    // that wrong credentials win with 401 over errors in the remaining parts.
    auto parts = segments(req.target);
    if (parts.size() != 6)
        return 404;
    auto account = authenticate(p, parts[1], parts[2]);
    if (!account || account->expired)
        return 401;
    const auto& digits = parts[3];
    auto start = p.guide->parseArchiveStart(parts[4]);
    auto dot = parts[5].rfind('.');
    // At most four digits and nothing else, so the stoi below can neither throw nor overflow.
    if (digits.empty() || digits.size() > 4 ||
        digits.find_first_not_of("0123456789") != std::string::npos || !start ||
        dot == std::string::npos)
        return 404;
    // "5000_7.ts" becomes the name "5000_7" and the extension "ts"; the underscore then gives
    // segment 7 and channel 5000. Without an underscore the whole name is read as the channel.
    CatchUp c{std::stoi(digits), parts[5].substr(0, dot), parts[5].substr(dot + 1), {}};
    auto underscore = c.name.find('_');
    if (underscore != std::string::npos)
        c.segment = std::atoll(c.name.substr(underscore + 1).c_str());
    auto channel = p.catalog.findChannel(std::atoi(c.name.substr(0, underscore).c_str()));
    // Whole segments in the requested minutes, so valid numbers run from 0 to one less; timeshift
    // lists them by the same formula and the two must stay equal. The checks below accept 1 to
    // 1440 minutes and a start that is past but not older than the channel's archive. The end is
    // not compared with the clock, so a programme still on air can be requested.
    const long long t = now(), segments = c.minutes * 60LL / Media::kSegmentSeconds;
    // Panels answer 404 when the first minute is not in the archive.
    if (c.minutes < 1 || c.minutes > 24 * 60 || !channel || channel->archiveDays == 0 ||
        *start < t - channel->archiveDays * 86400LL || *start >= t ||
        (c.ext != "ts" && c.ext != "m3u8") || (c.segment && c.ext != "ts") ||
        (c.segment && (*c.segment < 0 || *c.segment >= segments)))
        return 404;
    return c;
}

void timeshift(Provider& p, const httplib::Request& req, httplib::Response& res) {
    auto parsed = catchUp(p, req);
    if (auto refused = std::get_if<int>(&parsed))
        return refuse(res, *refused);
    const auto& c = std::get<CatchUp>(parsed);
    // Index 1 exists because catchUp has already required six parts.
    const auto user = segments(req.target)[1];
    auto modes = p.modes.with(req);
    if (!modes)
        return refuse(res, 400);
    p.connections.arrived(user, req);
    if (modes->refuses(req.get_header_value("User-Agent")))
        return refuse(res, 403);
    // A fixed list closed with an end tag, so players can seek in it from the start. If segments
    // lasted 4 seconds, one minute would list _0 to _14.
    if (c.ext == "m3u8") {
        std::string list = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" +
                           std::to_string(Media::kSegmentSeconds) +
                           "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n";
        for (long long n = 0; n < c.minutes * 60LL / Media::kSegmentSeconds; ++n)
            list += "#EXTINF:" + std::to_string(Media::kSegmentSeconds) + ".0,\n" + c.name + "_" +
                    std::to_string(n) + ".ts\n";
        res.set_content(list + "#EXT-X-ENDLIST\n", "application/vnd.apple.mpegurl");
        return;
    }
    auto& loop = archive(p);
    // Segments are short answers sent whole, without opening a connection.
    if (c.segment) {
        res.set_content(loop.segment(*c.segment), "video/mp2t");
        return;
    }
    // Whole loops, as many as the minutes take; a size known up front lets players seek.
    const long long loopSeconds = Media::kLiveSegments * Media::kSegmentSeconds;
    // Rounded up to full loops: if a loop lasted 40 seconds, 1 minute would take (60 + 39) / 40 =
    // 2 loops, or 80 seconds. The answer may therefore run longer than asked but not shorter.
    const auto size =
        loop.loopBytes() * static_cast<size_t>((c.minutes * 60LL + loopSeconds - 1) / loopSeconds);
    auto connection = p.connections.open(user, req, modes->maxConnections);
    res.set_content_provider(
        size, "video/mp2t",
        [&loop, connection](size_t offset, size_t length, httplib::DataSink& sink) {
            // The offset runs over the repeated loops and starts elsewhere when a range was asked
            // for. It moves by what read returned, which may be less than was requested.
            while (length > 0) {
                if (connection->cut())
                    return false;
                auto piece = loop.read(offset, std::min<size_t>(length, 1 << 16));
                if (!sink.write(piece.data(), piece.size()))
                    return false;
                offset += piece.size();
                length -= piece.size();
            }
            return true;
        });
}

// Printed to standard output for --help and to standard error by usage. The defaults quoted in it
// are plain text, so a change in GuideOptions or tokenSeconds has to be repeated here.
const char* kUsage =
    "usage:\n"
    "  palomir-provider --listen 127.0.0.1:PORT --media-dir DIR --accounts "
    "demo:demo[,user:pass[:expired]...]\n"
    "                   [--movies N --series N --episodes-per-season N --channels N --adult]\n"
    "                   [--seed S] [GUIDE OPTIONS]\n"
    "\n"
    "guide options (xmltv.php, get_short_epg, get_simple_data_table, catch-up):\n"
    "  --guide-zone NAME       timezone text of server_info (America/Sao_Paulo); any text:\n"
    "                          the clock follows --guide-offset\n"
    "  --guide-offset MINUTES  the panel's offset from UTC (-180)\n"
    "  --guide-shift MINUTES   every programme listed this much off its real time\n"
    "  --guide-no-offset       XMLTV times without their offset (the panel's local times)\n"
    "  --guide-missing-ids N   epg_channel_id of the first N channels null and \"\" in turn\n"
    "  --guide-shared-ids      channels in SD/HD pairs sharing one id; some ids written in\n"
    "                          the guide in another case than in get_live_streams\n"
    "  --guide-lacks N         no programmes for the ids of the last N channels\n"
    "  --guide-missing         xmltv.php answers 404\n"
    "  --guide-endless         xmltv.php never ends (about 1 MB/s)\n"
    "  --guide-days D          days ahead in the guide (8); it starts 2 days back\n"
    "\n"
    "stream options (a live TS runs endlessly at real time after a 3 s burst):\n"
    "  --live-drop S           a live TS is closed S seconds after it opened\n"
    "  --live-stall S          a live TS sends nothing more S seconds after it opened, but\n"
    "                          stays open until the client goes\n"
    "  --refuse-agent TEXT     403 for a User-Agent containing TEXT, in any case (repeatable)\n"
    "  --live-redirect         a live TS address answers 302 to /live/token/TOKEN/ID.ts,\n"
    "                          which works for --token-seconds and then answers 404\n"
    "  --token-seconds S       how long a redirect token works (5)\n"
    "  --max-connections N     streams per account: a new one closes the oldest first\n"
    "  --multi-track           one more channel, Canal Multi Áudio (TS: Portuguese and English\n"
    "                          audio), and film, Filme Multi Áudio (MKV: the same with\n"
    "                          Portuguese subtitles)\n"
    "  the same per request, as the stream address's query: ?drop=S, ?stall=S,\n"
    "  ?refuse_agent=TEXT, ?redirect=1, ?max_connections=N (0 turns a start option off)\n"
    "\n"
    "player API options:\n"
    "  --api-drip USER:ACTION:MS  the answers to account USER for ACTION (login: the login\n"
    "                          object) are sent one byte every MS milliseconds (repeatable)\n"
    "\n"
    "playlists: GET /get.php?username=U&password=P&type=m3u|m3u_plus[&output=ts|m3u8|hls]\n"
    "  the whole catalog; GET /lista/U/P/quirks.m3u (and .m3u.gz) a small list with the\n"
    "  quirks of real ones\n"
    "\n"
    "for tests: GET /_demo/connections counts the stream connections (live TS, films,\n"
    "episodes, catch-up TS), overall and per account; POST /_demo/connections/reset\n"
    "zeroes the counts; GET /_demo/asked counts the player API requests by action\n"
    "(login: the login)\n";

// Ends the process with 2 for bad arguments, apart from the 1 that main returns when start-up
// fails.
[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "palomir-provider: " << problem << "\n\n" << kUsage;
    std::exit(2);
}

} // namespace

// Reads the options, checks their ranges, builds the shared state, then binds and serves until a
// signal. The build order matters: the guide is made from the finished catalog, and the media is
// prepared before the port opens, so no client arrives before there is something to play.
int main(int argc, char** argv) {
    try {
        // Declared before the server so that it is destroyed after it; the handlers below hold
        // references to it.
        Provider p;
        CatalogSize size;
        GuideOptions guide;
        std::string listen, mediaDir, accounts;
        int tokenSeconds = 5;
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            // Takes the next argument and moves i past it, so the loop does not read an option's
            // value as another option.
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
            else if (a == "--help" || a == "-h") {
                std::cout << kUsage;
                return 0;
            } else if (a == "--guide-zone")
                guide.zone = value();
            else if (a == "--guide-offset")
                guide.offsetMinutes = std::stoi(value());
            else if (a == "--guide-shift")
                guide.shiftMinutes = std::stoi(value());
            else if (a == "--guide-no-offset")
                guide.noOffset = true;
            else if (a == "--guide-missing-ids")
                size.channelsWithoutGuideId = std::stoi(value());
            else if (a == "--guide-shared-ids")
                size.sharedGuideIds = guide.respelledIds = true;
            else if (a == "--guide-lacks")
                guide.lacking = std::stoi(value());
            else if (a == "--guide-missing")
                guide.missing = true;
            else if (a == "--guide-endless")
                guide.endless = true;
            else if (a == "--guide-days")
                guide.daysAhead = std::stoi(value());
            else if (a == "--live-drop")
                p.modes.dropSeconds = std::stoi(value());
            else if (a == "--live-stall")
                p.modes.stallSeconds = std::stoi(value());
            else if (a == "--refuse-agent")
                p.modes.refusedAgents.push_back(value());
            else if (a == "--live-redirect")
                p.modes.redirect = true;
            else if (a == "--token-seconds")
                tokenSeconds = std::stoi(value());
            else if (a == "--max-connections")
                p.modes.maxConnections = std::stoi(value());
            else if (a == "--multi-track")
                size.multiTrack = true;
            else if (a == "--api-drip") {
                auto drip = value();
                // The first and last colons are the borders. "demo:get_series:50" has them at 4
                // and 15, giving demo, get_series and 50. The test below rejects fewer than two
                // colons, an empty user and an empty action.
                auto c1 = drip.find(':'), c2 = drip.rfind(':');
                if (c1 == std::string::npos || c1 == c2 || c1 == 0 || c2 == c1 + 1)
                    usage("--api-drip takes USER:ACTION:MS");
                // Text that is not a number reads as 0 and falls to the range check below.
                int ms = std::atoi(drip.c_str() + c2 + 1);
                if (ms < 1 || ms > 60000)
                    usage("--api-drip takes 1 to 60000 milliseconds");
                p.drips[{drip.substr(0, c1), drip.substr(c1 + 1, c2 - c1 - 1)}] = ms;
            } else
                usage("unknown argument " + a);
        }
        if (listen.empty() || mediaDir.empty() || accounts.empty())
            usage("--listen, --media-dir and --accounts are required");
        if (std::abs(guide.offsetMinutes) > 14 * 60 || guide.daysAhead < 0 ||
            guide.daysAhead > 366 || guide.lacking < 0 || size.channelsWithoutGuideId < 0)
            usage("a guide option is out of range");
        // An empty agent text is refused because it is contained in any User-Agent and would turn
        // every client away. Zero is allowed for the other options, where it means off.
        if (p.modes.dropSeconds < 0 || p.modes.stallSeconds < 0 || p.modes.maxConnections < 0 ||
            tokenSeconds < 1 ||
            std::any_of(p.modes.refusedAgents.begin(), p.modes.refusedAgents.end(),
                        [](const std::string& a) { return a.empty(); }))
            usage("a stream option is out of range");
        // Made after parsing, since --token-seconds may stand anywhere on the command line.
        p.tokens = std::make_unique<Tokens>(std::chrono::seconds(tokenSeconds));
        std::stringstream list(accounts);
        for (std::string item; std::getline(list, item, ',');) {
            // "demo:pw:expired" has colons at 4 and 7: the password is the 2 characters between
            // them and the third field marks the expiry. Commas and colons are separators, so a
            // password given here cannot contain them.
            auto c1 = item.find(':');
            if (c1 == std::string::npos)
                usage("accounts are user:pass");
            auto c2 = item.find(':', c1 + 1);
            Account acc{item.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1),
                        c2 != std::string::npos && item.substr(c2 + 1) == "expired"};
            p.accounts[item.substr(0, c1)] = acc;
        }
        // The last colon separates the port, so host text that has colons of its own stays whole.
        auto colon = listen.rfind(':');
        p.host = listen.substr(0, colon);
        p.catalog = Catalog::generate(size);
        p.guide = std::make_unique<Guide>(p.catalog, guide);
        p.media = std::make_unique<Media>(mediaDir);
        p.media->prepare();

        httplib::Server server;
        // Sends small writes at once instead of gathering them, which drip needs for its single
        // bytes to leave one by one.
        server.set_tcp_nodelay(true);
        // Each live stream holds a worker for as long as it plays.
        server.new_task_queue = [] { return new httplib::ThreadPool(64); };
        server.Get("/player_api.php", [&p](const httplib::Request& req, httplib::Response& res) {
            playerApi(p, req, res);
            auto action = req.get_param_value("action");
            // Looked up after the answer is made, by the names as sent, so refusals for that user
            // are slowed too. An expired account asking for get_series is found under get_series,
            // not login, although it gets the login object. An empty body is left alone because
            // there is no byte to send.
            auto it =
                p.drips.find({req.get_param_value("username"), action.empty() ? "login" : action});
            if (it != p.drips.end() && !res.body.empty())
                drip(res, it->second);
        });
        server.Get("/xmltv.php", [&p](const httplib::Request& req, httplib::Response& res) {
            xmltv(p, req, res);
        });
        server.Get("/get.php", [&p](const httplib::Request& req, httplib::Response& res) {
            playlist(p, req, res);
        });
        server.Get(R"(/lista/.*)", [&p](const httplib::Request& req, httplib::Response& res) {
            quirks(p, req, res);
        });
        server.Get(R"(/timeshift/.*)", [&p](const httplib::Request& req, httplib::Response& res) {
            timeshift(p, req, res);
        });
        server.Get(
            R"(/(live|movie|series)/.*)",
            [&p](const httplib::Request& req, httplib::Response& res) { stream(p, req, res); });
        server.Get("/_demo/asked", [&p](const httplib::Request&, httplib::Response& res) {
            // Held while the map is turned into text, so the counts belong to one moment.
            std::lock_guard lock(p.askedMutex);
            sendJson(res, json(p.asked).dump());
        });
        server.Get("/_demo/connections", [&p](const httplib::Request&, httplib::Response& res) {
            sendJson(res, p.connections.report().dump());
        });
        server.Post("/_demo/connections/reset",
                    [&p](const httplib::Request&, httplib::Response& res) {
                        p.connections.reset();
                        sendJson(res, p.connections.report().dump());
                    });
        server.Get(R"(/images/(poster|backdrop)/(\d+)\.jpg)", [&p](const httplib::Request& req,
                                                                   httplib::Response& res) {
            // Any number works: the modulo maps it onto an existing image.
            int k = std::atoi(std::string(req.matches[2]).c_str()) % Media::kImages;
            serveFile(res, req.matches[1] == "poster" ? p.media->poster(k) : p.media->backdrop(k),
                      "image/jpeg");
        });
        int port = std::stoi(listen.substr(colon + 1));
        // Port 0 lets the system choose a free one. Either way p.port ends up as the port in use,
        // or -1 on failure, and base puts it into the addresses sent to clients.
        p.port = port == 0 ? server.bind_to_any_port(p.host)
                           : (server.bind_to_port(p.host, port) ? port : -1);
        if (p.port < 0)
            throw std::runtime_error("cannot listen on " + listen);
        // Printed once the port is bound, so a script that starts the provider with port 0 can
        // read the real one here; endl flushes the line even into a pipe.
        std::cout << "listening on http://" << p.host << ":" << p.port << std::endl;
        g_server = &server;
        std::signal(SIGINT, stopServer);
        std::signal(SIGTERM, stopServer);
        // Blocks until stopServer runs.
        server.listen_after_bind();
        return 0;
    } catch (const std::exception& e) {
        // Failures during start-up, such as a port in use or an option value that stoi cannot
        // read, end here with one line and exit code 1.
        std::cerr << "palomir-provider: " << e.what() << std::endl;
        return 1;
    }
}
