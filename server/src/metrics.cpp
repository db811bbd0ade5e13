/*
 * Turns the process's counters, gauges and histograms into Prometheus text and serves that text
 * from a small HTTP server of its own. Recording code writes into the one Registry with relaxed
 * atomics, and render() loads each value separately at scrape time, so a scrape is not a snapshot
 * of one instant. Each metric goes out as a header followed by its samples, with histogram buckets
 * summed on the way. MetricsServer binds its port while being constructed, then accepts on its own
 * thread, which the destructor stops and joins.
 */
#include "metrics.h"

#include "http_front.h"

#include <httplib.h>
#include <sys/socket.h>

#include <charconv>
#include <stdexcept>

namespace palomir::server::metrics {

namespace {

// Indexed by the numeric value of Route, so the order here must follow the enum: Route::Auth is 2
// and gives "auth".
constexpr std::array<std::string_view, kRoutes> kRouteNames{"rest",      "rpc",    "auth",
                                                            "functions", "health", "other"};

std::string seconds(uint64_t ns) {
    // 64 characters hold the longest case: a uint64_t of nanoseconds is at most about 1.8e10
    // seconds, and the smallest non-zero one gives 0.000000001. to_chars writes the shortest
    // digits that read back as the same double and ignores the locale, so 2'500'000 becomes
    // 0.0025.
    char text[64];
    auto end = std::to_chars(text, text + sizeof text, static_cast<double>(ns) / 1e9,
                             std::chars_format::fixed)
                   .ptr;
    return std::string(text, end);
}

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n# TYPE ");
    out.append(name).append(" ").append(type).append("\n");
}

void sample(std::string& out, std::string_view name, std::string_view labels,
            std::string_view value) {
    out.append(name);
    if (!labels.empty())
        out.append("{").append(labels).append("}");
    out.append(" ").append(value).append("\n");
}

void counter(std::string& out, std::string_view name, std::string_view help, const Counter& c) {
    header(out, name, "counter", help);
    sample(out, name, {}, std::to_string(c.value()));
}

void gauge(std::string& out, std::string_view name, std::string_view help, const Gauge& g) {
    header(out, name, "gauge", help);
    sample(out, name, {}, std::to_string(g.value()));
}

// The series of one histogram (its header written by the caller); `labels` go before "le".
template <const auto& Bounds>
void histogram(std::string& out, std::string_view name, const std::string& labels,
               const Histogram<Bounds>& h) {
    const std::string bucket = std::string(name) + "_bucket";
    const std::string before = labels.empty() ? "" : labels + ",";
    // Stored buckets are separate, exported ones cumulative: 3 observations up to 1 ms and 2 more
    // up to 2.5 ms give 3 for le="0.001" and 5 for le="0.0025".
    uint64_t cumulative = 0;
    for (size_t i = 0; i < Bounds.size(); ++i) {
        cumulative += h.bucket(i);
        sample(out, bucket, before + "le=\"" + seconds(static_cast<uint64_t>(Bounds[i])) + "\"",
               std::to_string(cumulative));
    }
    cumulative += h.bucket(Bounds.size());
    sample(out, bucket, before + "le=\"+Inf\"", std::to_string(cumulative));
    sample(out, std::string(name) + "_sum", labels, seconds(h.sumNs()));
    // The count reuses the running total, so it equals the +Inf bucket even when observations
    // arrive during the render; the sum is loaded on its own and may differ by those.
    sample(out, std::string(name) + "_count", labels, std::to_string(cumulative));
}

} // namespace

Route routeOf(std::string_view path) {
    // The RPC prefix is tested first because the REST prefix matches those paths too. Trailing
    // slashes count: "/rest/v1" alone is Other.
    if (path.starts_with("/rest/v1/rpc/"))
        return Route::Rpc;
    if (path.starts_with("/rest/v1/"))
        return Route::Rest;
    if (path.starts_with("/auth/v1/"))
        return Route::Auth;
    if (path.starts_with("/functions/v1/"))
        return Route::Functions;
    if (path.starts_with("/health/"))
        return Route::Health;
    return Route::Other;
}

Registry& registry() {
    // Built on first use; the language makes that initialisation happen once even when threads
    // race for it.
    static Registry instance;
    return instance;
}

std::string render() {
    const Registry& r = registry();
    std::string out;
    out.reserve(16 * 1024);

    header(out, "palomir_http_requests_total", "counter",
           "Requests answered, by route class and status code (refused before routing: other).");
    // Only codes seen at least once are written, out of 500 per route. RequestCounter clamps on
    // the way in, so a status of 0 shows up as 100.
    for (size_t route = 0; route < kRoutes; ++route)
        for (int code = RequestCounter::kLowest; code <= RequestCounter::kHighest; ++code)
            if (auto n = r.requests.value(static_cast<Route>(route), code))
                sample(out, "palomir_http_requests_total",
                       "route=\"" + std::string(kRouteNames[route]) + "\",code=\"" +
                           std::to_string(code) + "\"",
                       std::to_string(n));

    header(out, "palomir_http_request_duration_seconds", "histogram",
           "Time from a request having arrived whole to its answer written, by route class.");
    for (size_t route = 0; route < kRoutes; ++route)
        histogram(out, "palomir_http_request_duration_seconds",
                  "route=\"" + std::string(kRouteNames[route]) + "\"", r.requestSeconds[route]);

    header(out, "palomir_store_statement_duration_seconds", "histogram",
           "Time one run of a store statement spends in its steps.");
    histogram(out, "palomir_store_statement_duration_seconds", {}, r.statementSeconds);

    gauge(out, "palomir_store_connections_in_use", "Store connections leased from the pool.",
          r.storeConnectionsInUse);
    gauge(out, "palomir_store_connections_idle", "Store connections waiting in the pool.",
          r.storeConnectionsIdle);
    gauge(out, "palomir_front_connections_waiting",
          "Connections the front holds until a whole request arrives (idle ones included).",
          r.frontConnectionsWaiting);
    gauge(out, "palomir_front_requests_queued", "Whole requests waiting for a worker.",
          r.frontRequestsQueued);
    gauge(out, "palomir_front_requests_active", "Requests a worker is handling.",
          r.frontRequestsActive);
    counter(out, "palomir_rate_limit_refusals_total",
            "Attempts refused by a rate limit (sign-ups, sign-ins, recovery, list links).",
            r.rateLimitRefusals);
    gauge(out, "palomir_list_imports_running", "List imports under way.", r.listImportsRunning);
    counter(out, "palomir_list_imports_finished_total", "List imports that finished.",
            r.listImportsFinished);
    counter(out, "palomir_list_imports_failed_total", "List imports that failed.",
            r.listImportsFailed);
    counter(out, "palomir_list_import_rows_total",
            "Titles read from providers' lists by imports that finished.", r.listImportRows);
    gauge(out, "palomir_guide_imports_running", "Programme guide imports under way.",
          r.guideImportsRunning);
    counter(out, "palomir_guide_imports_finished_total", "Programme guide imports that finished.",
            r.guideImportsFinished);
    counter(out, "palomir_guide_imports_failed_total", "Programme guide imports that failed.",
            r.guideImportsFailed);
    return out;
}

MetricsServer::MetricsServer(const std::string& host, int port)
    : m_server(std::make_unique<httplib::Server>()) {
    // One scraper or two, not clients: a small pool is plenty.
    m_server->new_task_queue = [] { return new httplib::ThreadPool(2); };
    m_server->set_socket_options(listenAlone);
    m_server->Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(render(), kContentType);
    });
    // Binding here, not on the thread, lets a failure reach the caller as an exception before the
    // thread exists, and makes port() right as soon as the constructor returns.
    m_port = port == 0 ? m_server->bind_to_any_port(host)
                       : (m_server->bind_to_port(host, port) ? port : -1);
    if (m_port < 0)
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) +
                                 " for metrics");
    m_thread = std::thread([this] {
        m_server->listen_after_bind();
        // Lets the destructor stop waiting if the accept loop returned by itself, since
        // is_running() would then stay false.
        m_ended = true;
    });
}

MetricsServer::~MetricsServer() {
    // stop() does nothing before the accept loop has started.
    while (!m_server->is_running() && !m_ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_server->stop();
    // A std::thread destroyed while still joinable ends the process; the join also keeps m_server
    // alive until its loop has returned.
    m_thread.join();
}

} // namespace palomir::server::metrics
