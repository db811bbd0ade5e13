// Streaming reader of a provider's XMLTV programme guide, plain or gzip-compressed, fed as the
// bytes arrive. It never holds the document: each channel and programme goes to a callback as
// soon as it is read, and every limit holds whatever the guide contains.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace palomir::server {

// One programme of a guide, times in UTC epoch seconds.
struct XmltvProgramme {
    std::string channel;
    long long start = 0, stop = 0;
    std::string title, description;
};

// Bounds on what one guide may make the reader do.
struct XmltvLimits {
    unsigned long long maxBytes = 2ULL
                                  << 30; // uncompressed XML read at most; past it the read is cut
    std::chrono::seconds maxTime{600};   // wall time of the whole read; past it the read is cut
    std::size_t maxText = 4096; // a title, description or id is cut (at a UTF-8 boundary) to this
    int maxDepth = 32;          // deeper nesting: the document is malformed, reading stops
    // XML the parser holds unparsed at once (one tag, comment or attribute list); a longer piece
    // of markup makes the document malformed.
    std::size_t maxMarkup = 1 << 20;
};

enum class XmltvEnd { Complete, Cut, Malformed };

// Times without an offset are local times of the panel's zone: this turns such a local time (its
// fields read as if UTC, in epoch seconds) into UTC epoch seconds.
using LocalToUtc = std::function<long long(long long localAsUtc)>;

class XmltvReader {
public:
    XmltvReader(
        XmltvLimits limits, LocalToUtc zoneless, std::function<void(XmltvProgramme&&)> onProgramme,
        std::function<void(const std::string& id, const std::string& displayName)> onChannel = {});
    ~XmltvReader();
    XmltvReader(const XmltvReader&) = delete;
    XmltvReader& operator=(const XmltvReader&) = delete;

    // Raw bytes as they come off the network: gzip (detected from the first two bytes, 1f 8b) is
    // inflated as a stream. False once the read has ended (limit, malformed, or after finish()).
    // An exception from a callback ends the read (Cut) and comes out of here.
    bool feed(const char* data, std::size_t size);
    XmltvEnd finish(); // end of input
    XmltvEnd end() const;
    std::string error() const;            // why it was cut or malformed, for the list's guide_error
    unsigned long long bytesRead() const; // uncompressed

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// "20261215183000 -0300", "20261215183000 +0000", "20261215183000" (zoneless), "202612151830"
// (no seconds), with or without the space; nullopt when not a time.
std::optional<long long> parseXmltvTime(std::string_view text, const LocalToUtc& zoneless);

} // namespace palomir::server
