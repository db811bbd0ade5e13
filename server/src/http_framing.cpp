/*
 * Turns the growing byte buffer of a connection into one request whose length is settled, as a
 * state machine driven by feed(). The head phase waits for the blank line, then parseHead()
 * rewrites the head and picks the phase that reads a plain body, chunks or nothing. Every offset
 * counts from the start of the buffer, so the caller must keep passing the same bytes with new
 * ones appended until the state is Ready or Refused. After Ready it takes the request, removes
 * consumed() bytes from its buffer and calls reset() before feeding the next one.
 */
#include "http_framing.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace palomir::server {

namespace {

constexpr size_t kMaxChunkLine = 1024; // a chunk's size and its extensions

// The sizes are compared first because std::equal is given no end for b and would read past a
// shorter one.
bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A header field name as HTTP defines it: one or more token characters.
bool isToken(std::string_view name) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    // The empty name needs its own test: all_of is true for an empty range, so ": x" would
    // otherwise pass.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) ||
               extra.find(ch) != std::string_view::npos;
    });
}

// CR, LF or NUL inside a line: a bare LF ends a line for some readers and not for others.
bool hasLineBreakOrNul(std::string_view line) {
    // The length 3 is spelled out because a view built from the literal alone would stop at the
    // NUL and never search for it.
    return line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string_view trimmed(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    return v;
}

// 1*DIGIT and nothing else: no sign, no base prefix, no list.
bool parseLength(std::string_view v, uint64_t& out) {
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    // A number past 64 bits, such as 18446744073709551616, fails here through ec instead of
    // wrapping to a small length.
    return ec == std::errc() && end == v.data() + v.size();
}

} // namespace

const char* RequestFramer::reason() const {
    switch (m_status) {
    case 413:
        return "Payload Too Large";
    case 417:
        return "Expectation Failed";
    case 431:
        return "Request Header Fields Too Large";
    case 501:
        return "Not Implemented";
    default:
        return "Bad Request";
    }
}

void RequestFramer::reset() {
    *this = RequestFramer(m_limits);
}

// A refusal is final: feed() returns the stored state at once until reset() is called.
RequestFramer::State RequestFramer::refuse(int status, std::string message) {
    m_status = status;
    m_message = std::move(message);
    return m_state = State::Refused;
}

size_t RequestFramer::lineEnd(std::string_view received) {
    auto eol = received.find("\r\n", std::max(m_pos, m_scanned));
    // The last byte is left unsearched, since it may be a CR whose LF comes with the next feed.
    // The max keeps the mark from falling behind m_pos when nothing of the line has arrived.
    if (eol == std::string_view::npos)
        m_scanned = std::max(m_pos, received.size() - 1);
    else
        m_scanned = 0;
    return eol;
}

RequestFramer::State RequestFramer::feed(std::string_view received) {
    if (m_state != State::More)
        return m_state;
    if (m_phase == Phase::Head) {
        // Steps back three bytes because the blank line may be split between feeds: with 40 bytes
        // scanned and "\r\n\r" at their end, the search must restart at 37.
        size_t from = m_scanned >= 3 ? m_scanned - 3 : 0;
        auto end = received.find("\r\n\r\n", from);
        size_t upto = end == std::string_view::npos ? received.size() : end + 4;
        // Counts only the bytes after m_scanned, so a line end seen in an earlier feed is not
        // counted again.
        m_lines += static_cast<size_t>(
            std::count(received.begin() + static_cast<std::ptrdiff_t>(std::min(m_scanned, upto)),
                       received.begin() + static_cast<std::ptrdiff_t>(upto), '\n'));
        m_scanned = std::max(upto, m_scanned);
        // Lines: the request line, the headers and the blank line that ends them.
        if (upto > m_limits.maxHeaderBytes || m_lines > m_limits.maxHeaderCount + 2)
            return refuse(431, "Request headers are larger than " +
                                   std::to_string(m_limits.maxHeaderBytes) +
                                   " bytes or more than " +
                                   std::to_string(m_limits.maxHeaderCount) + " fields");
        if (end == std::string_view::npos)
            return State::More;
        m_pos = upto;
        m_scanned = 0;
        // The two extra bytes keep the last line's CRLF but not the blank line, so parseHead()
        // finds an end for each line and never meets an empty one.
        if (parseHead(received.substr(0, end + 2)) == State::Refused)
            return m_state;
    }
    // Each pass returns or takes a line or chunk from the buffer, so a single feed can go through
    // several chunks.
    while (true) {
        switch (m_phase) {
        case Phase::Head:
        case Phase::Done:
            return finish();
        case Phase::Body:
            // m_pos never passes the end of the buffer, so this subtraction cannot wrap, while
            // m_pos + m_length could for a huge length.
            if (received.size() - m_pos < m_length)
                return State::More;
            m_body.assign(received.substr(m_pos, m_length));
            m_pos += m_length;
            return finish();
        case Phase::ChunkSize: {
            auto eol = lineEnd(received);
            if (eol == std::string_view::npos) {
                // One byte more: the line's CR may have arrived without its LF.
                if (received.size() - m_pos > kMaxChunkLine + 1)
                    return refuse(400, "A chunk size line is too long");
                return State::More;
            }
            auto line = received.substr(m_pos, eol - m_pos);
            size_t digits = 0;
            while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])))
                ++digits;
            auto rest = trimmed(line.substr(digits));
            uint64_t size = 0;
            auto [p, ec] = std::from_chars(line.data(), line.data() + digits, size, 16);
            // After the hex digits only blanks and an extension may follow: "1A;x=1" is 26 bytes,
            // while "0x10" stops at its x and is refused.
            if (digits == 0 || ec != std::errc() || line.size() > kMaxChunkLine ||
                hasLineBreakOrNul(line) || (!rest.empty() && rest.front() != ';'))
                return refuse(400, "A chunk size is malformed");
            m_pos = eol + 2;
            if (size == 0) {
                m_phase = Phase::Trailers;
                break;
            }
            // Compares with the room left rather than a sum, which a size near 2^64 would wrap.
            // With a limit of 1048576 and 1000000 bytes decoded, 48576 more may come. It also
            // keeps m_length + 2 below from overflowing.
            if (size > m_limits.maxBody - m_body.size())
                return refuse(413, "The request body is larger than " +
                                       std::to_string(m_limits.maxBody) + " bytes");
            m_length = size;
            m_phase = Phase::ChunkData;
            break;
        }
        case Phase::ChunkData:
            if (received.size() - m_pos < m_length + 2)
                return State::More;
            // For a size of 3 and the data "abcd\r\n", the two bytes checked are "d\r", so the
            // chunk is refused.
            if (received.substr(m_pos + m_length, 2) != "\r\n")
                return refuse(400, "A chunk does not end where its size says");
            m_body.append(received.substr(m_pos, m_length));
            m_pos += m_length + 2;
            m_phase = Phase::ChunkSize;
            break;
        case Phase::Trailers: {
            auto eol = lineEnd(received);
            // A CR at the end of what arrived may be the line's own end.
            size_t lineBytes =
                eol != std::string_view::npos
                    ? eol - m_pos
                    : received.size() - m_pos -
                          (received.size() > m_pos && received.back() == '\r' ? 1 : 0);
            if (m_trailerBytes + lineBytes > m_limits.maxHeaderBytes)
                return refuse(431, "The request's trailer fields are too large");
            if (eol == std::string_view::npos)
                return State::More;
            auto line = received.substr(m_pos, eol - m_pos);
            m_pos = eol + 2;
            // Without trailer fields this is the first line read, as in "0\r\n\r\n".
            if (line.empty())
                return finish();
            if (m_trailers >= m_limits.maxHeaderCount)
                return refuse(431, "The request's trailer fields are too many");
            // Trailer fields are read and dropped: no handler expects them, and they must not
            // reach the headers a handler trusts.
            auto colon = line.find(':');
            if (colon == std::string_view::npos || !isToken(line.substr(0, colon)) ||
                hasLineBreakOrNul(line))
                return refuse(400, "A trailer field is malformed");
            ++m_trailers;
            m_trailerBytes += lineBytes + 2;
            break;
        }
        }
    }
}

// Returning More means only that the head was accepted; feed() goes on in the phase chosen here.
RequestFramer::State RequestFramer::parseHead(std::string_view head) {
    auto firstEnd = head.find("\r\n");
    auto requestLine = head.substr(0, firstEnd);
    if (hasLineBreakOrNul(requestLine))
        return refuse(400, "The request line is malformed");
    bool http10 = requestLine.ends_with(" HTTP/1.0");
    m_head.assign(requestLine);
    m_head += "\r\n";
    bool hasLength = false, chunked = false;
    std::string codings;
    for (size_t pos = firstEnd + 2; pos < head.size();) {
        auto eol = head.find("\r\n", pos);
        auto line = head.substr(pos, eol - pos);
        pos = eol + 2;
        if (hasLineBreakOrNul(line))
            return refuse(400, "A header line holds a line break or NUL of its own");
        if (line.front() == ' ' || line.front() == '\t')
            return refuse(400, "Folded header lines are not accepted");
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return refuse(400, "A header line has no colon");
        auto name = line.substr(0, colon);
        if (!isToken(name))
            return refuse(400, "A header field name is not a token");
        auto value = trimmed(line.substr(colon + 1));
        if (equalsNoCase(name, "Content-Length")) {
            uint64_t length = 0;
            if (!parseLength(value, length))
                return refuse(400, "Content-Length is not a length");
            // Values are compared as numbers, so "5" and "05" agree. Neither line is copied to
            // m_head, because finish() writes the only Content-Length.
            if (hasLength && length != m_length)
                return refuse(400, "Content-Length is given twice, differently");
            hasLength = true;
            m_length = length;
        } else if (equalsNoCase(name, "Transfer-Encoding")) {
            chunked = true;
            if (!codings.empty())
                codings += ',';
            // Repeated fields are joined before judging: "gzip" and then "chunked" become
            // "gzip,chunked", which is answered with 501 below.
            codings += value;
        } else if (equalsNoCase(name, "Expect")) {
            if (!equalsNoCase(value, "100-continue"))
                return refuse(417, "Only the expectation 100-continue is understood");
            m_continue = true;
        } else if (equalsNoCase(name, "Range")) {
            m_head += kRowRangeHeader;
            m_head += ": ";
            m_head += value;
            m_head += "\r\n";
        } else {
            m_head += line;
            m_head += "\r\n";
        }
    }
    if (chunked) {
        if (hasLength)
            return refuse(400, "Content-Length and Transfer-Encoding together");
        if (http10)
            return refuse(400, "Transfer-Encoding in an HTTP/1.0 request");
        if (!equalsNoCase(trimmed(codings), "chunked"))
            return refuse(501, "Transfer codings other than chunked are not supported");
        m_phase = Phase::ChunkSize;
    } else if (hasLength) {
        // The declared length is enough to refuse, before any of the body is waited for.
        if (m_length > m_limits.maxBody)
            return refuse(413, "The request body is larger than " +
                                   std::to_string(m_limits.maxBody) + " bytes");
        m_phase = Phase::Body;
    } else {
        // With neither header there is no body, and bytes after the head belong to the next
        // request.
        m_phase = Phase::Done;
    }
    return State::More;
}

RequestFramer::State RequestFramer::finish() {
    // Uses the decoded size, so a chunked request gets its real length and one without a body gets
    // 0. The second CRLF is the blank line left off m_head until now.
    m_head += "Content-Length: " + std::to_string(m_body.size()) + "\r\n\r\n";
    m_phase = Phase::Done;
    return m_state = State::Ready;
}

// Leaves m_pos alone, so consumed() still holds afterwards; the head is moved out, so call this
// once per request.
std::string RequestFramer::takeRequest() {
    std::string request = std::move(m_head);
    request += m_body;
    m_body.clear();
    m_body.shrink_to_fit();
    return request;
}

} // namespace palomir::server
