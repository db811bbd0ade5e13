#pragma once

#include "catalog.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace palomir::provider {

// How the panel's guide behaves, quirks included.
struct GuideOptions {
    std::string zone = "America/Sao_Paulo"; // only the text server_info shows
    int offsetMinutes = -180;               // the panel's real clock against UTC
    int shiftMinutes = 0;                   // every listed time off by this much
    bool noOffset = false;                  // XMLTV times without their offset
    bool respelledIds = false;              // some ids in the guide in another case
    int lacking = 0;                        // the last channels without programmes
    bool missing = false;                   // no xmltv.php at all
    bool endless = false;                   // xmltv.php never ends
    int daysBack = 2;
    int daysAhead = 8;
};

struct Programme {
    long long start = 0, stop = 0; // UTC seconds, as the guide lists them
    std::string title, description;
    long long id = 0;
};

// The programmes of one guide id, which every channel carrying that id shows.
struct GuideChannel {
    std::string id;       // as get_live_streams writes it
    std::string spelling; // as the guide writes it
    std::string name;
    int kind = 0;
    uint64_t seed = 0;
};

// A deterministic programme guide: each local day of the panel is filled with 30 to 90 minute
// programmes drawn from the channel's id and the day, so every answer agrees with the others.
class Guide {
public:
    Guide(const Catalog& catalog, GuideOptions options);

    const GuideOptions& options() const { return m_options; }
    const std::vector<GuideChannel>& channels() const { return m_channels; }
    // Nothing when the channel has no id or its id has no programmes.
    const GuideChannel* forStream(int streamId) const;

    // The programmes that overlap [from, to), in order and without gaps.
    std::vector<Programme> overlapping(const GuideChannel& c, long long from, long long to) const;
    // The programmes that start in [from, to).
    std::vector<Programme> starting(const GuideChannel& c, long long from, long long to) const;

    long long windowStart(long long now) const { return now - m_options.daysBack * 86400LL; }
    long long windowEnd(long long now) const { return now + m_options.daysAhead * 86400LL; }

    // "YYYY-MM-DD HH:MM:SS" in the panel's zone.
    std::string panelTime(long long utc) const;
    // "YYYYMMDDHHMMSS -0300", or without the offset as the quirk asks.
    std::string xmltvTime(long long utc) const;
    // A catch-up start "YYYY-MM-DD:HH-MM" in the panel's zone, as UTC seconds.
    std::optional<long long> parseArchiveStart(const std::string& text) const;

    // get_short_epg: the current programme first, at most `limit`.
    nlohmann::json shortEpg(const Channel& channel, int limit, long long now) const;
    // get_simple_data_table: the whole window with now_playing and has_archive.
    nlohmann::json dataTable(const Channel& channel, long long now) const;

private:
    template <typename Keep>
    std::vector<Programme> collect(const GuideChannel& c, long long from, long long to,
                                   Keep keep) const;
    void day(const GuideChannel& c, long long localDay, std::vector<Programme>& out) const;
    nlohmann::json listing(const GuideChannel& c, const Programme& p) const;

    GuideOptions m_options;
    std::vector<GuideChannel> m_channels;
    std::unordered_map<int, size_t> m_byStream;
};

// The whole guide as XMLTV, handed out piece by piece so it never sits whole in memory.
class XmltvWriter {
public:
    XmltvWriter(const Guide& guide, long long now);
    // Appends the next piece to `out`; false once the guide is over (never, when endless).
    bool next(std::string& out);

private:
    void programme(const GuideChannel& c, const Programme& p, std::string& out) const;

    const Guide& m_guide;
    long long m_from, m_to;
    enum class Phase { Head, Channels, Programmes, Beyond, Done } m_phase = Phase::Head;
    size_t m_index = 0;
    long long m_round = 0; // days written past the window, when endless
};

} // namespace palomir::provider
