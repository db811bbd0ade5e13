/*
 * Turns a fixed set of transport stream segments into a stream without end by repeating them as
 * one loop. The constructor joins the segments and counts the packets of each stream. Both read
 * and segment then copy packets out and pass them through retime, which moves clocks and counters
 * on so that each repeat continues the one before. The remaining methods convert between segment
 * numbers, byte offsets and seconds. The loop does not change after construction.
 */
#include "archive.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace palomir::provider {

namespace {

constexpr size_t kPacket = 188;
// Stream clocks have 33 bits and start again from zero here, after about 26.5 hours at 90 kHz.
constexpr long long kClockWrap = 1LL << 33;

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    return s.str();
}

int pidOf(const unsigned char* p) {
    return (p[1] & 0x1F) << 8 | p[2];
}

// A PES time stamp: 33 bits spread over 5 bytes between marker bits.
long long readStamp(const unsigned char* b) {
    return static_cast<long long>(b[0] >> 1 & 7) << 30 | static_cast<long long>(b[1]) << 22 |
           static_cast<long long>(b[2] >> 1) << 15 | static_cast<long long>(b[3]) << 7 | b[4] >> 1;
}

// Keeps the four prefix bits of the first byte, which tell PTS from DTS, and sets the marker bits
// again.
void writeStamp(unsigned char* b, long long v) {
    b[0] = static_cast<unsigned char>((b[0] & 0xF1) | (v >> 29 & 0x0E));
    b[1] = static_cast<unsigned char>(v >> 22);
    b[2] = static_cast<unsigned char>((v >> 14 & 0xFE) | 1);
    b[3] = static_cast<unsigned char>(v >> 7);
    b[4] = static_cast<unsigned char>((v << 1 & 0xFE) | 1);
}

std::vector<std::filesystem::path> liveSegments(const Media& media) {
    std::vector<std::filesystem::path> out;
    for (int k = 0; k < Media::kLiveSegments; ++k)
        out.push_back(media.segment(k));
    return out;
}

} // namespace

ArchiveLoop::ArchiveLoop(const Media& media) : ArchiveLoop(liveSegments(media)) {}

ArchiveLoop::ArchiveLoop(const std::vector<std::filesystem::path>& segments) {
    // The methods below divide by this constant and index the segments with the remainder, so the
    // count must match.
    if (segments.size() != static_cast<size_t>(Media::kLiveSegments))
        throw std::runtime_error("a loop takes " + std::to_string(Media::kLiveSegments) +
                                 " segments");
    for (const auto& file : segments) {
        m_segments.push_back(readAll(file));
        // Whole packets in each file keep packet starts at multiples of 188 throughout the joined
        // loop.
        if (m_segments.back().empty() || m_segments.back().size() % kPacket != 0)
            throw std::runtime_error("not a TS file: " + file.string());
        m_starts.push_back(m_loop.size());
        m_loop += m_segments.back();
    }
    for (size_t at = 0; at < m_loop.size(); at += kPacket) {
        auto p = reinterpret_cast<const unsigned char*>(m_loop.data() + at);
        // Continuity counters advance only on packets with a payload, so only those are counted.
        if (p[3] & 0x10)
            ++m_packetsPerPid[pidOf(p)];
    }
}

// Changes one whole packet in place; copy 0 is the original recording and stays as it is.
void ArchiveLoop::retime(char* packet, long long copy) const {
    if (copy == 0)
        return;
    auto p = reinterpret_cast<unsigned char*>(packet);
    const int pid = pidOf(p);
    const long long move = copy * kLoopTicks;
    if (p[3] & 0x10) {
        auto it = m_packetsPerPid.find(pid);
        long long carried = it == m_packetsPerPid.end() ? 0 : copy * it->second;
        // The counter has four bits: with 35 packets per loop, copy 2 adds 70, so 12 becomes 2.
        p[3] = static_cast<unsigned char>((p[3] & 0xF0) | ((p[3] + carried) & 0x0F));
    }
    size_t payload = 4;
    if (p[3] & 0x20) {
        const size_t length = p[4];
        payload = 5 + length;
        // Seven bytes are the flags byte plus the six of the PCR.
        if (length >= 7 && (p[5] & 0x10)) { // PCR: 33-bit base, 6 reserved bits, 9-bit extension
            unsigned char* b = p + 6;
            long long base =
                static_cast<long long>(b[0]) << 25 | b[1] << 17 | b[2] << 9 | b[3] << 1 | b[4] >> 7;
            base = (base + move) % kClockWrap;
            b[0] = static_cast<unsigned char>(base >> 25);
            b[1] = static_cast<unsigned char>(base >> 17);
            b[2] = static_cast<unsigned char>(base >> 9);
            b[3] = static_cast<unsigned char>(base >> 1);
            // The low seven bits belong to the reserved bits and the extension, which a move by
            // whole base ticks leaves alone.
            b[4] = static_cast<unsigned char>((base << 7 & 0x80) | (b[4] & 0x7F));
        }
    }
    // A PES header starts here: audio, video or private stream with the optional header.
    const bool starts = p[1] & 0x40;
    // Nineteen bytes reach from the PES start to the end of a DTS, so the code below stays inside
    // the packet.
    if (!starts || !(p[3] & 0x10) || payload + 19 > kPacket)
        return;
    unsigned char* pes = p + payload;
    const bool timed = pes[3] == 0xBD || (pes[3] >= 0xC0 && pes[3] <= 0xEF);
    if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || !timed || (pes[6] & 0xC0) != 0x80)
        return;
    // The value 2 means a PTS alone, 3 a PTS followed by a DTS.
    const int flags = pes[7] >> 6;
    if (flags & 2)
        writeStamp(pes + 9, (readStamp(pes + 9) + move) % kClockWrap);
    if (flags == 3)
        writeStamp(pes + 14, (readStamp(pes + 14) + move) % kClockWrap);
}

std::string ArchiveLoop::read(size_t offset, size_t length) const {
    std::string out;
    out.reserve(length);
    char packet[kPacket];
    while (length > 0) {
        const long long copy = static_cast<long long>(offset / m_loop.size());
        const size_t within = offset % m_loop.size();
        const size_t start = within / kPacket * kPacket;
        m_loop.copy(packet, kPacket, start);
        retime(packet, copy);
        // For offset 200 the packet starts at 188, so 12 bytes are skipped and at most 176 taken;
        // the next round starts on a packet boundary.
        const size_t n = std::min(length, kPacket - (within - start));
        out.append(packet + (within - start), n);
        offset += n;
        length -= n;
    }
    return out;
}

std::string ArchiveLoop::segment(long long n) const {
    std::string out = m_segments[static_cast<size_t>(n % Media::kLiveSegments)];
    for (size_t at = 0; at < out.size(); at += kPacket)
        retime(out.data() + at, n / Media::kLiveSegments);
    return out;
}

// Reading from this offset for the segment's length gives the same bytes as segment(n).
size_t ArchiveLoop::segmentOffset(long long n) const {
    return static_cast<size_t>(n / Media::kLiveSegments) * m_loop.size() +
           m_starts[static_cast<size_t>(n % Media::kLiveSegments)];
}

double ArchiveLoop::secondsAt(size_t offset) const {
    const size_t copy = offset / m_loop.size(), within = offset % m_loop.size();
    size_t k = m_starts.size() - 1;
    // The first start is 0, so the search ends there at the latest.
    while (m_starts[k] > within)
        --k;
    // Time inside a segment is taken as proportional to bytes: halfway through its bytes counts as
    // half its duration.
    const double part =
        static_cast<double>(within - m_starts[k]) / static_cast<double>(m_segments[k].size());
    return static_cast<double>(copy * m_segments.size() + k + part) * Media::kSegmentSeconds;
}

} // namespace palomir::provider
