#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace palomir::server {

// The name the front gives a request's Range header. The server's ranges count rows, while httplib
// would take the header for bytes: refuse "0-9" with 416 before any handler, and cut a JSON answer
// at a byte for "bytes=0-1". No client can send this name: it is not a token, and the framer
// refuses header names that are not.
inline constexpr std::string_view kRowRangeHeader = "@row-range";

struct FramingLimits {
    size_t maxHeaderBytes = 64 * 1024; // request line and headers together
    size_t maxHeaderCount = 100;       // header lines
    size_t maxBody = 1024 * 1024;      // the body, decoded
};

// Cuts one HTTP/1.1 request out of the bytes a connection received, strictly: a message whose
// length could be read two ways (Content-Length beside Transfer-Encoding, differing or malformed
// lengths, unknown codings, folded or bare-LF lines) is refused, so that no proxy in front can
// disagree with us about where a request ends. A chunked body is decoded here; what a handler
// gets is the request with a plain Content-Length, no Expect and no Transfer-Encoding.
// Reading is incremental: call feed() with everything received so far, again as more arrives;
// each byte is looked at a bounded number of times.
class RequestFramer {
public:
    enum class State { More, Ready, Refused };

    explicit RequestFramer(const FramingLimits& limits) : m_limits(limits) {}

    State feed(std::string_view received);

    // Once Ready: the request as handlers read it, and how many received bytes it took (what
    // follows is the next, pipelined request).
    std::string takeRequest();
    size_t consumed() const { return m_pos; }

    // Once Refused: the answer's status, its reason phrase and a message.
    int status() const { return m_status; }
    const char* reason() const;
    const std::string& message() const { return m_message; }

    // The head asked for "100 Continue" and the body has not all arrived: answer it once.
    bool continueWanted() const { return m_continue && !m_continueSent && m_state == State::More; }
    void continueSent() { m_continueSent = true; }

    // Ready for the next request on the same connection.
    void reset();

private:
    enum class Phase { Head, Body, ChunkSize, ChunkData, Trailers, Done };

    State refuse(int status, std::string message);
    State parseHead(std::string_view head);
    size_t lineEnd(std::string_view received);
    State finish();

    FramingLimits m_limits;
    State m_state = State::More;
    Phase m_phase = Phase::Head;
    size_t m_pos = 0;     // received bytes taken into the request
    size_t m_scanned = 0; // of the head or the current line, bytes already searched for its end
    size_t m_lines = 0;   // line ends among them
    std::string m_head;   // the head as handlers get it, without its blank line
    std::string m_body;
    uint64_t m_length = 0; // Content-Length, or the current chunk's size
    size_t m_trailers = 0; // trailer lines and bytes, bounded as headers are
    size_t m_trailerBytes = 0;
    bool m_continue = false;
    bool m_continueSent = false;
    int m_status = 0;
    std::string m_message;
};

} // namespace palomir::server
