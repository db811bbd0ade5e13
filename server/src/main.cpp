// palomir-server: the backend (auth, REST, procedures and functions on SQLite or PostgreSQL).
#include "admin.h"
#include "api.h"
#include "crypto.h"
#include "guide_import.h"
#include "http_front.h"
#include "import_jobs.h"
#include "json_input.h"
#include "metrics.h"
#include "text.h"

#include <charconv>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

using namespace palomir::server;

namespace {

// The 413 answer in fillErrorBody spells this value out as 1 MiB, so the two change together.
constexpr size_t kMaxBody = 1024 * 1024;
constexpr size_t kWorkers = 16;

// Set by serve just before it blocks in listen_after_bind and cleared right after, so that a
// signal arriving during teardown finds null instead of a server being destroyed. The other
// commands leave it null.
httplib::Server* g_server = nullptr;

// Stopping the server makes listen_after_bind return, so serve ends by its normal path and its
// locals are destroyed in order rather than the process being cut off.
void onSignal(int) {
    if (g_server)
        g_server->stop();
}

// Does not return, which is why callers can go on using the value they have just checked without
// an else branch.
[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "palomir-server: " << problem << "\n\n"
              << "usage:\n"
                 "  palomir-server --listen HOST:PORT --data DIR [--database URL]\n"
                 "                 [--database-pooling transaction|none --database-direct URL]\n"
                 "                 [--token-secret-file FILE] [--at-rest-key-file FILE]\n"
                 "                 [--publishable-key KEY]\n"
                 "                 [--provider-host URL]... [--title-db FILE]\n"
                 "                 [--tmdb-url URL --tmdb-key-file FILE] [--confirm-email]\n"
                 "                 [--access-token-ttl SECONDS] [--metrics-listen HOST:PORT]\n"
                 "                 [--allow-private-addresses] [LIMIT OPTIONS]\n"
                 "  palomir-server release set --data DIR --platform P --latest V\n"
                 "                 --min-version V --url U --notes T\n"
                 "  palomir-server catalog load --data DIR --email E --file rows.json\n"
                 "                 [--host URL] [--username U] [--password-file FILE]\n"
                 "  palomir-server requests list --data DIR [--status S]\n"
                 "  palomir-server requests set --data DIR --id ID --status S\n"
                 "  palomir-server guide import --data DIR --email E [--max-guide-mb N]\n"
                 "                 [--max-guide-seconds N]\n"
                 "  palomir-server guide report --data DIR --email E\n"
                 "  (S: pendente, enviado, duplicado or erro)\n"
                 "every command takes --database URL (a PostgreSQL connection string) to use\n"
                 "that database instead of the SQLite file in the data folder; --data still keeps\n"
                 "the secrets and the outbox, unless the secret files are given\n"
                 "--allow-private-addresses lets the list addresses viewers type reach loopback,\n"
                 "private and link-local addresses (refused by default)\n"
                 "limit options of the server (defaults in parentheses):\n"
                 "  --request-timeout SECONDS (20) --max-headers N (100)\n"
                 "  --max-header-bytes N (65536) --statement-timeout MS (5000)\n"
                 "  --max-write-rows N (1000)\n"
                 "  --max-favorites N (5000) --max-history N (20000), per account\n"
                 "  --max-profiles N (10), per account\n"
                 "  --requests-per-day N (200), content requests per account\n"
                 "  --max-provider-answer-mb N (64) --max-list-mb N (512)\n"
                 "  --provider-answer-seconds N (60) --provider-list-seconds N (600), to receive\n"
                 "    a provider's login, categories or series, and one list\n"
                 "  --max-series-episodes N (10000) --import-threads N (4)\n"
                 "  --signups-per-hour N (30), per client address\n"
                 "  --connects-per-account N (10) --connects-per-address N (30), per 10 minutes\n"
                 "  --session-idle-days N (60)\n"
                 "  --max-guide-mb N (2048) --max-guide-seconds N (600), one programme guide\n";
    // Status 2 marks a command line that was refused; main returns 1 for a failure while running.
    std::exit(2);
}

// Options given as --name value pairs; flags listed in `flags` take no value.
std::multimap<std::string, std::string> parseOptions(int argc, char** argv, int first,
                                                     const std::set<std::string>& known,
                                                     const std::set<std::string>& flags) {
    // A multimap, because --provider-host may be repeated; each occurrence is kept as its own
    // entry.
    std::multimap<std::string, std::string> out;
    for (int i = first; i < argc; ++i) {
        std::string a = argv[i];
        // The prefix test comes first so that substr(2) is never taken of a shorter argument.
        // Names must match in full: "--listen=HOST:80" looks up "listen=HOST:80" and is refused,
        // as is a bare word. A flag has to be in `known` as well as in `flags`, or it stops here.
        if (!a.starts_with("--") || !known.contains(a.substr(2)))
            usage("unknown argument " + a);
        auto name = a.substr(2);
        if (flags.contains(name)) {
            // Flags are stored with an empty value, so callers ask with contains() and don't read
            // the value.
            out.emplace(name, "");
            continue;
        }
        if (i + 1 >= argc)
            usage("missing value for " + a);
        // The next argument is taken as the value whatever it looks like, so "--notes --draft"
        // stores "--draft" under notes. The increment keeps the loop from reading that value as an
        // option.
        out.emplace(name, argv[++i]);
    }
    return out;
}

// Tells a missing option from an empty one: `--url ""` passes and returns the empty string.
std::string required(const std::multimap<std::string, std::string>& o, const std::string& k) {
    auto it = o.find(k);
    if (it == o.end())
        usage("--" + k + " is required");
    return it->second;
}

// The data folder, and the database and secret files when given.
Config storeConfig(const std::multimap<std::string, std::string>& o) {
    Config cfg;
    cfg.dataDir = required(o, "data");
    std::filesystem::create_directories(cfg.dataDir);
    // An option that is absent leaves the default of Config in place. This also lets commands that
    // don't accept some of these names share the function: parseOptions has refused the name
    // already, and the lookup here finds nothing.
    auto optional = [&](const char* name, std::string& into) {
        if (auto it = o.find(name); it != o.end())
            into = it->second;
    };
    optional("database", cfg.databaseUrl);
    optional("database-direct", cfg.databaseDirectUrl);
    if (auto it = o.find("database-pooling"); it != o.end()) {
        if (it->second != "transaction" && it->second != "none")
            usage("--database-pooling takes transaction or none");
        cfg.databasePooled = it->second == "transaction";
    }
    // Tests the resulting mode, not whether the option was typed: "--database-pooling none"
    // without --database passes, since it asks for nothing beyond the default, while "transaction"
    // or a direct address needs the database it belongs to.
    if (cfg.databaseUrl.empty() && (cfg.databasePooled || !cfg.databaseDirectUrl.empty()))
        usage("--database-pooling and --database-direct go with --database");
    // Migration and import locks last longer than a transaction: a pooler would hand their
    // connection to someone else.
    if (cfg.databasePooled && cfg.databaseDirectUrl.empty())
        usage("--database-pooling transaction needs --database-direct URL, the database "
              "itself, for the locks of migrations and imports");
    optional("token-secret-file", cfg.tokenSecretFile);
    optional("at-rest-key-file", cfg.atRestKeyFile);
    return cfg;
}

// Takes no secret file options and doesn't load the secrets. The notes are the one value that may
// be left out, and are then saved as empty text.
int releaseSet(int argc, char** argv) {
    auto o =
        parseOptions(argc, argv, 3,
                     {"data", "database", "platform", "latest", "min-version", "url", "notes"}, {});
    Config cfg = storeConfig(o);
    Context ctx(cfg);
    ctx.db.migrate();
    setRelease(ctx.db, required(o, "platform"), required(o, "latest"), required(o, "min-version"),
               required(o, "url"), o.contains("notes") ? o.find("notes")->second : "");
    std::cout << "release saved\n";
    return 0;
}

int catalogLoad(int argc, char** argv) {
    auto o = parseOptions(argc, argv, 3,
                          {"data", "database", "at-rest-key-file", "token-secret-file", "email",
                           "file", "host", "username", "password-file"},
                          {});
    // The rows are read and parsed before storeConfig and Context, so an unreadable or malformed
    // file ends the command before the data folder is created or the database migrated.
    std::ifstream in(required(o, "file"), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + required(o, "file"));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto rows = parseOutside(text);
    // parseOutside reports bad JSON through a discarded value instead of an exception, so this has
    // to be tested before the rows are used.
    if (rows.is_discarded())
        throw std::runtime_error(required(o, "file") + " is not valid JSON");
    Config cfg = storeConfig(o);
    Context ctx(cfg);
    loadSecrets(ctx);
    ctx.db.migrate();
    // The host, username and password are each optional; a field whose option is missing keeps the
    // default of ListAccount.
    ListAccount account;
    if (o.contains("host"))
        account.host = o.find("host")->second;
    if (o.contains("username"))
        account.username = o.find("username")->second;
    if (o.contains("password-file")) {
        std::ifstream pf(o.find("password-file")->second, std::ios::binary);
        std::string password((std::istreambuf_iterator<char>(pf)), {});
        // Editors and echo end a file with a line break that is not part of the password.
        // "abc\r\n" becomes "abc"; trailing spaces stay, since they may belong to it.
        while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
            password.pop_back();
        account.password = password;
    }
    std::string email = required(o, "email");
    for (auto& ch : email)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto n = loadCatalog(ctx, email, rows, account);
    std::cout << "loaded " << n << " catalog rows\n";
    return 0;
}

// The status given, refused with the list of those the program shows.
std::string knownStatus(const std::string& status) {
    if (isRequestStatus(status))
        return status;
    std::string known;
    // The separator is put before each name except the first, which is the one added while `known`
    // is still empty.
    for (const auto& s : requestStatuses())
        known += (known.empty() ? "" : ", ") + s;
    throw std::runtime_error("unknown status \"" + status + "\"; use one of: " + known);
}

// The status is checked before the store is opened, so a mistyped one doesn't create or migrate
// anything.
int requestsList(int argc, char** argv) {
    auto o = parseOptions(argc, argv, 3, {"data", "database", "status"}, {});
    std::optional<std::string> status;
    if (o.contains("status"))
        status = knownStatus(o.find("status")->second);
    Context ctx(storeConfig(o));
    ctx.db.migrate();
    auto rows = listRequests(ctx.db, status);
    if (rows.empty()) {
        std::cout << "no requests\n";
        return 0;
    }
    // Tab-separated with a header line, so that it reads in a terminal and cuts with awk. What
    // accounts wrote is printed with its control characters escaped: it must not act on the
    // terminal, nor break lines and columns.
    std::cout << "id\tdate\taccount\tprofile\tkind\taction\ttitle\tdetails\tstatus\n";
    // An empty value is shown as "-" because awk by default treats a run of tabs as one separator,
    // and an empty column would shift those after it.
    auto field = [](const std::string& v) {
        return v.empty() ? std::string("-") : terminalSafe(v);
    };
    for (const auto& r : rows)
        std::cout << field(r.id) << '\t' << field(r.createdAt) << '\t' << field(r.email) << '\t'
                  << field(r.profileName) << '\t' << field(r.kind) << '\t' << field(r.action)
                  << '\t' << field(r.title) << '\t' << field(r.details) << '\t' << field(r.status)
                  << '\n';
    return 0;
}

int requestsSet(int argc, char** argv) {
    auto o = parseOptions(argc, argv, 3, {"data", "database", "id", "status"}, {});
    auto status = knownStatus(required(o, "status"));
    auto id = required(o, "id");
    Context ctx(storeConfig(o));
    ctx.db.migrate();
    // False means that no request has this id; throwing makes the command exit with 1 instead of
    // printing a success that did not happen.
    if (!setRequestStatus(ctx.db, id, status))
        throw std::runtime_error("no request with the id " + id);
    std::cout << "request " << id << " is now " << status << "\n";
    return 0;
}

// Gives a body to error answers that have none, in the shape the client of that path expects: the
// auth form under /auth/, the PostgREST form elsewhere.
void fillErrorBody(const httplib::Request& req, httplib::Response& res) {
    // A handler that has written its own error goes through here too; its body is more precise and
    // must not be replaced.
    if (!res.body.empty())
        return;
    bool auth = req.path.starts_with("/auth/");
    // Tested ahead of the auth case, so a body that is too large gets this same answer on auth
    // paths as well.
    if (res.status == 413)
        return sendPgError(res, 413, "PGRST413", "Request body is larger than 1 MiB");
    // A method without a route ends as a 404, which would suggest that the table is missing. For
    // instance PUT /rest/v1/items becomes a 405 naming PUT, while a GET that found no route falls
    // through to the 404 below.
    if (res.status == 404 && req.path.starts_with("/rest/v1/") && req.method != "GET" &&
        req.method != "POST" && req.method != "PATCH" && req.method != "DELETE")
        return sendPgError(res, 405, "PGRST117", "Unsupported HTTP method: " + req.method);
    if (auth)
        return sendJson(res, res.status,
                        {{"code", res.status},
                         {"error_code", res.status == 404 ? "not_found" : "request_failed"},
                         {"msg", res.status == 404 ? "Not found" : "Request failed"}});
    if (res.status == 404)
        return sendPgError(res, 404, "PGRST125", "Invalid path specified in request URL");
    sendPgError(res, res.status, "PGRST000", "Request failed");
}

// The limit options, each a positive whole number written into the settings.
std::map<std::string, std::function<void(Limits&, long long)>> limitOptions() {
    auto size = [](size_t Limits::*field, size_t unit = 1) {
        // `field` and `unit` are captured by value because the setter outlives the call that makes
        // it. The unit turns megabytes into bytes: --max-list-mb 512 stores 512 * 1048576 =
        // 536870912.
        return [field, unit](Limits& l, long long v) { l.*field = static_cast<size_t>(v) * unit; };
    };
    auto count = [](long long Limits::*field) {
        return [field](Limits& l, long long v) { l.*field = v; };
    };
    return {{"request-timeout", count(&Limits::requestTimeoutSeconds)},
            {"max-headers", size(&Limits::maxHeaderCount)},
            {"max-header-bytes", size(&Limits::maxHeaderBytes)},
            {"statement-timeout", count(&Limits::statementTimeoutMs)},
            {"max-write-rows", size(&Limits::maxWriteRows)},
            {"max-favorites", size(&Limits::maxFavoritesPerAccount)},
            {"max-history", size(&Limits::maxHistoryPerAccount)},
            {"max-profiles", size(&Limits::maxProfilesPerAccount)},
            {"requests-per-day", size(&Limits::requestsPerAccount)},
            {"max-provider-answer-mb", size(&Limits::maxProviderAnswerBytes, 1 << 20)},
            {"max-list-mb", size(&Limits::maxListBytes, 1 << 20)},
            {"provider-answer-seconds", count(&Limits::providerAnswerSeconds)},
            {"provider-list-seconds", count(&Limits::providerListSeconds)},
            {"max-series-episodes", size(&Limits::maxSeriesEpisodes)},
            {"import-threads", size(&Limits::importThreads)},
            {"signups-per-hour", size(&Limits::signUpsPerAddress)},
            {"connects-per-account", size(&Limits::connectsPerAccount)},
            {"connects-per-address", size(&Limits::connectsPerAddress)},
            {"session-idle-days", count(&Limits::sessionIdleDays)},
            {"max-guide-mb",
             [](Limits& l, long long v) {
                 // Has its own setter because the field is not handled by the two helpers; the
                 // value is widened before the shift, so 2048 gives 2147483648 bytes, which a
                 // 32-bit int could not hold.
                 l.maxGuideBytes = static_cast<unsigned long long>(v) << 20;
             }},
            {"max-guide-seconds", count(&Limits::maxGuideSeconds)}};
}

// Has to run before the Context is built from cfg. Options that were not given keep their
// defaults, and a command that accepts just some of the limits, such as guide import, can call it
// unchanged.
void applyLimits(const std::multimap<std::string, std::string>& o, Config& cfg) {
    for (const auto& [name, set] : limitOptions()) {
        if (!o.contains(name))
            continue;
        const auto& text = o.find(name)->second;
        long long v = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // from_chars stops at the first character that is not a digit, so the end has to be
        // compared as well: "20s" parses as 20 with `p` on the "s" and is refused. Empty text and
        // a number too large for long long set `ec`; "0" and "-5" parse but fail the last test.
        if (ec != std::errc() || p != text.data() + text.size() || v <= 0)
            usage("--" + name + " takes a positive whole number");
        set(cfg.limits, v);
    }
}

// HOST:PORT as an option gives it.
std::pair<std::string, int> hostPort(const std::string& option, const std::string& text) {
    // Searching from the right splits at the port even when the host has colons: "[::1]:8080"
    // gives "[::1]" and 8080.
    auto colon = text.rfind(':');
    if (colon == std::string::npos)
        usage("--" + option + " takes HOST:PORT");
    // stoi throws when the text after the colon doesn't start with a number; main then reports the
    // error and returns 1.
    return {text.substr(0, colon), std::stoi(text.substr(colon + 1))};
}

// Settles the whole configuration first, then opens the store, registers the routes, binds, and
// blocks until a signal. The order of the declarations matters too: on return the metrics server
// goes first, then the HTTP server, the imports and last the Context they refer to.
int serve(int argc, char** argv) {
    auto limits = limitOptions();
    std::set<std::string> known = {"listen",           "data",
                                   "database",         "database-pooling",
                                   "database-direct",  "token-secret-file",
                                   "at-rest-key-file", "publishable-key",
                                   "provider-host",    "title-db",
                                   "tmdb-url",         "tmdb-key-file",
                                   "tmdb-image-base",  "access-token-ttl",
                                   "metrics-listen"};
    const std::set<std::string> flags = {"confirm-email", "allow-private-addresses"};
    known.insert(flags.begin(), flags.end());
    // Without this the limit options would be refused by parseOptions before applyLimits could see
    // them.
    for (const auto& [name, set] : limits)
        known.insert(name);
    auto o = parseOptions(argc, argv, 1, known, flags);
    Config cfg = storeConfig(o);
    applyLimits(o, cfg);
    auto listen = required(o, "listen");
    std::tie(cfg.host, cfg.port) = hostPort("listen", listen);
    if (o.contains("publishable-key"))
        cfg.publishableKey = o.find("publishable-key")->second;
    // Equal keys keep their insertion order in a multimap, so the hosts are added in the order of
    // the command line.
    for (auto [it, end] = o.equal_range("provider-host"); it != end; ++it)
        cfg.providerHosts.push_back(it->second);
    if (o.contains("title-db"))
        cfg.titleDb = o.find("title-db")->second;
    if (o.contains("tmdb-url")) {
        cfg.tmdbUrl = o.find("tmdb-url")->second;
        // Naming a TMDB address makes the key file mandatory; this exits with the usage text when
        // it is missing.
        cfg.tmdbKeyFile = required(o, "tmdb-key-file");
    }
    if (o.contains("tmdb-image-base"))
        cfg.tmdbImageBase = o.find("tmdb-image-base")->second;
    cfg.confirmEmail = o.contains("confirm-email");
    cfg.allowPrivateAddresses = o.contains("allow-private-addresses");
    if (o.contains("access-token-ttl"))
        cfg.accessTokenTtl = std::stoll(o.find("access-token-ttl")->second);

    // The options above must be in cfg by now; what is settled later, such as the publishable key,
    // is written to ctx.config.
    Context ctx(cfg);
    loadSecrets(ctx);
    auto [key, generated] = publishableKey(ctx);
    ctx.config.publishableKey = key;
    ctx.db.migrate();
    if (!cfg.titleDb.empty()) {
        std::ifstream in(cfg.titleDb, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        ctx.titleDb = parseOutside(text);
        // Covers text that is not JSON as well as JSON of another type, because a discarded value
        // is not an array either.
        if (!ctx.titleDb.is_array())
            throw std::runtime_error(cfg.titleDb + " must hold a JSON array of titles");
    }

    // Declared before the HTTP server so that it outlives it: imports stop after requests do.
    ImportJobs imports(ctx);
    ctx.imports = &imports;

    FrontServer server(cfg.limits, kMaxBody, kWorkers);
    // Headers and body go out in separate writes; without this each answer waits for the
    // client's delayed acknowledgement (about 40 ms).
    server.set_tcp_nodelay(true);
    server.set_error_handler(
        [](const httplib::Request& req, httplib::Response& res) { fillErrorBody(req, res); });
    // Answers exceptions that escape a handler. The details go to stderr, and the client receives
    // a fixed message, so SQL text or paths don't reach it.
    server.set_exception_handler([](const httplib::Request& req, httplib::Response& res,
                                    std::exception_ptr ep) {
        try {
            std::rethrow_exception(ep);
        } catch (const SqlError& e) {
            // A store that is down or does not answer: the client may try again shortly.
            std::cerr << "error in " << req.method << " " << req.path << ": " << e.what() << "\n";
            // Other SQL faults leave the try block without an answer and get the 500 at the end,
            // like the exceptions of the two catches below.
            if (e.fault == SqlFault::Busy || e.fault == SqlFault::Timeout)
                return sendPgError(res, 503, "PGRST003", "The database is busy, try again");
        } catch (const std::exception& e) {
            std::cerr << "error in " << req.method << " " << req.path << ": " << e.what() << "\n";
        } catch (...) {
            std::cerr << "unknown error in " << req.method << " " << req.path << "\n";
        }
        sendPgError(res, 500, "XX000", "internal error");
    });
    registerAuth(server, ctx);
    registerRest(server, ctx);
    registerFunctions(server, ctx);
    registerHealth(server, ctx);

    // Binding comes after the routes are registered and before anything is printed, so a port in
    // use is reported as an error and "listening" appears once the port is held.
    int port = server.bindListening(cfg.host, cfg.port);
    if (port < 0)
        throw std::runtime_error("cannot listen on " + listen);
    // The operator's port, apart from the clients' one: nothing it tells is for them.
    std::optional<metrics::MetricsServer> metricsServer;
    std::string metricsHost;
    if (o.contains("metrics-listen")) {
        auto [host, wanted] = hostPort("metrics-listen", o.find("metrics-listen")->second);
        metricsHost = host;
        metricsServer.emplace(host, wanted);
    }
    // Prints the port that was bound, not the one asked for. endl flushes, which matters because
    // the process then blocks and a reader on a pipe would otherwise not see the line.
    std::cout << "listening on http://" << cfg.host << ":" << port << std::endl;
    if (metricsServer)
        std::cout << "metrics listening on http://" << metricsHost << ":" << metricsServer->port()
                  << std::endl;
    // Shown just when this start created the key, since clients need to be given it; a key that
    // already existed is not repeated.
    if (generated)
        std::cout << "publishable key: " << key << std::endl;
    // Set before the handlers are installed, so the first signal they catch already finds the
    // server.
    g_server = &server;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    server.listen_after_bind();
    g_server = nullptr;
    return 0;
}

std::string emailOption(const std::multimap<std::string, std::string>& o) {
    std::string email = required(o, "email");
    for (auto& ch : email)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return email;
}

// Reads the account's programme guide now, as the background worker would.
int guideImport(int argc, char** argv) {
    // The guide's bounds as the server takes them.
    auto o = parseOptions(argc, argv, 3,
                          {"data", "database", "at-rest-key-file", "token-secret-file", "email",
                           "max-guide-mb", "max-guide-seconds"},
                          {});
    Config cfg = storeConfig(o);
    applyLimits(o, cfg);
    Context ctx(cfg);
    loadSecrets(ctx);
    ctx.db.migrate();
    // Nothing sets this: importGuide takes a stop flag, and a command run by hand has no one to
    // raise it.
    const std::atomic<bool> stop{false};
    const std::string playlistId = playlistOf(ctx.db, emailOption(o));
    // As the background worker does: one reader of a list's guide at a time, here waited for.
    auto holder = ctx.db.connect();
    for (int tries = 0; !holder->tryLock("guide:" + playlistId); ++tries) {
        // The 601st failed attempt gives up, after 600 waits of 100 ms, about a minute in all.
        if (tries == 600)
            throw std::runtime_error("another process keeps reading this list's guide");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // An empty result means success; otherwise it holds the reason, printed here, and the command
    // returns 1.
    if (auto error = importGuide(ctx, playlistId, stop)) {
        std::cerr << "guide import failed: " << *error << "\n";
        return 1;
    }
    return 0;
}

// Reports on what is already stored and doesn't fetch the guide, so it neither takes the secret
// file options nor loads the secrets.
int guideReportCommand(int argc, char** argv) {
    auto o = parseOptions(argc, argv, 3, {"data", "database", "email"}, {});
    Context ctx(storeConfig(o));
    ctx.db.migrate();
    const GuideReport r = guideReport(ctx.db, emailOption(o));
    // The error and the ids come from the list's provider: escaped, as outside text.
    std::cout << "guide: " << (r.status.empty() ? "not read yet" : r.status)
              << (r.error.empty() ? "" : " (" + terminalSafe(r.error) + ")") << "\n"
              << "channels: " << r.channels << "\n"
              << "matched: " << r.matched << "\n"
              << "without a guide id: " << r.withoutId << "\n"
              << "ids the guide lacks: " << r.lacking.size() << "\n";
    for (const auto& id : r.lacking)
        std::cout << "  " << terminalSafe(id) << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        // Inside the try block, so that a failure to initialise is reported like the others
        // instead of ending the process with an uncaught exception.
        crypto::init();
        // Missing words become empty strings, which match no command, so argv is not read past its
        // end.
        std::string a1 = argc > 1 ? argv[1] : "", a2 = argc > 2 ? argv[2] : "";
        if (a1 == "release" && a2 == "set")
            return releaseSet(argc, argv);
        if (a1 == "catalog" && a2 == "load")
            return catalogLoad(argc, argv);
        if (a1 == "requests" && a2 == "list")
            return requestsList(argc, argv);
        if (a1 == "requests" && a2 == "set")
            return requestsSet(argc, argv);
        if (a1 == "guide" && a2 == "import")
            return guideImport(argc, argv);
        if (a1 == "guide" && a2 == "report")
            return guideReportCommand(argc, argv);
        // Whatever matches no command above is taken as options of the server. A mistyped command
        // such as "catalog lod" therefore ends in parseOptions with "unknown argument catalog" and
        // the usage text.
        return serve(argc, argv);
    } catch (const std::exception& e) {
        // The commands signal failure by throwing, and this is where it becomes a message and
        // status 1. By then their locals, database connections included, have been destroyed.
        std::cerr << "palomir-server: " << e.what() << std::endl;
        return 1;
    }
}
