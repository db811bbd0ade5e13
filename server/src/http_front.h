#pragma once

#include "bounds.h"
#include "http_framing.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace palomir::server {

// Listening socket options without the library's SO_REUSEPORT: a port another process listens on
// is refused, not shared with it. Inline: the metrics port needs it without the front server.
inline void listenAlone(socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// An HTTP server that receives each request whole, head and body, before a worker thread takes it.
// Requests arriving slowly, and idle kept-alive connections, wait in one poll loop, so slow clients
// cannot hold the workers; a request has a bounded time to arrive and is framed strictly (see
// RequestFramer) before any handler, and so before authentication, sees it. Connections are
// bounded in all and per client address; when all places are taken, the address holding the most
// gives one up to a newcomer from an address holding fewer.
class FrontServer : public httplib::Server {
public:
    FrontServer(const Limits& limits, size_t maxBody, size_t workers);
    ~FrontServer() override;

    // Binds to `port` on `host`, or to a port the system picks when it is 0, with a queue of
    // connections waiting to be accepted as deep as kListenBacklog. Answers the port, or -1.
    int bindListening(const std::string& host, int port);
    static constexpr int kListenBacklog = 1024;

    struct Connection;

private:
    using Clock = std::chrono::steady_clock;
    class InlineQueue;

    bool process_and_close_socket(socket_t sock) override;
    void collect();
    void work();
    void receive(std::unique_ptr<Connection> c);
    void serve(std::unique_ptr<Connection> c);
    void shutdownFront();

    const Limits m_limits;
    const FramingLimits m_framing;
    socket_t m_listenSocket = INVALID_SOCKET;
    int m_wake[2] = {-1, -1};
    std::mutex m_mutex;
    std::condition_variable m_readyChanged;
    std::vector<std::unique_ptr<Connection>> m_incoming; // handed to the collector
    std::deque<std::unique_ptr<Connection>> m_ready;     // whole requests waiting for a worker
    bool m_stopping = false;
    bool m_collected = false; // the collector has ended: no request will be ready any more
    std::thread m_collector;
    std::vector<std::thread> m_workers;
};

} // namespace palomir::server
