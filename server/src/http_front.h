#pragma once

#include "bounds.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace palomir::server {

// The name the front gives a request's Range header. The server's ranges count rows, while httplib
// would take the header for bytes: refuse "0-9" with 416 before any handler, and cut a JSON answer
// at a byte for "bytes=0-1". No client can send this name: it is not a token, and the front refuses
// header names that are not.
inline constexpr std::string_view kRowRangeHeader = "@row-range";

// An HTTP server that receives each request whole before a worker thread takes it. Requests
// arriving slowly, and idle kept-alive connections, wait in one poll loop, so slow clients cannot
// hold the workers; a request has a bounded time to arrive and bounded headers, checked before
// any handler (and so before authentication) sees it.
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
    const size_t m_maxBody;
    socket_t m_listenSocket = INVALID_SOCKET;
    int m_wake[2] = {-1, -1};
    std::mutex m_mutex;
    std::condition_variable m_readyChanged;
    std::vector<std::unique_ptr<Connection>> m_incoming; // handed to the collector
    std::deque<std::unique_ptr<Connection>> m_ready;     // whole requests waiting for a worker
    bool m_stopping = false;
    std::thread m_collector;
    std::vector<std::thread> m_workers;
};

} // namespace palomir::server
