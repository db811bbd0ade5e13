// Frames requests out of arbitrary bytes, received in pieces of sizes the first byte picks, with
// small bounds so that they are reached often. What comes out must keep the framer's promises:
// the same outcome however the bytes arrive, never more taken than received, and a framed
// request that frames again to itself (what a handler reads is strictly framed too). A broken
// promise or a sanitizer report is a finding.
#include "http_framing.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace palomir::server;

namespace {

constexpr FramingLimits kLimits{512, 12, 2048};
// The framed head gains a Content-Length line.
constexpr FramingLimits kFramedLimits{512 + 40, 13, 2048};

void check(bool promise) {
    if (!promise)
        __builtin_trap();
}

struct Outcome {
    RequestFramer::State state;
    std::vector<std::string> requests;
    int status = 0;
    bool operator==(const Outcome&) const = default;
};

// Frames every pipelined request of `input`, fed `step` bytes at a time (all at once for 0).
Outcome frame(std::string_view input, size_t step, const FramingLimits& limits = kLimits) {
    Outcome out;
    RequestFramer framer(limits);
    std::string received;
    size_t given = 0;
    while (true) {
        size_t more = step == 0 ? input.size() - given : std::min(step, input.size() - given);
        received.append(input.substr(given, more));
        given += more;
        auto state = framer.feed(received);
        if (state == RequestFramer::State::Ready) {
            check(framer.consumed() <= received.size());
            received.erase(0, framer.consumed());
            out.requests.push_back(framer.takeRequest());
            framer.reset();
            if (!received.empty() || given < input.size())
                continue;
        }
        if (state == RequestFramer::State::Refused)
            out.status = framer.status();
        if (state != RequestFramer::State::More || given == input.size()) {
            out.state = state;
            return out;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto whole = frame(input, 0);
    check(frame(input, 1 + data[0] % 7) == whole);
    check(frame(input, 1) == whole);
    for (const auto& request : whole.requests) {
        // The name given to Range is one no client may send: give the header its own back.
        std::string sent = request;
        const std::string renamed = "\r\n" + std::string(kRowRangeHeader) + ":";
        auto headEnd = sent.find("\r\n\r\n");
        for (auto at = sent.find(renamed); at < headEnd; at = sent.find(renamed, at)) {
            sent.replace(at, renamed.size(), "\r\nRange:");
            headEnd -= renamed.size() - 8;
        }
        auto again = frame(sent, 0, kFramedLimits);
        check(again.state == RequestFramer::State::Ready && again.requests.size() == 1 &&
              again.requests.front() == request);
    }
    return 0;
}
