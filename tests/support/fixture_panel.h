#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace palomir::test {

// A panel answering from fixed texts, to show the quirks real panels have.
class FixturePanel {
public:
    // What a request said it came from.
    struct SeenHeaders {
        std::string userAgent, referer;
    };

    std::map<std::string, std::string> answers; // action ("" = login) → body
    // The whole guide (xmltv.php): its body and status.
    std::string guide;
    int guideStatus = 404;

    FixturePanel() {
        m_server.Get(
            "/player_api.php", [this](const httplib::Request& req, httplib::Response& res) {
                std::unique_lock lock(m_mutex);
                auto action = req.get_param_value("action");
                ++m_asked[action];
                m_seen[action] = seen(req);
                m_askedChanged.notify_all();
                m_released.wait(lock, [&] { return m_held != action; });
                if (action == "get_series_info")
                    action += ":" + req.get_param_value("series_id");
                if (action == "get_simple_data_table")
                    action += ":" + req.get_param_value("stream_id");
                auto it = answers.find(action);
                res.set_content(it == answers.end() ? "[]" : it->second, "application/json");
            });
        m_server.Get("/xmltv.php", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(m_mutex);
            ++m_asked["xmltv"];
            m_seen["xmltv"] = seen(req);
            res.status = guideStatus;
            res.set_content(guide, "application/xml");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~FixturePanel() {
        release();
        m_server.stop();
        m_thread.join();
    }
    void setGuide(int status, std::string body) {
        std::lock_guard lock(m_mutex);
        guideStatus = status;
        guide = std::move(body);
    }
    void set(const std::string& action, std::string body) {
        std::lock_guard lock(m_mutex);
        answers[action] = std::move(body);
    }
    // Answers to `action` wait until release(): shows the state an import is in half way.
    void hold(const std::string& action) {
        std::lock_guard lock(m_mutex);
        m_held = action;
    }
    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_held = "\n"; // no action has this name
        }
        m_released.notify_all();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    int asked(const std::string& action) {
        std::lock_guard lock(m_mutex);
        return m_asked[action];
    }
    // The headers of the last request for `action` ("xmltv" for the whole guide).
    SeenHeaders headersOf(const std::string& action) {
        std::lock_guard lock(m_mutex);
        return m_seen[action];
    }
    // Waits (a minute at most) until `action` has been asked for `times` times in all.
    bool waitAsked(const std::string& action, int times) {
        std::unique_lock lock(m_mutex);
        return m_askedChanged.wait_for(lock, std::chrono::minutes(1),
                                       [&] { return m_asked[action] >= times; });
    }

private:
    static SeenHeaders seen(const httplib::Request& req) {
        return {req.get_header_value("User-Agent"), req.get_header_value("Referer")};
    }

    std::mutex m_mutex;
    std::map<std::string, SeenHeaders> m_seen;
    std::condition_variable m_released, m_askedChanged;
    std::map<std::string, int> m_asked;
    std::string m_held = "\n";
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
};

} // namespace palomir::test
