// Ends an HTTP client's request once its deadline passes or a stop flag is set, wherever the
// request is: a server that sends a byte now and then never lets a read time out, and headers sent
// slowly never reach the code that reads the content.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace palomir::server {

template <class Client> class Cutoff {
public:
    using Clock = std::chrono::steady_clock;

    Cutoff(Client& client, Clock::time_point deadline, const std::atomic<bool>* stop)
        : m_thread([this, &client, deadline, stop] {
              std::unique_lock lock(m_mutex);
              auto due = [&] { return Clock::now() >= deadline || (stop && stop->load()); };
              while (!m_done && !due()) // a stop flag is only looked at now and then
                  m_cv.wait_until(lock,
                                  stop ? std::min(deadline, Clock::now() + kStopCheck) : deadline);
              // Stopped again until it ends: the request may have been between its connection and
              // its first byte sent, where a stop does not reach it.
              while (!m_done) {
                  lock.unlock();
                  client.stop();
                  lock.lock();
                  m_cv.wait_for(lock, kStopCheck);
              }
          }) {}
    ~Cutoff() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    Cutoff(const Cutoff&) = delete;
    Cutoff& operator=(const Cutoff&) = delete;

private:
    static constexpr std::chrono::milliseconds kStopCheck{50};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread; // last: it starts once the rest is ready
};

} // namespace palomir::server
