#pragma once

#include "media.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace palomir::provider {

// Catch-up as the live loop played over and over: copy k of the loop has its clock (PTS, DTS,
// PCR) moved on by k loops and its continuity counters carried on, so a stream of any length runs
// without a jump in time and players can seek in it.
class ArchiveLoop {
public:
    static constexpr long long kLoopTicks = 90000LL * Media::kLiveSegments * Media::kSegmentSeconds;

    // Reads the live segments; throws std::runtime_error when they are not whole TS files.
    explicit ArchiveLoop(const Media& media);
    // The same over other segments of kSegmentSeconds each (another channel's loop).
    explicit ArchiveLoop(const std::vector<std::filesystem::path>& segments);

    size_t loopBytes() const { return m_loop.size(); }
    // Bytes [offset, offset + length) of the loop played again and again.
    std::string read(size_t offset, size_t length) const;
    // Segment n of the same stream cut as the live segments are.
    std::string segment(long long n) const;
    // Where segment n of the endless stream starts.
    size_t segmentOffset(long long n) const;
    // The media time at a byte of the endless stream, reckoned segment by segment.
    double secondsAt(size_t offset) const;

private:
    void retime(char* packet, long long copy) const;

    std::string m_loop;
    std::vector<std::string> m_segments;
    std::vector<size_t> m_starts;       // of each segment in the loop
    std::map<int, int> m_packetsPerPid; // packets with payload in one loop
};

} // namespace palomir::provider
