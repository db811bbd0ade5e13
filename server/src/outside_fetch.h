// Downloads an address a viewer typed (an M3U list) without letting it reach the server's own
// network: only http and https, every resolved address checked and then connected to as checked,
// redirects followed here under the same checks, size and time bounded.
#pragma once

#include "provider_client.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace palomir::server {

struct OutsidePolicy {
    bool allowPrivate = false; // operator option --allow-private-addresses
    int maxRedirects = 5;
    uint64_t maxBytes = 1ull << 30;  // after decompression
    std::chrono::seconds total{600}; // whole download
    std::chrono::seconds stall{30};  // no byte for this long
    // An address outside the public internet let through all the same; tests let their fixture
    // on 127.0.0.1 through this way while every other such address stays refused.
    std::function<bool(const sockaddr&)> allowAddress;
};

// Portuguese text for the viewer; never holds the address (it holds the list's password).
class OutsideFetchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    int status = 0; // the HTTP status that ended the download, if one did
    // The address itself is the fault (its form, scheme or where it leads), not its server.
    bool refused = false;
};

// Streams the body of `url` to `sink` (returning false from the sink ends the download, without
// an error), gunzipped when its first bytes are gzip, whatever the headers say, and when its
// Content-Encoding is gzip or deflate. Answers the final address after redirects, the base for
// relative entries. Throws OutsideFetchError on a refused address, too many redirects, a non-2xx
// status, a body past maxBytes, a bound of time, or `stop` set. `atBody` learns the final address
// before the body's first bytes reach `sink`.
std::string fetchOutside(const std::string& url, const OutsidePolicy& policy,
                         const std::function<bool(std::string_view)>& sink,
                         const std::atomic<bool>* stop = nullptr,
                         const ProviderHeaders* headers = nullptr,
                         const std::function<void(const std::string&)>& atBody = {});

// The address as logs may show it: scheme://host[:port]/… without user info, path or query.
std::string redactedAddress(const std::string& url);

// Whether anyone on the internet reaches this address: not loopback, zero (0.0.0.0, ::),
// link-local, private, shared (CGNAT), multicast, broadcast, reserved or documentation ranges, nor
// IPv6 forms that carry such an IPv4 address.
bool isPublicAddress(const sockaddr& address);

} // namespace palomir::server
