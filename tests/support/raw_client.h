#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace palomir::test {

// A client writing raw bytes, to send what a well-behaved HTTP client would not.
class RawClient {
public:
    RawClient(int port, const char* from = "127.0.0.1") {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
        timeval cap{30, 0}; // a test that fails must not hang
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &cap, sizeof cap);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &cap, sizeof cap);
    }
    ~RawClient() { ::close(m_fd); }

    bool connected() const { return m_connected; }
    int fd() const { return m_fd; }
    // False once the server has closed the connection.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    bool answered() const {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    // Everything the server sends until it closes the connection.
    std::string readAll() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(m_fd, buf, sizeof buf, 0)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// The status of one request sent whole over a raw connection.
inline int rawStatus(int port, const std::string& request, const char* from = "127.0.0.1") {
    RawClient c(port, from);
    if (!c.send(request))
        return 0;
    auto answer = c.readAll();
    return answer.starts_with("HTTP/1.1 ") ? std::stoi(answer.substr(9, 3)) : 0;
}

} // namespace palomir::test
