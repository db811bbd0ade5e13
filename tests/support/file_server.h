/*
 * Runs an HTTP server on the loopback address in a thread of its own and answers from bodies kept
 * in memory. The test changes those bodies and the release flag from its thread while handlers
 * read them on the server's, so both are guarded by one mutex. A handler copies the body before it
 * answers, so put() or remove() affects later requests and not an answer under way.
 */
#pragma once

#include <httplib.h>

#include <QString>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace palomir::test {

// Serves installers and their signatures by name: /files/NAME with a length, /chunked/NAME
// without one, /held/NAME with a length and only its first half until release(), /moved/NAME as a
// redirect to /files/NAME.
class FileServer {
public:
    FileServer() {
        m_server.Get(R"(/files/([^/]+))",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         auto body = file(req.matches[1]);
                         if (!body)
                             res.status = 404;
                         else
                             res.set_content(*body, "application/octet-stream");
                     });
        m_server.Get(R"(/moved/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_redirect("/files/" + std::string(req.matches[1]));
        });
        m_server.Get(
            R"(/chunked/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
                auto body = file(req.matches[1]);
                if (!body) {
                    res.status = 404;
                    return;
                }
                // The provider is called again and again until done(), and `sent` lives in the
                // lambda between the calls. A body of 100000 bytes goes as 65536 and then 34464;
                // an empty one ends on the first call.
                res.set_chunked_content_provider(
                    "application/octet-stream",
                    [body = *body, sent = size_t(0)](size_t, httplib::DataSink& sink) mutable {
                        const size_t n = std::min<size_t>(64 * 1024, body.size() - sent);
                        sink.write(body.data() + sent, n);
                        sent += n;
                        if (sent == body.size())
                            sink.done();
                        return true;
                    });
            });
        m_server.Get(R"(/held/([^/]+))",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         auto body = file(req.matches[1]);
                         if (!body) {
                             res.status = 404;
                             return;
                         }
                         res.set_content_provider(
                             body->size(), "application/octet-stream",
                             [this, body = *body](size_t offset, size_t, httplib::DataSink& sink) {
                                 // A body of 5 bytes has half = 2: the call at offset 0 sends 2
                                 // bytes, the one at offset 2 waits and then sends 3. With 1 byte
                                 // half is 0, so the wait comes before any of the body.
                                 const size_t half = body.size() / 2;
                                 if (offset == half) {
                                     // A bound only so that a broken test cannot hang for ever.
                                     std::unique_lock lock(m_mutex);
                                     // The wait gives up the mutex, so put(), file() and release()
                                     // still work meanwhile. It returns at once if release() came
                                     // first.
                                     m_released.wait_for(lock, std::chrono::seconds(60),
                                                         [this] { return m_release; });
                                 }
                                 const size_t end = offset < half ? half : body.size();
                                 sink.write(body.data() + offset, end - offset);
                                 return true;
                             });
                     });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        // listen_after_bind() blocks until stop(), hence the thread.
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // Bound already, so requests wait in the backlog; this only keeps stop() from coming first.
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FileServer() {
        // Must come before the join: a handler still waiting in /held would otherwise keep the
        // server's thread from ending until its time ran out.
        release();
        m_server.stop();
        m_thread.join();
    }

    QString url(const QString& route, const QString& name) const {
        // Route and name go into one arg() call, so a "%" sequence in the route is not taken for a
        // place to fill.
        return QStringLiteral("http://127.0.0.1:%1/%2/%3").arg(m_port).arg(route, name);
    }
    void put(const std::string& name, std::string body) {
        std::lock_guard lock(m_mutex);
        m_files[name] = std::move(body);
    }
    void remove(const std::string& name) {
        std::lock_guard lock(m_mutex);
        m_files.erase(name);
    }
    // The flag stays set, so later /held requests pass without a pause until hold() is called.
    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_release = true;
        }
        m_released.notify_all();
    }
    // Affects answers that have not yet reached their half; one already past its wait runs on to
    // the end.
    void hold() {
        std::lock_guard lock(m_mutex);
        m_release = false;
    }

private:
    std::optional<std::string> file(const std::string& name) {
        std::lock_guard lock(m_mutex);
        auto it = m_files.find(name);
        return it == m_files.end() ? std::nullopt : std::optional<std::string>(it->second);
    }

    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_release = false;
    std::map<std::string, std::string> m_files;
};

} // namespace palomir::test
