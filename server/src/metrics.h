// The process's counts and timings for an operator's scraper: GET /metrics on --metrics-listen,
// in the Prometheus text format. Recording is a relaxed atomic add or two, with no lock and no
// allocation, so it sits on every request and every store statement.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace httplib {
class Server;
}

namespace palomir::server::metrics {

class Counter {
public:
    void add(uint64_t n = 1) { m_value.fetch_add(n, std::memory_order_relaxed); }
    uint64_t value() const { return m_value.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> m_value{0};
};

class Gauge {
public:
    void add(int64_t n) { m_value.fetch_add(n, std::memory_order_relaxed); }
    void set(int64_t v) { m_value.store(v, std::memory_order_relaxed); }
    int64_t value() const { return m_value.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> m_value{0};
};

// Upper bounds of the buckets, in nanoseconds.
inline constexpr std::array<int64_t, 13> kRequestBuckets{
    1'000'000,     2'500'000,     5'000'000,     10'000'000,  25'000'000,
    50'000'000,    100'000'000,   250'000'000,   500'000'000, 1'000'000'000,
    2'500'000'000, 5'000'000'000, 10'000'000'000};
// Statements on SQLite take microseconds: finer at the low end.
inline constexpr std::array<int64_t, 16> kStatementBuckets{
    100'000,       250'000,       500'000,       1'000'000,     2'500'000,   5'000'000,
    10'000'000,    25'000'000,    50'000'000,    100'000'000,   250'000'000, 500'000'000,
    1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};

// Durations counted in fixed buckets. Each observation lands in one bucket (made cumulative when
// rendered), so the count needs no atomic of its own.
template <const auto& Bounds> class Histogram {
public:
    void observe(std::chrono::nanoseconds d) {
        const int64_t ns = d.count();
        size_t i = 0;
        while (i < Bounds.size() && ns > Bounds[i])
            ++i;
        m_buckets[i].fetch_add(1, std::memory_order_relaxed);
        m_sumNs.fetch_add(static_cast<uint64_t>(std::max<int64_t>(ns, 0)),
                          std::memory_order_relaxed);
    }
    // The count of observations in bucket i (the last: above every bound).
    uint64_t bucket(size_t i) const { return m_buckets[i].load(std::memory_order_relaxed); }
    uint64_t sumNs() const { return m_sumNs.load(std::memory_order_relaxed); }

private:
    std::array<std::atomic<uint64_t>, Bounds.size() + 1> m_buckets{};
    std::atomic<uint64_t> m_sumNs{0};
};

// What a request is counted under: a class of paths, never the path itself, so that the number
// of series stays fixed whatever clients ask for.
enum class Route : uint8_t { Rest, Rpc, Auth, Functions, Health, Other };
inline constexpr size_t kRoutes = 6;
Route routeOf(std::string_view path);

// Requests answered, by route class and status code.
class RequestCounter {
public:
    static constexpr int kLowest = 100, kHighest = 599;
    void add(Route route, int status) {
        const int code = std::clamp(status, kLowest, kHighest);
        m_counts[static_cast<size_t>(route)][static_cast<size_t>(code - kLowest)].fetch_add(
            1, std::memory_order_relaxed);
    }
    uint64_t value(Route route, int status) const {
        return m_counts[static_cast<size_t>(route)][static_cast<size_t>(status - kLowest)].load(
            std::memory_order_relaxed);
    }

private:
    std::array<std::array<std::atomic<uint64_t>, kHighest - kLowest + 1>, kRoutes> m_counts{};
};

struct Registry {
    RequestCounter requests;
    std::array<Histogram<kRequestBuckets>, kRoutes> requestSeconds;
    Histogram<kStatementBuckets> statementSeconds;
    Gauge storeConnectionsInUse;
    Gauge storeConnectionsIdle;
    Gauge frontConnectionsWaiting;
    Gauge frontRequestsQueued;
    Gauge frontRequestsActive;
    Counter rateLimitRefusals;
    Gauge listImportsRunning;
    Counter listImportsFinished;
    Counter listImportsFailed;
    Counter listImportRows;
    Gauge guideImportsRunning;
    Counter guideImportsFinished;
    Counter guideImportsFailed;
};

// The one registry of the process.
Registry& registry();

// A request answered by a handler, `elapsed` after it had arrived whole.
inline void countRequest(std::string_view path, int status, std::chrono::nanoseconds elapsed) {
    const Route route = routeOf(path);
    registry().requests.add(route, status);
    registry().requestSeconds[static_cast<size_t>(route)].observe(elapsed);
}

// Adds one to the gauge while it lives.
class GaugeHold {
public:
    explicit GaugeHold(Gauge& g) : m_gauge(g) { m_gauge.add(1); }
    ~GaugeHold() { m_gauge.add(-1); }
    GaugeHold(const GaugeHold&) = delete;
    GaugeHold& operator=(const GaugeHold&) = delete;

private:
    Gauge& m_gauge;
};

// Every instrument in the text exposition format, version 0.0.4.
std::string render();
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The operator's port: GET /metrics, served on two threads of its own until destroyed.
class MetricsServer {
public:
    // Listens on host:port (0: a port the system picks); throws when it cannot.
    MetricsServer(const std::string& host, int port);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;
    int port() const { return m_port; }

private:
    std::unique_ptr<httplib::Server> m_server;
    std::atomic<bool> m_ended{false};
    std::thread m_thread;
    int m_port = 0;
};

} // namespace palomir::server::metrics
